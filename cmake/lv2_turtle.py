#!/usr/bin/env python3
"""Corrects the Turtle files that JUCE 7.0.5's LV2 helper writes into Brisquel.lv2.

    python3 cmake/lv2_turtle.py BUNDLE_DIR MINOR_VERSION MICRO_VERSION

Runs after the helper, on every link of the LV2 module. Each correction expects JUCE's text
exactly as 7.0.5 writes it and fails the build when it is not there, so that a changed JUCE
cannot leave a correction silently undone.
"""
import re
import sys
from pathlib import Path

# What the VST3 shows of a parameter and JUCE's LV2 helper leaves out: the unit label of
# "Spectral Amount" (0 to 100 %).
PARAMETER_EXTRAS = {
    "strength": ["units:unit units:pc"],
}


def fail(message):
    sys.exit(f"lv2_turtle.py: {message}")


def replace_once(text, old, new, what):
    if text.count(old) != 1:
        fail(f"{what}: expected JUCE's text once, found it {text.count(old)} times: {old!r}")
    return text.replace(old, new)


def number(value):
    return str(int(value)) if float(value).is_integer() else repr(value)


def plain_scale_points(block):
    """JUCE writes each scale point's normalised value (0 to 1), while the parameter's default,
    minimum and maximum, and every value the plug-in reads from the host, are plain ones
    (the choice index): a host choosing "+/-5 ms" would send 0.333 and get "+/-2.5 ms"."""
    values = re.findall(r"rdf:value (\S+) ;", block)
    if len(values) < 2:
        return block
    low = float(re.search(r"lv2:minimum (\S+) ;", block).group(1))
    high = float(re.search(r"lv2:maximum (\S+)\s*;", block).group(1))
    step = (high - low) / (len(values) - 1)
    parts = re.split(r"(rdf:value \S+ ;)", block)
    k = 0
    for i, part in enumerate(parts):
        if part.startswith("rdf:value "):
            parts[i] = f"rdf:value {number(low + k * step)} ;"
            k += 1
    return "".join(parts)


def fix_parameters(dsp):
    blocks = dsp.split("\n\n")
    for i, block in enumerate(blocks):
        match = re.match(r"plug:(\w+)\n\ta lv2:Parameter ;", block)
        if not match:
            continue
        block = plain_scale_points(block)
        extras = PARAMETER_EXTRAS.get(match.group(1))
        if extras:
            if not block.endswith(" ."):
                fail(f"parameter {match.group(1)} does not end as expected")
            block = block[:-2] + " ;\n" + "".join(f"\t{e} ;\n" for e in extras[:-1]) + f"\t{extras[-1]} ."
        blocks[i] = block
    missing = set(PARAMETER_EXTRAS) - {re.match(r"plug:(\w+)", b).group(1) for b in blocks if b.startswith("plug:")}
    if missing:
        fail(f"no parameter named {', '.join(sorted(missing))}")
    return "\n\n".join(blocks)


def parameter_order(dsp):
    """The parameters in the order of JUCE's patch:writable list, which is the processor's own
    parameter order: the client numbers the parameter ports the same way."""
    listed = re.search(r"\tpatch:writable\n((?:\t\tplug:\w+ ,\n)*\t\tplug:\w+ ;\n)", dsp)
    if not listed:
        fail("no patch:writable list in dsp.ttl")
    return re.findall(r"plug:(\w+)", listed.group(1))


