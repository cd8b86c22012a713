#pragma once

// Times and durations as a user writes them for the store's queries (`--since 24h`, `--until
// 2026-12-01T08:00`, `--step 1h`, `--keep-raw 30d`).

#include <QString>
#include <QtGlobal>

namespace store {

// "90s", "15m", "24h", "30d", "2w", "1y" (365 days). The unit is required everywhere: a bare
// number is refused, since "12" read as days by one option and seconds by another misled. False
// for anything else or a value not above zero.
bool parseDuration(const QString &text, qint64 &ms);

// A duration back from `nowMs` ("24h": a day ago), or a time: ISO 8601 with or without seconds,
// milliseconds and an offset (local time without one), or a date alone (its local midnight), or
// "now". A local time the clock skipped (02:30 on the night summer time begins in Berlin) is
// refused with `why` saying so; one it showed twice (02:30 on the night it ends) is the second
// of the two, in standard time (as Qt resolves it): give the offset to name the first. False for anything else, `why` then empty unless it says more than "not a time".
bool parseTime(const QString &text, qint64 nowMs, qint64 &ms, QString *why = nullptr);

} // namespace store
