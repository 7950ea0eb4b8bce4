#!/usr/bin/python3
"""Writes the real-material evaluation set of the estimator into a folder outside the repo.

Sources, rendered at 44.1, 48 and 96 kHz: a finger bass DI, a piano and a nylon guitar rendered
by fluidsynth from MIDI written here (General MIDI soundfont, no reverb or chorus), real guitar
recordings and real drum loops (sonic-pi-samples), a real acoustic drum kit played from a
pattern written here (hydrogen-drumkits), and espeak-ng speech. Each case is a reference and a
track with a known truth: the track is the reference delayed by a band-limited fractional delay
(positive: the track is late), possibly inverted, coloured like a second microphone, with
independent noise, and so on. manifest.tsv lists every case with its truth, the Range to run it
at and what should happen: lock (a commit must come, at the truth), none (nothing may be
committed) or either. The distant family delays the same recordings by 25 to 190 ms, as a room or
an audience microphone lies behind the desk feed, and puts a far microphone 11 to 52 m from the
source in a simulated hall of RT60 1.2 to 2 s (room.py, the moving-source set's room simulator),
each at the smallest Range that holds its offset and at the Range below it, which must not lock.

Run by make-evaluation-set.sh, which installs the packages first.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np
import scipy.io.wavfile
import scipy.signal

RATES = (44100, 48000, 96000)
CASE_SECONDS = 6.0
SOURCE_SECONDS = 10.0
LEAD = 1.0               # the cases start this far into a source, so a late track has real audio before it
RANGE_MS = 10.0          # the Range the bench drives: +/-10 ms, but for the distant family
RANGES_MS = (2.5, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0)   # the plug-in's Ranges
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
SONIC_PI = "/usr/share/sonic-pi/samples"
DRUMKIT = "/usr/share/hydrogen/data/drumkits/ColomboAcousticDrumkit"

# Error each family may show on a lock, in samples: the goals are 0.1 clean and 0.25 at 10 dB.
TOLERANCE = {"clean": 0.1, "inverted": 0.1, "stereo": 0.1, "silence": 0.1, "noise20": 0.25, "noise10": 0.25,
             "noise3": 0.5, "eq": 0.25, "comb": 0.25, "cabinet": 0.25, "allpass": 0.5, "tones": 0.25}


def range_samples(rate):
    return int(np.ceil(RANGE_MS * 0.001 * rate))


# ---- rendering ---------------------------------------------------------------------------------

def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_mono(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", scipy.io.wavfile.WavFileWarning)   # fluidsynth's LIST chunk
        rate, data = scipy.io.wavfile.read(path)
    scale = 32768.0 if data.dtype.kind == "i" else 1.0
    data = data.astype(np.float64) / scale
    if data.ndim == 2:
        data = data.mean(axis=1)
    return data


def decode(path, rate, scratch):
    """Any file sox reads, as mono float at `rate` (sox's high-quality resampler)."""
    out = os.path.join(scratch, "decoded.wav")
    run(["sox", path, "-r", str(rate), "-b", "32", "-e", "floating-point", "-c", "1", out, "rate", "-v"])
    return read_mono(out)


def variable_length(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def write_midi(path, notes, program):
    """Format 0, 120 bpm, 480 ticks a beat; notes are (start s, length s, pitch, velocity)."""
    ticks_per_second = 960
    events = []
    for start, length, pitch, velocity in notes:
        on = int(round(start * ticks_per_second))
        off = int(round((start + length) * ticks_per_second))
        events.append((on, 1, bytes([0x90, pitch, velocity])))
        events.append((off, 0, bytes([0x80, pitch, 0])))
    events.sort(key=lambda e: (e[0], e[1]))
    body = bytearray(b"\x00\xff\x51\x03\x07\xa1\x20" + b"\x00" + bytes([0xC0, program]))
    now = 0
    for tick, _, message in events:
        body += variable_length(tick - now) + message
        now = tick
    body += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big") + (480).to_bytes(2, "big"))
        f.write(b"MTrk" + len(body).to_bytes(4, "big") + bytes(body))


def render_midi(notes, program, rate, scratch):
    mid = os.path.join(scratch, "part.mid")
    wav = os.path.join(scratch, "part.wav")
    write_midi(mid, notes, program)
    run(["fluidsynth", "-n", "-i", "-q", "-R", "0", "-C", "0", "-g", "0.8", "-r", str(rate), "-O", "float",
         "-T", "wav", "-F", wav, SOUNDFONT, mid])
    return read_mono(wav)


def bass_line(seed):
    rng = np.random.default_rng(seed)
    scale = [28, 31, 33, 35, 38, 40, 43, 45, 47, 50]   # E minor pentatonic, E1 up
    notes, t, step = [], 0.0, 60.0 / 110.0 / 2.0
    degree = 5
    while t < SOURCE_SECONDS + 1.0:
        degree = int(np.clip(degree + rng.integers(-2, 3), 0, len(scale) - 1))
        length = step * rng.choice([1, 1, 2, 3])
        if rng.random() > 0.1:
            notes.append((t, length * 0.95, scale[degree], int(rng.integers(70, 115))))
        t += length
    return notes


def piano_part(seed):
    rng = np.random.default_rng(seed)
    chords = [[48, 52, 55, 60], [45, 48, 52, 57], [41, 45, 48, 53], [43, 47, 50, 55]]
    notes, t, bar = [], 0.0, 2.0
    while t < SOURCE_SECONDS + 1.0:
        chord = chords[int(rng.integers(0, len(chords)))]
        for p in chord:
            notes.append((t, bar * 0.9, p, int(rng.integers(55, 85))))
        for i in range(8):
            if rng.random() > 0.2:
                notes.append((t + i * bar / 8, bar / 8, int(rng.choice(chord)) + 12 * int(rng.integers(1, 3)),
                              int(rng.integers(60, 100))))
        t += bar
    return notes


def guitar_part(seed):
    rng = np.random.default_rng(seed)
    shapes = [[40, 47, 52, 55, 59, 64], [45, 52, 57, 60, 64], [43, 47, 50, 55, 59, 67], [38, 45, 50, 54, 57]]
    notes, t, beat = [], 0.0, 0.5
    while t < SOURCE_SECONDS + 1.0:
        shape = shapes[int(rng.integers(0, len(shapes)))]
        for i, p in enumerate(shape):   # a strum: strings 12 ms apart
            notes.append((t + 0.012 * i, beat * 1.8, p, int(rng.integers(60, 100))))
        t += beat * int(rng.choice([1, 2]))
    return notes


def kit_part(rate, seed, scratch):
    """The acoustic kit's real samples placed on a two-bar rock pattern with varied velocity."""
    rng = np.random.default_rng(seed)
    sample = {name: decode(os.path.join(DRUMKIT, f), rate, scratch) for name, f in {
        "kick": "bassdrum-4mics-br-stereo-normal3.flac", "snare": "snare-opaque-normal-mic-normal_shot2.flac",
        "rim": "snare-opaque-normal-mic-rimshot2.flac", "hat": "hihat-closed-4.flac",
        "open": "hihat-open-4.flac", "tom": "tom-mid-1.flac", "crash": "crash16i__crash1.flac"}.items()}
    out = np.zeros(int((SOURCE_SECONDS + 2.0) * rate))
    sixteenth = 60.0 / 96.0 / 4.0
    step = 0
    while step * sixteenth < SOURCE_SECONDS + 0.5:
        hits = ["hat"] if step % 2 == 0 else (["hat"] if rng.random() > 0.5 else [])
        if step % 8 == 0 or rng.random() < 0.12:
            hits.append("kick")
        if step % 8 == 4:
            hits.append("snare" if rng.random() > 0.2 else "rim")
        if step % 32 == 0:
            hits.append("crash")
        if rng.random() < 0.05:
            hits.append("tom")
        if step % 16 == 14 and rng.random() > 0.5:
            hits = ["open"] + [h for h in hits if h != "hat"]
        for h in hits:
            at = int((step * sixteenth + rng.normal(0.0, 0.004)) * rate) + int(0.01 * rate)
            s = sample[h] * rng.uniform(0.5, 1.0)
            n = min(len(s), len(out) - at)
            if n > 0:
                out[at:at + n] += s[:n]
        step += 1
    return out


def layered(paths, starts, rate, scratch):
    """Real recordings laid one after another (with overlap) into one stream."""
    out = np.zeros(int((SOURCE_SECONDS + 2.0) * rate))
    for path, start in zip(paths, starts):
        s = decode(os.path.join(SONIC_PI, path), rate, scratch)
        at = int(start * rate)
        n = min(len(s), len(out) - at)
        out[at:at + n] += s[:n]
    return out


def speech(rate, variant, scratch):
    texts = [["The quick brown fox jumps over the lazy dog.", "She sells sea shells by the sea shore.",
              "Peter Piper picked a peck of pickled peppers."],
             ["How much wood would a woodchuck chuck?", "Around the rugged rocks the ragged rascal ran.",
              "A big black bug bit a big black bear."]][variant]
    voices = ["en", "en-us"]
    parts = []
    for i, text in enumerate(texts):
        wav = os.path.join(scratch, "speech.wav")
        run(["espeak-ng", "-v", voices[(i + variant) % 2], "-s", "150", "-w", wav, text])
        parts.append(decode(wav, rate, scratch))
        parts.append(np.zeros(int(0.15 * rate)))
    out = np.concatenate(parts)
    while len(out) < (SOURCE_SECONDS + 2.0) * rate:
        out = np.concatenate([out, out])
    return out


def make_sources(rate, scratch):
    """Each source as index 0; a second, unrelated part of the same kind as index 1."""
    def normal(x):
        x = np.asarray(x[:int((SOURCE_SECONDS + 1.0) * rate)], dtype=np.float64)
        return 0.5 * x / max(1e-12, np.max(np.abs(x)))

    s = {}
    for v in (0, 1):
        s[("bass", v)] = normal(render_midi(bass_line(11 + v), 33, rate, scratch))        # Electric Bass (finger)
        s[("piano", v)] = normal(render_midi(piano_part(21 + v), 0, rate, scratch))       # Acoustic Grand Piano
        s[("guitar-gm", v)] = normal(render_midi(guitar_part(31 + v), 24, rate, scratch))  # Acoustic Guitar (nylon)
        s[("speech", v)] = normal(speech(rate, v, scratch))
    s[("drums", 0)] = normal(kit_part(rate, 41, scratch))
    s[("guitar", 0)] = normal(layered(["guit_e_fifths.flac", "guit_em9.flac", "guit_e_slide.flac"], [0.0, 3.2, 7.0], rate, scratch))
    s[("guitar", 1)] = normal(layered(["guit_harmonics.flac", "guit_e_slide.flac", "guit_e_fifths.flac"], [0.0, 2.5, 5.5], rate, scratch))
    s[("loop", 0)] = normal(layered(["loop_amen_full.flac", "loop_breakbeat.flac", "loop_breakbeat.flac"], [0.0, 6.857, 8.76], rate, scratch))
    s[("loop", 1)] = normal(layered(["loop_tabla.flac"], [0.0], rate, scratch))
    return s


SOURCES = ("bass", "piano", "guitar", "guitar-gm", "drums", "loop", "speech")


# ---- the transformations -----------------------------------------------------------------------

def delayed(x, lag):
    """x delayed by `lag` samples (fractional, band-limited: a linear phase on the padded spectrum)."""
    n = 1 << int(np.ceil(np.log2(len(x) + 4096)))
    spectrum = np.fft.rfft(x, n)
    k = np.arange(len(spectrum))
    spectrum *= np.exp(-2j * np.pi * k * lag / n)
    spectrum[-1] = 0.0   # the Nyquist bin cannot carry a fractional delay
    return np.fft.irfft(spectrum, n)[:len(x)]


def excerpt(x, rate):
    start = int(LEAD * rate)
    return x[start:start + int(CASE_SECONDS * rate)].copy()


def zero_phase_eq(x, rate):
    """Another microphone's tone, without moving anything in time: less low end, a presence bump, a darker top."""
    b, a = scipy.signal.butter(2, 150.0 / (rate / 2), "highpass")
    y = scipy.signal.filtfilt(b, a, x)
    b, a = scipy.signal.butter(2, [2500.0 / (rate / 2), 5000.0 / (rate / 2)], "bandpass")
    y = y + 0.6 * scipy.signal.filtfilt(b, a, y)
    b, a = scipy.signal.butter(1, 7000.0 / (rate / 2), "lowpass")
    return scipy.signal.filtfilt(b, a, y)


def comb(x, rate):
    """A reflection 0.4 ms behind the direct sound, 6 dB down."""
    return x + 0.5 * delayed(x, 0.0004 * rate)


def allpass(x, rate):
    """A second-order all-pass at 100 Hz (Q 0.7): the low end turns and lags, the magnitude stays."""
    w0 = 2 * np.pi * 100.0 / rate
    alpha = np.sin(w0) / (2 * 0.7)
    b = [1 - alpha, -2 * np.cos(w0), 1 + alpha]
    a = [1 + alpha, -2 * np.cos(w0), 1 - alpha]
    return scipy.signal.lfilter(b, a, x)


def cabinet(x, rate):
    """A guitar cabinet's band (zero-phase 90 Hz ... 4.5 kHz) with tube-like drive."""
    b, a = scipy.signal.butter(2, [90.0 / (rate / 2), 4500.0 / (rate / 2)], "bandpass")
    y = scipy.signal.filtfilt(b, a, x)
    y = np.tanh(4.0 * y / max(1e-12, np.max(np.abs(y))))
    return 0.5 * y


def with_noise(x, snr_db, rng):
    power = np.mean(x * x)
    return x + rng.normal(0.0, np.sqrt(power / 10 ** (snr_db / 10.0)), len(x))


# ---- a far microphone in a hall ------------------------------------------------------------------

HALL = (60.0, 30.0, 15.0)
HALL_SOURCE = np.array([6.0, 15.0, 1.6])      # on the stage, near one end
HALL_CLOSE = HALL_SOURCE + (0.5, 0.0, 0.0)    # the reference: a close microphone
HALL_SOURCES = ("speech", "piano", "guitar", "drums")
HALL_DISTANCES = {"speech": (11.0, 28.0, 47.0), "piano": (13.0, 30.0, 52.0), "guitar": (12.0, 25.0, 50.0),
                  "drums": (14.0, 33.0, 44.0)}   # metres from the source, along the hall and across it
HALL_RT60S = (1.2, 1.6, 2.0)
HALL_FLOOR_ABSORPTION = 0.8   # the seats and the audience, which take most of a hall's absorption


def hall_pair(x, rate, distance, rt60, seed):
    """The close and the far microphone of the source x, standing still, as excerpts, and the truth."""
    import room   # the moving-source set's room simulator
    across = min(8.0, 0.25 * distance)
    along = np.sqrt(distance ** 2 - across ** 2 - (4.0 - HALL_SOURCE[2]) ** 2)
    far = HALL_SOURCE + (along, across, 4.0 - HALL_SOURCE[2])

    def path(t):
        return np.tile(HALL_SOURCE, (len(np.atleast_1d(t)), 1))

    (near_mic, far_mic), truth = room.render(x, rate, HALL, (HALL_CLOSE, far), path, rt60, seed, tail_after_direct=True,
                                              floor_absorption=HALL_FLOOR_ABSORPTION)
    scale = 0.5 / max(1e-12, np.max(np.abs(near_mic)), np.max(np.abs(far_mic)))
    return excerpt(near_mic * scale, rate), excerpt(far_mic * scale, rate), float(np.mean(truth))


# ---- the cases ---------------------------------------------------------------------------------

class CaseWriter:
    def __init__(self, folder):
        self.folder = folder
        self.rows = []
        self.written = {}

    def wav(self, name, data):
        if name not in self.written:
            data = np.asarray(data, dtype=np.float32)
            scipy.io.wavfile.write(os.path.join(self.folder, name), self.rate, data)
            self.written[name] = True
        return name

    def add(self, family, kind, source, lag, polarity, expect, reference, track, period=0.0, stereo=False,
            range_ms=RANGE_MS, tolerance=None):
        case_id = "%s-%s-%s-%d" % (family, kind, source, self.rate)
        count = sum(1 for r in self.rows if r[0].startswith(case_id))
        if count:
            case_id += "-%d" % (count + 1)
        if stereo:
            ref_name = "-"
            track_name = self.wav(case_id + ".wav", np.stack([reference, track], axis=1))
        else:
            ref_name = reference if isinstance(reference, str) else self.wav(case_id + "-ref.wav", reference)
            track_name = track if isinstance(track, str) else self.wav(case_id + "-track.wav", track)
        if tolerance is None:
            tolerance = TOLERANCE.get(kind, TOLERANCE.get(family, 0.25))
        self.rows.append((case_id, family, kind, source, str(self.rate), "%.4f" % lag, str(polarity), expect,
                          "%.3f" % tolerance, "%.4f" % period, ref_name, track_name, "%g" % range_ms))
        return track_name


def cases_for_rate(w, rate, src):
    w.rate = rate
    R = range_samples(rate)
    rng = np.random.default_rng(rate)
    refs = {name: w.wav("%s-%d.wav" % (name, rate), excerpt(src[(name, 0)], rate)) for name in SOURCES}

    def track_of(name, lag, sign=1, colour=None):
        x = delayed(src[(name, 0)], lag)
        if colour is not None:
            x = colour(x, rate)
        return sign * excerpt(x, rate)

    # Clean band-limited fractional delays of both signs; the lags of the reported failures among them.
    clean_lags = {"bass": (-0.5, 12.6), "piano": (0.37, -211.4), "guitar": (-100.25, 3.75), "guitar-gm": (-100.25, 0.63),
                  "drums": (24.0, -1.3), "loop": (-37.8, 397.9), "speech": (-37.8, 5.5)}
    for name in SOURCES:
        for lag in clean_lags[name]:
            w.add("clean", "clean", name, lag, 1, "lock", refs[name], track_of(name, lag))

    inverted_lags = {"bass": 7.25, "piano": -0.5, "guitar": 100.25, "guitar-gm": -3.4, "drums": -160.7, "loop": 0.45, "speech": -37.8}
    for name in SOURCES:
        lag = inverted_lags[name]
        w.add("inverted", "inverted", name, lag, -1, "lock", refs[name], track_of(name, lag, -1))

    # A second microphone: the same sound through another tone, a reflection, a phase turn, a cabinet.
    narrow = ("bass", "piano")   # all their energy sits where the all-passes move the phase
    for i, (kind, colour) in enumerate((("eq", zero_phase_eq), ("comb", comb), ("allpass", allpass), ("cabinet", cabinet))):
        for j, name in enumerate(SOURCES):
            lag = [2.3, -14.6, 55.5, -0.8, 130.1, -7.7, 0.4][(i + j) % 7]
            expect = "either" if kind == "allpass" and name in narrow else "lock"
            w.add("mic2", kind, name, lag, 1, expect, refs[name], track_of(name, lag, 1, colour))

    # Independent noise on both sides.
    for snr in (20, 10, 3):
        for j, name in enumerate(SOURCES):
            lag = [-0.37, 9.6, -48.2, 1.5, -250.3, 17.1, -3.3][(j + snr) % 7]
            ref = with_noise(excerpt(src[(name, 0)], rate), snr, rng)
            trk = with_noise(track_of(name, lag), snr, rng)
            w.add("noise", "noise%d" % snr, name, lag, 1, "lock" if snr >= 10 else "either", ref, trk)

    # Beyond the Range: the true peak lies outside the searched lags.
    for j, name in enumerate(SOURCES):
        lag = (1.25 + 0.1 * j) * R * (1 if j % 2 == 0 else -1)
        w.add("range", "beyond", name, lag, 1, "none", refs[name], track_of(name, lag))

    # Unrelated pairs: another part of the same kind, or another instrument.
    # The partner starts elsewhere, so parts written on the same beat grid do not meet on it.
    pairs = [("bass", ("bass", 1)), ("piano", ("piano", 1)), ("guitar", ("guitar", 1)), ("guitar-gm", ("guitar-gm", 1)),
             ("drums", ("loop", 0)), ("loop", ("loop", 1)), ("speech", ("speech", 1)), ("bass", ("piano", 0)),
             ("guitar", ("speech", 0))]
    for name, other in pairs:
        partner = src[other][int(0.77 * rate):]
        w.add("unrelated", "unrelated", name + "+" + other[0], 0.0, 1, "none", refs[name], excerpt(partner, rate))

    # Silence: either side or both, and audio after a silent start (the transport started into silence).
    length = int(CASE_SECONDS * rate)
    zeros = np.zeros(length)
    w.add("silence", "both", "none", 0.0, 1, "none", zeros, zeros)
    w.add("silence", "reference", "piano", 0.0, 1, "none", zeros, track_of("piano", 3.3))
    w.add("silence", "track", "drums", 0.0, 1, "none", refs["drums"], zeros)
    lead = int(1.5 * rate)
    for name, lag in (("bass", -2.6), ("speech", 18.4)):
        ref = np.concatenate([np.zeros(lead), excerpt(src[(name, 0)], rate)[:length - lead]])
        trk = np.concatenate([np.zeros(lead), track_of(name, lag)[:length - lead]])
        w.add("silence", "leadin", name, lag, 1, "lock", ref, trk)
    w.add("silence", "quiet", "guitar", 6.2, 1, "lock", excerpt(src[("guitar", 0)], rate) * 1e-3,
          track_of("guitar", 6.2) * 1e-3)

    # DC and pure tones: periodic, so a lock is right only at the truth plus whole periods.
    t = np.arange(int((SOURCE_SECONDS + 1.0) * rate)) / rate
    w.add("tones", "dc", "dc", 0.0, 1, "none", np.full(length, 0.25), np.full(length, 0.25))
    for f0, lag, sign, harmonics in ((1000.0, 10.3, 1, 1), (55.0, -20.4, 1, 1), (220.0, 0.5 * rate / 220.0, 1, 12),
                                     (220.0, -3.4, -1, 12)):
        tone = sum(np.sin(2 * np.pi * f0 * h * t) / h for h in range(1, harmonics + 1) if f0 * h < 0.45 * rate)
        w.add("tones", "sine" if harmonics == 1 else "harmonic", "%.0fHz" % f0, lag, sign, "either",
              excerpt(tone, rate) * 0.3, sign * excerpt(delayed(tone, lag), rate) * 0.3, period=rate / f0)

    # Distant microphones: the same recordings 25 to 190 ms behind, at the smallest Range that
    # holds each offset (the truth within 0.25 sample, 0.5 at 96 kHz), then the same tracks at the
    # Range below it, which must not lock. Some inverted, some through another microphone's tone.
    distant_ms = {"bass": (27.31, 88.6, 163.2), "piano": (41.7, 64.6, 190.0), "guitar": (33.05, 97.4, 122.9),
                  "guitar-gm": (25.0, 71.12, 178.6), "drums": (46.2, 55.5, 140.4), "loop": (38.9, 80.75, 110.3),
                  "speech": (29.6, 93.3, 186.7)}
    tolerance = 0.5 if rate > 50000 else 0.25
    for j, name in enumerate(SOURCES):
        for k, ms in enumerate(distant_ms[name]):
            lag = ms * 0.001 * rate
            smallest = next(i for i, r in enumerate(RANGES_MS) if r > ms)
            sign = -1 if k == 1 and j % 2 == 0 else 1
            colour = zero_phase_eq if k == 2 and j % 2 == 1 else None
            kind = "inverted" if sign < 0 else ("eq" if colour is not None else "delay")
            track = w.add("distant", kind, name, lag, sign, "lock", refs[name], track_of(name, lag, sign, colour),
                          range_ms=RANGES_MS[smallest], tolerance=tolerance)
            w.add("distant", "short", name, lag, sign, "none", refs[name], track, range_ms=RANGES_MS[smallest - 1])

    # Far microphones in a hall (room.py): the reference 0.5 m in front of the source, the track
    # 11 to 52 m away, 4 m up, in a 60 x 30 x 15 m hall of RT60 1.2 to 2 s; the truth is the
    # offset of the direct sounds. Same two Ranges as above.
    for j, name in enumerate(HALL_SOURCES):
        for k, distance in enumerate(HALL_DISTANCES[name]):
            rt60 = HALL_RT60S[(j + k) % len(HALL_RT60S)]
            reference, track, lag = hall_pair(src[(name, 0)], rate, distance, rt60, seed=100 * j + k)
            smallest = next(i for i, r in enumerate(RANGES_MS) if r > lag * 1000.0 / rate)
            kind = "hall%.1f" % rt60
            track = w.add("distant", kind, name, lag, 1, "lock", reference, track,
                          range_ms=RANGES_MS[smallest], tolerance=tolerance)
            w.add("distant", "hallshort", name, lag, 1, "none", w.rows[-1][10], track, range_ms=RANGES_MS[smallest - 1])

    # Stereo within one file: left is the reference, right the track ("R to L").
    stereo_lags = {"bass": 0.5, "piano": -9.1, "guitar": 33.3, "guitar-gm": -0.7, "drums": 2.25, "loop": -120.6, "speech": 66.6}
    for j, name in enumerate(SOURCES):
        lag, sign = stereo_lags[name], (-1 if j % 3 == 1 else 1)
        w.add("stereo", "stereo", name, lag, sign, "lock", excerpt(src[(name, 0)], rate), track_of(name, lag, sign), stereo=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    w = CaseWriter(args.folder)
    with tempfile.TemporaryDirectory() as scratch:
        for rate in RATES:
            print("evaluation set: %d Hz" % rate, file=sys.stderr)
            cases_for_rate(w, rate, make_sources(rate, scratch))
    with open(os.path.join(args.folder, "manifest.tsv"), "w") as f:
        f.write("# lag: truth in samples, positive when the track is late; polarity of the track;\n")
        f.write("# expect: lock | none | either; tolerance: largest error of a right lock; period: a lock at the\n")
        f.write("# truth plus whole periods is right too (0: aperiodic); reference '-': left and right of track;\n")
        f.write("# range: the Range to run the case at, in ms.\n")
        f.write("id\tfamily\tkind\tsource\trate\tlag\tpolarity\texpect\ttolerance\tperiod\treference\ttrack\trange\n")
        for row in w.rows:
            f.write("\t".join(row) + "\n")
    print("evaluation set: %d cases in %s" % (len(w.rows), args.folder), file=sys.stderr)


if __name__ == "__main__":
    main()
