ardour {
	["type"]    = "dsp",
	name        = "Brisquel Test Source",
	category    = "Utility",
	license     = "MIT",
	author      = "Dunmoor",
	description = [[Band-limited noise, the same on every instance, delayed by a fraction of a sample
and optionally inverted: a track recorded by a microphone that is Delay samples late (negative:
early). Bounced into a region, it gives a session tracks with a known misalignment. It replaces
the input.]]
}

function dsp_ioconfig ()
	return { { audio_in = 1, audio_out = 1 } }
end

function dsp_params ()
	return {
		{ ["type"] = "input", name = "Delay", min = -10000, max = 10000, default = 0 },
		{ ["type"] = "input", name = "Sign", min = -1, max = 1, default = 1 },
	}
end

local half = 32           -- taps each side of the fractional delay
local position, taps, whole, tapDelay
-- The last 2 * half source samples, oldest first from `oldest`: a DSP script's memory is small.
local window, oldest, newestIndex

-- White noise by position, so every instance plays the same source whatever it is asked.
local function white (n)
	local x = n * 0x9E3779B97F4A7C15
	x = x ~ (x >> 29)
	x = x * 0xBF58476D1CE4E5B9
	x = x ~ (x >> 32)
	return (x & 0xFFFFFF) / 8388608.0 - 1.0
end

-- A gentle low-pass (1, 2, 1) keeps the top octave quiet, where short interpolators differ.
local function source (n)
	return 0.1 * (white (n - 1) + 2 * white (n) + white (n + 1))
end

-- Blackman-windowed sinc taps for the fractional part of the delay.
local function makeTaps (delay)
	whole = math.floor (delay)
	local frac = delay - whole
	taps = {}
	for k = -half + 1, half do
		local t = k - frac
		local sinc = t == 0 and 1 or math.sin (math.pi * t) / (math.pi * t)
		local u = (t + half) / (2 * half)
		local w = 0.42 - 0.5 * math.cos (2 * math.pi * u) + 0.08 * math.cos (4 * math.pi * u)
		taps[k] = sinc * w
	end
	tapDelay = delay
end

function dsp_init (rate)
	position = 0
	tapDelay = nil
end

-- Fills the window for output sample `position`: source samples m - half .. m + half - 1.
local function fillWindow ()
	local m = position - whole
	window, oldest, newestIndex = {}, 1, m + half - 1
	for j = 1, 2 * half do
		window[j] = source (m - half - 1 + j)
	end
end

function dsp_run (ins, outs, n_samples)
	local ctrl = CtrlPorts:array ()
	if tapDelay ~= ctrl[1] then
		makeTaps (ctrl[1])
		fillWindow ()
	end
	local sign = ctrl[2] < 0 and -1 or 1
	local out = outs[1]:array ()
	local size = 2 * half
	for i = 1, n_samples do
		-- window[oldest + j - 1] holds source (m - half - 1 + j); tap k weighs source (m - k).
		local y = 0
		for j = 1, size do
			local at = oldest + j - 1
			if at > size then at = at - size end
			y = y + taps[half + 1 - j] * window[at]
		end
		out[i] = sign * y
		position = position + 1
		newestIndex = newestIndex + 1
		window[oldest] = source (newestIndex)
		oldest = oldest % size + 1
	end
end
