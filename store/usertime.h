#pragma once

// Times and durations as a user writes them for the store's queries (`--since 24h`, `--until
// 2026-12-01T08:00`, `--step 1h`, `--keep-raw 30d`).

#include <QString>
#include <QtGlobal>

namespace store {

// "90s", "15m", "24h", "30d", "2w", "1y" (365 days); a bare number is in `bareUnit`
// ('s', 'm', 'h', 'd'). False for anything else or a value not above zero.
bool parseDuration(const QString &text, qint64 &ms, char bareUnit = 'd');

// A duration back from `nowMs` ("24h": a day ago), or a time: ISO 8601 with or without seconds,
// milliseconds and an offset (local time without one), or a date alone (its local midnight), or
// "now". False for anything else.
bool parseTime(const QString &text, qint64 nowMs, qint64 &ms);

} // namespace store
