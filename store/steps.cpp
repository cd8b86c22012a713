#include "store/steps.h"

#include <algorithm>

#include <QDateTime>

namespace store {

namespace {

    constexpr qint64 MinuteMs = 60000;
    constexpr qint64 HourMs = 3600000;
    constexpr qint64 DayMs = 86400000;
    constexpr qint64 EpochJulianDay = 2440588; // 1970-01-01

    qint64 floorTo(qint64 t, qint64 step)
    {
        return t >= 0 ? t / step * step : -((-t + step - 1) / step) * step;
    }

    qint64 positiveMod(qint64 a, qint64 b)
    {
        const qint64 m = a % b;
        return m < 0 ? m + b : m;
    }

    int offsetAt(const QTimeZone &zone, qint64 utcMs)
    {
        return zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC));
    }

} // namespace

StepGrid StepGrid::uniform(qint64 stepMs)
{
    StepGrid g;
    g.m_kind = Kind::Uniform;
    g.m_stepMs = stepMs;
    g.m_unitMs = stepMs % HourMs == 0 ? HourMs : stepMs % MinuteMs == 0 ? MinuteMs : 0;
    return g;
}

StepGrid StepGrid::local(qint64 stepMs, bool utc, const QTimeZone &zone)
{
    if (utc || stepMs < HourMs || !zone.isValid())
        return uniform(stepMs);
    StepGrid g;
    g.m_stepMs = stepMs;
    g.m_zone = zone;
    if (stepMs % DayMs == 0)
        g.m_kind = Kind::Days;
    else if (stepMs % HourMs == 0 && DayMs % stepMs == 0)
        g.m_kind = Kind::Hours;
    else
        return uniform(stepMs);
    // The zone's offsets over the years around now decide which aggregates line up with its
    // hours: whole hours in Berlin, half hours in St John's.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    g.m_unitMs = HourMs;
    for (int month = -36; month <= 36; month += 3) {
        const qint64 offsetMs = qint64(offsetAt(zone, now + month * 30 * DayMs)) * 1000;
        if (offsetMs % HourMs != 0)
            g.m_unitMs = offsetMs % MinuteMs == 0 ? qMin(g.m_unitMs, MinuteMs) : 0;
    }
    return g;
}

qint64 StepGrid::julianDayOf(qint64 t) const
{
    return QDateTime::fromMSecsSinceEpoch(t, m_zone).date().toJulianDay();
}

QVector<qint64> StepGrid::instants(qint64 julianDay, int secondOfDay) const
{
    // Wall-clock milliseconds as if the zone were UTC; an instant names that wall time when its
    // own offset brings it there.
    const qint64 wall = (julianDay - EpochJulianDay) * DayMs + qint64(secondOfDay) * 1000;
    QVector<qint64> found;
    for (const qint64 probe : {wall - DayMs, wall, wall + DayMs}) {
        const qint64 u = wall - qint64(offsetAt(m_zone, probe)) * 1000;
        if (u + qint64(offsetAt(m_zone, u)) * 1000 == wall && !found.contains(u))
            found.append(u);
    }
    std::sort(found.begin(), found.end());
    return found;
}

QVector<qint64> StepGrid::dayStarts(qint64 julianDay) const
{
    // A zone may skip midnight itself: the day then starts when its clock does.
    QVector<qint64> starts{QDate::fromJulianDay(julianDay).startOfDay(m_zone).toMSecsSinceEpoch()};
    const int stepS = int(m_stepMs / 1000);
    for (int s = stepS; s < 86400; s += stepS) {
        for (const qint64 u : instants(julianDay, s)) {
            if (u > starts.last())
                starts.append(u);
        }
    }
    return starts;
}

qint64 StepGrid::floor(qint64 t) const
{
    switch (m_kind) {
    case Kind::Uniform:
        return floorTo(t, m_stepMs);
    case Kind::Days: {
        const qint64 days = m_stepMs / DayMs;
        qint64 jd = julianDayOf(t);
        jd -= positiveMod(jd - EpochJulianDay, days);
        return QDate::fromJulianDay(jd).startOfDay(m_zone).toMSecsSinceEpoch();
    }
    case Kind::Hours: {
        const qint64 jd = julianDayOf(t);
        const QVector<qint64> starts = dayStarts(jd);
        const auto it = std::upper_bound(starts.begin(), starts.end(), t);
        return it == starts.begin() ? dayStarts(jd - 1).last() : *(it - 1);
    }
    }
    return t;
}

qint64 StepGrid::next(qint64 start) const
{
    switch (m_kind) {
    case Kind::Uniform:
        return start + m_stepMs;
    case Kind::Days: {
        const qint64 days = m_stepMs / DayMs;
        qint64 jd = julianDayOf(start);
        jd -= positiveMod(jd - EpochJulianDay, days);
        return QDate::fromJulianDay(jd + days).startOfDay(m_zone).toMSecsSinceEpoch();
    }
    case Kind::Hours: {
        const qint64 jd = julianDayOf(start);
        const QVector<qint64> starts = dayStarts(jd);
        const auto it = std::upper_bound(starts.begin(), starts.end(), start);
        return it == starts.end() ? dayStarts(jd + 1).first() : *it;
    }
    }
    return start + m_stepMs;
}

} // namespace store
