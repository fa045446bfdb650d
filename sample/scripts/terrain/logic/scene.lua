-- The scene side of the sample world: who stands where, who sees whom.
VIEW = 12                 -- view size in cells (half the side of the view square)
SPAWN_X, SPAWN_Y = 32, 32 -- where a portal sets a player down
PLAYER = 1                -- area-of-interest object type of players
CHAT_MAX = 512            -- bytes of one chat text; every player in view gets a copy

-- Range ids are a player's slot in the others' view sets: 1..1024, unique per space.
scenes = scenes or {}

local function take_range_id(space_id)
  local s = scenes[space_id]
  if not s then
    s = { free = {}, next = 1 }
    scenes[space_id] = s
  end
  local id = table.remove(s.free)
  if not id then
    id = s.next
    s.next = s.next + 1
  end
  return id
end

local function give_range_id(space_id, id)
  local s = scenes[space_id]
  if s then table.insert(s.free, id) end
end

-- Player keys of the bound tables in a view list (lists may hold nil holes).
function gpids_of(list, except)
  local out = {}
  if list then
    for _, t in pairs(list) do
      if t and t.gpid ~= except then out[#out + 1] = t.gpid end
    end
  end
  return out
end

function send_to(lua_opcode, targets, name, t)
  if #targets == 0 then return end
  local p = client_packet(lua_opcode, targets, name, t)
  if p then external.m2cSendPacket(p) end
end

local function moved_of(t)
  return { gpid = t.gpid, seq = t.seq or 0, x = t.x, y = t.y, nick = t.nick }
end

-- Tells player t where each other player of a view list stands.
function show_others(t, list)
  for _, o in pairs(list or {}) do
    if o and o.gpid ~= t.gpid then send_to(opCodes.M2C_MOVED, { t.gpid }, "sample.Moved", moved_of(o)) end
  end
end

function enter_scene(t, space_id, map_id)
  -- An entry while in a scene (a repeated enter from keystone) leaves that scene first: its object would
  -- stay there, seen by others, and never be released.
  leave_scene(t)
  local _, cid = external.splitUInt(t.gcid)
  local rang = take_range_id(space_id)
  local obj = external.createAOIObj()
  obj:setAOIData(PLAYER, cid, t.x, t.y, VIEW)
  obj:setGameData(map_id, space_id, rang)
  obj:bind(t)
  local code, list = external.addAOIObj(obj)
  if code ~= 0 then
    log_error("addAOIObj failed code=", code, " gpid=", t.gpid, " at ", t.x, ",", t.y)
    external.releaseAOIObj(obj)
    give_range_id(space_id, rang)
    return false
  end
  t.obj, t.rang, t.space_id, t.map_id = obj, rang, space_id, map_id
  -- Everyone in view learns about the newcomer, and the newcomer about them.
  send_to(opCodes.M2C_MOVED, gpids_of(list, t.gpid), "sample.Moved", moved_of(t))
  show_others(t, list)
  return true
end

function leave_scene(t)
  if not t.obj then return end
  local _, list = external.delAOIObj(t.obj)
  send_to(opCodes.M2C_GONE, gpids_of(list, t.gpid), "sample.Gone", { gpid = t.gpid })
  external.releaseAOIObj(t.obj)
  give_range_id(t.space_id, t.rang)
  t.obj = nil
end

function tell_position(t, resumed)
  send_to(opCodes.M2C_ENTER_MAP, { t.gpid }, "sample.EnterMap", {
    map_id = t.map_id, space_id = t.space_id, x = t.x, y = t.y, nick = t.nick,
    terrain_id = external.getTerrainId(), resumed = resumed, moves = t.moves })
end

function on_move(t, bytes)
  local m = pb_decode("sample.Move", bytes)
  if not m or not t.obj then return end
  local code, appear, gone = external.getFovChangeObjects(t.obj, m.x, m.y)
  if code ~= 0 then return end             -- outside the map: the player stays
  t.x, t.y, t.seq, t.moves = m.x, m.y, m.seq, t.moves + 1
  t.unsaved = true
  if t.order then t.order = t.order + 1 end
  local _, view = external.getFov(t.obj, PLAYER)
  -- Without the nick only to those who saw the player before the move: they know it already. Those it just
  -- came into view of get the one with the nick alone.
  local seen_before = {}
  local just_met = {}
  for _, o in pairs(appear or {}) do
    if o and o.gpid then just_met[o.gpid] = true end
  end
  for _, o in pairs(view or {}) do
    if o and o.gpid ~= t.gpid and not just_met[o.gpid] then seen_before[#seen_before + 1] = o.gpid end
  end
  send_to(opCodes.M2C_MOVED, seen_before, "sample.Moved", { gpid = t.gpid, seq = m.seq, x = m.x, y = m.y })
  send_to(opCodes.M2C_MOVED, gpids_of(appear, t.gpid), "sample.Moved", moved_of(t))
  show_others(t, appear)
  if gone then
    send_to(opCodes.M2C_GONE, gpids_of(gone, t.gpid), "sample.Gone", { gpid = t.gpid })
    for _, o in pairs(gone) do
      if o and o.gpid ~= t.gpid then send_to(opCodes.M2C_GONE, { t.gpid }, "sample.Gone", { gpid = o.gpid }) end
    end
  end
end

function on_chat(t, bytes)
  local m = pb_decode("sample.Chat", bytes)
  if not m or not t.obj then return end
  -- A longer text is refused, not cut: no one in view gets it.
  if #m.text > CHAT_MAX then return end
  t.seq = m.seq
  local _, view = external.getFov(t.obj, PLAYER)  -- the sender is in its own list
  send_to(opCodes.M2C_CHAT, gpids_of(view), "sample.ChatSeen", { gpid = t.gpid, seq = m.seq, text = m.text })
end

-- The portal: keystone's script picks the target space, keystone moves the player.
function on_portal(t, bytes)
  local m = pb_decode("sample.Portal", bytes)
  if not m or m.map_id == t.map_id then return end
  local p = Packet(0, opCodes.M2B_PORTAL, 8)
  p:writeUInt(m.map_id)
  external.requestSpace(t.gcid, p)
end

-- The state order of a new save of t: the copy counts each move and each save on from the row's order at the
-- login (hand-overs and resumes carry it), so a later state always names a higher order and vault refuses a
-- save that reaches it after a later one. A save sent again names the order it had. nil: the copy has none.
-- A copy that handed its state over saves under the order it handed over: every copy made from that hand-over
-- counts on from it, so this save never outranks theirs.
function next_order(t)
  if t.order and not t.handed_over then t.order = t.order + 1 end
  return t.order
end

-- Position into MySQL (through vault), on logout and at shutdown, with the state order `order`. Each save goes
-- with a packet id of its own, which vault's answer carries back; answers the id. Only a copy with a map of its
-- own (its entry came, see c_enterMap) is saved: callers check has_spot first.
function save(t, order)
  last_save_id = (last_save_id or 0) % 2147483647 + 1
  local p = Packet(last_save_id, opCodes.M2D_SAVE_CHARACTER, 20)
  p:setGcid(t.gcid)
  p:writeUInt(t.map_id)
  p:writeFloat(t.x)
  p:writeFloat(t.y)
  if t.generation then p:writeUInt(t.generation) end
  if t.generation and order then p:writeUInt(order) end
  log_info("save gcid=", string.format("%.0f", t.gcid), " map=", t.map_id)
  external.m2dSendPacket(p)
  return last_save_id
end

-- Whether t has a map and a position of its own. A copy whose entry has not come holds nothing new: a first
-- login's state is the row it loaded, a move's is kept by keystone until the entry is answered.
function has_spot(t) return t.map_id ~= nil end

-- A logout ends (keystone is answered done) only once vault applied its save, or refused it as superseded (a
-- later login holds the row: what this copy holds is older than what lives on). Until then keystone keeps the
-- player logging out, so a login of the account resumes this copy instead of loading the row from before the
-- session, and the save's answer always comes before the next login's load (which travels on another link and
-- would otherwise take the row to a new load generation). A save vault could not apply (count 0), one vault has
-- not answered within the save wait, and one whose vault link was lost after it left answer keystone "not done":
-- keystone keeps the player and asks again later, and a save not under way then goes once more. A save lost with
-- its link goes again as soon as the link is back; one still waiting unsent in the link's output goes with the
-- link. The wait (Terrain.SaveWaitSeconds, 30 s) stays below keystone's answer wait (59 s,
-- Keystone.SceneAnswerWaitSeconds, which keystone tells the scene server), after which keystone would ask again.
-- keystone gives up a logout that never saves after Keystone.StateKeepSeconds and says so as lost.
-- Read at each use: the scene server keeps it below the answer wait keystone tells it at registration.
local function save_wait_ms() return external.saveWaitSeconds() * 1000 end
-- gcid -> { t, save = packet id of the save under way (nil: none), answer = keystone's packet id still to be
-- answered (nil: answered), losses = vault links lost when the save left, due = end of the answer's wait,
-- lost = a save left on a link since lost and goes again once the link is back, lost_save = that save's id,
-- failed = vault could not apply the save: it goes again at this time (true: not yet timed), order = the
-- save's state order, the same each time it goes }
ending = ending or {}

local function key_text(gcid) return string.format("%.0f", gcid) end

local function send_save(e)
  e.failed = nil
  e.order = e.order or next_order(e.t)
  e.save = save(e.t, e.order)
  local _, losses = external.vaultLink()
  e.losses = losses
end

-- keystone's request is answered "not done": the player stays, logging out, and keystone asks again.
local function logout_not_done(e, why)
  if not e.answer then return end
  external.warn("logout waits for its save gcid=", key_text(e.t.gcid), ": ", why)
  local answer = e.answer
  e.answer, e.due = nil, nil
  if not e.t.isDeleted then e.t.cplayer:onLogoutCallBack(false, answer) end
end

function logout_saved(t, packet_id)
  local e = ending[t.gcid]
  if e and e.t == t then
    -- keystone asks again: a save under way answers this request too; one that failed goes again (one lost with
    -- its link goes once the link is back).
    e.answer, e.due = packet_id, nil
    if not e.save and not e.lost then send_save(e) end
    return
  end
  if not has_spot(t) then
    -- A first login's copy ends unsaved: its row is its state. A move's waits for its entry (keystone keeps
    -- the state until then): "not done", and keystone asks again.
    if t.from_hand_over then
      external.warn("logout waits for the entry gcid=", key_text(t.gcid), ": the copy has no map yet")
      t.cplayer:onLogoutCallBack(false, packet_id)
    else
      log_info("logout before the entry gcid=", key_text(t.gcid), ": nothing to save, the row is its state")
      t.cplayer:onLogoutCallBack(true, packet_id)
    end
    return
  end
  e = { t = t, answer = packet_id }
  ending[t.gcid] = e
  leave_scene(t)
  send_save(e)
end

-- A copy of a character that plays on elsewhere from the same state: saving it could overwrite, in MySQL,
-- what the player saved since, so it only leaves its scene.
function drop_unsaved(t, packet_id)
  log_info("copy dropped unsaved gcid=", string.format("%.0f", t.gcid), ": the character plays on elsewhere")
  leave_scene(t)
  t.cplayer:onLogoutCallBack(true, packet_id)
end

-- Saves while playing: a crash of the scene server loses what a character did since its last save, so a
-- character that moved is saved once `Terrain.SaveEverySeconds` (60 s when 0 or unset) passed since its last
-- save, through the logout's save (the same message, state order and answer). One save at a time: one that
-- failed, or left on a vault link since lost, leaves the character unsaved and it goes again at the next look;
-- one waiting unsent in the link's output goes with the link. A logout or a hand-over ends them (its own save
-- covers the state). gcid -> t of each character here.
SAVE_EVERY_DEFAULT = 60
playing = playing or {}
local save_every_warned = false

local function save_every_ms()
  local n = external.getConfigInt("Terrain", "SaveEverySeconds")
  if n == 0 then return SAVE_EVERY_DEFAULT * 1000 end
  if n < 0 then
    if not save_every_warned then
      log_error("Terrain.SaveEverySeconds=", n, " is not a number of seconds above 0; ", SAVE_EVERY_DEFAULT, " s taken")
      save_every_warned = true
    end
    return SAVE_EVERY_DEFAULT * 1000
  end
  return n * 1000
end

function start_playing(t) playing[t.gcid] = t end

-- Characters that came together (all logging in again after a restart) would save together at every interval
-- for good: each one's first save comes early, by its character, by up to 10 s or a sixth of the interval if
-- more, never more than half of it, so they save apart.
local function first_save_early_ms(gcid, every)
  local seconds = math.min(math.floor(every / 2000), math.max(10, math.floor(every / 6000)))
  if seconds <= 1 then return 0 end
  return (((gcid % 4294967296) * 7919) % seconds) * 1000
end

function check_playing_saves(now_ms)
  if now_ms < (next_play_check_ms or 0) then return end
  next_play_check_ms = now_ms + 1000
  local every = save_every_ms()
  local up, losses = external.vaultLink()
  for gcid, t in pairs(playing) do
    if t.isDeleted or t.handed_over or t.superseded or ending[gcid] then
      -- Its save under way is no longer looked for: should the copy play on here, it saves anew.
      playing[gcid], t.play_save = nil, nil
    else
      if t.play_save and (not up or losses ~= t.play_losses) and not external.vaultWaiting(gcid, t.play_save) then
        t.play_save, t.unsaved, t.play_due = nil, true, now_ms   -- goes again at once (or waits for the link)
      end
      t.play_due = t.play_due or now_ms + every - first_save_early_ms(gcid, every)
      if t.unsaved and t.obj and not t.play_save and now_ms >= t.play_due then
        t.unsaved, t.play_due = nil, now_ms + every
        t.play_save = save(t, next_order(t))
        t.play_losses = losses
      end
    end
  end
end

-- vault answered save `id` of the character: applied (count > 0), refused as superseded, or failed.
function save_answered(gcid, id, count, superseded)
  local t = playing[gcid]
  if t and t.play_save == id then
    t.play_save = nil
    if superseded then
      t.superseded = true   -- a later login holds the row: this copy saves nothing more while playing
    elseif count == 0 then
      t.unsaved = true      -- goes again at the next due time
    end
    return
  end
  local e = ending[gcid]
  -- A save an earlier stop kept (the scene server sent it again at this start): one vault could not apply stays
  -- kept and goes again.
  if not e and count == 0 and not superseded then external.keptSaveFailed(gcid, id) end
  if not e or (e.save ~= id and e.lost_save ~= id) then return end
  e.save, e.lost = nil, nil
  if count == 0 and not superseded then
    e.failed = true
    logout_not_done(e, "vault could not apply it")
    return
  end
  ending[gcid] = nil
  -- Also after keystone was answered "not done": keystone takes a late "done" whatever it waits for.
  if not e.t.isDeleted then e.t.cplayer:onLogoutCallBack(true, e.answer or 0) end
end

-- The scene server stops: t is saved like a logout that keystone did not ask for (nobody is answered), and
-- ends (onLogoutCallBack) once vault applied the save or refused it as superseded; a failed save goes again
-- after the save wait, one lost with its link once the link is back. A logout already waiting goes on: its
-- save under way is this one, one that failed goes again now (under its order, counted once).
function exit_save(t)
  local e = ending[t.gcid]
  if e and e.t == t then
    if e.failed then send_save(e) end
    return true
  end
  if not has_spot(t) then
    -- The scene server saves only copies whose entry came; one without a map has nothing new to save.
    log_error("exit save of gcid=", key_text(t.gcid), " skipped: the copy has no map yet")
    return false
  end
  e = { t = t }
  ending[t.gcid] = e
  leave_scene(t)
  send_save(e)
  return true
end

-- Whether the logout of t is waiting for its save.
function logout_waits(t)
  local e = ending[t.gcid]
  return e ~= nil and e.t == t
end

-- The player came back while its logout waited (keystone gave up waiting and took it back): it plays on. A save
-- still waiting unsent in the vault link's output is taken back; one that left already is older than what the
-- copy saves next, and vault refuses it should it come after.
function logout_called_off(t)
  if not logout_waits(t) then return false end
  local e = ending[t.gcid]
  local queued = e.save or e.lost_save
  if queued and external.vaultWaiting(t.gcid, queued, true) then
    log_info("queued save withdrawn gcid=", key_text(t.gcid), ": the logout was called off")
  end
  ending[t.gcid] = nil
  enter_scene(t, t.space_id, t.map_id)
  -- Its logout's save may have been taken back: saved again while playing.
  t.unsaved = true
  start_playing(t)
  return true
end

function check_logouts(now_ms)
  if next(ending) == nil then return end
  local up, losses = external.vaultLink()
  for gcid, e in pairs(ending) do
    if e.t.isDeleted then
      ending[gcid] = nil
    else
      if e.save and (not up or losses ~= e.losses) then
        if external.vaultWaiting(gcid, e.save) then
          e.losses = losses       -- not sent yet: it goes with the link once the link is back
        else
          -- It had left on a link since lost and may have died with that vault: it goes again once the link is
          -- back. A vault that only lost the link answers it when the link resumes, before the link counts as
          -- back, and that answer ends the logout as well.
          e.lost_save, e.save, e.lost = e.save, nil, true
          logout_not_done(e, "the vault link was lost")
        end
      end
      if e.lost and up then
        e.lost = nil
        send_save(e)
      end
      -- A save vault could not apply goes again after the wait also when nobody asks: a keystone started again
      -- since does not know the player, and the copy would keep its state unsaved and its scene for good.
      if e.failed == true then
        e.failed = now_ms + save_wait_ms()
      elseif e.failed and now_ms >= e.failed then
        send_save(e)
      end
      if e.answer then
        e.due = e.due or now_ms + save_wait_ms()
        if now_ms >= e.due then logout_not_done(e, up and "vault has not answered it" or "the vault link is down") end
      end
    end
  end
end
