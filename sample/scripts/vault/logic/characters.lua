-- Character rows in MySQL (table characters, see sample/sql/characters.sql).

local function key_text(gcid) return string.format("%.0f", gcid) end

-- New characters stand near the middle of map 1, a little apart.
local function spawn_of(gcid)
  local _, cid = external.splitUInt(gcid)
  return 1, 28 + cid % 9, 28 + math.floor(cid / 9) % 9
end

-- B2D_LOAD_CHARACTER (uid = gcid): U64 gpid, Str nick. Loads the row or
-- creates it, then answers D2B_CHARACTER to keystone.
function load_character(sid, packet)
  local gcid = packet:getGcid()
  local gpid = packet:readULong()
  local nick = packet:readString()
  local q = StdString()
  q:append("SELECT nick, map_id, x, y FROM characters WHERE gcid = " .. key_text(gcid))
  local rs, ok = DB:query(q)
  if not ok then
    log_error("character query failed gcid=", key_text(gcid))
    return
  end
  local row, created
  if rs then
    row = { nick = rs:getStringField("nick"), map_id = rs:getUIntField("map_id"),
            x = rs:getFloatField("x"), y = rs:getFloatField("y") }
    external.dbFreeRecordset(rs)
  else
    local map_id, x, y = spawn_of(gcid)
    local ins = StdString()
    ins:append("INSERT INTO characters (gcid, nick, map_id, x, y) VALUES (" .. key_text(gcid) .. ", ")
    ins:appendEscapeStr("", nick)
    ins:append(string.format(", %d, %f, %f)", map_id, x, y))
    if not DB:execute(ins) then
      log_error("character insert failed gcid=", key_text(gcid))
      return
    end
    row, created = { nick = nick, map_id = map_id, x = x, y = y }, true
  end
  local p = Packet(packet:getPacketId(), opCodes.D2B_CHARACTER, 64)
  p:setGcid(gcid)
  p:writeULong(gpid)
  p:writeString(row.nick)
  p:writeUInt(row.map_id)
  p:writeFloat(row.x)
  p:writeFloat(row.y)
  p:writeBool(created == true)
  external.dbSendPacket(sid, p)
end

-- M2D_SAVE_CHARACTER (uid = gcid): U32 map id, F32 x, F32 y. Once the row
-- is written, answers D2M_SAVED to the scene server: U32 saves so far. One
-- worker serves each character, so the count read back is this save's.
function save_character(sid, packet)
  local gcid = packet:getGcid()
  local map_id = packet:readUInt()
  local x = packet:readFloat()
  local y = packet:readFloat()
  local u = StdString()
  u:append(string.format("UPDATE characters SET map_id = %d, x = %f, y = %f, saved_at = NOW(), saves = saves + 1 "
                         .. "WHERE gcid = %s", map_id, x, y, key_text(gcid)))
  if not DB:execute(u) then
    log_error("character save failed gcid=", key_text(gcid))
    return
  end
  local q = StdString()
  q:append("SELECT saves FROM characters WHERE gcid = " .. key_text(gcid))
  local rs, ok = DB:query(q)
  if not ok or not rs then
    log_error("character save count not read gcid=", key_text(gcid))
    return
  end
  local saves = rs:getUIntField("saves")
  external.dbFreeRecordset(rs)
  local p = Packet(packet:getPacketId(), opCodes.D2M_SAVED, 8)
  p:setGcid(gcid)
  p:writeUInt(saves)
  external.dbSendPacket(sid, p)
end
