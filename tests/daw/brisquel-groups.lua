-- Groups and side-chains in an Ardour 7 session, driven by ardour7-lua (run by
-- scripts/ardour-session-test.sh). Ardour reads a track that carries latency ahead by it,
-- reports the position of the block's output, and plays a side-chain send from its source as
-- it is: the timing that the group's shared latency and the late side-chain compensation are for.
--
--   ardour7-lua brisquel-groups.lua create DIR   mono tracks with regions of a known misalignment:
--                                                a group (a Reference, two members of different
--                                                Ranges) and two side-chain aligners fed by a send;
--                                                plays, freezes everything with HOLD and saves
--   ardour7-lua brisquel-groups.lua pairs DIR    reopens it, checks, and saves one snapshot per
--                                                aligned track in which only that track (right)
--                                                and its reference (left) reach the master
--
-- Prints "ok - ..." or "FAIL - ..." per check.

local phase, dir = arg[1], arg[2]
local name = "groups"
local seconds = 8

local function check (passed, what)
	print ((passed and "ok - " or "FAIL - ") .. what)
end

-- The session's tracks: how late each one's audio is against the source (negative: early) and
-- its sign; what Brisquel does on it; what it must line up with.
--   group: 1 for "A" (the choice index; 0 is "Off"); range: the choice index (2 is +/-10 ms).
local tracks = {
	{ name = "ref",   delay = 0,     sign = 1,  group = 1, reference = true, range = 2 },
	{ name = "late",  delay = 37.25, sign = 1,  group = 1, range = 2, pair = "ref" },
	{ name = "inv",   delay = -12,   sign = -1, group = 1, range = 3, pair = "ref" },
	{ name = "scsrc", delay = 0,     sign = 1,  plain = true },
	{ name = "sc",    delay = 23.6,  sign = 1,  range = 2, sidechain = "scsrc", pair = "scsrc" },
	{ name = "sc20",  delay = -40.5, sign = -1, range = 3, sidechain = "scsrc", pair = "scsrc" },
}

-- A host sees each choice list as steps of one normalised value: choice k of n is k / (n - 1).
local choices = { Group = 9, Range = 4, Role = 2, Hold = 2 }

local function parameter_index (proc, label)
	local plugin = proc:to_plugininsert ():plugin (0)
	for i = 0, plugin:parameter_count () - 1 do
		local _, t = plugin:get_parameter_descriptor (i, ARDOUR.ParameterDescriptor ())
		if t[2].label == label then return i end
	end
	error ("Brisquel has no parameter " .. label)
end

local function set (proc, label, choice)
	ARDOUR.LuaAPI.set_processor_param (proc, parameter_index (proc, label), choice / (choices[label] - 1))
end

local function get (proc, label)
	return math.floor ((ARDOUR.LuaAPI.get_processor_param (proc, parameter_index (proc, label), true))
	                   * (choices[label] - 1) + 0.5)
end

local function brisquel_on (route)
	for i = 0, 20 do
		local proc = route:nth_plugin (i)
		if proc:isnil () then break end
		if proc:name () == "Brisquel" then return proc end
	end
	return nil
end

-- Brisquel reports a new latency from its 100 ms timer, which runs while the script sleeps.
local function latencies_settle (expected)
	local waited = 0
	local function settled ()
		for _, t in ipairs (tracks) do
			if not t.plain and brisquel_on (Session:route_by_name (t.name)):signal_latency () ~= expected[t.name] then
				return false
			end
		end
		return true
	end
	while not settled () and waited < 3000 do
		sleep (0.01)
		waited = waited + 10
	end
	local text = ""
	for _, t in ipairs (tracks) do
		if not t.plain then
			text = text .. " " .. t.name .. "=" .. brisquel_on (Session:route_by_name (t.name)):signal_latency ()
		end
	end
	print (string.format ("   latencies%s after %d ms", text, waited))
	return settled ()
end

-- The group reports its widest member's latency (+/-20 ms); side-chain aligners their own.
local expected_latency = { ref = 978, late = 978, inv = 978, sc = 498, sc20 = 978 }

