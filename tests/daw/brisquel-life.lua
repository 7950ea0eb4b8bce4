-- A session's life with Brisquel groups in Ardour 7, driven by ardour7-lua (run by
-- scripts/ardour-session-test.sh):
--
--   ardour7-lua brisquel-life.lua regions DIR        mono tracks with regions of a known
--                                                    misalignment, each on a master channel of
--                                                    its own (the panners bypassed, so that a
--                                                    render holds every track as it is)
--   ardour7-lua brisquel-life.lua insert DIR FORMAT  on a copy of that session: three groups of
--                                                    Brisquel, References and members on tracks
--                                                    with strict I/O on and off; saves "fresh";
--                                                    rolls in real time, removes members of B and
--                                                    C and adds one to A while it rolls, freezes
--                                                    everything with HOLD and saves "held"
--
-- FORMAT is vst3 or lv2. Prints "ok - ..." or "FAIL - ..." per check, "channel K NAME ROLE GROUP
-- DELAY SIGN" for each master channel (what the render checks need, tests/daw/life-check.py),
-- and "done" when the phase has finished, so that a crash of Ardour's own at exit is told apart.

local phase, dir = arg[1], arg[2]
local name = "life"
local seconds = 8
local bounce = dofile (debug.getinfo (1, "S").source:match ("^@(.-)[^/]*$") .. "brisquel-regions.lua")

-- group: 1..3 for A..C; delay: how late the track's audio is against the source (negative:
-- early); range: the choice index (2 is +/-10 ms, 3 +/-20 ms); strict: strict I/O on the track;
-- leaves: its instance is removed while the session rolls; joins: its instance is added then.
local tracks = {
	{ name = "src",  delay = 0, sign = 1 },   -- the References' region, unprocessed
	{ name = "a-ref", group = 1, reference = true, delay = 0, sign = 1, strict = true },
	{ name = "a-1", group = 1, delay = 37.25, sign = 1, strict = true },
	{ name = "a-2", group = 1, delay = -12.5, sign = -1 },
	{ name = "a-3", group = 1, delay = 101.75, sign = 1, strict = true },
	{ name = "a-4", group = 1, delay = -60.4, sign = 1 },
	{ name = "a-new", group = 1, delay = 23.6, sign = -1, strict = true, joins = true },
	{ name = "b-ref", group = 2, reference = true, delay = 0, sign = 1 },
	{ name = "b-1", group = 2, delay = 5.5, sign = 1, strict = true },
	{ name = "b-2", group = 2, delay = -77.3, sign = -1, leaves = true },
	{ name = "b-3", group = 2, delay = 210.2, sign = 1 },
	{ name = "b-4", group = 2, delay = -3.75, sign = 1, strict = true, leaves = true },
	{ name = "c-ref", group = 3, reference = true, delay = 0, sign = 1, strict = true },
	{ name = "c-1", group = 3, delay = 150.5, sign = 1, range = 3, leaves = true },
	{ name = "c-2", group = 3, delay = -44.25, sign = -1, strict = true },
	{ name = "c-3", group = 3, delay = 8.125, sign = 1 },
	{ name = "c-4", group = 3, delay = -300.6, sign = 1, strict = true },
}

local function check (passed, what) print ((passed and "ok - " or "FAIL - ") .. what) end

-- A region of `seconds` of the test source as the track's audio, on its playlist at 0.
local function record (route, t)
	local region = bounce (route, t.delay, t.sign, seconds, t.name)
	route:to_track ():playlist ():add_region (region, Temporal.timepos_t (0), 1, false)
	return not region:isnil () and region:length ():samples () == seconds * 48000
end

if phase == "regions" then
	create_session (dir, name, 48000)
	local master = Session:master_out ()
	master:output ():disconnect_all (nil)
	while master:n_inputs ():n_audio () < #tracks do
		master:input ():add_port ("", nil, ARDOUR.DataType ("audio"))
	end
	while master:n_outputs ():n_audio () < #tracks do
		master:output ():add_port ("", nil, ARDOUR.DataType ("audio"))
	end
	master:panner_shell ():set_bypassed (true)
	for k, t in ipairs (tracks) do
		local route = Session:new_audio_track (1, 1, nil, 1, t.name, ARDOUR.PresentationInfo.max_order,
		                                       ARDOUR.TrackMode.Normal, true):front ()
		check (record (route, t), t.name .. ": a region " .. t.delay .. " samples late" .. (t.sign < 0 and ", inverted" or ""))
		route:output ():disconnect_all (nil)
		route:output ():audio (0):connect ("Master/audio_in " .. k)
		route:panner_shell ():set_bypassed (true)
	end
	check (Session:save_state ("", false, false, false, false, false) == 0, "the session of regions saves")
	close_session ()

elseif phase == "insert" then
	local brisquel_plugin = dofile (debug.getinfo (1, "S").source:match ("^@(.-)[^/]*$") .. "brisquel-plugin.lua") (arg[3])
	local set, on = brisquel_plugin.set, brisquel_plugin.on
	load_session (dir, name)
	local function insert (t)
		local route = Session:route_by_name (t.name)
		route:set_strict_io (t.strict == true)
		local brisquel = brisquel_plugin.new ()
		route:add_processor_by_index (brisquel, 0, nil, true)
		set (brisquel, "Range", t.range or 2)
		set (brisquel, "Group", t.group)
		set (brisquel, "Role", t.reference and 1 or 0)
	end
	for _, t in ipairs (tracks) do
		if t.group and not t.joins then insert (t) end
	end
	sleep (0.5)
	check (Session:save_state ("fresh", false, false, false, false, false) == 0, "snapshot fresh saves")

	Session:request_locate (0, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
	sleep (0.3)
	Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
	sleep (3)
	for _, t in ipairs (tracks) do
		if t.leaves then
			local route = Session:route_by_name (t.name)
			route:remove_processor (on (route), nil, true)
		elseif t.joins then
			insert (t)
		end
	end
	sleep (3.5)
	for _, t in ipairs (tracks) do
		if t.group and not t.leaves then set (on (Session:route_by_name (t.name)), "Hold", 1) end
	end
	sleep (0.3)
	Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
	sleep (0.3)
	for k, t in ipairs (tracks) do
		local role = t.group == nil and "plain" or t.leaves and "left" or t.reference and "reference" or "member"
		print (string.format ("channel %d %s %s %s %s %d", k, t.name, role, t.group or 0, t.delay, t.sign))
	end
	check (Session:save_state ("held", false, false, false, false, false) == 0, "snapshot held saves")
	close_session ()
else
	error ("usage: brisquel-life.lua regions DIR | insert DIR vst3|lv2")
end
print ("done")
