#!/usr/bin/env bash
# Time to window on screen and resident memory of bmstool against a bare
# dialog, alternating runs under one Xvfb, medians printed.
#   tools/bench/startup-bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
BUILD="${1:-build/default}"
RUNS="${2:-15}"
APP="$BUILD/bmstool"
BASE="$BUILD/tools/bench/baseline_dialog"
for tool in Xvfb xwininfo; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done

DISP=":$((150 + RANDOM % 50))"
Xvfb "$DISP" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
trap 'kill $XVFB 2>/dev/null || true' EXIT
export DISPLAY="$DISP"
for _ in $(seq 100); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.05; done

# Prints "<ms until the window is mapped> <VmRSS kB one second later>".
measure() {
    local bin="$1" title="$2" start pid end rss
    start=$(date +%s%N)
    "$bin" >/dev/null 2>&1 &
    pid=$!
    until xwininfo -root -tree 2>/dev/null | grep -F "\"$title\"" >/dev/null; do
        sleep 0.005
    done
    end=$(date +%s%N)
    sleep 1
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    echo "$(( (end - start) / 1000000 )) $rss"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

out=$(mktemp -d)
for i in $(seq "$RUNS"); do
    measure "$BASE" baseline >>"$out/base"
    measure "$APP" "电池模块管理工具" >>"$out/app"
done

for set in base app; do
    t=$(cut -d' ' -f1 "$out/$set" | median)
    m=$(cut -d' ' -f2 "$out/$set" | median)
    echo "$set: median time to window ${t} ms, median RSS ${m} kB"
done
rm -rf "$out"
