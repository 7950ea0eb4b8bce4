"""Brisquel.lv2 in jalv, LV2's reference host, on a running JACK server (scripts/lv2-hosts-test.sh
starts one on its dummy backend, and sets LV2_PATH to the bundle's folder).

    python3 tests/lv2/hosts/jalv.py

jalv's console lists the ten parameters with their defaults; a player and recorder on JACK
plays a stereo signal whose right channel is 23.5 samples late through it. With Stereo Off the
channels come out as they went in; "stereo = 1" typed at jalv's console ("R to L") lines them
up; "range = 3" (+/-20 ms) delays the output by 480 samples more (978 against 498), and
"longrange = 2" (+/-100 ms, over the Range) by 4320 more than +/-10 ms (4818).

Then jalv loads the state of tests/fixtures/ardour-lv2-session-1.0.0, saved before the
parameters were ports (it holds no port values): Time + Spectral, +/-20 ms, R to L, Hold on and
a learned 1 ms. A signal whose right channel is 48 samples late must come out lined up at once,
delayed by that mode's latency, 3026 samples.
Prints "ok - ..." or "FAIL - ..." per check; exits 1 if any failed, 2 if jalv or JACK did not run.
"""
import os
import queue
import subprocess
import sys
import threading
import time

import jack
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stereo import RATE, LATE, check, lag, lined_up, signal   # noqa: E402

URI = "urn:dunmoor:brisquel"
NAME = f"brisquel-jalv-{os.getpid()}"
DEFAULTS = {"mode": 0, "range": 2, "hold": 0, "group": 0, "role": 0, "stereo": 0, "polarity": 0, "response": 1,
            "strength": 100, "longrange": 0}
LEARNING_SECONDS = 4.0   # the estimator commits within about two seconds of broadband noise
SAVED_STATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures",
                           "ardour-lv2-session-1.0.0", "plugins", "193", "state1")


