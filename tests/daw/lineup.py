"""Does a rendered pair line up? The left channel is the reference, the right one the aligned track.

    lineup.py RENDER.wav [--samples N] [--exact]
    lineup.py --frames RENDER.wav             prints the frames it holds (0: missing or damaged)

Prints the correlation at lag 0 over the whole render and over its first 0.1 s, the residual lag
(positive: the right channel is late) from a fit of the cross-spectrum's phase slope, and exits 0
when the pair lines up: correlation above 0.99 in both spans and a residual below 0.1 sample.
With --exact, the right channel must be the left one as it is, up to a gain: correlation above
0.99999 and a residual below 0.001 sample.
"""
import struct
import sys

import numpy as np


def read_wav(path):
    """(frames, channels) float64 array and the rate, from 16-bit, 24-bit or 32-bit float WAV."""
    data = open(path, "rb").read()
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        chunk, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if chunk == b"fmt ":
            fmt = struct.unpack("<HHIIHH", data[at + 8:at + 24])
        elif chunk == b"data":
            samples = data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    tag, channels, rate, _, _, bits = fmt
    if bits == 16:
        x = np.frombuffer(samples, "<i2") / 32768.0
    elif bits == 24:
        b = np.frombuffer(samples, np.uint8).reshape(-1, 3).astype(np.int32)
        x = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        x = np.where(x >= 1 << 23, x - (1 << 24), x) / 8388608.0
    elif tag == 3 or bits == 32:
        x = np.frombuffer(samples, "<f4").astype(np.float64)
    else:
        raise SystemExit(f"{path}: {bits}-bit samples are not read here")
    return x.reshape(-1, channels), rate


def correlation(a, b):
    energy = np.sqrt(np.dot(a, a) * np.dot(b, b))
    return float(np.dot(a, b) / energy) if energy > 0 else 0.0


def residual_lag(reference, track):
    """Whole lag of the correlation peak, refined by the phase slope of the cross-spectrum."""
    n = len(reference)
    cross = np.fft.rfft(track) * np.conj(np.fft.rfft(reference))
    peak = int(np.argmax(np.abs(np.fft.irfft(cross))))
    peak = peak if peak < n // 2 else peak - n
    omega = 2.0 * np.pi * np.arange(len(cross)) / n
    phase = np.angle(cross * np.exp(1j * omega * peak))
    weight = np.abs(cross)
    band = slice(1, len(cross) // 2)   # below half the Nyquist rate, where both are full band
    return peak - float(np.sum(phase[band] * omega[band] * weight[band]) / np.sum(omega[band] ** 2 * weight[band]))


def frames(path):
    """The sample frames a WAV file holds, 0 when it is missing or damaged."""
    try:
        return read_wav(path)[0].shape[0]
    except (Exception, SystemExit):
        return 0


def main():
    if sys.argv[1] == "--frames":
        print(frames(sys.argv[2]))
        return
    render = read_wav(sys.argv[1])[0]
    expected = int(sys.argv[sys.argv.index("--samples") + 1]) if "--samples" in sys.argv else None
    left, right = render[:, 0], render[:, 1]
    whole = correlation(left, right)
    first = correlation(left[:4800], right[:4800])
    residual = residual_lag(left, right)
    print(f"   {len(left)} samples: correlation {whole:.5f}, over the first 0.1 s {first:.5f}, residual {residual:+.4f} samples")
    min_correlation, max_residual = (0.99999, 0.001) if "--exact" in sys.argv else (0.99, 0.1)
    ok = whole > min_correlation and first > min_correlation and abs(residual) < max_residual and (expected is None or len(left) == expected)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
