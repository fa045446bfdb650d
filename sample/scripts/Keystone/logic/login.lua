-- Logins of the sample world.
-- One character per account: the character id is the player id, so the
-- character key (gcid) equals the player key (gpid).
--
--   client  --64 Login(nick)-->  keystone  --1101 load-->  vault (MySQL row)
--   keystone <--1102 character--  vault  (1105 when it could not be loaded:
--   the client gets 4205 LoginFailed and may log in again)
--   keystone: createPlayer, space of the saved map, teleport -> terrain

local SPAWN_MAP = 1

local function split(key)
  return external.splitUInt(key)          -- area id, local id
end

-- Opcode 64 from a client without a player: raw body Str nick, then the
-- gateway's Str client address.
function on_login(gpid, packet)
  local nick = packet:readString()
  local ip = packet:readString()
  local aid, pid = split(gpid)
  local state = external.checkLogin(gpid, pid)
  if state == 0 then
    local p = Packet(packet:getPacketId(), opCodes.B2D_LOAD_CHARACTER, 64)
    p:setGcid(gpid)
    p:writeULong(gpid)
    p:writeString(nick)
    external.b2dSendPacket(p)
  elseif state == 1 then
    log_info("resume aid=", aid, " pid=", pid, " ip=", ip)
    external.relogin(gpid, pid, ip, packet:getPacketId())
  else
    log_error("login refused aid=", aid, " pid=", pid, ": ", tostring(state))
  end
end

-- vault's answer: U64 gpid, Str nick, U32 map id, F32 x, F32 y, Bool created,
-- U32 load generation (every save of this login names it).
function on_character(packet)
  local gpid = packet:readULong()
  local nick = packet:readString()
  local map_id = packet:readUInt()
  local x = packet:readFloat()
  local y = packet:readFloat()
  local created = packet:readBool()
  local generation = packet:readUInt()
  local aid, pid = split(gpid)
  local player = external.createPlayer(gpid, pid)
  if not player then
    log_error("createPlayer failed aid=", aid, " pid=", pid)
    return
  end
  player.nick = nick
  local space_id = space_of_map(map_id) or space_of_map(SPAWN_MAP)
  if not space_id then
    log_error("no scene server runs map ", map_id)
    external.forceKickPlayer(gpid)
    return
  end
  -- What the scene server learns about the character on its first entry.
  local init = Packet(0, 0, 64)
  init:writeFloat(x)
  init:writeFloat(y)
  init:writeString(nick)
  init:writeUInt(0)                        -- moves so far
  init:writeUInt(0)                        -- the client's last sequence number
  init:writeUInt(generation)
  log_info("login aid=", aid, " pid=", pid, " nick=", nick, " new=", tostring(created), " map=", map_id)
  player.cplayer:teleport(space_id, init, gpid, nick, packet:getPacketId())
end

-- vault could not load the character (body U64 gpid): no player was made.
-- The client is told at once, rather than left to its own time-out.
function on_character_failed(packet)
  local gpid = packet:readULong()
  log_error("character load failed gpid=", string.format("%.0f", gpid))
  local p = client_packet(opCodes.B2C_LOGIN_FAILED, { gpid }, "sample.LoginFailed",
                          { gpid = gpid, reason = "character could not be loaded" })
  if p then external.b2cSendPacket(p) end
end
