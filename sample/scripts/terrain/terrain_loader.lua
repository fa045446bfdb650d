-- terrain: the directories below this one whose scripts are loaded (and reloaded when changed).
loadLuaDirs = { "logic" }
reLoadLuaDirs = { "logic" }
Config = Config or {}