def parameter_port(block, symbol, index):
    """One parameter as an input control port, from the lv2:Parameter block JUCE wrote for it (its
    label, default, range, scale points and unit, corrected above). A choice is an integer
    enumeration of its indices, a switch is toggled, anything else a plain number in its range."""
    def field(name):
        match = re.search(rf"^\t{name} (.+?)\s*;?$", block, re.M)
        if not match:
            fail(f"parameter {symbol}: no {name}")
        return match.group(1).strip()

    label = field("rdfs:label")
    lines = ["a lv2:InputPort , lv2:ControlPort ;", f"lv2:index {index} ;", f'lv2:symbol "{symbol}" ;',
             f"lv2:name {label} ;"]
    lines += [f"lv2:{name} {field('lv2:' + name).rstrip(' .')} ;" for name in ("default", "minimum", "maximum")]
    properties = re.search(r"^\tlv2:portProperty (.+?) ;$", block, re.M)
    flags = properties.group(1).replace(" ", "").split(",") if properties else []
    if "lv2:toggled" in flags:
        lines.append("lv2:portProperty lv2:toggled ;")
    elif "lv2:enumeration" in flags:
        lines.append("lv2:portProperty lv2:integer , lv2:enumeration ;")
    points = re.search(r"^\tlv2:scalePoint (.*?)\s*\.$", block, re.M | re.S)
    if points:
        lines.append("lv2:scalePoint " + points.group(1).replace("\n\t", "\n\t\t") + " ;")
    unit = re.search(r"^\tunits:unit (\S+)", block, re.M)
    if unit:
        lines.append(f"units:unit {unit.group(1)} ;")
    return "".join(f"\t\t{line}\n" for line in lines)


def add_parameter_ports(dsp):
    """The parameters as input control ports after JUCE's own ports, which are what most hosts
    show, automate and save. The properties stay readable: the plug-in reports its own changes
    as patch:Set messages. They are no longer writable, so that a host that speaks both offers
    each parameter once; the plug-in still takes a patch:Set from a host."""
    blocks = {re.match(r"plug:(\w+)", b).group(1): b for b in dsp.split("\n\n") if re.match(r"plug:\w+\n\ta lv2:Parameter ;", b)}
    order = parameter_order(dsp)
    if sorted(order) != sorted(blocks):
        fail(f"the writable parameters {order} are not the parameters described {sorted(blocks)}")
    enabled = re.search(r'\t\tlv2:symbol "enabled" ;\n(?:\t\t.*\n)*?\t\tlv2:index (\d+) ;\n', dsp)
    if not enabled:
        fail("no enabled port in dsp.ttl")
    first = int(enabled.group(1)) + 1
    if f"lv2:index {first} ;" in dsp:
        fail(f"port {first} is taken: the enabled port is not the last of JUCE's ports")
    ports = "".join(f"\t] , [\n{parameter_port(blocks[s], s, first + k)}" for k, s in enumerate(order))
    dsp = replace_once(dsp, "\t] ;\n\topts:supportedOption\n", ports + "\t] ;\n\topts:supportedOption\n", "end of the ports")
    writable = re.search(r"\tpatch:writable\n(?:\t\tplug:\w+ ,\n)*\t\tplug:\w+ ;\n", dsp).group(0)
    return dsp.replace(writable, "")


def fix_sidechain(dsp):
    """Every input bus after the first is a side-chain (JUCE's bus 0 is the main one); without
    saying so, a host takes its two ports for main inputs and sees four inputs and two outputs."""
    groups = re.findall(r"plug:(input_group_(\d+))\n\ta pg:InputGroup ;", dsp)
    sidechains = [name for name, index in groups if index != "1"]
    if not sidechains:
        fail("no side-chain input group")
    for name in sidechains:
        dsp = replace_once(dsp, f"plug:{name}\n\ta pg:InputGroup ;\n",
                           f"plug:{name}\n\ta pg:InputGroup ;\n\tpg:sideChainOf plug:input_group_1 ;\n",
                           "side-chain group")
        ports = dsp.count(f"\t\tpg:group plug:{name} ;\n")
        if ports == 0:
            fail(f"no ports in {name}")
        dsp = dsp.replace(f"\t\tpg:group plug:{name} ;\n",
                          f"\t\tpg:group plug:{name} ;\n\t\tlv2:portProperty lv2:isSideChain ;\n")
    return dsp


