#!/usr/bin/env python3
"""What an LV2 host learns from the built Brisquel.lv2, read with lilv's and sord's own tools.

    python3 tests/lv2/check_bundle.py [BUNDLE [URI_TOOL [URI]]]

Defaults: build/Brisquel_artefacts/Release/LV2/Brisquel.lv2, build/tests/lv2/lv2_descriptor_uris,
urn:dunmoor:brisquel. Checks with lv2ls and lv2info (lilv-utils) that the bundle holds one plug-in
under the URI its module announces, with the ports, designations and latency port below, and the
parameters' control ports with each parameter's name, range, default and scale points; with
sordi that the parameters' scale points, the side-chain group and the unit of "Spectral Amount"
are what hosts need; and with sord_validate that the Turtle files keep to LV2's own schema files
(lv2-dev). Every check runs and is counted; the exit status is 1 if any failed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LV2 = "http://lv2plug.in/ns/lv2core#"
RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
RDFS = "http://www.w3.org/2000/01/rdf-schema#"

# index: symbol, types, port group, designation, properties (local names, sorted)
EXPECTED_PORTS = {
    0: ("audio_in_1", "AudioPort,InputPort", "input_group_1", "left", ""),
    1: ("audio_in_2", "AudioPort,InputPort", "input_group_1", "right", ""),
    2: ("audio_in_3", "AudioPort,InputPort", "input_group_2", "left", "isSideChain"),
    3: ("audio_in_4", "AudioPort,InputPort", "input_group_2", "right", "isSideChain"),
    4: ("audio_out_1", "AudioPort,OutputPort", "output_group_1", "left", ""),
    5: ("audio_out_2", "AudioPort,OutputPort", "output_group_1", "right", ""),
    6: ("in", "AtomPort,InputPort", "", "control", ""),
    7: ("out", "AtomPort,OutputPort", "", "control", ""),
    8: ("latency", "ControlPort,OutputPort", "", "latency", "connectionOptional,integer,notOnGUI,reportsLatency"),
    9: ("freeWheeling", "ControlPort,InputPort", "", "freeWheeling", "connectionOptional,notOnGUI,toggled"),
    10: ("enabled", "ControlPort,InputPort", "", "enabled", "connectionOptional,notOnGUI,toggled"),
}
# The parameters' control ports follow, in the parameters' order: choices are integer
# enumerations, Hold is toggled, Spectral Amount a plain number.
PARAMETER_PORTS = [("mode", "enumeration,integer"), ("range", "enumeration,integer"), ("hold", "toggled"),
                   ("group", "enumeration,integer"), ("role", "enumeration,integer"), ("stereo", "enumeration,integer"),
                   ("polarity", "enumeration,integer"), ("response", "enumeration,integer"), ("strength", ""),
                   ("longrange", "enumeration,integer")]
EXPECTED_PORTS.update({11 + k: (symbol, "ControlPort,InputPort", "", "", properties)
                       for k, (symbol, properties) in enumerate(PARAMETER_PORTS)})

passed = failed = 0


def check(what, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok - {what}")
    else:
        failed += 1
        print(f"FAIL - {what}" + (f"\n{detail}" if detail else ""))


def run(*command, env=None):
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    return result.stdout + result.stderr


def local(uri):
    return re.split(r"[#:/]", uri.strip("<>"))[-1]


def lv2info_sections(text):
    """lv2info's port sections as {index: {field: [values]}}; a scale point is "value = \"label\""."""
    sections = {}
    for section in re.split(r"\n\tPort ", text)[1:]:
        index = int(section.split(":", 1)[0])
        fields, field = {}, None
        for line in section.split("\n")[1:]:
            match = re.match(r"\t\t(\w[\w ]*):\s*(.*)", line)
            if match:
                field = match.group(1)
                fields.setdefault(field, [])
                if match.group(2).strip():
                    fields[field].append(match.group(2).strip())
            elif field and line.strip():
                fields[field].append(line.strip())
        sections[index] = fields
    return sections


def lv2info_ports(text):
    """lv2info's port sections as {index: (symbol, types, group, designation, properties)}."""
    ports = {}
    for index, fields in lv2info_sections(text).items():
        names = lambda key: ",".join(sorted(local(v) for v in fields.get(key, [])))
        ports[index] = (fields.get("Symbol", [""])[0], names("Type"), names("Group"),
                        names("Designation"), names("Properties"))
    return ports


