"""Checks a render of the session-life test (tests/daw/brisquel-life.lua): one master channel per track.

    life-check.py RENDER.wav CHANNELS.txt [--references-only] [--same-as OTHER.wav ...]

CHANNELS.txt holds the "channel K NAME ROLE GROUP DELAY SIGN" lines of the session script (ROLE:
plain, reference, member or left, a member whose instance was removed). The render must be
complete. Each Reference must be its region's audio as it is, sample for sample: the "src" channel,
the same region without a plug-in (the References' regions are the source itself). Each member
must line up with its group's Reference: correlation above 0.99 over the whole render and over
its first 0.1 s (after an early track's lead-in, which has nothing to line up with), and a
residual below 0.1 sample. --same-as: the render must be sample-identical to each other render.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lineup import correlation, read_wav, residual_lag  # noqa: E402

SAMPLES = 8 * 48000


def main():
    render = read_wav(sys.argv[1])[0]
    channels = [line.split() for line in open(sys.argv[2]) if line.startswith("channel ")]
    references_only = "--references-only" in sys.argv
    others = [sys.argv[i + 1] for i, a in enumerate(sys.argv) if a == "--same-as"]
    failed = 0

    def check(ok, what):
        nonlocal failed
        print(("ok - " if ok else "FAIL - ") + what)
        failed += 0 if ok else 1

    check(render.shape[0] == SAMPLES and render.shape[1] >= len(channels),
          f"the render is complete: {render.shape[0]} samples of {render.shape[1]} channels")
    if render.shape[0] != SAMPLES or render.shape[1] < len(channels):
        sys.exit(1)
    column = {c[2]: int(c[1]) - 1 for c in channels}
    src = render[:, column["src"]]
    reference_of = {c[4]: render[:, int(c[1]) - 1] for c in channels if c[3] == "reference"}
    for _, k, name, role, group, delay, sign in channels:
        x = render[:, int(k) - 1]
        if role == "reference":
            difference = float(np.max(np.abs(x - src)))
            lag = residual_lag(src, x) if np.any(x) else float("nan")
            check(difference < 1e-6, f"{name} is its region's audio, sample for sample "
                                     f"(largest difference {difference:.2g}, lag {lag:+.3f})")
        elif role == "member" and not references_only:
            reference = reference_of[group]
            start = max(0, math.ceil(-float(delay))) + 32
            whole = correlation(reference, x)
            first = correlation(reference[start:start + 4800], x[start:start + 4800])
            residual = residual_lag(reference, x) if np.any(x) else float("nan")
            check(whole > 0.99 and first > 0.99 and abs(residual) < 0.1,
                  f"{name} ({delay} samples, sign {sign}) lines up with its Reference: correlation "
                  f"{whole:.5f}, first 0.1 s {first:.5f}, residual {residual:+.4f}")
    for other in others:
        o = read_wav(other)[0]
        check(o.shape == render.shape and np.array_equal(o, render),
              f"the render is sample-identical to {os.path.basename(other)}")
    sys.exit(1 if failed else 0)


main()
