-- Brisquel as Ardour 7 shows it in either plug-in format, for the session scripts:
--
--   local brisquel = dofile (folder .. "brisquel-plugin.lua") ("vst3" or "lv2")
--
-- Parameters are set and read by their names and by choice index (Range 3 is "+/-20 ms").
--   VST3: Ardour lists the ten parameters as controls of one normalised value each, so choice k
--         of n is k / (n - 1).
--   LV2:  the parameters are input control ports; Ardour shows each as a control named after
--         the parameter, in the parameter's own values (the choice index), and saves its value
--         with the session. (A session saved before the ports existed holds none: there the
--         controls read the defaults while the plug-in keeps its own saved values.)

local uri = "urn:dunmoor:brisquel"
local choices = { Mode = 2, Range = 4, Hold = 2, Group = 9, Role = 2, Stereo = 3, ["Long Range"] = 4 }

local function vst3_parameter_index (proc, label)
	local plugin = proc:to_plugininsert ():plugin (0)
	for i = 0, plugin:parameter_count () - 1 do
		local _, t = plugin:get_parameter_descriptor (i, ARDOUR.ParameterDescriptor ())
		if t[2].label == label then return i end
	end
	error ("Brisquel has no parameter " .. label)
end

local function lv2_control (proc, label)
	local controls = proc:to_automatable ()
	for parameter in controls:all_automatable_params ():iter () do
		local control = controls:automation_control (parameter, false)
		if control:name () == label then return control end
	end
	error ("Brisquel has no control " .. label)
end

return function (format)
	local lv2 = format == "lv2"
	assert (lv2 or format == "vst3", "format: vst3 or lv2, not " .. tostring (format))
	local brisquel = { format = lv2 and "LV2" or "VST3" }

	function brisquel.new ()
		if lv2 then return ARDOUR.LuaAPI.new_plugin (Session, uri, ARDOUR.PluginType.LV2, "") end
		return ARDOUR.LuaAPI.new_plugin (Session, "Brisquel", ARDOUR.PluginType.VST3, "")
	end

	function brisquel.set (proc, label, choice)
		if lv2 then
			lv2_control (proc, label):set_value (choice, PBD.GroupControlDisposition.NoGroup)
		else
			ARDOUR.LuaAPI.set_processor_param (proc, vst3_parameter_index (proc, label), choice / (choices[label] - 1))
		end
	end

	function brisquel.get (proc, label)
		if lv2 then return math.floor (lv2_control (proc, label):get_value () + 0.5) end
		local value = ARDOUR.LuaAPI.get_processor_param (proc, vst3_parameter_index (proc, label), true)
		return math.floor (value * (choices[label] - 1) + 0.5)
	end

	function brisquel.check (passed, what)
		print ((passed and "ok - " or "FAIL - ") .. what)
	end

	-- A check of a parameter's value as Ardour shows it; the calling script reads the plug-in's
	-- own from its saved state.
	function brisquel.check_parameter (proc, label, choice, what)
		brisquel.check (brisquel.get (proc, label) == choice, what)
	end

	-- Brisquel reports a new latency from its 100 ms timer, which runs while the script sleeps:
	-- waits up to 3 s for `expected` and returns what the instance reports then.
	function brisquel.latency_once_reported (proc, expected)
		local waited = 0
		while proc:signal_latency () ~= expected and waited < 3000 do
			sleep (0.01)
			waited = waited + 10
		end
		print (string.format ("   latency %d after %d ms", proc:signal_latency (), waited))
		return proc:signal_latency ()
	end

	function brisquel.on (route)
		for i = 0, 20 do
			local proc = route:nth_plugin (i)
			if proc:isnil () then break end
			if proc:name () == "Brisquel" then return proc end
		end
		return nil
	end

	return brisquel
end
