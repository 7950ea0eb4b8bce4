-- Brisquel as Ardour 7 shows it in either plug-in format, for the session scripts:
--
--   local brisquel = dofile (folder .. "brisquel-plugin.lua") ("vst3" or "lv2")
--
-- Parameters are set and read by their names and by choice index (Range 3 is "+/-20 ms").
--   VST3: Ardour lists the nine parameters as controls of one normalised value each, so choice k
--         of n is k / (n - 1).
--   LV2:  the parameters are LV2 properties, sent to the plug-in as patch:Set messages; Ardour
--         shows each as a control named after its URI, in the parameter's own values (the choice
--         index). Ardour does not read back the values the plug-in reports, so its controls hold
--         what Ardour last sent (0 for a new or reopened instance); what the plug-in really has is
--         read from its saved state instead, and get returns nil.

local uri = "urn:dunmoor:brisquel"
local choices = { Mode = 2, Range = 4, Hold = 2, Group = 9, Role = 2, Stereo = 3 }

local function vst3_parameter_index (proc, label)
	local plugin = proc:to_plugininsert ():plugin (0)
	for i = 0, plugin:parameter_count () - 1 do
		local _, t = plugin:get_parameter_descriptor (i, ARDOUR.ParameterDescriptor ())
		if t[2].label == label then return i end
	end
	error ("Brisquel has no parameter " .. label)
end

-- Properties are named by the parameter's id, which is its name in lower case.
local function lv2_property (proc, label)
	local name = "property-" .. uri .. ":" .. label:lower ()
	local controls = proc:to_automatable ()
	for parameter in controls:all_automatable_params ():iter () do
		local control = controls:automation_control (parameter, false)
		if control:name () == name then return control end
	end
	error ("Brisquel has no property " .. name)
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
			lv2_property (proc, label):set_value (choice, PBD.GroupControlDisposition.NoGroup)
		else
			ARDOUR.LuaAPI.set_processor_param (proc, vst3_parameter_index (proc, label), choice / (choices[label] - 1))
		end
	end

	function brisquel.get (proc, label)
		if lv2 then return nil end
		local value = ARDOUR.LuaAPI.get_processor_param (proc, vst3_parameter_index (proc, label), true)
		return math.floor (value * (choices[label] - 1) + 0.5)
	end

	function brisquel.check (passed, what)
		print ((passed and "ok - " or "FAIL - ") .. what)
	end

	-- A check of a parameter's value where Ardour knows it (VST3); the LV2 value is read from the
	-- saved state by the calling script.
	function brisquel.check_parameter (proc, label, choice, what)
		local value = brisquel.get (proc, label)
		if value ~= nil then brisquel.check (value == choice, what) end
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