def parameter_descriptions(statements, uri):
    """Each lv2:Parameter's label, range, default and scale points, by its id, from dsp.ttl."""
    def one(subject, predicate):
        found = [o for s, p, o in statements if s == subject and p == predicate]
        return found[0] if found else None

    result = {}
    for subject in [s for s, p, o in statements if p.endswith("#type") and o == f"<{LV2}Parameter>"]:
        points = sorted((float(literal(one(point, RDF + "value"))), literal(one(point, RDFS + "label")))
                        for point in [o for s, p, o in statements if s == subject and p == LV2 + "scalePoint"])
        result[local(subject)] = {"name": literal(one(subject, RDFS + "label")),
                                  "range": tuple(float(literal(one(subject, LV2 + k))) for k in ("minimum", "maximum", "default")),
                                  "points": points}
    return result


def check_parameter_ports(info, statements, uri):
    """lv2info's view of each parameter port against the parameter JUCE describes from the layout:
    the same name, range, default and scale points."""
    parameters = parameter_descriptions(statements, uri)
    sections = lv2info_sections(info)
    wrong = []
    for k, (symbol, _) in enumerate(PARAMETER_PORTS):
        fields, want = sections.get(11 + k, {}), parameters.get(symbol)
        if want is None:
            wrong.append(f"   no parameter {symbol}")
            continue
        got_range = tuple(float(fields.get(key, ["nan"])[0]) for key in ("Minimum", "Maximum", "Default"))
        points = sorted((float(v), label.strip('"')) for v, label in
                        (entry.split(" = ", 1) for entry in fields.get("Scale Points", [])))
        got = {"name": fields.get("Name", [""])[0], "range": got_range, "points": points}
        if got != want:
            wrong.append(f"   port {11 + k} ({symbol}): {got}\n      parameter: {want}")
    check("lv2info shows each parameter's port with its name, range, default and scale points",
          not wrong and len(parameters) == len(PARAMETER_PORTS), "\n".join(wrong))


def triples(path):
    """The file's statements as (subject, predicate, object) with objects in N-Triples form."""
    text = run("sordi", "-o", "ntriples", str(path), path.resolve().as_uri())
    pattern = re.compile(r'^(\S+) <([^>]+)> (.+) \.$')
    return [m.groups() for m in map(pattern.match, text.splitlines()) if m]


def literal(term):
    match = re.match(r'^"(.*)"', term)
    return match.group(1) if match else None


def check_parameters(statements, uri):
    def values(subject, predicate):
        return [o for s, p, o in statements if s == subject and p == predicate]

    parameters = [s for s, p, o in statements if p.endswith("#type") and o == f"<{LV2}Parameter>"]
    check("the ten parameters are declared", len(parameters) == 10, "\n".join(parameters))
    for subject in parameters:
        points = values(subject, LV2 + "scalePoint")
        if not points:
            continue
        low = float(literal(values(subject, LV2 + "minimum")[0]))
        high = float(literal(values(subject, LV2 + "maximum")[0]))
        found = sorted(float(literal(values(point, "http://www.w3.org/1999/02/22-rdf-syntax-ns#value")[0]))
                       for point in points)
        check(f"{local(subject)}: one scale point per plain value from {low:g} to {high:g}",
              found == [low + k for k in range(int(high - low) + 1)], f"   values {found}")

    strength = f"<{uri}:strength>"
    percent = ["<http://lv2plug.in/ns/extensions/units#pc>"]
    strength_port = [s for s, p, o in statements if p == LV2 + "symbol" and o == '"strength"']
    check("Spectral Amount is in percent, as a parameter and as a port",
          values(strength, "http://lv2plug.in/ns/extensions/units#unit") == percent and len(strength_port) == 1
          and values(strength_port[0], "http://lv2plug.in/ns/extensions/units#unit") == percent)
    check("the parameters are ports, and readable properties only, so that a host offers each once",
          not values(f"<{uri}>", "http://lv2plug.in/ns/ext/patch#writable")
          and len(values(f"<{uri}>", "http://lv2plug.in/ns/ext/patch#readable")) == len(PARAMETER_PORTS))
    sidechain = f"<{uri}:input_group_2>"
    check("the side-chain group is the side-chain of the main input, named Sidechain",
          values(sidechain, "http://lv2plug.in/ns/ext/port-groups#sideChainOf") == [f"<{uri}:input_group_1>"]
          and values(sidechain, LV2 + "name") == ['"Sidechain"'])


