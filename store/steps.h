#pragma once

// Where the steps of a query begin. Steps shorter than an hour are multiples of the step since
// 1970-01-01 UTC. Steps of an hour or more follow the local clock (its zone's rules, summer time
// included) unless asked for UTC: whole days start at local midnight (every N days counted from
// 1970-01-01), steps of whole hours that divide a day at the local hours that are multiples of
// them (1h: every local hour, with both of the hours a clock turned back shows twice; 6h: 00:00,
// 06:00, …), so a local day of 23 or 25 hours has one step fewer or more. Other steps of an hour
// or more (5h, 36h) are multiples of the step since 1970-01-01 UTC.

#include <QTimeZone>
#include <QVector>
#include <QtGlobal>

namespace store {

class StepGrid
{
public:
    // Fixed steps since the epoch (UTC).
    static StepGrid uniform(qint64 stepMs);
    // As the file comment says; `zone` is the local zone (the system's by default).
    static StepGrid local(qint64 stepMs, bool utc, const QTimeZone &zone = QTimeZone::systemTimeZone());

    qint64 stepMs() const { return m_stepMs; }
    // The start of the step holding t, and the start of the step after the one starting at
    // `start`.
    qint64 floor(qint64 t) const;
    qint64 next(qint64 start) const;
    // The longest of an hour and a minute that every step start is a multiple of (0: neither):
    // which table of aggregates can serve the steps.
    qint64 unitMs() const { return m_unitMs; }

private:
    enum class Kind { Uniform, Days, Hours };
    // The instants a local day's wall-clock time (seconds since its midnight) names: none when
    // the clock skipped it, two when it showed it twice.
    QVector<qint64> instants(qint64 julianDay, int secondOfDay) const;
    // The step starts of one local day, ascending.
    QVector<qint64> dayStarts(qint64 julianDay) const;
    qint64 julianDayOf(qint64 t) const;

    Kind m_kind = Kind::Uniform;
    qint64 m_stepMs = 0;
    qint64 m_unitMs = 0;
    QTimeZone m_zone;
};

} // namespace store
