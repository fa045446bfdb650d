-- Logins of the sample world.
-- One character per account: the character id is the player id, so the
-- character key (gcid) equals the player key (gpid).
--
--   client  --64 Login(nick)-->  keystone  --1101 load-->  vault (MySQL row)
--   keystone <--1102 character--  vault  (1105 when it could not be loaded:
--   the client gets 4205 LoginFailed and may log in again)
--   keystone: createPlayer, space of the saved map, teleport -> terrain

-- LoginFailed's reason when the character's map has no scene server: the client logs in again a moment later.
local MAP_NOT_SERVED = "the character's map is not served yet, log in again"

local function split(key)
  return external.splitUInt(key)          -- area id, local id
end

-- Loads sent to vault and not answered yet: gpid -> { ticket, since, losses }. A login repeated while its
-- load is under way (a client that gave up waiting and came back, or one that keeps sending) starts no load
-- of its own: the answer to the one under way makes the player. Each load costs vault two reads and a write
-- of the row and starts a new generation of it. A load sent on a vault link that was lost since (the link's
-- losses moved on) may have died with it, and so may one left unanswered past LOAD_WAIT on a link that stayed
-- (a vault worker stuck or failed on it): the next login then loads again. Each load has a ticket, and
-- only the answer to the latest load sent makes the player, so it carries the row's latest generation (vault
-- refuses every save of an older one as superseded); answers to earlier loads, which a link resumed late can
-- still deliver, are dropped.
LOADS = LOADS or {}
LOAD_TICKET = LOAD_TICKET or 0
-- Seconds an unanswered entry is kept: keystone's value, which vault keeps its answers within.
local LOAD_KEEP = external.loadKeepSeconds()
local LOAD_WAIT = 30                      -- seconds a repeated login waits on a load under way
local last_prune = 0

local function next_ticket()
  LOAD_TICKET = LOAD_TICKET % 4294967295 + 1   -- 1 .. 2^32-1; 0 is "no ticket"
  return LOAD_TICKET
end

local function prune_loads(now)
  if now - last_prune < 60 then return end
  last_prune = now
  for gpid, load in pairs(LOADS) do
    if now - load.since > LOAD_KEEP then LOADS[gpid] = nil end
  end
end

-- Whether a load of gpid is under way: sent less than LOAD_WAIT ago, on a vault link not lost since.
local function load_under_way(gpid, now)
  local load = LOADS[gpid]
  if not load or now - load.since >= LOAD_WAIT then return false end
  local _, losses = external.vaultLink()
  return load.losses == losses
end

-- True when the answer (with its echoed ticket) is to the latest load sent for gpid; the entry is then
-- done. An answer for no load under way is nobody's: it makes no player. One without a ticket (0) comes from a
-- vault of an older build (only the vault link's answers get here) and answers the load under way.
local function latest_load(gpid, ticket)
  local load = LOADS[gpid]
  local aid, pid = split(gpid)
  if not load then
    log_error("answer to no load under way dropped aid=", aid, " pid=", pid, " ticket=", ticket)
    return false
  end
  if ticket ~= 0 and load.ticket ~= ticket then
    log_info("answer to an earlier load dropped aid=", aid, " pid=", pid, ": a later load is under way")
    return false
  end
  LOADS[gpid] = nil
  return true
end

-- The load's ticket at the end of vault's answer; 0 from a vault that sends none (its answer is then taken for
-- the load under way), read only when there, since reading past the end raises.
local function answer_ticket(packet)
  if packet:size() - packet:getRpos() < 4 then return 0 end
  return packet:readUInt()
end

-- The client's login ends without a player; it may log in again, unless `permanent`: the same login is refused
-- every time (the client must change what it sends, not try again).
local function login_failed(gpid, reason, permanent)
  local p = client_packet(opCodes.B2C_LOGIN_FAILED, { gpid }, "sample.LoginFailed",
                          { gpid = gpid, reason = reason, permanent = permanent })
  if p then external.b2cSendPacket(p) end
end

-- The longest nick the character row holds: `nick VARCHAR(64)` of a utf8mb4 table (sample/sql/characters.sql)
-- counts characters, not bytes.
local NICK_MAX = 64

-- The characters of s when it is UTF-8 that MySQL's utf8mb4 takes (no overlong form, no surrogate, nothing past
-- U+10FFFF), else nil: strict mode refuses any other text in the column, and would on every try.
local function utf8_length(s)
  local i, n, len = 1, 0, #s
  while i <= len do
    local c = s:byte(i)
    local size, cp, least
    if c < 0x80 then size, cp, least = 1, c, 0
    elseif c >= 0xC2 and c <= 0xDF then size, cp, least = 2, c - 0xC0, 0x80
    elseif c >= 0xE0 and c <= 0xEF then size, cp, least = 3, c - 0xE0, 0x800
    elseif c >= 0xF0 and c <= 0xF4 then size, cp, least = 4, c - 0xF0, 0x10000
    else return nil end
    if i + size - 1 > len then return nil end
    for k = i + 1, i + size - 1 do
      local b = s:byte(k)
      if b < 0x80 or b > 0xBF then return nil end
      cp = cp * 64 + (b - 0x80)
    end
    if cp < least or cp > 0x10FFFF or (cp >= 0xD800 and cp <= 0xDFFF) then return nil end
    i, n = i + size, n + 1
  end
  return n
