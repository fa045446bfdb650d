-- harbor: no directories to load; the whole gateway script is harbor_interface.lua.
loadLuaDirs = {}
reLoadLuaDirs = {}
