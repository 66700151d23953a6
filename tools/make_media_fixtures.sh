#!/bin/sh
# Media files for the import and item tests, made with ffmpeg's lavfi sources into the folder
# given: clip.mp4 (2 s, 320x240, with audio), Clip.MOV (1.5 s), tone.wav (1 s), still.png
# (320x240), short.mp4 (0.4 s: no frame one second in), rawdata (WAV without an extension),
# empty.mp4 (zero bytes) and fake.mp4 (text). Each file is written under a temporary name and
# renamed, so an interrupted run leaves no half-made fixture behind.
set -eu
out=$1
mkdir -p "$out"
make() {
  name=$1
  shift
  ffmpeg -nostdin -v error -y "$@" "$out/.partial-$name"
  mv -f "$out/.partial-$name" "$out/$name"
}
make clip.mp4 -f lavfi -i testsrc2=size=320x240:rate=24 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 2 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -c:a aac -shortest -f mp4
make Clip.MOV -f lavfi -i testsrc2=size=320x240:rate=24 -t 1.5 -pix_fmt yuv420p -c:v mpeg4 -f mov
make tone.wav -f lavfi -i sine=frequency=300:sample_rate=16000 -t 1 -f wav
make still.png -f lavfi -i testsrc2=size=320x240:rate=1 -frames:v 1 -f image2 -c:v png
make short.mp4 -f lavfi -i testsrc2=size=320x240:rate=24 -t 0.4 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -f mp4
make rawdata -f lavfi -i sine=frequency=500:sample_rate=8000 -t 0.5 -f wav
: > "$out/empty.mp4"
printf 'this is only text\n' > "$out/fake.mp4"
