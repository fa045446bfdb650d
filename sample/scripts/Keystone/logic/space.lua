-- Spaces: every map runs as lines; keystone picks (or opens) a line with room.
function space_of_map(map_id)
  local space_id = external.createSpace(map_id, 0, false)
  if space_id == 0 then return nil end
  return space_id
end

-- A scene server asks where a portal leads (M2B_PORTAL: U32 map id).
function portal_target(player, packet)
  local map_id = packet:readUInt()
  -- A client can ask for the portal as often as it sends (to a map that does not exist, too): limited.
  log_info_limited("portal gpid=", player.gpid, " to map ", map_id)
  return space_of_map(map_id) or 0
end
