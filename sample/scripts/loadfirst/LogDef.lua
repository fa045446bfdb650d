-- Runs second in every script state: small helpers every program's scripts use.
function log_info(...) external.info(...) end
function log_error(...) external.error(...) end
-- An informational line a client can make the scripts repeat at will (a login sent again, a portal asked
-- again): limited per call site, the lines over the limit counted, like the failure lines of log_error.
function log_info_limited(...) external.info_limited(...) end

-- The schemas below include/protobuf are loaded by the program at start-up.
-- The codec environment is taken on first use, by the scripts that encode.
function pb_encode(name, t)
  PB = PB or pb.pb_env_new()
  local ok, bytes = pb.pb_encode(PB, name, false, t)
  pb.pb_clear_buf(PB)
  if not ok then log_error("pb_encode ", name, ": ", bytes) return nil end
  return bytes
end

function pb_decode(name, bytes)
  PB = PB or pb.pb_env_new()
  local t, ok = pb.pb_decode(PB, name, false, bytes)
  if not ok then log_error("pb_decode ", name, ": ", t) return nil end
  return t
end

-- A packet for clients: the routing prefix (who gets it), then the message.
function client_packet(lua_opcode, targets, name, t)
  local bytes = pb_encode(name, t)
  if not bytes then return nil end
  local p = Packet(0, lua_opcode, #bytes + 16 + 8 * #targets)
  external.makeToClientPackageHead(p, targets, false, 0)
  external.pb_setPkg(p, bytes)
  return p
end
