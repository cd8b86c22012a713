#!/usr/bin/env bash
# The history store under a month of data: 30 days of 4 packs read every 2 s (5.2 M readings),
# filled by store-fill through the store's own writer, then read back by bmsctl history.
#   tools/bench/store-bench.sh [BUILD_DIR] [DAYS] [PACKS]
#   tools/bench/store-bench.sh writes [BUILD_DIR] [SECONDS]   (only the writes per day, below)
# Then the sizing table for 1, 4 and 20 packs, one pack's year in 1000 points on a 20-pack
# store, and one pack's raw day from stores of 1 and 20 packs.
# Prints: insert cost per reading (batched, and one transaction per reading as serve writes),
# the writer's resident memory after day 1 and at the end, bytes on disk per reading, the time
# of `history --since 30d --step 1h`, and the raw export rate of one pack against sqlite3 -csv
# over the same rows.
set -euo pipefail

# Writes per day of bmsctl serve itself on 4 and 20 simulated packs read every 2 s, with each
# reading committed alone (--commit-interval 0s) and with the default 10 s: what reaches the
# store's files (the database, its -wal, -shm and -journal) counted by strace over SECONDS
# after a warm-up, scaled to a day. A commit is a WAL frame that ends a transaction (its header
# carries the database's size); write calls and bytes are every write to those files, the
# checkpoints' included; syncs are fsync and fdatasync.
writes_per_day() {
    local build="$1" seconds="$2" warm=15
    local sim="$build/tools/bms-sim/bms-sim" bmsctl="$build/cli/bmsctl"
    command -v strace >/dev/null || { echo "writes per day: needs strace" >&2; return 2; }
    local dir n every
    echo "writes per day of bmsctl serve (readings every 2 s; $seconds s counted by strace, scaled to a day):"
    for n in 4 20; do
        for every in 0s 10s; do
            dir=$(mktemp -d)
            local pids=() ports=() i
            for i in $(seq 1 "$n"); do
                "$sim" --link "$dir/p$i" < <(sleep $((warm + seconds + 60))) >/dev/null 2>&1 &
                pids+=($!)
                ports+=(--port "$dir/p$i")
            done
            for i in $(seq 1 "$n"); do
                for _ in $(seq 50); do [ -e "$dir/p$i" ] && break; sleep 0.1; done
            done
            # One file per thread (-ff), so that no call is split across lines.
            local start
            start=$(date +%s.%N)
            strace -ff -qq -x -y -ttt -e trace=pwrite64,write,fsync,fdatasync -o "$dir/trace" \
                "$bmsctl" serve "${ports[@]}" --store "$dir/h.sqlite" --interval 2 \
                --commit-interval "$every" --listen 127.0.0.1:0 2>"$dir/serve.log" &
            local tracer=$!
            sleep $((warm + seconds))
            # strace holds fatal signals while it runs a program, and a background job ignores
            # SIGINT: SIGTERM goes to serve itself.
            kill -TERM "$(pgrep -P "$tracer")"
            wait "$tracer" || true
            kill "${pids[@]}" 2>/dev/null || true
            wait "${pids[@]}" 2>/dev/null || true
            awk -v from="$(awk -v s="$start" -v w="$warm" 'BEGIN { printf "%.6f", s + w }')" \
                -v seconds="$seconds" -v n="$n" -v every="$every" '
                $1 < from || $1 >= from + seconds { next }
                $0 !~ /h\.sqlite(-wal|-shm|-journal)?>/ { next }
                /fsync|fdatasync/ { syncs++; next }
                {
                    calls++
                    bytes += $NF
                    # A WAL frame header is 24 bytes; bytes 4 to 7 are the database size in
                    # pages on the frame that commits, 0 on the others.
                    # (strace -x writes each byte as \xNN: four characters.)
                    if ($0 ~ /-wal>, "/ && $NF == 24) {
                        at = index($0, "\"")
                        if (substr($0, at + 17, 16) != "\\x00\\x00\\x00\\x00") commits++
                    }
                }
                END {
                    day = 86400 / seconds
                    printf "  %2d packs, --commit-interval %-3s: %9.0f commits, %9.0f write calls, %7.1f MB, %6.0f syncs a day\n",
                        n, every, commits * day, calls * day, bytes * day / 1e6, syncs * day
                }' "$dir"/trace.*
            [ -n "${KEEP_TRACE:-}" ] && cp -r "$dir" "$KEEP_TRACE.$n.$every"
            rm -rf "$dir"
        done
    done
}
if [ "${1:-}" = writes ]; then
    writes_per_day "${2:-build/default}" "${3:-120}"
    exit
fi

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
