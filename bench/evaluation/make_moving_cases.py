#!/usr/bin/python3
"""Writes the moving-source evaluation set into a folder outside the repo.

Two microphones in a simulated room (room.py: image sources with sample-by-sample delays and a
decaying tail), a close one as the reference and a room microphone as the track, and a source
that sways or walks at 0.1 to 1 m/s, in rooms of RT60 0.2 to 1.4 s, at 44.1, 48 and 96 kHz. The
sources are the real-material set's (make_cases.py): speech from espeak-ng, a piano from the
General MIDI soundfont, real guitar recordings and a real drum kit. Each case is a reference, a
track and the truth: the offset in samples at every reference sample, as a 32-bit float WAV.
manifest.tsv lists them.

Run by make-moving-set.sh, which installs the packages first.
"""
import argparse
import multiprocessing
import os
import sys
import tempfile

import numpy as np
import scipy.io.wavfile

import make_cases
import room

RATES = (44100, 48000, 96000)
CASE_SECONDS = 10.0
SOURCES = ("speech", "piano", "guitar", "drums")
ROOM = (9.0, 7.0, 3.2)
CLOSE_MIC = (3.0, 3.5, 1.6)           # the reference
ROOM_MIC = (5.2, 2.6, 2.0)            # the track, 2 to 3 m from the source
START = np.array([3.5, 3.4, 1.6])     # the source starts half a metre in front of the close microphone
RT60S = (0.2, 0.5, 0.9, 1.4)


def unit(v):
    v = np.asarray(v, dtype=np.float64)
    return v / np.linalg.norm(v)


def sway(amplitude, period, direction):
    """Back and forth about START along `direction`; the peak speed is amplitude x 2 pi / period."""
    d = unit(direction)
    return lambda t: START + np.outer(amplitude * np.sin(2.0 * np.pi * np.asarray(t) / period), d)


def walk(speed, direction, stop_after=None, ramp=0.5):
    """At `speed` along `direction`, starting and (after stop_after seconds) stopping over `ramp` seconds."""
    d = unit(direction)

    def distance(t):
        t = np.asarray(t, dtype=np.float64)
        # The integral of a speed that rises linearly over the ramp, then stays (and falls the same way).
        def ramped(u):
            u = np.maximum(u, 0.0)
            return np.where(u < ramp, speed * u * u / (2.0 * ramp), speed * (u - ramp / 2.0))
        s = ramped(t)
        if stop_after is not None:
            s = s - ramped(t - stop_after)
        return s

    return lambda t: START + np.outer(distance(t), d)


# (motion, peak speed m/s, path). Directions: towards the room microphone moves the offset fastest.
TOWARDS = np.array(ROOM_MIC) - START
ACROSS = np.array([0.0, 1.0, 0.0])
MOTIONS = (
    ("sway", 0.15, sway(0.07, 3.0, TOWARDS)),
    ("sway", 0.4, sway(0.19, 3.0, TOWARDS + ACROSS)),
    ("sway", 0.9, sway(0.3, 2.1, TOWARDS)),
    ("walk", 0.3, walk(0.3, (0.3, 1.0, 0.0))),            # across the room, 3 m
    ("walk", 0.5, walk(0.5, (1.0, 0.6, 0.0), stop_after=4.0)),   # 2 m, then stands still
    ("walk", 1.0, sway(1.0, 2.0 * np.pi, TOWARDS)),       # paces a metre each way, at 1 m/s in the middle
)


def render_case(job):
    """One case into the folder; returns its manifest row."""
    folder, rate, i, j = job
    motion, speed, path = MOTIONS[i]
    name = SOURCES[j]
    rt60 = RT60S[(i + j) % len(RT60S)]
    source = SOURCE_AUDIO[rate][(name, 0)][:int(CASE_SECONDS * rate)]
    (reference, track), truth = room.render(source, rate, ROOM, (CLOSE_MIC, ROOM_MIC), path, rt60,
                                            seed=1000 * i + 10 * j + rate % 7)
    scale = 0.5 / max(1e-12, np.max(np.abs(reference)), np.max(np.abs(track)))
    case_id = "%s-%.2f-%s-%d" % (motion, speed, name, rate)
    names = [case_id + suffix for suffix in ("-ref.wav", "-track.wav", "-truth.wav")]
    for file_name, data in zip(names, (reference * scale, track * scale, truth)):
        scipy.io.wavfile.write(os.path.join(folder, file_name), rate, np.asarray(data, dtype=np.float32))
    family = "%s<=%s" % (motion, "0.5" if speed <= 0.5 else "1")
    return (case_id, family, motion, name, str(rate), "%.2f" % speed, "%.1f" % rt60) + tuple(names)


SOURCE_AUDIO = {}   # by rate, made before the workers start (they inherit it)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--rates", default=",".join(str(r) for r in RATES))
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    rates = [int(r) for r in args.rates.split(",")]
    with tempfile.TemporaryDirectory() as scratch:
        for rate in rates:
            print("moving-source set: sources at %d Hz" % rate, file=sys.stderr)
            SOURCE_AUDIO[rate] = make_cases.make_sources(rate, scratch)
    jobs = [(args.folder, rate, i, j) for rate in rates for i in range(len(MOTIONS)) for j in range(len(SOURCES))]
    with multiprocessing.get_context("fork").Pool(args.jobs) as pool:
        rows = pool.map(render_case, jobs)
    with open(os.path.join(args.folder, "manifest.tsv"), "w") as f:
        f.write("# Moving sources. speed: the peak speed in m/s; truth: the offset in samples at every reference\n")
        f.write("# sample (positive: the track is late), a 32-bit float WAV.\n")
        f.write("id\tfamily\tmotion\tsource\trate\tspeed\trt60\treference\ttrack\ttruth\n")
        for row in rows:
            f.write("\t".join(row) + "\n")
    print("moving-source set: %d cases in %s" % (len(rows), args.folder), file=sys.stderr)


if __name__ == "__main__":
    main()
