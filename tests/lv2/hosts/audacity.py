"""Brisquel.lv2 in Audacity 3.2 (Debian's), under Xvfb, driven through its scripting pipe
(mod-script-pipe). scripts/lv2-hosts-test.sh runs it with LV2_PATH set to the bundle's folder.

    python3 tests/lv2/hosts/audacity.py WORK_DIR

In a home of its own under WORK_DIR, Audacity scans the plug-in, imports a stereo file whose
right channel is 23.5 samples late, applies Brisquel through the pipe and exports the result,
once with the user preset "RtoL" (Stereo "R to L") and once with "LtoR5ms" (Stereo "L to R",
Range +/-5 ms). Audacity 3.2 takes an LV2 effect's settings through the pipe only as a preset
(parameters given as Key=Value are ignored for every LV2 effect), so the two presets are written
into its settings first, as its effect dialog's "Save Preset..." would.

Checks: the scan finds Brisquel compatible and enables it; each render lines its channels up
after the first two seconds; the channel that stays put is delayed by the latency of the
preset's Range (498 and 258 samples: Audacity 3.2 leaves LV2 latency in, see the README). Then
what the README tells a user to do about it, through the pipe: 50 ms of silence after the clip,
joined to it, Brisquel in "R to L", and the first 498 samples deleted: the left channel is then
the clip's own, sample for sample, to its end.
Prints "ok - ..." / "FAIL - ..." per check; exits 1 if any failed, 3 if Audacity did not start or
stopped answering (the caller notes it, as a host's own fault).
"""
import base64
import datetime
import fcntl
import os
import queue
import re
import subprocess
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stereo import check, lag, lined_up, read_wav, signal, write_wav   # noqa: E402

URI = "urn:dunmoor:brisquel"
MODULE = "/usr/lib/audacity/modules/mod-script-pipe.so"
# Audacity names an LV2 effect's settings after "Effect_LV2_<vendor>_<name>".
EFFECT_ID = "Effect_LV2_Dunmoor_Brisquel"
PRESETS = {"RtoL": {"Stereo": 1}, "LtoR5ms": {"Stereo": 2, "Range": 1}}
LOCKED_IN = 2.0   # seconds after which Brisquel has locked onto broadband material


class HostFault(Exception):
    """Audacity itself failed: it did not start, crashed or stopped answering."""


def input_controls():
    """Brisquel's input control ports as Audacity keys its settings: {name: default}, a name's
    spaces as underscores (Audacity's "Free_Wheeling", "Spectral_Amount")."""
    info = subprocess.run(["lv2info", URI], capture_output=True, text=True).stdout
    controls = {}
    for section in re.split(r"\n\tPort \d+:\n", info)[1:]:
        if "#ControlPort" in section and "#InputPort" in section:
            name = re.search(r"\tName:\s+(.*)", section).group(1).strip()
            controls[name.replace(" ", "_")] = float(re.search(r"\tDefault:\s+(\S+)", section).group(1))
    return controls


def write_settings(home):
    """Audacity's configuration: no splash screen, a temporary folder of its own, the scripting
    module enabled; and the two user presets of Brisquel."""
    config = os.path.join(home, ".config", "audacity")
    os.makedirs(config, exist_ok=True)
    module_time = datetime.datetime.fromtimestamp(os.path.getmtime(MODULE), datetime.timezone.utc)
    with open(os.path.join(config, "audacity.cfg"), "w") as cfg:
        cfg.write("[GUI]\nShowSplashScreen=0\n"
                  f"[Directories]\nTempDir={os.path.join(home, 'audacity-temp')}\n"
                  "[Module]\nmod-script-pipe=1\n"
                  f"[ModulePath]\nmod-script-pipe={MODULE}\n"
                  f"[ModuleDateTime]\nmod-script-pipe={module_time.strftime('%Y-%m-%dT%H:%M:%S')}\n")
    controls = input_controls()
    group = "pluginsettings/base64\\:" + base64.b64encode(EFFECT_ID.encode()).decode().replace("=", "\\=")
    with open(os.path.join(config, "pluginsettings.cfg"), "w") as cfg:
        cfg.write("[pluginsettings]\n")
        for name, changes in PRESETS.items():
            values = dict(controls, **changes)
            cfg.write(f"[{group}/private/UserPresets/{name}]\nParameters="
                      + " ".join(f'{k}="{values[k]:g}"' for k in sorted(values)) + "\n")
    return controls


