#pragma once

// Prints the median cost of one output frame of the spectral stage at 48 and 96 kHz, for a
// stereo track and for a one-channel one.
void reportOutputFrames();
