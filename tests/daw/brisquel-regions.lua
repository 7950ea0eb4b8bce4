-- Regions of the test source (brisquel-test-source.lua) for the session scripts:
--
--   local bounce = dofile (folder .. "brisquel-regions.lua")
--   local region = bounce (route, delay, sign, seconds, name)
--
-- Bounces `seconds` of the source, `delay` samples late (negative: early) and with the given sign,
-- through `route`, and returns the region (not yet on any playlist). The source's noise runs on
-- with every block it processes, and an active track processes the engine's blocks while it
-- waits: the track stays inactive until the bounce is done, so that the region starts at the
-- source's first sample.
return function (route, delay, sign, seconds, name)
	local source = ARDOUR.LuaAPI.new_luaproc (Session, "Brisquel Test Source")
	route:set_active (false, nil)
	route:add_processor_by_index (source, 0, nil, true)
	ARDOUR.LuaAPI.set_processor_param (source, 0, delay)
	ARDOUR.LuaAPI.set_processor_param (source, 1, sign)
	-- Up to and including the source only: the fader's de-click ramp would colour the region.
	local region = route:to_track ():bounce_range (0, seconds * 48000, ARDOUR.InterThreadInfo (), source, true, name)
	route:remove_processor (source, nil, true)
	route:set_active (true, nil)
	return region
end
