-- Groups and side-chains in an Ardour 7 session, driven by ardour7-lua (run by
-- scripts/ardour-session-test.sh). Ardour reads a track that carries latency ahead by it,
-- reports the position of the block's output, and plays a side-chain send from its source as
-- it is: the timing that the group's shared latency and the late side-chain compensation are for.
--
--   ardour7-lua brisquel-groups.lua create DIR FORMAT   mono tracks with regions of a known
--                                                       misalignment: a group (a Reference, two
--                                                       members of different Ranges), two side-chain
--                                                       aligners fed by a send and one aligner with
--                                                       nothing to align to; plays, freezes
--                                                       everything with HOLD and saves
--   ardour7-lua brisquel-groups.lua pairs DIR FORMAT    reopens it, checks, and saves one snapshot
--                                                       per aligned track in which only that track
--                                                       (right) and its reference (left) reach the
--                                                       master
--
-- FORMAT is vst3 or lv2. Prints "ok - ..." or "FAIL - ..." per check.

local phase, dir = arg[1], arg[2]
local name = "groups"
local seconds = 8
local bounce = dofile (debug.getinfo (1, "S").source:match ("^@(.-)[^/]*$") .. "brisquel-regions.lua")

local brisquel_plugin = dofile (debug.getinfo (1, "S").source:match ("^@(.-)[^/]*$") .. "brisquel-plugin.lua") (arg[3])
local set, check, check_parameter = brisquel_plugin.set, brisquel_plugin.check, brisquel_plugin.check_parameter
local brisquel_on = brisquel_plugin.on

-- The session's tracks: how late each one's audio is against the source (negative: early) and
-- its sign; what Brisquel does on it; what it must line up with.
--   group: 1 for "A" (the choice index; 0 is "Off"); range: the choice index (2 is +/-10 ms);
--   longrange: Long Range's choice index (2 is +/-100 ms), which overrides Range.
--   strict: a track with strict I/O, where Ardour gives a plug-in on a mono track one input and
--   one output (and a VST3 plug-in buses of two channels, after asking for a mono output).
local tracks = {
	{ name = "ref",   delay = 0,     sign = 1,  group = 1, reference = true, range = 2 },
	{ name = "late",  delay = 37.25, sign = 1,  group = 1, range = 2, pair = "ref" },
	{ name = "inv",   delay = -12,   sign = -1, group = 1, range = 3, pair = "ref" },
	{ name = "scsrc", delay = 0,     sign = 1,  plain = true },
	{ name = "sc",    delay = 23.6,  sign = 1,  range = 2, sidechain = "scsrc", pair = "scsrc" },
	{ name = "sc20",  delay = -40.5, sign = -1, range = 3, sidechain = "scsrc", pair = "scsrc" },
	{ name = "alone", delay = 0,     sign = 1,  range = 2, pair = "scsrc" },   -- never locks
	{ name = "mono",  delay = 5.5,   sign = 1,  group = 1, range = 2, pair = "ref", strict = true },
	{ name = "refB",  delay = 0,     sign = 1,  group = 2, reference = true, range = 2 },
	{ name = "far",   delay = 3100.4, sign = 1, group = 2, range = 2, longrange = 2, pair = "refB" },   -- 64.6 ms at +/-100 ms
}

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

-- Each group reports its widest member's latency (A: +/-20 ms, B: +/-100 ms); the others their own.
local expected_latency = { ref = 978, late = 978, inv = 978, sc = 498, sc20 = 978, alone = 498, mono = 978,
                           refB = 4818, far = 4818 }

-- A region of `seconds` of the test source as the track's audio, on its playlist at 0.
local function record (route, t)
	local region = bounce (route, t.delay, t.sign, seconds, t.name)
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
			route:set_strict_io (t.strict == true)
			local brisquel = brisquel_plugin.new ()
			route:add_processor_by_index (brisquel, 0, nil, true)
			set (brisquel, "Range", t.range)
			if t.longrange then set (brisquel, "Long Range", t.longrange) end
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
			check_parameter (brisquel, "Hold", 1, t.name .. ": Hold is still on")
			check_parameter (brisquel, "Range", t.range, t.name .. ": Range is still its own")
			check_parameter (brisquel, "Long Range", t.longrange or 0, t.name .. ": Long Range is still its own")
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
	error ("usage: brisquel-groups.lua create|pairs DIR vst3|lv2")
end
