ardour {
	["type"]    = "dsp",
	name        = "Brisquel Test Signal",
	category    = "Utility",
	license     = "MIT",
	author      = "Dunmoor",
	description = [[White noise on the left channel and the same noise 48 samples later on the
right one: a stereo track whose right channel is 1 ms late at 48 kHz. It replaces the input.]]
}

function dsp_ioconfig ()
	return { { audio_in = 2, audio_out = 2 } }
end

local lag = 48
local ring, pos, seed

function dsp_init (rate)
	ring = {}
	for i = 1, lag do ring[i] = 0 end
	pos = 1
	seed = 1
end

function dsp_run (ins, outs, n_samples)
	local left, right = outs[1]:array (), outs[2]:array ()
	for i = 1, n_samples do
		seed = (seed * 1103515245 + 12345) % 2147483648   -- the classic C library generator
		local x = (seed / 1073741824 - 1) * 0.25
		left[i] = x
		right[i] = ring[pos]
		ring[pos] = x
		pos = pos % lag + 1
	end
end
