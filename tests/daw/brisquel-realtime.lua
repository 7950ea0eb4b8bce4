-- Brisquel's cost in a real-time Ardour 7 session, driven by ardour7-lua (run by
-- scripts/ardour-realtime.sh):
--
--   ardour7-lua brisquel-realtime.lua run DIR FORMAT SECONDS
--
-- On the dummy backend at 48 kHz and a 64-sample buffer: 24 mono tracks (strict I/O) of regions with known
-- offsets, three groups of eight (a Reference and seven members each), rolled for SECONDS with
-- every instance active and then again with every instance deactivated. Prints the xruns and
-- the process's CPU time of each roll, and "done". FORMAT is vst3 or lv2.

io.stdout:setvbuf ("no")   -- each line as it comes, so that a log shows how far a run got
local phase, dir, format, seconds = arg[1], arg[2], arg[3], tonumber (arg[4] or "20")
assert (phase == "run", "usage: brisquel-realtime.lua run DIR vst3|lv2 [SECONDS]")
local brisquel_plugin = dofile (debug.getinfo (1, "S").source:match ("^@(.-)[^/]*$") .. "brisquel-plugin.lua") (format)
local bounce = dofile (debug.getinfo (1, "S").source:match ("^@(.-)[^/]*$") .. "brisquel-regions.lua")
local regionSeconds = 4

-- The process's CPU time so far, user and system, in seconds (Linux).
local function cpu_seconds ()
	local f = assert (io.open ("/proc/self/stat"))
	local stat = f:read ("*a")
	f:close ()
	local fields = {}
	for field in stat:gsub ("^.-%) ", ""):gmatch ("%S+") do table.insert (fields, field) end
	-- After the command's name: state is field 3, utime 14 and stime 15 of the whole line.
	return (tonumber (fields[12]) + tonumber (fields[13])) / 100.0
end

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
assert (not backend:isnil (), "no dummy backend")
AudioEngine:set_sample_rate (48000)
AudioEngine:set_buffer_size (64)
AudioEngine:start (false)
create_session (dir, "realtime", 48000)
print (string.format ("   engine: %s, %d samples a block", AudioEngine:current_backend_name (), Session:get_block_size ()))

-- Eight regions of the test source at offsets within +/-10 ms, shared by the three groups.
local offsets = { { 0, 1 }, { 37.25, 1 }, { -12.5, -1 }, { 101.75, 1 }, { -60.4, 1 }, { 5.5, -1 }, { 210.2, 1 }, { -77.3, 1 } }
local regions = {}
local scratch = Session:new_audio_track (1, 1, nil, 1, "scratch", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front ()
for i, o in ipairs (offsets) do
	regions[i] = bounce (scratch, o[1], o[2], regionSeconds, "r" .. i)
end

local instances = {}
for g = 1, 3 do
	for m = 1, 8 do
		local route = Session:new_audio_track (1, 1, nil, 1, string.char (96 + g) .. "-" .. m, ARDOUR.PresentationInfo.max_order,
		                                       ARDOUR.TrackMode.Normal, true):front ()
		route:set_strict_io (true)   -- as Ardour's window makes a mono track: one channel through
		local playlist = route:to_track ():playlist ()
		for at = 0, seconds + 4, regionSeconds do
			playlist:add_region (ARDOUR.RegionFactory.clone_region (regions[m], true, true), Temporal.timepos_t (at * 48000), 1, false)
		end
		local brisquel = brisquel_plugin.new ()
		assert (not brisquel:isnil (), "Ardour cannot create Brisquel (" .. brisquel_plugin.format .. ")")
		route:add_processor_by_index (brisquel, 0, nil, true)
		brisquel_plugin.set (brisquel, "Group", g)
		brisquel_plugin.set (brisquel, "Role", m == 1 and 1 or 0)
		table.insert (instances, brisquel)
	end
end
print (string.format ("   %d instances of Brisquel (%s) in three groups", #instances, brisquel_plugin.format))

local function roll (what)
	Session:request_locate (0, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
	sleep (0.5)
	Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
	sleep (2)   -- past the start, the first locks and the latency's first report
	Session:reset_xrun_count ()
	local before = cpu_seconds ()
	sleep (seconds)
	local used = cpu_seconds () - before
	local xruns = Session:get_xrun_count ()
	Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
	sleep (0.3)
	print (string.format ("roll %s: cpu %.3f s in %d s (%.1f %% of one core), xruns %d", what, used, seconds, 100.0 * used / seconds, xruns))
end

roll ("active")
for _, brisquel in ipairs (instances) do brisquel:deactivate () end
roll ("deactivated")
close_session ()
print ("done")
