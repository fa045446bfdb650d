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

-- The save count of gcid, nil when it could not be read.
local function saves_of(gcid)
  local q = StdString()
  q:append("SELECT saves FROM characters WHERE gcid = " .. key_text(gcid))
  local rs, ok = DB:query(q)
  if not ok or not rs then return nil end
  local n = rs:getUIntField("saves")
  external.dbFreeRecordset(rs)
  return n
end

-- B2D_LOAD_CHARACTER (uid = gcid): U64 gpid, Str nick. Loads the row or
-- creates it, then answers D2B_CHARACTER to keystone; D2B_CHARACTER_FAILED
-- (U64 gpid) when MySQL could not be reached within vault's outage bound.
-- A statement sent when the connection was lost may or may not have run:
-- one worker serves each character and nothing else writes its row, so the
-- row read back tells, and what was not applied is sent once more.
function load_character(sid, packet)
  local gcid = packet:getGcid()
  local gpid = packet:readULong()
  local nick = packet:readString()
  local row = read_row(gcid)
  local created = false
  if row == false then
    local map_id, x, y = spawn_of(gcid)
    local ins = StdString()
    ins:append("INSERT INTO characters (gcid, nick, map_id, x, y) VALUES (" .. key_text(gcid) .. ", ")
    ins:appendEscapeStr("", nick)
    ins:append(string.format(", %d, %f, %f)", map_id, x, y))
    local done = DB:execute(ins)
    if not done then
      local again = read_row(gcid)
      done = again ~= nil and (again ~= false or DB:execute(ins))
    end
    row = nil
    if done then row, created = { nick = nick, map_id = map_id, x = x, y = y }, true end
  end
  if not row then
    log_error("character query failed gcid=", key_text(gcid))
    local f = Packet(packet:getPacketId(), opCodes.D2B_CHARACTER_FAILED, 16)
    f:setGcid(gcid)
    f:writeULong(gpid)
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
  external.dbSendPacket(sid, p)
end

-- M2D_SAVE_CHARACTER (uid = gcid): U32 map id, F32 x, F32 y. Once the row
-- is written, answers D2M_SAVED to the scene server: U32 saves so far, 0
-- when the save failed (MySQL not reachable within vault's outage bound).
-- The update applies only to the count it read, so sending it again after a
-- lost answer never counts a save twice.
function save_character(sid, packet)
  local gcid = packet:getGcid()
  local map_id = packet:readUInt()
  local x = packet:readFloat()
  local y = packet:readFloat()
  local saves = 0
  local before = saves_of(gcid)
  if before then
    local u = StdString()
    u:append(string.format("UPDATE characters SET map_id = %d, x = %f, y = %f, saved_at = NOW(), saves = %d "
                           .. "WHERE gcid = %s AND saves = %d", map_id, x, y, before + 1, key_text(gcid), before))
    local rows = DB:executeAndGetAffected(u)
    if rows < 0 then
      local now = saves_of(gcid)
      if now == before then
        rows = DB:executeAndGetAffected(u)
      elseif now == before + 1 then
        rows = 1
      end
    end
    if rows == 1 then saves = before + 1 end
  end
  if saves == 0 then log_error("character save failed gcid=", key_text(gcid)) end
  local p = Packet(packet:getPacketId(), opCodes.D2M_SAVED, 8)
  p:setGcid(gcid)
  p:writeUInt(saves)
  external.dbSendPacket(sid, p)
end
