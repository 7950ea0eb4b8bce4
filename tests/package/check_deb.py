#!/usr/bin/env python3
"""What the Debian package holds and what it asks for, read from the package itself:

    python3 tests/package/check_deb.py PACKAGE.deb ROOT OPENED_AT_RUN_TIME

Unpacks PACKAGE into ROOT (dpkg-deb -x, emptied first) and checks that the bundles, the program,
its manual page and the documents are where hosts and users look; that the modules are stripped
and not executable; that Depends names the package of every library the binaries link
(dpkg-shlibdeps' work, checked against dpkg's own database); and that Recommends names the
package of every library the binaries open at run time but do not link, as OPENED_AT_RUN_TIME
(build/package/opened-at-run-time.txt, "soname=package" lines) maps them, and that map knows every
one of them. Prints one line per check; exits 1 if any failed.
"""
import re
import shutil
import stat
import subprocess
import sys
from pathlib import Path

EXPECTED_FILES = [
    "usr/lib/vst3/Brisquel.vst3/Contents/x86_64-linux/Brisquel.so",
    "usr/lib/lv2/Brisquel.lv2/libBrisquel.so",
    "usr/lib/lv2/Brisquel.lv2/manifest.ttl",
    "usr/lib/lv2/Brisquel.lv2/dsp.ttl",
    "usr/lib/lv2/Brisquel.lv2/ui.ttl",
    "usr/bin/brisquel-align",
    "usr/share/man/man1/brisquel-align.1.gz",
    "usr/share/doc/brisquel/README.md",
    "usr/share/doc/brisquel/CHANGELOG.md",
    "usr/share/doc/brisquel/changelog.gz",
    "usr/share/doc/brisquel/copyright",
]
MODULES = EXPECTED_FILES[:2]
BINARIES = MODULES + ["usr/bin/brisquel-align"]

failed = 0


def check(what, ok, detail=""):
    global failed
    print(f"ok - {what}" if ok else f"FAIL - {what}" + (f"\n   {detail}" if detail else ""))
    failed += 0 if ok else 1


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def field(deb, name):
    return run("dpkg-deb", "--field", deb, name).strip()


def package_names(relation_field):
    """The package names of a Depends or Recommends field, without versions or alternatives' bars."""
    return {re.match(r"\s*([a-z0-9][a-z0-9+.-]*)", part).group(1)
            for part in re.split(r"[,|]", relation_field) if part.strip()}


def needed(binary):
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", str(binary))))


def named_libraries(binary):
    """Every library name the binary holds as a string of its own: what it links, and what it
    may open with dlopen."""
    data = binary.read_bytes()
    return {m.decode() for m in re.findall(rb"(?<=\0)(lib[A-Za-z0-9_+-]+\.so(?:\.\d+)+)(?=\0)", data)}


def owning_package(soname):
    out = subprocess.run(["dpkg-query", "--search", f"*/{soname}"], capture_output=True, text=True).stdout
    owners = {line.split(":")[0] for line in out.splitlines() if line.strip()}
    return owners


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: check_deb.py PACKAGE.deb ROOT OPENED_AT_RUN_TIME")
    deb, root, opened_map = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    run("dpkg-deb", "-x", deb, str(root))

    missing = [f for f in EXPECTED_FILES if not (root / f).is_file()]
    check("the bundles in /usr/lib/vst3 and /usr/lib/lv2, brisquel-align with its manual page, the documents",
          not missing, "missing: " + ", ".join(missing))
    if missing:
        sys.exit(1)
    for module in MODULES:
        mode = stat.S_IMODE((root / module).stat().st_mode)
        check(f"{module} is readable and not executable (0644)", mode == 0o644, oct(mode))
    for binary in BINARIES:
        kind = run("file", "--brief", str(root / binary))
        check(f"{binary} is stripped", ", stripped" in kind, kind.strip())

    depends, recommends = package_names(field(deb, "Depends")), package_names(field(deb, "Recommends"))
    linked = set().union(*(needed(root / b) for b in BINARIES))
    for soname in sorted(linked):
        owners = owning_package(soname)
        check(f"Depends names the package of linked {soname}", owners & depends,
              f"{sorted(owners) or 'no package holds it here'} not in Depends: {sorted(depends)}")

    opened_packages = dict(line.split("=", 1) for line in opened_map.read_text().split() if "=" in line)
    opened = set().union(*(named_libraries(root / b) for b in BINARIES)) - linked
    for soname in sorted(opened):
        package = opened_packages.get(soname)
        check(f"Recommends names the package of {soname}, opened at run time", package in recommends,
              f"{soname} is not in cmake/Package.cmake's BRISQUEL_OPENED_AT_RUN_TIME" if package is None
              else f"{package} not in Recommends: {sorted(recommends)}")
    stale = sorted(set(opened_packages) - opened)
    check("every library Recommends is for is opened by the binaries", not stale, f"no binary names {stale}")

    print(f"deb: {'all passed' if not failed else str(failed) + ' failed'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
