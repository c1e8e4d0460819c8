#!/usr/bin/env bash
# Makes testdata/clip.h264, the sample clip the reference server streams:
# a synthetic moving test pattern, 4 s at 30 frames/s, 320x240, H.264 Annex B
# with an access unit delimiter before every frame, a key frame every 30
# frames (SPS and PPS repeated before each), no B-frames and one reference
# frame, so every dependent frame depends only on the one before it. The SEI
# units x264 writes are removed. The rate limits keep the largest frame well
# inside one block of 75 channel packets at 20% redundancy (62 source
# packets of at least 500 bytes each).
#
# Usage: testdata/make_clip.sh [output]   (needs Debian's ffmpeg with libx264)
set -euo pipefail

output="${1:-$(dirname "$0")/clip.h264}"

ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=320x240:rate=30:duration=4" \
  -c:v libx264 -profile:v baseline -pix_fmt yuv420p \
  -b:v 600k -maxrate 700k -bufsize 300k \
  -x264-params "aud=1:bframes=0:ref=1:keyint=30:min-keyint=30:scenecut=0:repeat-headers=1:threads=1:sliced-threads=0" \
  -bsf:v "filter_units=remove_types=6" \
  -f h264 "$output"

echo "wrote $output ($(stat -c %s "$output") bytes)"
