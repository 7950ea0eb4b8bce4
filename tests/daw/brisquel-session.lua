-- Brisquel in an Ardour 7 session, driven by ardour7-lua (run by scripts/ardour-session-test.sh).
--
--   ardour7-lua brisquel-session.lua create DIR FORMAT   a 48 kHz session with one stereo track:
--                                                         test signal -> Brisquel; learns, saves
--   ardour7-lua brisquel-session.lua reopen DIR FORMAT   opens it again, checks, saves snapshot "reopened"
--
-- FORMAT is vst3 or lv2. Prints "ok - ..." or "FAIL - ..." per check.

local phase, dir = arg[1], arg[2]
local name = "brisquel"
local brisquel_plugin = dofile (debug.getinfo (1, "S").source:match ("^@(.-)[^/]*$") .. "brisquel-plugin.lua") (arg[3])
local set, check, check_parameter = brisquel_plugin.set, brisquel_plugin.check, brisquel_plugin.check_parameter
local latency_once_reported = brisquel_plugin.latency_once_reported

if phase == "create" then
	create_session (dir, name, 48000)   -- list_plugins and new_plugin need an open session
	local track = Session:new_audio_track (2, 2, nil, 1, "Track", ARDOUR.PresentationInfo.max_order,
	                                       ARDOUR.TrackMode.Normal, true):front ()
	track:add_processor_by_index (ARDOUR.LuaAPI.new_luaproc (Session, "Brisquel Test Signal"), 0, nil, true)
	local brisquel = brisquel_plugin.new ()
	check (not brisquel:isnil (), "Ardour creates Brisquel from its " .. brisquel_plugin.format .. " bundle")
	track:add_processor_by_index (brisquel, 1, nil, true)

	check (brisquel:signal_latency () == 498, "a new instance reports 498 samples")
	set (brisquel, "Range", 3)                  -- "+/-20 ms"
	check (latency_once_reported (brisquel, 978) == 978, "Range +/-20 ms reports 978 samples")
	set (brisquel, "Mode", 1)                   -- "Time + Spectral"
	check (latency_once_reported (brisquel, 3026) == 3026, "Time + Spectral reports 3026 samples")

	-- The right channel of the test signal is 48 samples late: "R to L" pulls it onto the left.
	set (brisquel, "Stereo", 1)                 -- "R to L"
	sleep (3)
	set (brisquel, "Hold", 1)                   -- freeze what it learned
	sleep (0.2)
	check (Session:save_state ("", false, false, false, false, false) == 0, "the session saves")
	close_session ()

elseif phase == "reopen" then
	load_session (dir, name)
	local track = Session:route_by_name ("Track")
	local brisquel = brisquel_plugin.on (track)
	check (brisquel ~= nil, "the reopened session has Brisquel on its track")
	check_parameter (brisquel, "Range", 3, "Range is still +/-20 ms")
	check_parameter (brisquel, "Mode", 1, "Mode is still Time + Spectral")
	check_parameter (brisquel, "Stereo", 1, "Stereo is still R to L")
	check_parameter (brisquel, "Hold", 1, "Hold is still on")
	check (latency_once_reported (brisquel, 3026) == 3026, "the reopened instance reports 3026 samples")
	sleep (1)                                   -- with Hold on, what it learned must not move
	check (Session:save_state ("reopened", false, false, false, false, false) == 0, "the reopened session saves")
	close_session ()

else
	error ("usage: brisquel-session.lua create|reopen DIR vst3|lv2")
end
