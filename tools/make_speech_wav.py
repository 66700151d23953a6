#!/usr/bin/python3
"""Builds the speech test recording and the true speech spans next to it.

Layout: 1 s silence, sentence one, 2 s silence, sentence two, 1 s silence,
16 kHz mono signed 16-bit. Each spoken sentence is trimmed of the leading and
trailing silence espeak-ng adds, so the spans written to the JSON file are
where speech really starts and stops.

usage: make_speech_wav.py OUT.wav OUT.json
"""
import json
import os
import subprocess
import sys
import tempfile

SENTENCES = [
    "The quick brown fox jumps over the lazy dog near the quiet river bank.",
    "Please record the meeting and keep a copy of the notes for later.",
]
LEAD_SILENCE = 1.0
GAP_SILENCE = 2.0
TAIL_SILENCE = 1.0
RATE = 16000


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def duration(path):
    out = subprocess.run(["soxi", "-D", path], check=True, capture_output=True, text=True)
    return float(out.stdout.strip())


def samples(path):
    out = subprocess.run(["soxi", "-s", path], check=True, capture_output=True, text=True)
    return int(out.stdout.strip())


# -D: no dither, so the same input gives the same samples.
FORMAT = ["-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer"]


def spoken(text, tmp, index):
    raw = os.path.join(tmp, f"raw{index}.wav")
    trimmed = os.path.join(tmp, f"speech{index}.wav")
    run("espeak-ng", "-v", "en-us", "-s", "150", "-w", raw, text)
    # Trim silence below 0.5% at both ends: the reverse trick trims the tail.
    run("sox", "-D", raw, *FORMAT, trimmed,
        "silence", "1", "0.01", "0.5%", "reverse", "silence", "1", "0.01", "0.5%", "reverse")
    return trimmed


def silence(seconds, tmp, name):
    path = os.path.join(tmp, name)
    run("sox", "-D", "-n", *FORMAT, path, "trim", "0", f"{seconds}")
    return path


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    out_wav, out_json = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        first = spoken(SENTENCES[0], tmp, 0)
        second = spoken(SENTENCES[1], tmp, 1)
        parts = [silence(LEAD_SILENCE, tmp, "lead.wav"), first,
                 silence(GAP_SILENCE, tmp, "gap.wav"), second,
                 silence(TAIL_SILENCE, tmp, "tail.wav")]
        run("sox", "-D", *parts, *FORMAT, out_wav)

        # Spans come from sample counts of the pieces, not from analysing the result.
        spans = []
        t = LEAD_SILENCE
        d0 = samples(first) / RATE
        spans.append([round(t, 4), round(t + d0, 4)])
        t += d0 + GAP_SILENCE
        d1 = samples(second) / RATE
        spans.append([round(t, 4), round(t + d1, 4)])
        total = duration(out_wav)

    with open(out_json, "w") as f:
        json.dump({"sample_rate": RATE, "duration": round(total, 4), "speech": spans}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
