#!/usr/bin/python3
"""Builds a conversation of two different espeak-ng voices taking turns, and its turns.

Layout: 0.5 s silence, then four sentences spoken by voice A, B, A, B with 0.8 s of
silence after each; 16 kHz mono signed 16-bit. The JSON file lists each turn's start
and end in seconds and its voice (0 for A, 1 for B), from the pieces' sample counts.

usage: make_two_voice_wav.py OUT.wav OUT.json
"""
import json
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache folder beside the sources
from make_speech_wav import FORMAT, RATE, run, samples, silence

VOICES = ["en-us+m3", "en-gb+f4"]
TURNS = [
    (0, "Good morning everyone, thanks for joining the weekly planning call today."),
    (1, "Thanks for having me. I finished the review of the budget draft yesterday."),
    (0, "Great, then let us go through the open items one after the other."),
    (1, "The first item is the release date, which we moved by two weeks."),
]
LEAD = 0.5
GAP = 0.8


def spoken(text, voice, tmp, index):
    raw = os.path.join(tmp, f"raw{index}.wav")
    trimmed = os.path.join(tmp, f"turn{index}.wav")
    run("espeak-ng", "-v", VOICES[voice], "-s", "150", "-w", raw, text)
    run("sox", "-D", raw, *FORMAT, trimmed,
        "silence", "1", "0.01", "0.5%", "reverse", "silence", "1", "0.01", "0.5%", "reverse")
    return trimmed


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    out_wav, out_json = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        parts = [silence(LEAD, tmp, "lead.wav")]
        gap = silence(GAP, tmp, "gap.wav")
        turns = []
        t = LEAD
        for index, (voice, text) in enumerate(TURNS):
            piece = spoken(text, voice, tmp, index)
            d = samples(piece) / RATE
            turns.append({"start": round(t, 4), "end": round(t + d, 4), "voice": voice, "text": text})
            parts += [piece, gap]
            t += d + GAP
        run("sox", "-D", *parts, *FORMAT, out_wav)
    with open(out_json, "w") as f:
        json.dump({"sample_rate": RATE, "turns": turns}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
