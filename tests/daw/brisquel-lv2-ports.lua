-- Brisquel's LV2 parameter ports in an Ardour 7 session, driven by ardour7-lua (run by
-- tests/daw/lv2-ports.sh):
--
--   ardour7-lua brisquel-lv2-ports.lua create DIR      a new session: the controls read the
--                                                       plug-in's defaults; sets Range, Stereo and
--                                                       Hold through them, learns, saves
--   ardour7-lua brisquel-lv2-ports.lua reopen DIR      that session again: the controls read what
--                                                       was set; saves snapshot "reopened"
--   ardour7-lua brisquel-lv2-ports.lua fixture DIR     a session saved before the ports existed
--                                                       (tests/fixtures/ardour-lv2-session-1.0.0):
--                                                       saves snapshot "reopened", then moves Range
--
-- Prints "ok - ..." or "FAIL - ..." per check, and "controls: id=value ..." with what the ten
-- controls read, which the shell script compares with what the plug-in saved.

local phase, dir = arg[1], arg[2]
local brisquel_plugin = dofile (debug.getinfo (1, "S").source:match ("^@(.-)[^/]*$") .. "brisquel-plugin.lua") ("lv2")
local check, latency_once_reported = brisquel_plugin.check, brisquel_plugin.latency_once_reported

-- The ten controls as the VST3 names them, with the parameter ids the saved state uses.
local parameters = { { "Mode", "mode" }, { "Range", "range" }, { "Hold", "hold" }, { "Group", "group" },
                     { "Role", "role" }, { "Stereo", "stereo" }, { "Polarity", "polarity" },
                     { "Response", "response" }, { "Spectral Amount", "strength" }, { "Long Range", "longrange" } }

local function controls_of (proc)
	local found = {}
	local automatable = proc:to_automatable ()
	for parameter in automatable:all_automatable_params ():iter () do
		local control = automatable:automation_control (parameter, false)
		found[control:name ()] = control
	end
	return found
end

-- What the controls read, printed for the shell script; true when each of the ten is there.
local function print_controls (proc)
	local controls, line, all = controls_of (proc), "controls:", true
	for _, p in ipairs (parameters) do
		local control = controls[p[1]]
		all = all and control ~= nil
		line = line .. string.format (" %s=%g", p[2], control and control:get_value () or -1)
	end
	print (line)
	return all
end

local function set (proc, label, value)
	controls_of (proc)[label]:set_value (value, PBD.GroupControlDisposition.NoGroup)
end

local function save (snapshot)
	check (Session:save_state (snapshot, false, false, false, false, false) == 0, "the session saves" .. (snapshot ~= "" and " as " .. snapshot or ""))
end

if phase == "create" then
	create_session (dir, "ports", 48000)
	local track = Session:new_audio_track (2, 2, nil, 1, "Track", ARDOUR.PresentationInfo.max_order,
	                                       ARDOUR.TrackMode.Normal, true):front ()
	track:add_processor_by_index (ARDOUR.LuaAPI.new_luaproc (Session, "Brisquel Test Signal"), 0, nil, true)
	local brisquel = brisquel_plugin.new ()
	track:add_processor_by_index (brisquel, 1, nil, true)
	check (print_controls (brisquel), "Ardour offers the ten parameters as controls named as the VST3 names them")
	local controls = controls_of (brisquel)
	check (controls["Range"]:get_value () == 2 and controls["Spectral Amount"]:get_value () == 100
	       and controls["Response"]:get_value () == 1, "a new instance's controls read its defaults (Range 2, Response 1, Spectral Amount 100)")
	set (brisquel, "Range", 3)    -- "+/-20 ms"
	check (latency_once_reported (brisquel, 978) == 978, "Range +/-20 ms set through its control reports 978 samples")
	set (brisquel, "Stereo", 1)   -- "R to L": the test signal's right channel is 48 samples late
	sleep (3)
	set (brisquel, "Hold", 1)
	sleep (0.2)
	print_controls (brisquel)
	save ("")
	close_session ()

elseif phase == "reopen" then
	load_session (dir, "ports")
	local brisquel = brisquel_plugin.on (Session:route_by_name ("Track"))
	check (brisquel ~= nil, "the reopened session has Brisquel on its track")
	print_controls (brisquel)
	check (latency_once_reported (brisquel, 978) == 978, "the reopened instance reports 978 samples")
	save ("reopened")
	close_session ()

elseif phase == "fixture" then
	load_session (dir, "brisquel")
	local brisquel = brisquel_plugin.on (Session:route_by_name ("Track"))
	check (brisquel ~= nil, "the session saved before the ports existed opens with Brisquel on its track")
	check (print_controls (brisquel), "it offers the ten parameters as controls")
	-- Saved with Range +/-20 ms in Time + Spectral mode: 978 + 2048 samples, though its controls
	-- hold no saved values and read the defaults.
	check (latency_once_reported (brisquel, 3026) == 3026, "it keeps Range +/-20 ms and Time + Spectral (3026 samples)")
	sleep (1)   -- with Hold on, what it learned must not move
	save ("reopened")
	set (brisquel, "Range", 1)    -- "+/-5 ms"
	check (latency_once_reported (brisquel, 2306) == 2306, "a control moved after the reopen takes effect (+/-5 ms: 2306 samples)")
	close_session ()

else
	error ("usage: brisquel-lv2-ports.lua create|reopen|fixture DIR")
end
