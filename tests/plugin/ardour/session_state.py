#!/usr/bin/env python3
"""Crafts a TOLV state chunk for a host to load (an LV2 preset, or the VST3
chunk of a saved session), finds the chunks a host saved, and compares them.

  session_state.py craft <lv2 preset bundle>
  session_state.py inject-vst3 <session folder>
      puts the crafted chunk in the saved session's VST3 plug-in
  session_state.py extract <session folder> <out prefix>
      writes <out prefix>.lv2.chunk and <out prefix>.vst3.chunk
  session_state.py expect-crafted <chunk>
      the chunk holds the crafted loops and settings
  session_state.py same <chunk> <chunk>
      both chunks are the same, byte for byte (differing fields are named)
"""
import base64
import json
import math
import os
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

LV2_URI = os.environ.get("TOLV_ARDOUR_LV2_URI", "https://tolv.invalid/plugins/tolv")
LV2_STATE_KEY = LV2_URI + ":StateString"
VST3_CLASS_ID = b"ABCDEF019182FAEB546F6C76546F6C76"
SESSION_RATE = 48000

# JUCE's MemoryBlock text form: "<size>." then 6-bit groups of the bytes read
# as one little-endian bit stream.
JUCE_BASE64 = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def juce_base64_encode(data):
    chars = []
    padded = data + b"\0\0"
    for i in range(0, len(data), 3):
        group = padded[i] | (padded[i + 1] << 8) | (padded[i + 2] << 16)
        chars.extend(JUCE_BASE64[(group >> shift) & 63] for shift in (0, 6, 12, 18))
    return "%d.%s" % (len(data), "".join(chars[:(len(data) * 8 + 5) // 6]))


def juce_base64_decode(text):
    size, _, body = text.partition(".")
    size = int(size)
    values = [JUCE_BASE64.index(c) for c in body] + [0, 0, 0]
    out = bytearray()
    for i in range(0, len(body), 4):
        group = values[i] | (values[i + 1] << 6) | (values[i + 2] << 12) | (values[i + 3] << 18)
        out += bytes((group & 255, (group >> 8) & 255, (group >> 16) & 255))
    if len(out) < size:
        raise ValueError("LV2 state text shorter than its size")
    return bytes(out[:size])


# --- The chunk -----------------------------------------------------------------

def crafted_samples(frames, seed):
    """Full-precision floats in (-1, 1) that no 16- or 24-bit path keeps."""
    state = seed
    out = []
    for _ in range(2 * frames):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(state / 0x40000000 - 1.0)
    return struct.unpack("<%df" % len(out), struct.pack("<%df" % len(out), *out))


# Two loops, with a gap in the numbers: one playing with a moved window, one
# stopped that was recorded at 44.1 kHz. Values are exact in binary, so the
# settings can be compared exactly.
CRAFTED_LOOPS = [
    dict(loopNumber=2, frames=24000, sampleRate=SESSION_RATE, recordingRate=SESSION_RATE,
         referenceStartFrame=0, referenceEndFrame=24000, loopStartFrame=6000, loopEndFrame=18000,
         playing=True, seed=11),
    dict(loopNumber=5, frames=11025, sampleRate=SESSION_RATE, recordingRate=44100,
         referenceStartFrame=0, referenceEndFrame=11025, loopStartFrame=0, loopEndFrame=11025,
         playing=False, seed=29),
]

CRAFTED_LOOP_SETTINGS = {
    2: {"pan": -0.25, "volumeDb": -6.5, "playbackRate": 0.5, "tapeBias": 0.75, "fadeTimeSeconds": 0.125,
        "postLowpassFrequencyHz": 6000.0, "noteAttackSeconds": 0.25, "recordMode": 1, "inputLivePercent": 37.5,
        "loopStartSeconds": 6000 / SESSION_RATE, "loopLengthSeconds": 12000 / SESSION_RATE},
    5: {"pan": 0.5, "volumeDb": -160.0, "sendBus1": 0.25, "tapeStopMode": 1, "bufferKeepGain": 0.5,
        "loopStartSeconds": 0.0, "loopLengthSeconds": 11025 / SESSION_RATE},
}
CRAFTED_ACTIVE_LOOP = 2
CRAFTED_GLOBAL_SETTINGS = {"inputDb": -3.0, "dryDb": -12.0, "reverbPredelayMs": 42.0, "reverbShimmerPercent": 12.5}
# Set up but switched off: a running LFO moves its parameter, and the saved
# value with it.
CRAFTED_LOOP_LFO = {"index": 14, "enabled": False, "initialized": True, "min": -0.5, "max": 0.5, "period": 4.0,
                    "phase": 0.25}
CRAFTED_GLOBAL_LFO = {"index": 61, "enabled": False, "initialized": True, "min": 0.25, "max": 0.75, "period": 8.0,
                      "phase": 0.0}


def crafted_control_json():
    loops = []
    for loop in CRAFTED_LOOPS:
        number = loop["loopNumber"]
        entry = {"loopNumber": number, **CRAFTED_LOOP_SETTINGS[number]}
        entry["lfos"] = [CRAFTED_LOOP_LFO] if number == CRAFTED_ACTIVE_LOOP else []
        loops.append(entry)
    root = {"schemaVersion": 5, "activeLoopIndex": 0, "activeLoopNumber": CRAFTED_ACTIVE_LOOP,
            "global": {**CRAFTED_GLOBAL_SETTINGS, "lfos": [CRAFTED_GLOBAL_LFO]}, "loops": loops}
    return json.dumps(root, indent=2)


def crafted_chunk():
    def text(value):
        raw = value.encode()
        return struct.pack("<i", len(raw)) + raw

    out = b"TOLVSTV2" + struct.pack("<i", 4) + text(crafted_control_json()) + text("{}") + text("{}")
    out += struct.pack("<i", len(CRAFTED_LOOPS))
    for loop in CRAFTED_LOOPS:
        out += struct.pack("<8i?", loop["frames"], loop["sampleRate"], loop["recordingRate"],
                           loop["loopStartFrame"], loop["loopEndFrame"], loop["referenceStartFrame"],
                           loop["referenceEndFrame"], loop["loopNumber"], loop["playing"])
        samples = crafted_samples(loop["frames"], loop["seed"])
        out += struct.pack("<%df" % len(samples), *samples)
    return out


def decode_chunk(data):
    """The chunk's fields; trailing bytes (a wrapper's own data) are ignored."""
    at = 0

    def take(size):
        nonlocal at
        if at + size > len(data):
            raise ValueError("chunk ends early")
        at += size
        return data[at - size:at]

    def text():
        (length,) = struct.unpack("<i", take(4))
        return take(length).decode()

    if take(8) != b"TOLVSTV2":
        raise ValueError("not a TOLV state chunk")
    (version,) = struct.unpack("<i", take(4))
    chunk = {"version": version, "control": json.loads(text()), "patterns": text()}
    chunk["assignments"] = text() if version >= 4 else None
    (count,) = struct.unpack("<i", take(4))
    chunk["loops"] = []
    for _ in range(count):
        fields = struct.unpack("<8i?", take(33))
        loop = dict(zip(("frames", "sampleRate", "recordingRate", "loopStartFrame", "loopEndFrame",
                         "referenceStartFrame", "referenceEndFrame", "loopNumber", "playing"), fields))
        loop["samples"] = take(8 * loop["frames"])
        chunk["loops"].append(loop)
    chunk["bytes"] = data[:at]
    return chunk


# --- Host formats -------------------------------------------------------------

def vstpreset(component_state):
    """A VST3 preset file holding only the component state."""
    header_size = 4 + 4 + 32 + 8
    list_offset = header_size + len(component_state)
    return (b"VST3" + struct.pack("<i", 1) + VST3_CLASS_ID + struct.pack("<q", list_offset) + component_state
            + b"List" + struct.pack("<i", 1) + b"Comp" + struct.pack("<qq", header_size, len(component_state)))


def vstpreset_component_state(data):
    if data[:4] != b"VST3" or data[8:40] != VST3_CLASS_ID:
        raise ValueError("not a TOLV VST3 preset")
    (list_offset,) = struct.unpack("<q", data[40:48])
    if data[list_offset:list_offset + 4] != b"List":
        raise ValueError("VST3 preset without a chunk list")
    (count,) = struct.unpack("<i", data[list_offset + 4:list_offset + 8])
    for i in range(count):
        entry = list_offset + 8 + 20 * i
        offset, size = struct.unpack("<qq", data[entry + 4:entry + 20])
        if data[entry:entry + 4] == b"Comp":
            return data[offset:offset + size]
    raise ValueError("VST3 preset without a component state")


def ttl_literal(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_lv2_preset(bundle, chunk):
    bundle.mkdir(parents=True, exist_ok=True)
    prefixes = ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n")
    preset = "<urn:tolv-test:preset:crafted>"
    (bundle / "manifest.ttl").write_text(
        prefixes + "%s a pset:Preset ;\n  lv2:appliesTo <%s> ;\n  rdfs:seeAlso <crafted.ttl> .\n" % (preset, LV2_URI))
    (bundle / "crafted.ttl").write_text(
        prefixes + "%s a pset:Preset ;\n  lv2:appliesTo <%s> ;\n  rdfs:label \"Crafted\" ;\n"
        "  state:state [\n    <%s> %s\n  ] .\n" % (preset, LV2_URI, LV2_STATE_KEY,
                                                  ttl_literal(juce_base64_encode(chunk))))


def lv2_state_from_ttl(path):
    match = re.search(re.escape("<%s>" % LV2_STATE_KEY) + r'\s*"([^"]*)"', path.read_text())
    if not match:
        raise ValueError("no TOLV state in %s" % path)
    return juce_base64_decode(match.group(1))


def session_file(folder):
    sessions = sorted(folder.glob("*.ardour"))
    if len(sessions) != 1:
        raise ValueError("expected one session file in %s" % folder)
    return sessions[0]


def inject_vst3_chunk(folder, chunk):
    """Replaces the VST3 plug-in's saved chunk in place; the rest of the file
    stays byte for byte as the host wrote it."""
    path = session_file(folder)
    text = path.read_text()
    start = text.find('unique-id="%s"' % VST3_CLASS_ID.decode())
    opening = text.find("<chunk>", start)
    closing = text.find("</chunk>", opening)
    if start < 0 or opening < 0 or closing < 0:
        raise ValueError("no VST3 chunk in %s" % path)
    encoded = base64.b64encode(vstpreset(chunk)).decode()
    edited = path.with_name(path.name + ".edited")
    edited.write_text(text[:opening + len("<chunk>")] + encoded + text[closing:])
    edited.replace(path)


def session_chunks(folder):
    """The LV2 and the VST3 plug-in's chunk from a saved session."""
    root = ElementTree.parse(session_file(folder)).getroot()
    chunks = {}
    for processor in root.iter("Processor"):
        kind = processor.get("type")
        if kind == "lv2" and processor.get("unique-id") == LV2_URI:
            state_dir = processor.find("lv2").get("state-dir")
            chunks["lv2"] = lv2_state_from_ttl(folder / "plugins" / processor.get("id") / state_dir / "state.ttl")
        elif kind == "vst3" and processor.get("unique-id") == VST3_CLASS_ID.decode():
            preset = base64.b64decode(processor.find("vst3").find("chunk").text)
            chunks["vst3"] = vstpreset_component_state(preset)
    missing = {"lv2", "vst3"} - chunks.keys()
    if missing:
        raise ValueError("no %s plug-in in the saved session" % " or ".join(sorted(missing)))
    return chunks


# --- Comparison ---------------------------------------------------------------

def differences_in_settings(expected, actual, where):
    found = []
    for key, value in expected.items():
        got = actual.get(key)
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            same = got == value
        else:
            same = isinstance(got, (int, float)) and math.isclose(got, value, rel_tol=1e-9, abs_tol=1e-12)
        if not same:
            found.append("%s %s: saved %r, got %r" % (where, key, value, got))
    return found


def lfo_in(lfos, index):
    return next((lfo for lfo in lfos if lfo.get("index") == index), {})


def differences_from_crafted(chunk):
    found = []
    loops = chunk["loops"]
    if len(loops) != len(CRAFTED_LOOPS):
        return ["%d loops, expected %d" % (len(loops), len(CRAFTED_LOOPS))]
    for expected, got in zip(CRAFTED_LOOPS, loops):
        where = "loop %d" % expected["loopNumber"]
        for key, value in expected.items():
            if key != "seed" and got[key] != value:
                found.append("%s %s: saved %r, got %r" % (where, key, value, got[key]))
        samples = struct.pack("<%df" % (2 * expected["frames"]), *crafted_samples(expected["frames"], expected["seed"]))
        if got["samples"] != samples:
            first = next(i for i in range(0, len(samples), 4) if samples[i:i + 4] != got["samples"][i:i + 4])
            found.append("%s audio differs from sample %d on" % (where, first // 4))
    control = chunk["control"]
    if control.get("activeLoopNumber") != CRAFTED_ACTIVE_LOOP:
        found.append("active loop %r, expected %d" % (control.get("activeLoopNumber"), CRAFTED_ACTIVE_LOOP))
    settings = {loop.get("loopNumber"): loop for loop in control.get("loops", []) if isinstance(loop, dict)}
    for number, expected in CRAFTED_LOOP_SETTINGS.items():
        loop = settings.get(number, {})
        found += differences_in_settings(expected, loop, "loop %d" % number)
        if number == CRAFTED_ACTIVE_LOOP:
            found += differences_in_settings(CRAFTED_LOOP_LFO, lfo_in(loop.get("lfos", []), CRAFTED_LOOP_LFO["index"]),
                                             "loop %d LFO" % number)
    global_settings = control.get("global", {})
    found += differences_in_settings(CRAFTED_GLOBAL_SETTINGS, global_settings, "global")
    found += differences_in_settings(CRAFTED_GLOBAL_LFO, lfo_in(global_settings.get("lfos", []), CRAFTED_GLOBAL_LFO["index"]),
                                     "global LFO")
    return found


def differences_between(first, second):
    found = []
    if len(first["loops"]) != len(second["loops"]):
        return ["%d loops, then %d" % (len(first["loops"]), len(second["loops"]))]
    for a, b in zip(first["loops"], second["loops"]):
        for key in a:
            if a[key] != b[key]:
                found.append("loop %d %s differs" % (a["loopNumber"], key))
    found += differences_in_json(first["control"], second["control"], "settings")
    for key in ("version", "patterns", "assignments"):
        if first[key] != second[key]:
            found.append("%s: %r, then %r" % (key, first[key], second[key]))
    if not found and first["bytes"] != second["bytes"]:
        found.append("the same fields, written differently")
    return found


def differences_in_json(first, second, where):
    if isinstance(first, dict) and isinstance(second, dict):
        found = []
        for key in sorted(first.keys() | second.keys()):
            found += differences_in_json(first.get(key), second.get(key), "%s.%s" % (where, key))
        return found
    if isinstance(first, list) and isinstance(second, list) and len(first) == len(second):
        return [line for i, (a, b) in enumerate(zip(first, second))
                for line in differences_in_json(a, b, "%s[%d]" % (where, i))]
    return [] if first == second else ["%s: %r, then %r" % (where, first, second)]


def report(found, what):
    if found:
        print("%s:\n  %s" % (what, "\n  ".join(found)), file=sys.stderr)
        return 1
    return 0


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "craft" and len(argv) == 3:
        write_lv2_preset(Path(argv[2]), crafted_chunk())
        return 0
    if command == "inject-vst3" and len(argv) == 3:
        inject_vst3_chunk(Path(argv[2]), crafted_chunk())
        return 0
    if command == "extract" and len(argv) == 4:
        for kind, chunk in session_chunks(Path(argv[2])).items():
            Path("%s.%s.chunk" % (argv[3], kind)).write_bytes(chunk)
        return 0
    if command == "expect-crafted" and len(argv) == 3:
        return report(differences_from_crafted(decode_chunk(Path(argv[2]).read_bytes())),
                      "%s does not hold the crafted session" % argv[2])
    if command == "same" and len(argv) == 4:
        first, second = (decode_chunk(Path(p).read_bytes()) for p in argv[2:4])
        return report(differences_between(first, second), "%s and %s differ" % (argv[2], argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
