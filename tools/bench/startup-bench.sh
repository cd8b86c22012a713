#!/usr/bin/env bash
# Start-up cost of bmstool against a bare dialog of the same size with one
# line of Chinese text: alternating runs under one Xvfb, medians printed.
#   tools/bench/startup-bench.sh [BUILD_DIR] [RUNS]
# "mapped" is the fork to the window being mapped, "painted" the fork to its
# first drawn content, RSS the resident memory one second after mapping.
set -euo pipefail
BUILD="${1:-build/default}"
RUNS="${2:-21}"
APP="$BUILD/bmstool"
BASE="$BUILD/tools/bench/baseline_dialog"
PROBE="$BUILD/tools/bench/mapwait"
for f in "$APP" "$BASE" "$PROBE"; do
    [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 2; }
done
command -v Xvfb >/dev/null || { echo "needs Xvfb" >&2; exit 2; }

out=$(mktemp -d)
# Xvfb picks a free display itself and writes its number once it is ready.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$out/display" >/dev/null 2>&1 &
XVFB=$!
trap 'kill $XVFB 2>/dev/null || true; rm -rf "$out"' EXIT
for _ in $(seq 200); do [ -s "$out/display" ] && break; sleep 0.05; done
[ -s "$out/display" ] || { echo "Xvfb did not start" >&2; exit 2; }
export DISPLAY=":$(head -n1 "$out/display")"
export XDG_RUNTIME_DIR="$out/xdg"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# One unmeasured run each, so that both start from warm file caches.
"$PROBE" "$BASE" >/dev/null 2>&1
"$PROBE" "$APP" >/dev/null 2>&1
for _ in $(seq "$RUNS"); do
    "$PROBE" "$BASE" 2>/dev/null >>"$out/base"
    "$PROBE" "$APP" 2>/dev/null >>"$out/app"
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
for set in base app; do
    read -r map paint rss < <(
        echo "$(cut -d' ' -f1 "$out/$set" | median)" \
             "$(cut -d' ' -f2 "$out/$set" | median)" \
             "$(cut -d' ' -f3 "$out/$set" | median)")
    printf '%-5s mapped %6.1f ms  painted %6.1f ms  RSS %6d kB\n' "$set" "$map" "$paint" "$rss"
    eval "${set}_map=$map ${set}_paint=$paint ${set}_rss=$rss"
done
awk -v a="$app_map" -v b="$base_map" -v c="$app_paint" -v d="$base_paint" \
    -v e="$app_rss" -v f="$base_rss" \
    'BEGIN { printf "ratio mapped %.2f  painted %.2f  RSS %.2f\n", a / b, c / d, e / f }'