def check_validation(bundle, uri):
    schemas = [line for line in run("dpkg", "-L", "lv2-dev").splitlines() if line.endswith(".ttl")]
    check("LV2's schema files are installed (lv2-dev)", len(schemas) > 50)
    report = run("sord_validate", *schemas, *(str(p) for p in sorted(bundle.glob("*.ttl"))))
    errors = re.findall(r"^(error|warning): (.*)\n((?:\s+\S.*\n)*)", report, re.M)
    # JUCE describes its parameters' steps with lv2:portProperty, whose domain LV2 gives as ports
    # only; hosts (Ardour, JUCE's own) read it from parameters all the same.
    tolerated = [e for e in errors if e[1] == f"Subject not in domain <{LV2}Port>"
                 and re.match(rf"\s+{re.escape(uri)}:\w+\n\s+{re.escape(LV2)}portProperty\n", e[2])]
    others = [e for e in errors if e not in tolerated]
    check(f"sord_validate finds nothing but lv2:portProperty on parameters ({len(tolerated)} of those)",
          re.search(r"Found \d+ errors? among", report) is not None and not others,
          "".join(f"   {kind}: {message}\n{where}" for kind, message, where in others) or report[-400:])


def main():
    bundle = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build/Brisquel_artefacts/Release/LV2/Brisquel.lv2")
    tool = sys.argv[2] if len(sys.argv) > 2 else str(ROOT / "build/tests/lv2/lv2_descriptor_uris")
    uri = sys.argv[3] if len(sys.argv) > 3 else "urn:dunmoor:brisquel"
    modules = list(bundle.glob("*.so"))
    if not modules:
        sys.exit(f"no module in {bundle}")
    # Only this bundle, with LV2's core for the class names: an installed copy in ~/.lv2 must not
    # answer for it.
    core = Path(tempfile.mkdtemp(prefix="brisquel-lv2-"))
    (core / "core.lv2").symlink_to("/usr/lib/lv2/core.lv2")
    env = dict(os.environ, LV2_PATH=f"{bundle.resolve().parent}:{core}")

    announced = run(tool, str(modules[0])).split()
    check(f"the module announces one plug-in, {uri}, and its UI",
          announced == ["plugin", uri, "ui", f"{uri}:UI"], "   " + " ".join(announced))
    listed = run("lv2ls", env=env).split()
    check("lv2ls lists the plug-in under the URI the module announces", listed == [uri], "   " + " ".join(listed))

    info = run("lv2info", uri, env=env)
    check("lv2info names Brisquel, a Utility Plugin by Dunmoor",
          all(re.search(p, info, re.M) for p in (r"^\tName:\s+Brisquel$", r"^\tClass:\s+Utility Plugin$",
                                                 r"^\tAuthor:\s+Dunmoor$")))
    check("the maintainer has no e-mail or homepage that is the Turtle file itself", "Author Email" not in info
          and "Author Homepage" not in info)
    check("the latency is reported by port 8", re.search(r"Has latency:\s+yes, reported by port 8\n", info) is not None)
    check("the UI is an X11 UI under the URI the module announces",
          re.search(rf"^\t\t{re.escape(uri)}:UI\n\t\t\tClass:\s+\S+#X11UI$", info, re.M) is not None)
    ports = lv2info_ports(info)
    wrong = [f"   port {i}: {ports.get(i)} instead of {want}" for i, want in EXPECTED_PORTS.items() if ports.get(i) != want]
    wrong += [f"   port {i} is not expected" for i in ports if i not in EXPECTED_PORTS]
    check("the ports: stereo input, stereo side-chain, stereo output, control, latency, free-wheeling, enabled, the ten parameters",
          not wrong, "\n".join(wrong))

    manifest = triples(bundle / "manifest.ttl")
    versions = {p: literal(o) for s, p, o in manifest if s == f"<{uri}>" and "Version" in p}
    check("the manifest gives a release version (even, non-zero minor)",
          versions.get(LV2 + "minorVersion", "0") not in ("0", None) and int(versions[LV2 + "minorVersion"]) % 2 == 0
          and int(versions.get(LV2 + "microVersion", "1")) % 2 == 0, f"   {versions}")
    dsp = triples(bundle / "dsp.ttl")
    check_parameters(dsp, uri)
    check_parameter_ports(info, dsp, uri)
    check_validation(bundle, uri)

    shutil.rmtree(core)
    print(f"lv2 bundle: {passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
