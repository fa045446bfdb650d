-- harbor, the client gateway of world 1.
ARENA_ID = 1
HarborType = 0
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
Log = { Level = 2, Path = "log/harbor", FileNum = 10, FileSize = 64 }

-- Secrets (see the README, "Before production"): empty means not set, and a program without them takes peers
-- (harbor: registers) from loopback addresses only. tools/cluster appends its own per run dir.
ClusterSecret = ""                     -- the same random text (32 characters or more) in every program
OpenWithoutSecret = 0                  -- 1: without secrets, open to the allow lists (private networks only)

HarborIp = "127.0.0.1"                 -- the address clients are told
ProxyPort = 27610                      -- and its port
Keystones = { { Host = "127.0.0.1", ProxyPort = "27601" } }
MaxOnlinePlayerNum = 3000
MaxWaitPlayerNum = 3000
ClientNetThreadNum = 1
Harbor = {
  Port = 27610,                        -- clients connect here
  ScriptDir = "harbor",
  ClientLogoutDelay = 5,               -- seconds of notice before a shutdown closes clients
  TicketKey = "",                      -- the account service's login-ticket key (at least 32 characters)
  -- Secrets shared with the game clients; set your own:
  -- RegisterSalt = "...",             -- 28 printable characters
  -- EncyptKey = "...",                -- 16 bytes as 32 hexadecimal characters
  -- MonitorPrefix = "...", MonitorSuffix = "...",   -- latency-probe digest texts (11 and 8 characters)
}
