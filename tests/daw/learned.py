"""What each Brisquel instance of a saved Ardour session holds in its saved state, VST3 or LV2.

    learned.py SESSION.ardour                 track, learned offset in samples at the session's
                                              rate, polarity
    learned.py SESSION.ardour --learned       track and the "Learned" element as saved
    learned.py SESSION.ardour --settings      track and id=value for each parameter and for
                                              each setting that is not one (sidechainTiming)

One line per instance. A VST3 instance's state is the processor's "chunk" in the snapshot; an LV2
instance's is in the session's plugins folder, named by the processor's id and state directory,
as the base64 text of the framework's LV2 client. Either way it holds our own document.
"""
import base64
import os
import re
import sys
import xml.etree.ElementTree as ET

# The framework's base64 (juce::MemoryBlock::toBase64Encoding): "<bytes>." then six bits a
# character from this alphabet, least significant bits first.
ALPHABET = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def juce_base64(text):
    size, digits = text.split(".", 1)
    bits = 0
    for i, c in enumerate(digits):
        bits |= ALPHABET.index(c) << (6 * i)
    return bits.to_bytes((6 * len(digits) + 7) // 8, "little")[:int(size)]


def saved_state(session_dir, processor):
    """The bytes holding the instance's document."""
    if processor.get("type") == "lv2":
        state_dir = processor.find("lv2").get("state-dir")
        turtle = open(os.path.join(session_dir, "plugins", processor.get("id"), state_dir, "state.ttl")).read()
        return juce_base64(re.search(r':StateString> "([^"]*)"', turtle).group(1))
    return base64.b64decode(processor.find(".//chunk").text)


def document(state):
    """Our own document, plain text inside the format's wrapping."""
    return ET.fromstring(re.search(rb"<Brisquel>.*</Brisquel>", state, re.S).group(0))


def main():
    session = sys.argv[1]
    root = ET.parse(session).getroot()
    rate = float(root.get("sample-rate"))
    for route in root.iter("Route"):
        for processor in route.iter("Processor"):
            if processor.get("name") != "Brisquel":
                continue
            doc = document(saved_state(os.path.dirname(session), processor))
            learned = doc.find("Learned")
            if "--learned" in sys.argv:
                print(route.get("name"), ET.tostring(learned, encoding="unicode").strip())
            elif "--settings" in sys.argv:
                parameters = [f'{p.get("id")}={float(p.get("value")):g}' for p in doc.iter("PARAM")]
                options = [f"{k}={v}" for k, v in doc.find("Options").attrib.items()]
                print(route.get("name"), " ".join(parameters + options))
            else:
                print(route.get("name"), f'{float(learned.get("offsetSeconds")) * rate:.4f}', int(learned.get("polarity")))


main()
