-- terrain entry points of the sample world. Runs last at every load and reload.

-- The engine points this packet object at the packet of each call.
CURRENT = CURRENT or external.makeNoGcPacket()
function get_upvalue_packet() return CURRENT end

function c_initWorld()
  log_info("scene server ", external.getTerrainId(), " world starts")
  return 12345
end
function c_shutdownWorld() end
function c_after_load() end
function c_update(now_ms)
  check_logouts(now_ms)
  check_playing_saves(now_ms)
end
function c_timerIndex(packet) end
function c_internalIndex(player, gpid)
  if CURRENT:getOpcode() == opCodes.D2M_SAVED then
    -- A save's answer ends a logout: the same number relayed by keystone (another scene server's 4008, a
    -- gateway's message) is no answer.
    local _, _, from_vault = external.vaultLink()
    if not from_vault then
      log_error("save answer from another link dropped gcid=", string.format("%.0f", CURRENT:getGcid()))
      return
    end
    local count = CURRENT:readUInt()
    local superseded = CURRENT:readBool()
    if superseded then
      log_info("save superseded gcid=", string.format("%.0f", CURRENT:getGcid()), ": a later login holds the row")
    elseif count == 0 then
      log_error("save failed gcid=", string.format("%.0f", CURRENT:getGcid()))
    else
      log_info("saved gcid=", string.format("%.0f", CURRENT:getGcid()), " count=", count)
    end
    save_answered(CURRENT:getGcid(), CURRENT:getPacketId(), count, superseded)
  else
    log_error("unexpected internal message ", CURRENT:getOpcode())
  end
end

local handlers = {
  [opCodes.C2M_MOVE] = on_move,
  [opCodes.C2M_CHAT] = on_chat,
  [opCodes.C2M_PORTAL] = on_portal,
}

function c_clientIndex(player, gpid)
  local h = handlers[CURRENT:getOpcode()]
  if player and h then h(player, external.pb_getPkg(CURRENT)) end
end

-- A character arrives (first login or from another scene server): the
-- current packet holds F32 x, F32 y, Str nick, U32 moves, U32 last sequence number,
-- [+ U32 the load generation of the login (its saves name it); absent when the login has none]
-- [+ U32 the state order after the generation (see save); absent: the copy's saves carry none].
function c_initPlayer(cplayer, is_login, packet_id)
  local t = { cplayer = cplayer, gpid = cplayer:getGpid(), gcid = cplayer:getGcid() }
  t.x = CURRENT:readFloat()
  t.y = CURRENT:readFloat()
  t.nick = CURRENT:readString()
  t.moves = CURRENT:readUInt()
  t.seq = CURRENT:readUInt()
  if CURRENT:size() - CURRENT:getRpos() >= 4 then t.generation = CURRENT:readUInt() end
  if t.generation and CURRENT:size() - CURRENT:getRpos() >= 4 then t.order = CURRENT:readUInt() end
  -- No map yet: the entry names it (c_enterMap).
  t.from_hand_over = not is_login
  cplayer:bindLuaPlayer(t)
  return 1
end

-- went_back: the move goes back to the space it left (its target did not answer): the character stands where
-- it stood; any other move sets it down at the portal's spawn point.
-- A copy that went back outranks the target's copy it replaced, made from the same state: one order step on.
-- From the entry on, the copy's state is at map_id (a failed entry too: keystone then logs it out from there).
function c_enterMap(t, space_id, map_id, line_id, is_login, packet_id, went_back)
  if not is_login and not went_back then t.x, t.y = SPAWN_X, SPAWN_Y end
  if went_back and t.order then t.order = t.order + 1 end
  t.map_id = map_id
  if not enter_scene(t, space_id, map_id) then return 0 end
  -- Saved while playing once it moves: only the copy keystone sends the client's moves to is the player's (an
  -- entry keystone gave up makes a copy that is dropped unsaved).
  start_playing(t)
  tell_position(t, false)
  return 12345
end

-- Leaving for another space; with a hand-over packet the next scene server
-- gets the character's state in the same layout as c_initPlayer reads. The
-- position is the one it leaves from: a move that goes back returns it there.
function c_leaveMap(t, hand_over, packet_id)
  leave_scene(t)
  if hand_over then
    CURRENT:writeFloat(t.x)
    CURRENT:writeFloat(t.y)
    CURRENT:writeString(t.nick)
    CURRENT:writeUInt(t.moves)
    CURRENT:writeUInt(t.seq or 0)
    if t.generation then CURRENT:writeUInt(t.generation) end
    if t.generation and t.order then CURRENT:writeUInt(t.order) end
    t.handed_over = true
  end
  return 12345
end

function c_reconnect(t, packet_id, ip)
  logout_called_off(t)
  tell_position(t, true)
  if t.obj then
    local _, view = external.getFov(t.obj, PLAYER)
    show_others(t, view)
  end
end

function c_try_logout(t, packet_id) return true end

-- plays_on: keystone moved the character on elsewhere (its entry here was given up unanswered).
function c_logout(t, packet_id, soft_leave, plays_on)
  if plays_on then drop_unsaved(t, packet_id) else logout_saved(t, packet_id) end
end

-- At exit: the player is saved (a logout's save under way is that save) and ends once vault answered it, as a
-- logout does; true tells the scene server to wait for that.
function c_save_table(t)
  return exit_save(t)
end

function c_removeSpace(space_id)
  external.delAOIScene(space_id)
  scenes[space_id] = nil
  return 0
end