-- A region of `seconds` of the test source, bounced into the track's playlist at 0.
local function record (route, t)
	local source = ARDOUR.LuaAPI.new_luaproc (Session, "Brisquel Test Source")
	route:add_processor_by_index (source, 0, nil, true)
	ARDOUR.LuaAPI.set_processor_param (source, 0, t.delay)
	ARDOUR.LuaAPI.set_processor_param (source, 1, t.sign)
	-- Up to and including the source only: the fader's de-click ramp would colour the region.
	local region = route:to_track ():bounce_range (0, seconds * 48000, ARDOUR.InterThreadInfo (),
	                                               source, true, t.name)
	route:remove_processor (source, nil, true)
	route:to_track ():playlist ():add_region (region, Temporal.timepos_t (0), 1, false)
	return not region:isnil () and region:length ():samples () == seconds * 48000
end

if phase == "create" then
	create_session (dir, name, 48000)
	for _, t in ipairs (tracks) do
		local route = Session:new_audio_track (1, 2, nil, 1, t.name, ARDOUR.PresentationInfo.max_order,
		                                       ARDOUR.TrackMode.Normal, true):front ()
		check (record (route, t), t.name .. ": a region " .. t.delay .. " samples late" .. (t.sign < 0 and ", inverted" or ""))
		if not t.plain then
			local brisquel = ARDOUR.LuaAPI.new_plugin (Session, "Brisquel", ARDOUR.PluginType.VST3, "")
			route:add_processor_by_index (brisquel, 0, nil, true)
			set (brisquel, "Range", t.range)
			if t.group then
				set (brisquel, "Group", t.group)
				set (brisquel, "Role", t.reference and 1 or 0)
			end
		end
	end

	-- Each side-chain aligner gets a send from the source track into its side-chain input.
	for _, t in ipairs (tracks) do
		if t.sidechain then
			local route = Session:route_by_name (t.name)
			local brisquel = brisquel_on (route)
			check (route:add_sidechain (brisquel), t.name .. ": Brisquel has a side-chain input")
			local source = Session:route_by_name (t.sidechain)
			local send = ARDOUR.LuaAPI.new_send (Session, source, source:amp ()):to_send ()
			send:set_remove_on_disconnect (true)
			local from, to = send:output (), brisquel:to_plugininsert ():sidechain_input ()
			for i = 0, math.min (from:n_ports ():n_audio (), to:n_ports ():n_audio ()) - 1 do
				from:audio (i):connect (to:audio (i):name ())
			end
			check (to:audio (0):connected (), t.name .. ": the send from " .. t.sidechain .. " feeds it")
		end
	end

	check (latencies_settle (expected_latency), "every instance reports the latency of its group or its own")

	Session:request_locate (0, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
	sleep (0.3)
	Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
	sleep (4)
	for _, t in ipairs (tracks) do
		if not t.plain then set (brisquel_on (Session:route_by_name (t.name)), "Hold", 1) end
	end
	sleep (0.3)
	Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
	sleep (0.3)
	check (Session:save_state ("", false, false, false, false, false) == 0, "the session saves")
	close_session ()

elseif phase == "pairs" then
	load_session (dir, name)
	for _, t in ipairs (tracks) do
		if not t.plain then
			local brisquel = brisquel_on (Session:route_by_name (t.name))
			check (get (brisquel, "Hold") == 1, t.name .. ": Hold is still on")
			check (get (brisquel, "Range") == t.range, t.name .. ": Range is still its own")
		end
	end
	check (latencies_settle (expected_latency), "the reopened instances report the same latencies")

	-- One snapshot per aligned track: its reference alone on the master's left input, the track
	-- alone on the right one, every other track unconnected.
	for _, t in ipairs (tracks) do
		if t.pair then
			for _, other in ipairs (tracks) do
				local out = Session:route_by_name (other.name):output ()
				out:disconnect_all (nil)
				if other.name == t.pair then out:audio (0):connect ("Master/audio_in 1") end
				if other.name == t.name then out:audio (0):connect ("Master/audio_in 2") end
			end
			check (Session:save_state ("pair-" .. t.name, false, false, false, false, false) == 0,
			       "snapshot pair-" .. t.name .. " saves")
		end
	end
	close_session ()

else
	error ("usage: brisquel-groups.lua create|pairs DIR")
end
