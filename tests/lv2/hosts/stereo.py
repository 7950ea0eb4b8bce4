"""A stereo signal whose right channel is late by a fraction of a sample, and how two channels
line up: what the real-host tests of Brisquel.lv2 (scripts/lv2-hosts-test.sh) play and measure.

    python3 tests/lv2/hosts/stereo.py make OUT.wav [--late SAMPLES] [--seconds S]

Imported by jalv.py and audacity.py for the rest.
"""
import os
import struct
import sys

import numpy as np

# The WAV reader, the correlation and the residual lag are those of the Ardour tests' line-up check.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "daw"))
from lineup import correlation, read_wav, residual_lag as lag   # noqa: E402,F401

RATE = 48000
LATE = 23.5   # the right channel's lag, in samples: a fraction, so that a whole-sample shift fails


def signal(seconds, late=LATE, seed=5):
    """Noise up to 16 kHz, as a recording's content goes, on the left; the same noise `late`
    samples later on the right (a circular delay, exact at every frequency): a (frames, 2) array."""
    n = int(seconds * RATE)
    spectrum = np.fft.rfft(np.random.default_rng(seed).standard_normal(n))
    spectrum[np.arange(len(spectrum)) * RATE / n > 16000] = 0
    left = np.fft.irfft(spectrum, n)
    left *= 0.12 / np.sqrt(np.mean(left ** 2))   # peaks well below full scale, for 16-bit exports
    right = np.fft.irfft(np.fft.rfft(left) * np.exp(-2j * np.pi * np.arange(len(spectrum)) * late / n), n)
    return np.stack([left, right], 1)


def write_wav(path, frames):
    data = np.asarray(frames, "<f4").tobytes()
    channels = frames.shape[1]
    header = (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt "
              + struct.pack("<IHHIIHH", 16, 3, channels, RATE, RATE * 4 * channels, 4 * channels, 32)
              + b"data" + struct.pack("<I", len(data)))
    with open(path, "wb") as out:
        out.write(header + data)


def lined_up(frames, what, max_residual=0.1, min_correlation=0.99):
    """Prints and judges whether the right channel lines up with the left one."""
    residual, c = lag(frames[:, 0], frames[:, 1]), correlation(frames[:, 0], frames[:, 1])
    print(f"   {what}: right against left {residual:+.4f} samples, correlation {c:.5f}")
    return abs(residual) < max_residual and c > min_correlation


def check(ok, what):
    print(("ok - " if ok else "FAIL - ") + what)
    return ok


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "make":
        sys.exit(__doc__)
    late = float(sys.argv[sys.argv.index("--late") + 1]) if "--late" in sys.argv else LATE
    seconds = float(sys.argv[sys.argv.index("--seconds") + 1]) if "--seconds" in sys.argv else 8.0
    write_wav(sys.argv[2], signal(seconds, late))
