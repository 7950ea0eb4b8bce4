#!/usr/bin/python3
"""Runs brisquel-align on every case of the evaluation set and compares it with bench_accuracy's
per-case lines (bench_accuracy --set FOLDER --cases FILE), which drive the engine directly: the
same commits, final offset, polarity and first-commit time are expected, since the aligner runs
the plug-in's processor over the same audio with the same settings and block size.

Usage: compare_aligner.py FOLDER BRISQUEL_ALIGN CASES_FILE
"""
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile


def read_tsv(path):
    lines = [l.rstrip("\n").split("\t") for l in open(path) if l.strip() and not l.startswith("#")]
    header, rows = lines[0], lines[1:]
    return {r[0]: dict(zip(header, r)) for r in rows}


def align(aligner, folder, case, scratch):
    report = os.path.join(scratch, case["id"] + ".json")
    out = os.path.join(scratch, case["id"] + "-aligned.wav")
    args = [aligner, "--track", os.path.join(folder, case["track"]), "--out", out, "--report", report]
    if case.get("range", "10") != "10":   # the distant family names its Range
        args += ["--range", case["range"]]
    if case["reference"] == "-":
        args += ["--stereo", "r-to-l"]
    else:
        args += ["--reference", os.path.join(folder, case["reference"])]
    subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as f:
        result = json.load(f)
    os.remove(out)
    return result


def main():
    folder, aligner, cases_path = sys.argv[1:4]
    manifest = read_tsv(os.path.join(folder, "manifest.tsv"))
    engine = read_tsv(cases_path)
    differ = 0
    with tempfile.TemporaryDirectory() as scratch, concurrent.futures.ThreadPoolExecutor(4) as pool:
        jobs = {pool.submit(align, aligner, folder, c, scratch): c for c in manifest.values()}
        for job in concurrent.futures.as_completed(jobs):
            case = jobs[job]
            r = job.result()
            e = engine[case["id"]]
            first = r["firstCommitSeconds"] if r["firstCommitSeconds"] is not None else -1.0
            polarity = -1 if r["polarity"] == "inverted" else 1
            same = (len(r["commits"]) > 0) == (e["locked"] == "1") and abs(r["offset"]["samples"] - float(e["offset"])) < 1e-3 \
                and polarity == int(e["polarity"]) and abs(first - float(e["firstCommit"])) < 1e-3
            if not same:
                differ += 1
                print("differs: %s  aligner %+.4f %+d first %.4f  engine %+.4f %+d first %.4f" % (
                    case["id"], r["offset"]["samples"], polarity, first, float(e["offset"]), int(e["polarity"]),
                    float(e["firstCommit"])))
    print("brisquel-align against the engine on %d cases: %d differ" % (len(manifest), differ))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
