-- vault, the database server of the sample world.
-- tools/cluster starts it with this file and appends the ports, paths and
-- secrets of the cluster it starts (later assignments win in a Lua file).
ARENA_ID = 1
ScriptDir = "sample/scripts/"          -- script root, ends with "/"
confDir = "sample/config/"
GAME_SERV_NAME = "sample"
LANG = "en"
PRODUCT_ID = 1
SERVER_OPEN_DATE = 20260101
MapDataScenePath = "maps/map_%u.bin"
IsDeamon = 0                           -- stay in the foreground (the launcher watches it)
IsMonitor = 0
LogDir = "log/"
InternalNetThreadNum = 1                -- I/O threads for the links between the programs
IsImmediately = 1                      -- an arriving packet wakes the main loop (see the README)
ProcessWaitTime = 50                   -- ms an idle main loop sleeps; ticks stay at least 1 ms
Log = { Level = 2, Path = "log/vault", FileNum = 10, FileSize = 64 }

-- Secrets (see the README, "Before production"): empty means not set, and a program without them takes peers
-- (harbor: registers) from loopback addresses only. tools/cluster appends its own per run dir.
ClusterSecret = ""                     -- the same random text (32 characters or more) in every program
OpenWithoutSecret = 0                  -- 1: without secrets, open to the allow lists (private networks only)

Vault = {
  Port = 27600,
  ScriptDir = "vault",
  BindAddress = "127.0.0.1",           -- put the address keystone and terrain reach here
}
LuaThreadCount = 3                     -- worker 0 for messages without a character, 1.. by character
RegionThreadCount = 1

-- MySQL account of the Lua workers; set your own password.
Mysql = { hostname = "127.0.0.1", port = 3306, database = "sample", username = "sample", password = "" }

-- The outside account service (top-ups, balances); the launcher runs a local stand-in.
RegionServerDomain = "http://127.0.0.1:27690/"
RegionServerDomainAddGold = "http://127.0.0.1:27690/"
RegionServerToken = ""                 -- set your own; never logged
