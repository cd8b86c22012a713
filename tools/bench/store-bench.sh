#!/usr/bin/env bash
# The history store under a month of data: 30 days of 4 packs read every 2 s (5.2 M readings),
# filled by store-fill through the store's own writer, then read back by bmsctl history.
#   tools/bench/store-bench.sh [BUILD_DIR] [DAYS] [PACKS]
# Then the sizing table for 1, 4 and 20 packs, one pack's year in 1000 points on a 20-pack
# store, and one pack's raw day from stores of 1 and 20 packs.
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

for _ in 1 2 3 4 5; do ms "$BMSCTL" history --store "$STORE" --pack all --since 30d --step 1h; done \
    | median | sed 's/^/history --since 30d --step 1h: /; s/$/ ms (median of 5)/'

pack=$(sqlite3 -readonly "$STORE" "SELECT pack FROM packs ORDER BY id LIMIT 1")
id=$(sqlite3 -readonly "$STORE" "SELECT id FROM packs ORDER BY id LIMIT 1")
rows=$(sqlite3 -readonly "$STORE" "SELECT count(*) FROM readings WHERE pack = $pack")
ours=$(for _ in 1 2 3; do ms "$BMSCTL" history --store "$STORE" --pack "$id"; done | median)
theirs=$(for _ in 1 2 3; do ms sqlite3 -readonly -csv "$STORE" "SELECT * FROM readings WHERE
    pack = $pack ORDER BY time_ms"; done | median)
echo "raw export of $rows rows of one pack: history $ours ms, sqlite3 -csv $theirs ms" \
    "($(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }') x)"

# The sizing table: what each table costs a row, measured with dbstat on stores of 1, 4 and 20
# packs (two days at 2 s, raw rows kept one day), and the size a store settles at with the
# defaults (raw rows 30 days, minutes, hours and energy two years).
echo "sizing (bytes a row from dbstat; settled size at --keep-raw 30d --keep 2y, a reading each 2 s):"
for n in 1 4 20; do
    s="$out/size$n.sqlite"
    "$FILL" --store "$s" --days 2 --packs "$n" --interval 2 --keep-raw 1d --quiet >/dev/null
    sqlite3 -readonly "$s" "PRAGMA wal_checkpoint" >/dev/null 2>&1 || true
    per() { # table → bytes a row
        sqlite3 -readonly "$s" "SELECT (SELECT sum(pgsize) FROM dbstat WHERE name = '$1') * 1.0 /
            max(1, (SELECT count(*) FROM $1))"
    }
    raw=$(per readings) minute=$(per minutes) hour=$(per hours) energy=$(per energy)
    awk -v n="$n" -v r="$raw" -v m="$minute" -v h="$hour" -v e="$energy" 'BEGIN {
        total = n * (30 * 43200 * r + 730 * 1440 * m + 730 * 24 * h + 730 * 96 * e)
        printf "  %2d packs: reading %.1f B, minute %.1f B, hour %.1f B, quarter hour of energy %.1f B; settles near %.2f GB\n",
            n, r, m, h, e, total / 1e9 }'
done

# A year at a reading a minute for 20 packs (its minutes and hours as a year of 2 s readings
# would leave them), then one pack's year in 1000 points: 9-hour steps from the hours (what
# the HTTP API rounds 526 minutes to) against 526-minute steps from the minutes.
year="$out/year.sqlite"
"$FILL" --store "$year" --days 365 --packs 20 --interval 60 --keep-raw 1d --quiet >/dev/null
for step in 9h 526m; do
    for _ in 1 2 3 4 5; do
        ms "$BMSCTL" history --store "$year" --pack bms_SIM001 --since 365d --step "$step"
    done | median | sed "s/^/one pack's year of 20 in steps of $step: /; s/\$/ ms (median of 5, the process included)/"
done
for _ in 1 2 3 4 5; do ms "$BMSCTL" history --store "$year" --pack bms_SIM001 --since 1m; done \
    | median | sed 's/^/bmsctl history doing next to nothing: /; s/$/ ms (its start-up)/'

# One pack's raw day from a store of 1 pack and one of 20: the same rows, read by their key.
for n in 1 20; do
    for _ in 1 2 3 4 5; do
        ms "$BMSCTL" history --store "$out/size$n.sqlite" --pack bms_SIM001 --since 24h
    done | median | sed "s/^/one pack's raw day from a store of $n packs: /; s/\$/ ms (median of 5)/"
done
