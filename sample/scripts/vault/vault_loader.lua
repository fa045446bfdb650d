-- vault (each Lua worker): the directories whose scripts are loaded (and reloaded when changed).
loadLuaDirs = { "logic" }
reLoadLuaDirs = { "logic" }
Config = Config or {}
