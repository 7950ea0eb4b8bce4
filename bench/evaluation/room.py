"""A shoebox room with a moving source and two microphones, for the moving-source evaluation set.

Every path from the source to a microphone (the direct sound and the image sources up to
second order) is a delay that moves sample by sample: the received sample at time t is the
source at t - tau(t), where tau solves tau = |p(t - tau) - m| / c, read from the source with a
windowed-sinc fractional delay. The Doppler shift is therefore exact, not modelled. The late
reverberation is a tail of decaying noise of the room's RT60, one of its own for each
microphone (a diffuse field), at the level the room's absorption gives it.

The truth of a case is the offset of the direct sounds: for the reference sample received at t,
the time the track received the same emitted sample, minus t, in samples (positive: the track
is late).
"""
import numpy as np
import scipy.signal

SPEED_OF_SOUND = 343.0
TAPS = 32                 # the direct sound's interpolator: as long as the plug-in's own
REFLECTION_TAPS = 8       # reflections only need to be in the right place, not exact in the top octave
PHASES = 1024


def _kaiser_sinc_table(taps):
    """Row r interpolates at the fraction r / PHASES; tap t belongs to the sample offset t - (taps / 2 - 1)."""
    half = taps // 2
    offsets = np.arange(taps) - (half - 1)
    fractions = np.arange(PHASES + 1) / PHASES
    x = offsets[None, :] - fractions[:, None]
    window = np.i0(9.0 * np.sqrt(np.clip(1.0 - (x / half) ** 2, 0.0, 1.0))) / np.i0(9.0)
    table = np.sinc(x) * window
    return table / table.sum(axis=1, keepdims=True), offsets


_TABLES = {taps: _kaiser_sinc_table(taps) for taps in (TAPS, REFLECTION_TAPS)}


def read_fractional(x, positions, taps=TAPS):
    """x read at fractional sample positions (band-limited); zero outside x."""
    table, offsets = _TABLES[taps]
    whole = np.floor(positions).astype(np.int64)
    row = np.rint((positions - whole) * PHASES).astype(np.int64)
    padded = np.concatenate([np.zeros(taps), x, np.zeros(taps)])
    out = np.zeros(len(positions))
    for t, offset in enumerate(offsets):
        index = np.clip(whole + offset + taps, 0, len(padded) - 1)
        out += padded[index] * table[row, t]
    return out


def image_sources(room, order):
    """(parity, shift, reflections) per axis combination: the image of p is parity * p + shift."""
    images = []
    ranges = [range(-order, order + 1)] * 3
    for nx in ranges[0]:
        for ny in ranges[1]:
            for nz in ranges[2]:
                for ux in (0, 1):
                    for uy in (0, 1):
                        for uz in (0, 1):
                            count = sum(abs(n - u) + abs(n) for n, u in ((nx, ux), (ny, uy), (nz, uz)))
                            if count > order:
                                continue
                            parity = np.array([1 - 2 * ux, 1 - 2 * uy, 1 - 2 * uz], dtype=np.float64)
                            shift = 2.0 * np.array([nx, ny, nz], dtype=np.float64) * np.asarray(room)
                            images.append((parity, shift, count, abs(nz - uz)))   # the last: off the floor (z = 0)
    return images


def wall_reflection(room, rt60):
    """The pressure reflection factor of the walls that gives this RT60 (Sabine), and the absorption."""
    lx, ly, lz = room
    volume = lx * ly * lz
    surface = 2.0 * (lx * ly + lx * lz + ly * lz)
    alpha = min(0.95, 0.161 * volume / (surface * rt60))
    return np.sqrt(1.0 - alpha), alpha, surface


def receiver_delays(path, mic, times):
    """tau(t) for every reception time: tau = |p(t - tau) - m| / c by fixed-point iteration
    (each step shrinks the error by the source's speed over c, so four are exact to float)."""
    tau = np.linalg.norm(path(times) - mic, axis=1) / SPEED_OF_SOUND
    for _ in range(4):
        tau = np.linalg.norm(path(times - tau) - mic, axis=1) / SPEED_OF_SOUND
    return tau


