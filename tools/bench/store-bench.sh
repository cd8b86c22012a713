#!/usr/bin/env bash
# The history store under a month of data: 30 days of 4 packs read every 2 s (5.2 M readings),
# filled by store-fill through the store's own writer, then read back by bmsctl history.
#   tools/bench/store-bench.sh [BUILD_DIR] [DAYS] [PACKS]
# Prints: insert cost per reading (batched, and one transaction per reading as serve writes),
# the writer's resident memory after day 1 and at the end, bytes on disk per reading, the time
# of `history --since 30d --step 1h`, and the raw export rate of one pack against sqlite3 -csv
# over the same rows.
set -euo pipefail
BUILD="${1:-build/default}"
DAYS="${2:-30}"
PACKS="${3:-4}"
FILL="$BUILD/tools/store-fill/store-fill"
BMSCTL="$BUILD/cli/bmsctl"
for f in "$FILL" "$BMSCTL"; do
    [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 2; }
done
command -v sqlite3 >/dev/null || { echo "needs sqlite3" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
STORE="$out/history.sqlite"

"$FILL" --store "$STORE" --days "$DAYS" --packs "$PACKS" --interval 2 | tail -n 4

readings=$(sqlite3 -readonly "$STORE" "SELECT count(*) FROM readings")
bytes=$(stat -c %s "$STORE")
[ -f "$STORE-wal" ] && bytes=$((bytes + $(stat -c %s "$STORE-wal")))
echo "readings: $readings; file: $bytes bytes; $(awk -v b="$bytes" -v n="$readings" \
    'BEGIN { printf "%.1f", b / n }') bytes per reading (aggregates, events included)"
sqlite3 -readonly "$STORE" "SELECT name, sum(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC
    LIMIT 3" 2>/dev/null | awk -F'|' -v n="$readings" \
    '{ printf "  %s: %d bytes, %.1f per reading\n", $1, $2, $2 / n }' || true

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ms() { local s e; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo $(((e - s) / 1000000)); }

for _ in 1 2 3 4 5; do ms "$BMSCTL" history --store "$STORE" --since 30d --step 1h; done \
    | median | sed 's/^/history --since 30d --step 1h: /; s/$/ ms (median of 5)/'

pack=$(sqlite3 -readonly "$STORE" "SELECT pack FROM packs ORDER BY id LIMIT 1")
id=$(sqlite3 -readonly "$STORE" "SELECT id FROM packs ORDER BY id LIMIT 1")
rows=$(sqlite3 -readonly "$STORE" "SELECT count(*) FROM readings WHERE pack = $pack")
ours=$(for _ in 1 2 3; do ms "$BMSCTL" history --store "$STORE" --pack "$id"; done | median)
theirs=$(for _ in 1 2 3; do ms sqlite3 -readonly -csv "$STORE" "SELECT * FROM readings WHERE
    pack = $pack ORDER BY time_ms"; done | median)
echo "raw export of $rows rows of one pack: history $ours ms, sqlite3 -csv $theirs ms" \
    "($(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }') x)"
