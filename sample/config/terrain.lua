-- terrain, the scene servers. Started as: terrain terrain.lua <id>; scene
-- server 1 runs map 1 and scene server 2 runs map 2.
ARENA_ID = 1
HarborType = 0
ScriptDir = "sample/scripts/"
confDir = "sample/config/"
GAME_SERV_NAME = "sample"
LANG = "en"
PRODUCT_ID = 1
SERVER_OPEN_DATE = 20260101
MapDataScenePath = "maps/map_%u.bin"   -- one map file per map id
IsDeamon = 0
IsMonitor = 0
LogDir = "log/"
InternalNetThreadNum = 1                -- I/O threads for the links between the programs
IsImmediately = 1                      -- an arriving packet wakes the main loop (see the README)
ProcessWaitTime = 50                   -- ms an idle main loop sleeps; ticks stay at least 1 ms
Log = { Level = 2, Path = "log/terrain_%u", FileNum = 10, FileSize = 64 }

-- Secrets (see the README, "Before production"): empty means not set, and a program without them takes peers
-- (harbor: registers) from loopback addresses only. tools/cluster appends its own per run dir.
ClusterSecret = ""                     -- the same random text (32 characters or more) in every program
OpenWithoutSecret = 0                  -- 1: without secrets, open to the allow lists (private networks only)

Terrain = {
  ScriptDir = "terrain",
  SaveWaitSeconds = 30,                -- a logout's save is awaited this long before keystone hears "not done"
  SaveEverySeconds = 60,               -- the sample world saves a character that moved this often (a crash
                                       -- loses at most this much); 0: 60
}
-- Maps of each scene server and the players each map may hold.
Terrains = {
  [1] = { { MapId = "1", Shared = 500 } },
  [2] = { { MapId = "2", Shared = 500 } },
}
-- SceneAnswerWaitSeconds: keystone's own value; the save wait must stay below it (checked at start).
Keystone = { Host = "127.0.0.1", MapPort = 27602, SceneAnswerWaitSeconds = 59 }
Vault = { Host = "127.0.0.1", Port = 27600 }
