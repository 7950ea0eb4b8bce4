#!/usr/bin/env python3
"""Writes the documents the Debian package carries beside the README:

    python3 packaging/debian_docs.py OUT_DIR VERSION MAINTAINER CHANGELOG.md MAN_PAGE [LICENSE]

  OUT_DIR/changelog.gz         CHANGELOG.md in Debian's changelog format, one entry per release
  OUT_DIR/copyright            the licence file at the project's root, and what is compiled in
  OUT_DIR/brisquel-align.1.gz  the manual page
  OUT_DIR/licence.txt          the copyright text again, for the Windows installer's licence
                               page; only when there is a licence file

Compressed as Debian wants them: gzip at level 9 with no name or time stamp inside, so the same
input gives the same bytes. Fails when CHANGELOG.md has no section for VERSION: a release
says what changed.
"""
import datetime
import gzip
import os
import re
import sys
import textwrap
from pathlib import Path

# What the plug-in and brisquel-align contain of others' code, as Debian's juce-modules-source
# package states it (/usr/share/doc/juce-modules-source/copyright).
COMPILED_IN = """\
Compiled into the plug-in and brisquel-align, from Debian's juce-modules-source package:

 - the JUCE framework 7.0.5, copyright 2015-2023 Raw Material Software Ltd: juce_core,
   juce_events, juce_audio_basics and juce_audio_devices under the ISC licence, the other
   modules under the GNU General Public License version 3;
 - the VST3 SDK, copyright 2018-2021 Steinberg Media Technologies GmbH, under the GNU General
   Public License version 3 (its base library under the 3-clause BSD licence);
 - the LV2 headers, copyright 2006-2022 Steve Harris and David Robillard, under the ISC licence.

On Debian systems the GNU General Public License version 3 is in
/usr/share/common-licenses/GPL-3.
"""

NO_LICENCE = """\
The source tree this package was built from has no licence file (LICENSE at its root), so this
package states no licence terms for Brisquel itself.
"""


def fail(message):
    sys.exit(f"debian_docs.py: {message}")


def write_gzip(path, text):
    with open(path, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as out:
            out.write(text.encode("utf-8"))


def release_time(heading):
    """A release's date from its heading, "## 1.1.0 (2027-01-15)", at noon UTC; a release
    without one (unreleased) is dated by the build: SOURCE_DATE_EPOCH, or now."""
    date = re.search(r"\((\d{4}-\d{2}-\d{2})\)", heading)
    if date:
        return datetime.datetime.strptime(date.group(1) + " 12:00", "%Y-%m-%d %H:%M").replace(tzinfo=datetime.timezone.utc)
    seconds = int(os.environ.get("SOURCE_DATE_EPOCH", datetime.datetime.now(datetime.timezone.utc).timestamp()))
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)


def releases(markdown):
    """(version, heading, [(group, [item text])]) for each "## x.y.z" section, newest first."""
    result = []
    for line in markdown.splitlines():
        heading = re.match(r"## (\d+\.\d+\.\d+)\b(.*)", line)
        if heading:
            result.append((heading.group(1), line, []))
        elif not result:
            continue
        elif line.startswith("### "):
            result[-1][2].append((line[4:].strip(), []))
        elif line.startswith("- "):
            if not result[-1][2]:
                result[-1][2].append(("", []))
            result[-1][2][-1][1].append(line[2:].strip())
        elif line.startswith("  ") and line.strip() and result[-1][2] and result[-1][2][-1][1]:
            result[-1][2][-1][1][-1] += " " + line.strip()
    return result


def debian_changelog(markdown, version, maintainer):
    entries = []
    found = releases(markdown)
    if not any(v == version for v, _, _ in found):
        fail(f"CHANGELOG.md has no section \"## {version}\": say what this release changes")
    for v, heading, groups in found:
        lines = [f"brisquel ({v}) unstable; urgency=medium", ""]
        for group, items in groups:
            if group:
                lines.append(f"  {group}:")
            for item in items:
                plain = item.replace("`", "")
                lines += textwrap.wrap(plain, width=79, initial_indent="  * ", subsequent_indent="    ",
                                       break_on_hyphens=False)
        lines += ["", f" -- {maintainer}  {release_time(heading).strftime('%a, %d %b %Y %H:%M:%S +0000')}", ""]
        entries.append("\n".join(lines))
    return "\n".join(entries)


def copyright_text(version, licence):
    head = f"Brisquel {version}, an audio plug-in by Dunmoor.\n\nCopyright: Dunmoor\n\n"
    if licence is None:
        body = NO_LICENCE
    else:
        body = f"Licence of Brisquel ({licence.name} in its source tree):\n\n" + licence.read_text(encoding="utf-8")
    return head + body.rstrip("\n") + "\n\n" + COMPILED_IN


def main():
    if len(sys.argv) not in (6, 7):
        fail("usage: debian_docs.py OUT_DIR VERSION MAINTAINER CHANGELOG.md MAN_PAGE [LICENSE]")
    out, version, maintainer = Path(sys.argv[1]), sys.argv[2], sys.argv[3]
    changelog, man_page = Path(sys.argv[4]), Path(sys.argv[5])
    licence = Path(sys.argv[6]) if len(sys.argv) == 7 and sys.argv[6] else None
    out.mkdir(parents=True, exist_ok=True)
    write_gzip(out / "changelog.gz", debian_changelog(changelog.read_text(encoding="utf-8"), version, maintainer))
    (out / "copyright").write_text(copyright_text(version, licence), encoding="utf-8")
    if licence is None:
        (out / "licence.txt").unlink(missing_ok=True)
    else:
        # As makensis reads a Unicode text: UTF-8 with its byte-order mark, CR LF line ends.
        text = copyright_text(version, licence).replace("\n", "\r\n")
        (out / "licence.txt").write_bytes(b"\xef\xbb\xbf" + text.encode("utf-8"))
    write_gzip(out / "brisquel-align.1.gz", man_page.read_text(encoding="utf-8"))


if __name__ == "__main__":
    main()