end

-- Why the nick is refused, or nil when it is taken: checked before anything is loaded or made, since a row that
-- cannot be written fails the same way on every try. whole is false when the client's text holds a zero
-- byte: the text read stops at the first one, and the row would hold only what came before it. A longer text is
-- refused unread (4 bytes at most a character). An empty nick fits the row but names nobody: the players' nick
-- indexes refuse it, with an ERROR line each login. A control character (C0, DEL, C1) would reach the other
-- clients raw, where a terminal takes it for a command.
local function nick_fault(nick, whole)
  if not whole then return "a nick with a zero byte after its first " .. #nick .. " bytes" end
  local n = #nick <= 4 * NICK_MAX and utf8_length(nick)
  if not (n and n >= 1 and n <= NICK_MAX) then
    return "a nick of " .. #nick .. " bytes that is not UTF-8 of 1 to " .. NICK_MAX .. " characters"
  end
  -- Byte ranges, not %c (which follows the process's locale). In valid UTF-8 a byte 0xC2 leads a character, so 0xC2
  -- 0x80-0x9F is exactly U+0080-U+009F.
  local at = nick:find("[\1-\31\127]") or nick:find("\194[\128-\159]")
  if at then return "a nick with a control character at byte " .. at end
  return nil
end

-- The body bytes a Str of n bytes takes: its varint length, then the bytes.
local function str_size(n)
  local size = n + 1
  while n >= 0x80 do n, size = math.floor(n / 0x80), size + 1 end
  return size
end

-- The client's nick and the address the gateway appended to its body: exactly two texts, the second a dotted
-- IPv4 address. A client that sends more (an address of its own after the nick) is refused: the gateway's text
-- then is not where it belongs, and a client must never choose the address that is logged and passed on. The
-- gateway's text cannot be taken into the client's either: its length byte (at most 15) is no digit or dot.
-- The third answer tells whether the nick read is its whole field (false: the field holds a zero byte).
local function login_fields(packet)
  local ok, nick, taken, ip = pcall(function()
    local from = packet:getRpos()
    local text = packet:readString()
    local taken = packet:getRpos() - from
    return text, taken, packet:readString()
  end)
  if not ok or packet:size() ~= packet:getRpos() or not ip:match("^%d+%.%d+%.%d+%.%d+$") then return nil end
  return nick, ip, taken == str_size(#nick)
end

-- Opcode 64 from a client without a player: raw body Str nick, then the
-- gateway's Str client address.
function on_login(gpid, packet)
  local nick, ip, whole = login_fields(packet)
  local aid, pid = split(gpid)
  if not nick then
    log_error("login refused aid=", aid, " pid=", pid, ": the body is not a nick and the gateway's address")
    login_failed(gpid, "login refused, malformed request", true)
    return
  end
  local fault = nick_fault(nick, whole)
  if fault then
    -- The client's to repeat at will: limited.
    log_info_limited("login refused aid=", aid, " pid=", pid, ": ", fault)
    login_failed(gpid, string.format("nick refused: 1 to %d characters of UTF-8, no zero byte or other control "
                                     .. "character; log in with another nick", NICK_MAX), true)
    return
  end
  local state = external.checkLogin(gpid, pid)
  local now = os.time()
  prune_loads(now)
  if state == 0 and load_under_way(gpid, now) then
    log_info_limited("login repeated while its load is under way aid=", aid, " pid=", pid)
  elseif state == 0 then
    local ticket = next_ticket()
    local p = Packet(packet:getPacketId(), opCodes.B2D_LOAD_CHARACTER, 64)
    p:setGcid(gpid)
    p:writeULong(gpid)
    p:writeString(nick)
    p:writeUInt(ticket)
    -- A load that could not be sent (no vault link) is answered at once, not left waiting for an answer that
    -- never comes: an earlier load of the player went out on a link that is gone, and died with it.
    local _, losses = external.vaultLink()
    if external.b2dSendPacket(p) then
      LOADS[gpid] = { ticket = ticket, since = now, losses = losses }
      log_info("load aid=", aid, " pid=", pid, " ticket=", ticket)
    else
      log_info_limited("login refused aid=", aid, " pid=", pid, ": no vault link")
      login_failed(gpid, "character could not be loaded")
    end
  elseif state == 1 then
    -- A client can leave its role and resume it as often as it likes: limited.
    log_info_limited("resume aid=", aid, " pid=", pid, " ip=", ip)
    -- A refused resume (its scene server is away) is answered: the player's logout goes on meanwhile, and a
    -- later login finds it resumable again or gone.
    if external.relogin(gpid, pid, ip, packet:getPacketId()) == false then
      -- What a client sees while its scene server is away (keystone says that at WARN): no fault here.
      log_info_limited("resume refused aid=", aid, " pid=", pid)
      login_failed(gpid, "resume refused, the character's scene server is away")
    end
  else
    log_error("login refused aid=", aid, " pid=", pid, ": ", tostring(state))
    login_failed(gpid, "login refused, the character is busy")
  end
end

-- vault's answer: U64 gpid, Str nick, U32 map id, F32 x, F32 y, Bool created,
-- [+ U32 load generation (every save of this login names it), U32 the load's ticket; an older vault sends
-- neither: the login carries no generation, and its saves none] [+ U32 the row's state order, which the copy
-- counts on from (vault refuses a save of a lower one); absent: the copy carries none].
function on_character(packet)
  local gpid = packet:readULong()
  local nick = packet:readString()
  local map_id = packet:readUInt()
  local x = packet:readFloat()
  local y = packet:readFloat()
  local created = packet:readBool()
  local generation = nil
  if packet:size() - packet:getRpos() >= 4 then
    generation = packet:readUInt()
  elseif not said_no_generation then
    said_no_generation = true
    log_info("character without a load generation gpid=", string.format("%.0f", gpid),
             ": an older vault; logins carry none")
  end
  if not latest_load(gpid, answer_ticket(packet)) then return end
  local order = nil
  if generation and packet:size() - packet:getRpos() >= 4 then order = packet:readUInt() end
  local aid, pid = split(gpid)
  -- The character goes to its own map or nowhere: set down on another map at its own map's coordinates, the
  -- next save would make that its row. A map no scene server runs yet (one registering late after a keystone
  -- restart, or one down) refuses the login with a reason the client tries again on; no player is made, so
  -- nothing is saved under this load. Never the spawn map instead: a scene server away for a restart would
  -- move all its characters for good.
  local space_id = space_of_map(map_id)
  if not space_id then
    log_info_limited("login refused aid=", aid, " pid=", pid, ": no scene server runs map ", map_id, " yet")
    login_failed(gpid, MAP_NOT_SERVED)
    return
  end
  local player = external.createPlayer(gpid, pid)
  if not player then
    log_error("createPlayer failed aid=", aid, " pid=", pid)
    return
  end
  player.nick = nick
  -- What the scene server learns about the character on its first entry.
  local init = Packet(0, 0, 64)
  init:writeFloat(x)
  init:writeFloat(y)
  init:writeString(nick)
  init:writeUInt(0)                        -- moves so far
  init:writeUInt(0)                        -- the client's last sequence number
  if generation then init:writeUInt(generation) end
  if order then init:writeUInt(order) end
  log_info("login aid=", aid, " pid=", pid, " nick=", nick, " new=", tostring(created), " map=", map_id)
  player.cplayer:teleport(space_id, init, gpid, nick, packet:getPacketId())
end

-- vault could not load the character (body U64 gpid, U32 the load's ticket): no player was made.
-- The client is told at once, rather than left to its own time-out, unless a later load is under way.
function on_character_failed(packet)
  local gpid = packet:readULong()
  if not latest_load(gpid, answer_ticket(packet)) then return end
  log_error("character load failed gpid=", string.format("%.0f", gpid))
  login_failed(gpid, "character could not be loaded")
end