def render(source, rate, room, mics, path, rt60, seed, order=2, tail_after_direct=False, floor_absorption=None):
    """The signal of each microphone for `source` (sampled at `rate`, t = 0 at its first sample)
    moving along path(seconds) -> positions (n, 3). Returns (signals, truth): truth[i] is the
    offset in samples of microphone 1 behind microphone 0 at microphone 0's sample i.
    tail_after_direct: each microphone's diffuse tail starts 5 ms after its own direct sound at
    the start (for microphones far apart; otherwise 5 ms after t = 0, near both).
    floor_absorption: the floor's own absorption (a seated audience, about 0.8); the other
    surfaces then share the rest of what the RT60 asks for. None: every surface alike."""
    n = len(source)
    times = np.arange(n) / rate
    beta, alpha, surface = wall_reflection(room, rt60)
    floor_beta = beta
    if floor_absorption is not None:
        floor = room[0] * room[1]
        rest = min(0.95, max(0.01, (alpha * surface - floor_absorption * floor) / (surface - floor)))
        beta, floor_beta = np.sqrt(1.0 - rest), np.sqrt(1.0 - floor_absorption)
    images = image_sources(room, order)
    rng = np.random.default_rng(seed)
    signals = []
    for mic in mics:
        mic = np.asarray(mic, dtype=np.float64)
        y = np.zeros(n)
        early_energy = 0.0
        for parity, shift, count, off_floor in images:
            def image_path(t, parity=parity, shift=shift):
                return path(t) * parity + shift
            tau = receiver_delays(image_path, mic, times)
            gain = beta ** (count - off_floor) * floor_beta ** off_floor / (4.0 * np.pi * np.maximum(0.1, tau * SPEED_OF_SOUND))
            y += gain * read_fractional(source, (times - tau) * rate, TAPS if count == 0 else REFLECTION_TAPS)
            if count > 0:
                early_energy += float(np.mean(gain ** 2))
        # The diffuse tail: the reverberant energy the room constant gives (in the units of the
        # direct path's 1 / (4 pi d) squared), less what the early reflections already carry.
        room_constant = surface * alpha / (1.0 - alpha)
        reverberant = 4.0 / room_constant / (4.0 * np.pi)
        tail_energy = max(0.3 * reverberant, reverberant - early_energy)
        length = int(1.2 * rt60 * rate)
        t = np.arange(length) / rate
        onset = np.clip(t / 0.02, 0.0, 1.0)   # the tail builds up over the first 20 ms
        tail = rng.normal(0.0, 1.0, length) * np.exp(-6.91 * t / rt60) * onset
        b, a = scipy.signal.butter(1, min(0.45, 8000.0 / rate), "lowpass")
        tail = scipy.signal.lfilter(b, a, tail)
        tail *= np.sqrt(tail_energy / max(1e-20, np.sum(tail ** 2)))
        start = int(0.005 * rate)   # after the direct sound of the nearest microphone
        if tail_after_direct:
            start += int(np.linalg.norm(path(np.zeros(1))[0] - mic) / SPEED_OF_SOUND * rate)
        y += scipy.signal.fftconvolve(source, np.concatenate([np.zeros(start), tail]))[:n]
        signals.append(y)

    # The truth from the direct paths: the emission time of reference sample i, then when the
    # track received that emission.
    tau0 = receiver_delays(path, np.asarray(mics[0], dtype=np.float64), times)
    emitted = times - tau0
    arrival1 = emitted + np.linalg.norm(path(emitted) - np.asarray(mics[1], dtype=np.float64), axis=1) / SPEED_OF_SOUND
    truth = (arrival1 - times) * rate
    return signals, truth
