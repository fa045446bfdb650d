-- vault entry points of the sample world (every Lua worker runs its own copy).

function c_initWorld(db, worker)
  DB = db                                  -- this worker's MySQL connection
  return 12345
end
function c_shutdownWorld() end
function c_after_load() end
function c_clientIndex() end
function c_update(now_ms) end
function c_timerIndex(packet) end

function c_internalIndex(sid, packet)
  local op = packet:getOpcode()
  local kind, id = external.peer()
  if op == opCodes.B2D_LOAD_CHARACTER then
    -- A load moves the row to a new generation (the live copy's saves are then refused): keystone's alone.
    if kind ~= "keystone" then
      log_error("character load from ", kind, " ", id, " dropped: loads come from keystone only")
      return
    end
    load_character(sid, packet)
  elseif op == opCodes.M2D_SAVE_CHARACTER then
    -- Saves come from the scene server that runs the character; a save naming no generation overwrites any row.
    if kind ~= "scene" then
      log_error("character save from ", kind, " ", id, " dropped: saves come from scene servers only")
      return
    end
    save_character(sid, packet)
  else
    log_error("unexpected message ", op, " from sid ", sid)
  end
end

-- Account-service answers; the sample world makes no such calls.
function c_queryGoldIndex(sid, packet) end
function c_addGoldCallBack(sid, packet) end
function c_consumeGoldCallBack(sid, packet) end
function c_curlCallBack(sid, packet) end
