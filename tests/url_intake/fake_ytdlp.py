#!/usr/bin/python3
# A stand-in for yt-dlp. It reads what to do from scenario.json beside itself and records every
# call (argv and PATH) as one JSON line in calls.jsonl there.
#
# scenario keys (all optional):
#   version_exit: exit status of --version
#   probe: the JSON object printed by the probe; probe_stderr / probe_exit
#   files: {"video": "<bytes>", "audio": "<bytes>"} written at the -o template
#   captions: {"<lang>": "<vtt text>"} written as subs.<lang>.vtt by a caption run
#   fail: {"video"|"audio"|"captions"|"probe": {"stderr": text, "exit": n}}
#   slow: ["video"|"audio"|"captions"|"probe"]: leave a .part file, start a child that sleeps
#         holding the output pipes (its pid in child.pid), then sleep until killed
#   escaped: with slow, also start a child in a session of its own that holds the output pipes
#         (its pid in escaped.pid, written before child.pid)
#   pause: {"video"|"audio"|"captions"|"probe": seconds}: a run that takes that long
import json
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(sys.argv[0]))
args = sys.argv[1:]
with open(os.path.join(here, "calls.jsonl"), "a") as log:
    log.write(json.dumps({"argv": args, "path": os.environ.get("PATH", "")}) + "\n")
try:
    with open(os.path.join(here, "scenario.json")) as f:
        scenario = json.load(f)
except FileNotFoundError:
    scenario = {}

if args == ["--version"]:
    print("2024.01.01")
    sys.exit(scenario.get("version_exit", 0))

if "--dump-json" in args:
    kind = "probe"
elif "--skip-download" in args:
    kind = "captions"
elif "-x" in args:
    kind = "audio"
else:
    kind = "video"

template = args[args.index("-o") + 1] if "-o" in args else None


def hang():
    if template:
        with open(template.replace("%(ext)s", "mp4.part"), "w") as part:
            part.write("partial")
    # Holds the output pipes as yt-dlp's ffmpeg does during a merge (same process group).
    child = subprocess.Popen(["sleep", "300"])
    if scenario.get("escaped"):
        escaped = subprocess.Popen(["sleep", "300"], start_new_session=True)
        with open(os.path.join(here, "escaped.pid"), "w") as f:
            f.write(str(escaped.pid))
    with open(os.path.join(here, "child.pid"), "w") as f:
        f.write(str(child.pid))
    time.sleep(300)


if kind in scenario.get("slow", []):
    hang()

time.sleep(scenario.get("pause", {}).get(kind, 0))

failure = scenario.get("fail", {}).get(kind)
if failure:
    sys.stderr.write(failure.get("stderr", ""))
    sys.exit(failure.get("exit", 1))

if kind == "probe":
    sys.stderr.write(scenario.get("probe_stderr", ""))
    print(json.dumps(scenario.get("probe", {})))
    sys.exit(scenario.get("probe_exit", 0))

for pct in ("10.0", "55.5", "100.0"):
    print(f"[download]  {pct}% of 1.00MiB at 1.00MiB/s ETA 00:00", flush=True)

if kind == "captions":
    lang = args[args.index("--sub-langs") + 1]
    text = scenario.get("captions", {}).get(lang)
    if text is not None:
        with open(template.replace("%(ext)s", lang + ".vtt"), "w") as f:
            f.write(text)
    sys.exit(0)

ext = "mp4" if kind == "video" else "m4a"
body = scenario.get("files", {}).get(kind, kind + " bytes")
with open(template.replace("%(ext)s", ext), "w") as f:
    f.write(body)
sys.exit(0)
