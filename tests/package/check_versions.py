#!/usr/bin/env python3
"""Checks that everything carrying Brisquel's version carries the project's.

    python3 tests/package/check_versions.py VERSION [--align PROGRAM] [--lv2 BUNDLE]
        [--changelog CHANGELOG.md] [--man PAGE] [--deb PACKAGE] [--windows-module MODULE]
        [--installer SETUP.EXE]

VERSION is the one of CMakeLists.txt's project() line. Each artefact given is read as its users
read it: brisquel-align's --version line; the LV2 bundle's minor and micro version in
manifest.ttl and dsp.ttl (which hosts compare between installed copies) and the release in
dsp.ttl; CHANGELOG.md's section for the version; the manual page's title line (plain or gzipped);
the Debian package's Version field; the Windows module's and the installer's version resources.
The VST3 module's own report (its factory's class version) is checked by the host tests.
Prints one line per check; exits 1 if any differs.
"""
import argparse
import gzip
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "windows"))
import version_resource  # noqa: E402

failed = 0


def check(what, found, expected):
    global failed
    if found == expected:
        print(f"ok - {what}: {found}")
    else:
        failed += 1
        print(f"FAIL - {what}: {found!r}, expected {expected!r}")


def lv2_versions(version):
    """LV2's rule, as cmake/Lv2.cmake applies it: an even minor and micro version mark a release,
    so the minor version is twice (major * 100 + minor) and the micro version twice the patch."""
    major, minor, patch = (int(n) for n in version.split("."))
    return 2 * (major * 100 + minor), 2 * patch


def turtle_numbers(path):
    text = path.read_text(encoding="utf-8")
    numbers = [re.findall(rf"lv2:{kind}Version (\d+) ;", text) for kind in ("minor", "micro")]
    return tuple(int(n[0]) if len(n) == 1 else n for n in numbers)


def check_lv2(bundle, version):
    expected = lv2_versions(version)
    for name in ("manifest.ttl", "dsp.ttl"):
        check(f"LV2 {name} minor and micro version", turtle_numbers(bundle / name), expected)
    release = re.findall(r'doap:revision "([^"]*)"', (bundle / "dsp.ttl").read_text(encoding="utf-8"))
    check("LV2 dsp.ttl release", release, [version])


def check_man(path, version):
    raw = path.read_bytes()
    text = (gzip.decompress(raw) if raw[:2] == b"\x1f\x8b" else raw).decode("utf-8")
    title = re.search(r"^\.TH .*\"Brisquel ([^\"]*)\"", text, re.M)
    check(f"manual page {path.name}", title.group(1) if title else None, version)


def check_resource(what, path, version):
    table = version_resource.strings(Path(path).read_bytes()) or {}
    check(f"{what} FileVersion", table.get("FileVersion"), version)
    check(f"{what} ProductVersion", table.get("ProductVersion"), version)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("version")
    for option in ("align", "lv2", "changelog", "man", "deb", "windows-module", "installer"):
        parser.add_argument(f"--{option}")
    args = parser.parse_args()
    version = args.version

    if args.align:
        out = subprocess.run([args.align, "--version"], capture_output=True, text=True)
        check("brisquel-align --version", (out.returncode, out.stdout), (0, f"brisquel-align {version}\n"))
    if args.lv2:
        check_lv2(Path(args.lv2), version)
    if args.changelog:
        headings = re.findall(r"^## (\d+\.\d+\.\d+)\b", Path(args.changelog).read_text(encoding="utf-8"), re.M)
        check("CHANGELOG.md's newest section", headings[0] if headings else None, version)
    if args.man:
        check_man(Path(args.man), version)
    if args.deb:
        out = subprocess.run(["dpkg-deb", "--field", args.deb, "Version"], capture_output=True, text=True)
        check("Debian package Version", out.stdout.strip(), version)
    if args.windows_module:
        check_resource("Windows module", args.windows_module, version)
    if args.installer:
        check_resource("Windows installer", args.installer, version)

    print(f"versions: {'all ' + version if not failed else str(failed) + ' differ'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
