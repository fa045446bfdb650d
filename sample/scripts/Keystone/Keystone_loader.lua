-- keystone: the directories below this one whose scripts are loaded (and reloaded when changed).
loadLuaDirs = { "logic" }
reLoadLuaDirs = { "logic" }
-- The program fills this table with settings after every load.
Config = Config or {}