class Pipe:
    """mod-script-pipe: a command a line in; its answer, ending "BatchCommand finished: ...", out.
    Audacity opens the pipes as it starts, before it serves commands: a command sent that early
    is lost, so the first one is sent again until it is answered."""

    def __init__(self):
        uid = os.getuid()
        self.to_path, self.from_path = f"/tmp/audacity_script_pipe.to.{uid}", f"/tmp/audacity_script_pipe.from.{uid}"
        self.to = None
        self.lines = queue.Queue()

    def open(self, timeout=30):
        def opened():
            self.to = open(self.to_path, "w")
            answers = open(self.from_path, "r")
            threading.Thread(target=lambda: [self.lines.put(line) for line in answers], daemon=True).start()

        worker = threading.Thread(target=opened, daemon=True)
        worker.start()
        worker.join(timeout)
        if self.to is None:
            raise HostFault(f"Audacity did not open its scripting pipe within {timeout} s")

    def send(self, command, timeout=120):
        self.to.write(command + "\n")
        self.to.flush()
        answer, end = [], time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=0.2).rstrip("\n")
            except queue.Empty:
                continue
            if line or answer:
                answer.append(line)
            if line.startswith("BatchCommand finished"):
                return answer
        raise HostFault(f"Audacity did not answer {command!r} within {timeout} s")

    def ok(self, command, timeout=120):
        answer = self.send(command, timeout)
        return answer[-1] == "BatchCommand finished: OK", answer

    def wait_until_served(self, timeout=90):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                self.send("Help: Command=Help", timeout=5)
                break
            except HostFault:
                pass
        else:
            raise HostFault(f"Audacity served no command within {timeout} s")
        time.sleep(1.0)   # an answer to a Help sent before, if it comes late
        while not self.lines.empty():
            self.lines.get()


def start_audacity(home, log):
    env = dict(os.environ, HOME=home)
    pipe = Pipe()
    for path in (pipe.to_path, pipe.from_path):
        if os.path.exists(path):
            os.remove(path)   # a pipe left by an earlier run whose Audacity is gone
    process = subprocess.Popen(["xvfb-run", "-a", "audacity"], env=env, stdout=log, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        end = time.monotonic() + 60
        while not os.path.exists(pipe.from_path):
            if process.poll() is not None or time.monotonic() > end:
                raise HostFault(f"Audacity made no scripting pipe (status {process.poll()})")
            time.sleep(0.2)
        pipe.open()
        pipe.wait_until_served()
    except HostFault:
        stop_audacity(process)
        raise
    return process, pipe


def stop_audacity(process):
    # Its project is unsaved, and Exit would ask about it: the whole session goes (xvfb-run,
    # its server and Audacity, one process group of our own).
    try:
        os.killpg(process.pid, 15)
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, 9)
    except ProcessLookupError:
        pass


def registry_entry(home):
    text = open(os.path.join(home, ".config", "audacity", "pluginregistry.cfg")).read()
    match = re.search(rf"Path={re.escape(URI)}\n(?:[^\[\n].*\n)*", text)
    return dict(line.split("=", 1) for line in match.group(0).splitlines()) if match else {}