class Jalv:
    """jalv with its console on a pipe: commands in, every line it prints collected."""

    def __init__(self, *options):
        # jalv writes its console through stdio, which holds a pipe's output until it exits
        # unless told to flush each line.
        self.process = subprocess.Popen(["stdbuf", "-oL", "jalv", "-n", NAME, "-x", *options, URI], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n").lstrip("> "))

    def type(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def controls(self, timeout=3.0):
        """The console's control listing, as {symbol: value}."""
        time.sleep(0.2)
        while not self.lines.empty():   # what it printed before, such as the echo of a value set
            self.lines.get()
        self.type("controls")
        values, end = {}, time.monotonic() + timeout
        while len(values) < len(DEFAULTS) and time.monotonic() < end:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            symbol, _, value = line.partition(" = ")
            if symbol in DEFAULTS:
                values[symbol] = float(value)
        return values

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()


class PlayerRecorder:
    """A JACK client that plays the signal into jalv's main input, looping, and records jalv's
    output on request."""

    def __init__(self, frames):
        self.frames = frames.astype(np.float32)
        self.position = 0
        self.recording = None
        self.recorded = 0
        self.started_at = 0   # the player's position at the first recorded frame
        self.client = jack.Client(f"brisquel-player-{os.getpid()}", no_start_server=True)
        self.outs = [self.client.outports.register(f"out_{c}") for c in ("l", "r")]
        self.ins = [self.client.inports.register(f"in_{c}") for c in ("l", "r")]
        self.client.set_process_callback(self._process)

    def _process(self, n):
        if self.recording is not None and self.recorded == 0:
            self.started_at = self.position
        for c, port in enumerate(self.outs):
            out = port.get_array()
            start = self.position % len(self.frames)
            chunk = self.frames[start:start + n, c]
            if len(chunk) < n:
                chunk = np.concatenate([chunk, self.frames[:n - len(chunk), c]])
            out[:] = chunk
        self.position += n
        if self.recording is not None and self.recorded < len(self.recording):
            take = min(n, len(self.recording) - self.recorded)
            for c, port in enumerate(self.ins):
                self.recording[self.recorded:self.recorded + take, c] = port.get_array()[:take]
            self.recorded += take

    def start(self):
        self.client.activate()
        for c in (0, 1):
            self.client.connect(self.outs[c], f"{NAME}:audio_in_{c + 1}")
            self.client.connect(f"{NAME}:audio_out_{c + 1}", self.ins[c])

    def record(self, seconds):
        self.recorded, self.recording = 0, np.zeros((int(seconds * RATE), 2), np.float32)
        while self.recorded < len(self.recording):
            time.sleep(0.05)
        return self.recording.astype(np.float64)

    def played(self, frames):
        """The left channel as played over the recorded frames (JACK hands the output back a cycle
        later, the same in every take)."""
        return np.roll(self.frames[:, 0].astype(np.float64), -(self.started_at % len(self.frames)))[:frames]

    def close(self):
        self.client.deactivate()
        self.client.close()


def connected(frames):
    """A player and recorder on JACK, once jalv's ports are there."""
    end = time.monotonic() + 15
    while time.monotonic() < end:
        try:
            player = PlayerRecorder(frames)
            if player.client.get_ports(f"{NAME}:audio_out_2"):
                return player
            player.client.close()
        except jack.JackError:
            pass
        time.sleep(0.2)
    print("jalv: jalv's ports never appeared on the JACK server")
    sys.exit(2)


def ports_from_the_console():
    """Returns whether every check passed, and how late JACK hands jalv's output back (a cycle)."""
    jalv = Jalv()
    try:
        player = connected(signal(10.0))
        listed = jalv.controls()
        print("   jalv lists " + ", ".join(f"{k} = {v:g}" for k, v in listed.items()))
        ok = check(listed == DEFAULTS, "jalv's console lists the ten parameters with their defaults "
                                       "(Range 2, +/-10 ms; Spectral Amount 100; Long Range 0, Off)")

        player.start()
        time.sleep(1.0)
        before = player.record(1.5)
        offset = lag(before[:, 0], before[:, 1])
        print(f"   Stereo Off: right against left {offset:+.4f} samples")
        ok &= check(abs(offset - LATE) < 0.05, f"with Stereo Off the right channel comes out {LATE} samples late, as it went in")

        jalv.type("stereo = 1")
        time.sleep(LEARNING_SECONDS)
        after = player.record(1.5)
        ok &= check(lined_up(after, "Stereo R to L"),
                    "\"stereo = 1\" at jalv's console (R to L) lines the channels up (residual below 0.1 sample)")

        # The left channel is the reference, delayed by the latency alone: +/-20 ms adds 480 samples.
        recorded_lag = {}
        for command, latency in (("range = 2", 498), ("range = 3", 978), ("longrange = 2", 4818)):
            jalv.type(command)
            time.sleep(1.0)
            taken = player.record(1.0)
            recorded_lag[latency] = lag(player.played(len(taken)), taken[:, 0])
        grew = recorded_lag[978] - recorded_lag[498]
        print(f"   left output against the input: {recorded_lag[498]:.2f} samples at +/-10 ms, {recorded_lag[978]:.2f} at +/-20 ms, "
              f"{recorded_lag[4818]:.2f} at +/-100 ms")
        ok &= check(abs(grew - 480) < 0.05, "\"range = 3\" (+/-20 ms) delays the output by 480 samples more")
        ok &= check(abs(recorded_lag[4818] - recorded_lag[498] - 4320) < 0.05,
                    "\"longrange = 2\" (+/-100 ms) delays the output by 4320 samples more than +/-10 ms")
        listed = jalv.controls()
        ok &= check(listed.get("range") == 3 and listed.get("stereo") == 1 and listed.get("longrange") == 2,
                    "jalv's console lists the values it set (range 3, stereo 1, longrange 2)")
        player.close()
    finally:
        jalv.close()
    return ok, recorded_lag[498] - 498


def state_saved_before_the_ports(cycle):
    jalv = Jalv("-l", os.path.realpath(SAVED_STATE))
    try:
        player = connected(signal(10.0, late=48.0))
        listed = jalv.controls()
        print("   jalv lists " + ", ".join(f"{k} = {v:g}" for k, v in listed.items())
              + " (the state holds no port values)")
        player.start()
        time.sleep(0.5)
        taken = player.record(1.5)
        ok = check(lined_up(taken, "the 1.0.0 state, 48 samples late"),
                   "the 1.0.0 state lines a right channel 48 samples late up at once (it learned 1 ms, Hold on)")
        latency = lag(player.played(len(taken)), taken[:, 0]) - cycle
        print(f"   left output against the input: {latency:.2f} samples beyond JACK's cycle")
        ok &= check(abs(latency - 3026) < 0.05, "the 1.0.0 state keeps Time + Spectral and +/-20 ms (3026 samples)")
        player.close()
    finally:
        jalv.close()
    return ok


def main():
    ok, cycle = ports_from_the_console()
    ok &= state_saved_before_the_ports(cycle)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
