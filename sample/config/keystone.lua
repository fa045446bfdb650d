-- keystone, the central game server of world (area) 1.
ARENA_ID = 1
HarborType = 0                         -- 0: a game world (not a cross-server one)
ScriptDir = "sample/scripts/"
confDir = "sample/config/"
GAME_SERV_NAME = "sample"
LANG = "en"
PRODUCT_ID = 1
SERVER_OPEN_DATE = 20260101
MapDataScenePath = "maps/map_%u.bin"
IsDeamon = 0
IsMonitor = 0
LogDir = "log/"
InternalNetThreadNum = 1                -- I/O threads for the links between the programs
IsImmediately = 1                      -- an arriving packet wakes the main loop (see the README)
ProcessWaitTime = 50                   -- ms an idle main loop sleeps; ticks stay at least 1 ms
Log = { Level = 2, Path = "log/keystone", FileNum = 10, FileSize = 64 }

-- Secrets (see the README, "Before production"): empty means not set, and a program without them takes peers
-- (harbor: registers) from loopback addresses only. tools/cluster appends its own per run dir.
ClusterSecret = ""                     -- the same random text (32 characters or more) in every program
OpenWithoutSecret = 0                  -- 1: without secrets, open to the allow lists (private networks only)

Keystone = {
  ProxyPort = 27601,                   -- gateways connect here
  MapPort = 27602,                     -- scene servers connect here
  CommanderPort = 27603,               -- administration tools connect here
  ScriptDir = "Keystone",
  PlayerLogoutTimeout = 60,            -- seconds a lost client keeps its place
  SceneAnswerWaitSeconds = 59,         -- give each scene server the same value (see the README's waits)
  -- CommanderToken = "...",           -- required, never empty (the launcher appends one): your own token
}
Vault = { Host = "127.0.0.1", Port = 27600 }
Harbor = { Port = 27610 }              -- the client port keystone tells its gateway
