-- Character rows in MySQL (table characters, see sample/sql/characters.sql).

local function key_text(gcid) return string.format("%.0f", gcid) end

-- New characters stand near the middle of map 1, a little apart.
local function spawn_of(gcid)
  local _, cid = external.splitUInt(gcid)
  return 1, 28 + cid % 9, 28 + math.floor(cid / 9) % 9
end

-- The row of gcid as a table; false when there is none, nil when it could not be read.
local function read_row(gcid)
  local q = StdString()
  q:append("SELECT nick, map_id, x, y FROM characters WHERE gcid = " .. key_text(gcid))
  local rs, ok = DB:query(q)
  if not ok then return nil end
  if not rs then return false end
  local row = { nick = rs:getStringField("nick"), map_id = rs:getUIntField("map_id"),
                x = rs:getFloatField("x"), y = rs:getFloatField("y") }
  external.dbFreeRecordset(rs)
  return row
end

-- The row's counters and spot: { saves, loads, order (the state order of its last save), map_id, x, y }; nil
-- when they could not be read.
local function counts_of(gcid)
  local q = StdString()
  q:append("SELECT saves, loads, save_order, map_id, x, y FROM characters WHERE gcid = " .. key_text(gcid))
  local rs, ok = DB:query(q)
  if not ok or not rs then return nil end
  local row = { saves = rs:getUIntField("saves"), loads = rs:getUIntField("loads"),
                order = rs:getUIntField("save_order"), map_id = rs:getUIntField("map_id"),
                x = rs:getFloatField("x"), y = rs:getFloatField("y") }
  external.dbFreeRecordset(rs)
  return row
end

-- Runs an update written for the value `before` of a counter (its WHERE names it) that sets it to
-- before + 1; answers true once applied. A statement sent when the connection was lost may or may not
-- have run: the counter read back tells, and what was not applied is sent once more.
local function step_counter(u, gcid, which, before)
  local rows = DB:executeAndGetAffected(u)
  if rows < 0 then
    local row = counts_of(gcid)
    local now = row and row.loads
    if row and which == 1 then now = row.saves end
    if now == before then
      rows = DB:executeAndGetAffected(u)
    elseif now == before + 1 then
      rows = 1
    end
  end
  return rows == 1
end

-- Each login loads the row under a new generation; the scene servers carry it with the character and
-- every save names it. Only a save of the row's current generation is applied: a copy left from an
-- earlier login (kept by a scene server that was cut off or came back late) can no longer overwrite
-- what a later login saved. Answers the new generation and the row's state order, nil when it could not be
-- written.
local function next_generation(gcid)
  local row = counts_of(gcid)
  if not row then return nil end
  local before = row.loads
  local u = StdString()
  u:append(string.format("UPDATE characters SET loads = %d WHERE gcid = %s AND loads = %d",
                         before + 1, key_text(gcid), before))
  if step_counter(u, gcid, 2, before) then return before + 1, row.order end
  return nil
end

-- B2D_LOAD_CHARACTER (uid = gcid): U64 gpid, Str nick, U32 ticket. The nick is
-- one the row holds: keystone's login refuses any other before it loads. Loads the
-- row or creates it, starts its next load generation, then answers
-- D2B_CHARACTER to keystone (+ U32 the row's state order after the ticket: the login's copy counts on from
-- it); D2B_CHARACTER_FAILED (U64 gpid, U32 ticket)
-- when MySQL could not be reached within vault's outage bound. Both answers
-- end with the request's ticket, by which keystone tells its latest load.
-- A statement sent when the connection was lost may or may not have run:
-- one worker serves each character and nothing else writes its row, so the
-- row read back tells, and what was not applied is sent once more.
function load_character(sid, packet)
  local gcid = packet:getGcid()
  local gpid = packet:readULong()
  local nick = packet:readString()
  -- A keystone that numbers no loads sends no ticket: 0, echoed as such (reading past the end raises).
  local ticket = 0
  if packet:size() - packet:getRpos() >= 4 then ticket = packet:readUInt() end
  local row = read_row(gcid)
  local created = false
  if row == false then
    local map_id, x, y = spawn_of(gcid)
    -- The nick is the client's: escaped by the connection, in its character set and SQL mode (a
    -- connection-less escape is wrong under NO_BACKSLASH_ESCAPES). Without a connection nothing is written.
    local escaped, text = pcall(DB.escape, DB, nick, StdString())
    local done = false
    if escaped then
      local ins = StdString()
      ins:append("INSERT INTO characters (gcid, nick, map_id, x, y) VALUES (" .. key_text(gcid) .. ", '")
      ins:append(text)
      ins:append(string.format("', %d, %f, %f)", map_id, x, y))
      done = DB:execute(ins)
      if not done then
        local again = read_row(gcid)
        done = again ~= nil and (again ~= false or DB:execute(ins))
      end
    end
    row = nil
    if done then row, created = { nick = nick, map_id = map_id, x = x, y = y }, true end
  end
  local generation, order = nil, nil
  if row then generation, order = next_generation(gcid) end
  if not generation then
    log_error("character query failed gcid=", key_text(gcid))
    local f = Packet(packet:getPacketId(), opCodes.D2B_CHARACTER_FAILED, 16)
    f:setGcid(gcid)
    f:writeULong(gpid)
    f:writeUInt(ticket)
    external.dbSendPacket(sid, f)
    return
  end
  local p = Packet(packet:getPacketId(), opCodes.D2B_CHARACTER, 64)
  p:setGcid(gcid)
  p:writeULong(gpid)
  p:writeString(row.nick)
  p:writeUInt(row.map_id)
  p:writeFloat(row.x)
  p:writeFloat(row.y)
  p:writeBool(created)
  p:writeUInt(generation)
  p:writeUInt(ticket)
  p:writeUInt(order)
  external.dbSendPacket(sid, p)