def fix_plugin(dsp, minor, micro):
    # LV2's class for the VST3's "Tools".
    dsp = replace_once(dsp, "\ta lv2:Plugin ;\n", "\ta lv2:Plugin , lv2:UtilityPlugin ;\n", "plugin class")
    # Without a website and an e-mail address JUCE writes <>, which names the Turtle file itself.
    dsp = replace_once(dsp, "\t\tfoaf:homepage <> ;\n", "", "empty homepage")
    dsp = replace_once(dsp, "\t\tfoaf:mbox <> ;\n", "", "empty mailbox")
    # doap:maintainer and doap:release describe a doap:Project, which the plug-in names as its
    # lv2:project (hosts read the maintainer from there too).
    about = re.search(r"\tdoap:maintainer \[\n.*?\n\t\] ;\n\tdoap:release \[\n.*?\n\t\] ;\n", dsp, re.S)
    if not about:
        fail("no maintainer and release in dsp.ttl")
    dsp = dsp.replace(about.group(0), "\tlv2:project plug:project ;\n")
    dsp += "\nplug:project\n\ta doap:Project ;\n\tdoap:name \"Brisquel\" ;\n" + about.group(0)[:-3] + " .\n"
    # JUCE takes the product version's last two numbers, so 1.0.0 becomes minor version 0, which
    # LV2 reserves for development versions that hosts should not show by default.
    dsp = re.sub(r"\tlv2:minorVersion \d+ ;\n\tlv2:microVersion \d+ ;\n",
                 f"\tlv2:minorVersion {minor} ;\n\tlv2:microVersion {micro} ;\n", dsp, count=1)
    if f"lv2:minorVersion {minor} ;" not in dsp:
        fail("no version in dsp.ttl")
    return dsp


def fix_manifest(manifest, minor, micro):
    # Hosts choose among installed copies of one plug-in by the version in the manifest.
    manifest, found = re.subn(r"\ta lv2:Plugin ;\n",
                              f"\ta lv2:Plugin ;\n\tlv2:minorVersion {minor} ;\n\tlv2:microVersion {micro} ;\n", manifest)
    if found != 1:
        fail(f"manifest.ttl: expected one plug-in, found {found}")
    # The key of the one program's preset, which LV2 needs defined like any other property.
    program = re.search(r"state:state \[ <([^>]+:Program)> ", manifest)
    if not program:
        fail("no program preset in manifest.ttl")
    manifest = replace_once(manifest, "@prefix rdfs:", "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
                            "@prefix rdfs:", "manifest prefixes")
    manifest += (f"<{program.group(1)}>\n\ta rdf:Property ;\n\trdfs:label \"program\" ;\n"
                 "\trdfs:range xsd:int .\n")
    return manifest


def fix_ui(ui):
    # ui:noUserResize is a feature, not extension data; opts:interface is extension data, not a
    # feature (the UI offers it in its extension data and uses the options it is given).
    ui = replace_once(ui, "\t\tui:noUserResize ,\n\t\topts:interface ,\n\t\topts:options ;\n",
                      "\t\tui:noUserResize ,\n\t\topts:options ;\n", "UI optional features")
    # A window of one size offers the host no resizing: JUCE's client takes every size a host
    # asks through ui:resize, even for an editor that is not resizable (the VST3 client refuses).
    ui = replace_once(ui, "\t\topts:interface ,\n\t\tui:noUserResize ,\n\t\tui:resize ;\n",
                      "\t\topts:interface ;\n", "UI extension data")
    return ui


def main():
    if len(sys.argv) != 4:
        fail("usage: lv2_turtle.py BUNDLE_DIR MINOR_VERSION MICRO_VERSION")
    bundle, minor, micro = Path(sys.argv[1]), sys.argv[2], sys.argv[3]
    files = {name: bundle / f"{name}.ttl" for name in ("manifest", "dsp", "ui")}
    for path in files.values():
        if not path.is_file():
            fail(f"missing {path}")
    texts = {name: path.read_text(encoding="utf-8") for name, path in files.items()}
    if "lv2:isSideChain" in texts["dsp"]:
        fail(f"{files['dsp']} is corrected already: the LV2 helper did not run before this")

    texts["dsp"] = fix_plugin(add_parameter_ports(fix_sidechain(fix_parameters(texts["dsp"]))), minor, micro)
    texts["manifest"] = fix_manifest(texts["manifest"], minor, micro)
    texts["ui"] = fix_ui(texts["ui"])
    for name, path in files.items():
        path.write_text(texts[name], encoding="utf-8")


if __name__ == "__main__":
    main()
