"""What each Brisquel instance of a saved Ardour session learned.

    learned.py SESSION.ardour

Prints one line per instance: the track's name, the learned offset in samples at the session's
rate, and the polarity, read from the "Learned" element of the plug-in's saved state.
"""
import base64
import re
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
rate = float(root.get("sample-rate"))
for route in root.iter("Route"):
    for processor in route.iter("Processor"):
        chunk = processor.find(".//chunk") if processor.get("name") == "Brisquel" else None
        if chunk is None:
            continue
        # The VST3 state wraps our own block; its "Learned" element is plain text inside.
        learned = re.search(rb'<Learned [^>]*offsetSeconds="([^"]*)" polarity="([^"]*)"', base64.b64decode(chunk.text))
        if learned:
            print(route.get("name"), f"{float(learned.group(1)) * rate:.4f}", int(learned.group(2)))