end

-- Whether the row stands where a save puts it: a save of the same state order that was applied already.
local function holds_spot(row, map_id, x, y)
  return row.map_id == map_id and math.abs(row.x - x) < 0.001 and math.abs(row.y - y) < 0.001
end

-- The world's maps are those a map file is there for: the scene servers load theirs from the same files
-- (MapDataScenePath, one file per map id; the launcher gives every program the same folder). Found ones are
-- remembered; a map not found is looked for again at its next save.
world_maps = world_maps or {}

local function map_path(map_id)
  local pattern = external.getConfigString("MapDataScenePath")
  local bar = string.find(pattern, "|", 2, true)
  if bar then pattern = string.sub(pattern, 1, bar - 1) end
  return string.format(pattern, map_id)
end

local function is_world_map(map_id)
  if map_id == 0 then return false end
  if world_maps[map_id] then return true end
  local f = io.open(map_path(map_id), "rb")
  if not f then return false end
  f:close()
  world_maps[map_id] = true
  return true
end

-- M2D_SAVE_CHARACTER (uid = gcid): U32 map id, F32 x, F32 y [+ U32 load
-- generation; absent from a scene server that carries none: the save is
-- applied without the check, as before generations, and said once] [+ U32
-- state order, after the generation: the copy's count of state changes and
-- saves since the row began, carried with hand-overs and resumes; absent: no
-- order check]. Once the row is written, answers D2M_SAVED to the scene
-- server: U32 saves so far, 0 when the save was not applied, then Bool
-- superseded: the row belongs to a later login (its generation is newer), or
-- holds a later state of this one (a higher order, or the same order at
-- another spot), so this copy's state is older than what lives on and is
-- dropped. A save of the order the row holds, at the row's spot, was applied
-- already (sent again after a lost answer): answered with the count, not
-- counted again. Otherwise 0 means the save failed (MySQL not reachable within
-- vault's outage bound), or it named no map of the world (0, or one no map
-- file holds): such a row would lock its character out, so it is never
-- written, whatever went wrong elsewhere. The update applies only to the
-- count it read, so sending it again after a lost answer never counts a save
-- twice.
function save_character(sid, packet)
  local gcid = packet:getGcid()
  local map_id = packet:readUInt()
  local x = packet:readFloat()
  local y = packet:readFloat()
  local generation, order = nil, nil
  if packet:size() - packet:getRpos() >= 4 then generation = packet:readUInt() end
  if generation and packet:size() - packet:getRpos() >= 4 then order = packet:readUInt() end
  if not is_world_map(map_id) then
    log_error("character save refused gcid=", key_text(gcid), ": map ", map_id, " is no map of the world (no ",
              map_path(map_id), "); the row stays as it is")
    local p = Packet(packet:getPacketId(), opCodes.D2M_SAVED, 8)
    p:setGcid(gcid)
    p:writeUInt(0)
    p:writeBool(false)
    external.dbSendPacket(sid, p)
    return
  end
  if generation == nil and not said_no_generation then
    said_no_generation = true
    log_info("save without a load generation gcid=", key_text(gcid),
             ": an older scene server; its saves are applied without the generation check")
  end
  local saves, superseded = 0, false
  local row = counts_of(gcid)
  if row and generation and row.loads ~= generation then
    superseded = true
    log_info("save of load ", generation, " dropped gcid=", key_text(gcid), ": the row is at load ", row.loads)
  elseif row and order and order == row.order and holds_spot(row, map_id, x, y) then
    saves = row.saves
    log_info("save of order ", order, " applied already gcid=", key_text(gcid), " count=", saves)
  elseif row and order and order <= row.order then
    superseded = true
    log_info("save of order ", order, " dropped gcid=", key_text(gcid), ": the row holds order ", row.order)
  elseif row then
    local before = row.saves
    local u = StdString()
    u:append(string.format("UPDATE characters SET map_id = %d, x = %f, y = %f, saved_at = NOW(), saves = %d, "
                           .. "save_order = %d WHERE gcid = %s AND saves = %d AND loads = %d",
                           map_id, x, y, before + 1, order or row.order, key_text(gcid), before,
                           generation or row.loads))
    if step_counter(u, gcid, 1, before) then saves = before + 1 end
  end
  if saves == 0 and not superseded then log_error("character save failed gcid=", key_text(gcid)) end
  local p = Packet(packet:getPacketId(), opCodes.D2M_SAVED, 8)
  p:setGcid(gcid)
  p:writeUInt(saves)
  p:writeBool(superseded)
  external.dbSendPacket(sid, p)
end
