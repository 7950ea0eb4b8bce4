-- Brisquel in an Ardour 7 session, driven by ardour7-lua (run by scripts/ardour-session-test.sh).
--
--   ardour7-lua brisquel-session.lua create DIR   a 48 kHz session with one stereo track:
--                                                  test signal -> Brisquel; learns, saves
--   ardour7-lua brisquel-session.lua reopen DIR   opens it again, checks, saves snapshot "reopened"
--
-- Prints "ok - ..." or "FAIL - ..." per check.

local phase, dir = arg[1], arg[2]
local name = "brisquel"

local function check (passed, what)
	print ((passed and "ok - " or "FAIL - ") .. what)
end

-- Parameters by their names. A host sees each choice list as steps of one normalised value:
-- choice k of n is k / (n - 1), so "+/-20 ms" (the last of four ranges) is 1.0.
local function parameter_index (proc, label)
	local plugin = proc:to_plugininsert ():plugin (0)
	for i = 0, plugin:parameter_count () - 1 do
		local _, t = plugin:get_parameter_descriptor (i, ARDOUR.ParameterDescriptor ())
		if t[2].label == label then return i end
	end
	error ("Brisquel has no parameter " .. label)
end

local function set (proc, label, value)
	ARDOUR.LuaAPI.set_processor_param (proc, parameter_index (proc, label), value)
end

local function get (proc, label)
	return (ARDOUR.LuaAPI.get_processor_param (proc, parameter_index (proc, label), true))
end

-- Brisquel reports a new latency from its 100 ms timer; the timer runs while the script sleeps.
local function latency_once_reported (proc, expected)
	local waited = 0
	while proc:signal_latency () ~= expected and waited < 3000 do
		sleep (0.01)
		waited = waited + 10
	end
	print (string.format ("   latency %d after %d ms", proc:signal_latency (), waited))
	return proc:signal_latency ()
end

local function brisquel_on (track)
	for i = 0, 20 do
		local proc = track:nth_plugin (i)
		if proc:isnil () then break end
		if proc:name () == "Brisquel" then return proc end
	end
	return nil
end

if phase == "create" then
	create_session (dir, name, 48000)   -- list_plugins and new_plugin need an open session
	local track = Session:new_audio_track (2, 2, nil, 1, "Track", ARDOUR.PresentationInfo.max_order,
	                                       ARDOUR.TrackMode.Normal, true):front ()
	track:add_processor_by_index (ARDOUR.LuaAPI.new_luaproc (Session, "Brisquel Test Signal"), 0, nil, true)
	local brisquel = ARDOUR.LuaAPI.new_plugin (Session, "Brisquel", ARDOUR.PluginType.VST3, "")
	check (not brisquel:isnil (), "Ardour creates Brisquel from its VST3 scan")
	track:add_processor_by_index (brisquel, 1, nil, true)

	check (brisquel:signal_latency () == 498, "a new instance reports 498 samples")
	set (brisquel, "Range", 1.0)                -- "+/-20 ms"
	check (latency_once_reported (brisquel, 978) == 978, "Range +/-20 ms reports 978 samples")
	set (brisquel, "Mode", 1.0)                 -- "Time + Spectral"
	check (latency_once_reported (brisquel, 3026) == 3026, "Time + Spectral reports 3026 samples")

	-- The right channel of the test signal is 48 samples late: "R to L" pulls it onto the left.
	set (brisquel, "Stereo", 0.5)               -- "R to L"
	sleep (3)
	set (brisquel, "Hold", 1.0)                 -- freeze what it learned
	sleep (0.2)
	check (Session:save_state ("", false, false, false, false, false) == 0, "the session saves")
	close_session ()

elseif phase == "reopen" then
	load_session (dir, name)
	local track = Session:route_by_name ("Track")
	local brisquel = brisquel_on (track)
	check (brisquel ~= nil, "the reopened session has Brisquel on its track")
	check (get (brisquel, "Range") == 1.0, "Range is still +/-20 ms")
	check (get (brisquel, "Mode") == 1.0, "Mode is still Time + Spectral")
	check (get (brisquel, "Stereo") == 0.5, "Stereo is still R to L")
	check (get (brisquel, "Hold") == 1.0, "Hold is still on")
	check (latency_once_reported (brisquel, 3026) == 3026, "the reopened instance reports 3026 samples")
	sleep (1)                                   -- with Hold on, what it learned must not move
	check (Session:save_state ("reopened", false, false, false, false, false) == 0, "the reopened session saves")
	close_session ()

else
	error ("usage: brisquel-session.lua create|reopen DIR")
end