def main():
    work = os.path.abspath(sys.argv[1])
    home = os.path.join(work, "audacity-home")
    os.makedirs(home, exist_ok=True)
    controls = write_settings(home)
    print("   Audacity's settings for Brisquel: " + ", ".join(f"{k}={v:g}" for k, v in sorted(controls.items())))
    source = signal(8.0)
    input_path = os.path.join(work, "late.wav")
    write_wav(input_path, source)

    # The pipe's name is the user's: one Audacity at a time.
    with open("/tmp/brisquel-audacity-pipe.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(os.path.join(work, "audacity-app.log"), "w") as log:
            process, pipe = start_audacity(home, log)
            try:
                entry = registry_entry(home)
                failed = not check(entry.get("Valid") == "1" and entry.get("Enabled") == "1",
                                   f"Audacity's scan finds Brisquel compatible and enables it (Valid={entry.get('Valid')}, "
                                   f"Enabled={entry.get('Enabled')})")
                renders = {}
                seconds = len(source) / 48000
                # The README's remedy for the latency Audacity leaves in: pad, join, apply, cut.
                latency_removed = [f"Select: Start={seconds} End={seconds + 0.05} RelativeTo=ProjectStart", "Silence:",
                                   "SelectAll:", "Join:", "SelectAll:", 'Brisquel: Use_Preset="User Preset:RtoL"',
                                   f"Select: Start=0 End={498 / 48000} RelativeTo=ProjectStart", "Delete:"]
                cases = {name: ["SelectAll:", f'Brisquel: Use_Preset="User Preset:{name}"'] for name in PRESETS}
                cases["RtoL, latency removed"] = latency_removed
                for name, edits in cases.items():
                    out = os.path.join(work, f"audacity-{name.replace(', ', '-').replace(' ', '-')}.wav")
                    steps = ["SelectAll:", "RemoveTracks:", f'Import2: Filename="{input_path}"', *edits, "SelectAll:",
                             f'Export2: Filename="{out}" NumChannels=2']
                    answers = [pipe.ok(step) for step in steps]
                    done = all(ok for ok, _ in answers)
                    failed |= not check(done and os.path.exists(out), f"Audacity applies Brisquel ({name}) and exports the result")
                    if not done:
                        for (ok, answer), step in zip(answers, steps):
                            if not ok:
                                print(f"   {step}: {' / '.join(answer)}")
                    elif os.path.exists(out):
                        renders[name] = read_wav(out)[0]
            finally:
                stop_audacity(process)

    skip = int(LOCKED_IN * 48000)
    for name, stays, latency in (("RtoL", 0, 498), ("LtoR5ms", 1, 258)):
        if name not in renders:
            continue
        render = renders[name]
        failed |= not check(len(render) == len(source), f"{name}: the render is as long as the clip ({len(render)} samples)")
        failed |= not check(lined_up(render[skip:], f"{name} after {LOCKED_IN:g} s"),
                            f"{name}: the channels line up once Brisquel has locked (residual below 0.1 sample)")
        delay = lag(source[skip:, stays], render[skip:, stays])
        print(f"   {name}: the {'left' if stays == 0 else 'right'} channel comes out {delay:.3f} samples late")
        failed |= not check(abs(delay - latency) < 0.01,
                            f"{name}: the reference channel comes out delayed by the latency, {latency} samples "
                            "(Audacity 3.2 leaves it in)")
    render = renders.get("RtoL, latency removed")
    if render is not None:
        # 16-bit with Audacity's dither: a few hundredths of a per cent of full scale.
        difference = np.max(np.abs(render[:len(source), 0] - source[:, 0]))
        print(f"   latency removed: {len(render)} samples (the clip {len(source)}, 50 ms of silence, less 498); "
              f"left against the clip: {difference:.5f} at most")
        failed |= not check(len(render) == len(source) + 2400 - 498 and difference < 0.001
                            and lined_up(render[skip:len(source)], "latency removed, after 2 s"),
                            "padded, joined, applied and cut by the latency, the left channel is the clip's own to its end "
                            "and the right one lines up with it")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    try:
        main()
    except HostFault as fault:
        print(f"audacity: {fault}")
        sys.exit(3)
