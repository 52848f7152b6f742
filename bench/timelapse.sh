#!/usr/bin/env bash
# A whole day of a store (86,400 pictures at 704x576) into a video of every
# 10th picture (8,640 frames), twice over: with the timelapse program, and with
# the recipe people use without it, a concat list of the same files into
# libx264 with the same settings. Prints the seconds and frames per second of
# each; run from the repository root after building the release tree:
#
#   bench/timelapse.sh [build/release] [ROUNDS]
#
# The day is made once (a few minutes) under the build folder and kept.
set -euo pipefail

BUILD=${1:-build/release}
ROUNDS=${2:-2}
TIMELAPSE=$BUILD/tools/timelapse/timelapse
WORK=$BUILD/bench-timelapse
STORE=$WORK/store
DAY=20261215
[ -x "$TIMELAPSE" ] || { echo "build $TIMELAPSE first" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing" >&2; exit 1; }

# One picture a second for 24 hours: a moving test pattern with a clock, as
# large as a camera's 4CIF picture (about 30 KB each).
if [ ! -f "$STORE/$DAY/235959.jpg" ]; then
  rm -rf "$STORE"
  mkdir -p "$STORE/$DAY"
  echo "making 86,400 pictures in $STORE/$DAY ..." >&2
  # Numbered by the second of the day, then named hhnnss in one process (a
  # program started per file would take longer than the encoding).
  nice ffmpeg -v error -f lavfi -i "testsrc2=s=704x576:r=1:d=86400" -q:v 5 \
    -start_number 0 "$STORE/$DAY/%05d.jpg"
  perl -e 'chdir $ARGV[0] or die; for my $s (0..86399) {
    rename(sprintf("%05d.jpg", $s), sprintf("%02d%02d%02d.jpg", $s / 3600, $s / 60 % 60, $s % 60))
      or die "rename $s: $!" }' "$STORE/$DAY"
fi

SETTINGS=(-vf scale=704:576,format=yuv420p -c:v libx264 -preset veryfast -crf 23
          -movflags +faststart)
LIST=$WORK/list.txt
ABS=$(cd "$STORE/$DAY" && pwd)
# The recipe's list: every 10th picture in name order.
ls "$ABS" | grep -E '^[0-9]{6}\.jpg$' | sort | awk -v d="$ABS" 'NR % 10 == 1 { print "file '\''" d "/" $0 "'\''" }' >"$LIST"

frames() {
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of default=nw=1:nk=1 "$1"
}
ours() {
  "$TIMELAPSE" --store "$STORE" "$DAY/000000" "$DAY/235959" --every 10 --fps 30 \
    -o "$WORK/timelapse.mp4" >/dev/null
}
recipe() {
  ffmpeg -v error -y -f concat -safe 0 -r 30 -i "$LIST" "${SETTINGS[@]}" "$WORK/recipe.mp4"
}
# Its line: wall-clock seconds, processor seconds (user + system of it and
# every process it started, ffmpeg included) and frames per wall-clock second.
# On a shared machine the wall clock moves with the neighbours' load; the
# processor seconds say what the work itself cost.
measure() {
  local name=$1 file=recipe.mp4 cpu start end
  [ "$1" = ours ] && name=timelapse file=timelapse.mp4
  start=$(date +%s.%N)
  cpu=$( { TIMEFORMAT='%U %S'; time "$1"; } 2>&1 | tail -1)
  end=$(date +%s.%N)
  awk -v r="$2" -v p="$name" -v s="$start" -v e="$end" -v c="$cpu" \
    -v f="$(frames "$WORK/$file")" \
    'BEGIN { split(c, u, " "); printf "%5s  %-9s %8.1f  %8.1f  %6d  %8.1f\n", r, p, e - s,
             u[1] + u[2], f, f / (e - s) }'
}

echo "round  program    seconds  cpu secs  frames  frames/s"
for R in $(seq 1 "$ROUNDS"); do
  # Each goes first every other round, so neither profits from the other's
  # warm caches throughout.
  if [ $((R % 2)) = 1 ]; then
    measure ours "$R"; measure recipe "$R"
  else
    measure recipe "$R"; measure ours "$R"
  fi
done
