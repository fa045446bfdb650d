-- keystone entry points of the sample world. Runs last at every load and reload.

function c_initWorld()
  log_info("sample world starts")
  return 12345
end

function c_shutdownWorld() log_info("sample world ends") end
function c_after_load() end
function c_update(now_ms) end
function c_timerIndex(packet) end
function c_preventEnthralUp(packet) end
function c_afterTerrainRegister(terrain_id) log_info("scene server ", terrain_id, " is up") end

-- Client messages that keystone handles itself (scene messages go to terrain).
function c_clientIndex(player, gpid, packet)
  local op = packet:getOpcode()
  if op == opCodes.C2B_CHARACTER_LOGIN then
    on_login(gpid, packet)
  else
    log_error("unexpected client message ", op, " from ", gpid)
  end
end

-- Messages of vault, scene servers and tools.
function c_internalIndex(player, gpid, packet)
  local op = packet:getOpcode()
  -- vault's answers make players: the same numbers from any other link (a cross-server gateway, a scene
  -- server) are no answers.
  if op == opCodes.D2B_CHARACTER or op == opCodes.D2B_CHARACTER_FAILED then
    local _, _, from_vault = external.vaultLink()
    if not from_vault then
      log_error("vault answer ", op, " from another link dropped")
      return
    end
  end
  if op == opCodes.D2B_CHARACTER then
    on_character(packet)
  elseif op == opCodes.D2B_CHARACTER_FAILED then
    on_character_failed(packet)
  else
    log_error("unexpected internal message ", op)
  end
end

-- A new player: its script table lives as long as the player.
function c_initPlayer(cplayer, is_login)
  local t = { cplayer = cplayer, gpid = cplayer:getGpid() }
  cplayer:bindLuaPlayer(t)
  return 1
end

function c_getInstanceSpaceId(player, packet) return portal_target(player, packet) end
function c_afterEnterMap(player, space_id, map_id, line_id, is_login, packet_id)
  player.space_id, player.map_id = space_id, map_id
end
function c_afterLeaveMap(player, packet_id) end
-- A client can leave its role (a soft leave) and resume it as often as it likes: these two are limited.
function c_reconnect(player, packet_id, ip) log_info_limited("resumed gpid=", player.gpid) end
-- c_disconnect: the client of a player in game left or its connection closed. Not called for the close of a
-- connection whose login was never admitted (refused or still pending), nor for the session's own client closed
-- after forceKickPlayer ended the session before its 2003 (docs/saves.md, "A session").
function c_disconnect(player, packet_id, gpid, soft_leave) log_info_limited("client left gpid=", gpid) end
function c_logout(player, packet_id, soft_leave) log_info("logged out gpid=", player.gpid) end
-- Cross-server (PK) worlds only: a game world's group was reported.
function c_pk2game_connect_ok_Index(aid, group) return 0 end
