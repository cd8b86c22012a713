#include "service/http/history.h"

#include <algorithm>

namespace service {

void addToPoint(HistoryPoint &point, const bms::StatusRecord &r)
{
    point.cells = std::max(point.cells, r.cellsCarried);
    for (int i = 0; i < r.cellsCarried; ++i)
        point.cellMv[i] += r.cellMillivolts[i];
    point.packMv += r.packMillivolts;
    point.currentMa += r.currentMilliamps;
    point.soc += r.stateOfCharge;
    point.temperatureDeci += r.temperatureDeci;
    ++point.count;
}

void closePoint(HistoryPoint &point)
{
    if (point.count == 0)
        return;
    for (double &mv : point.cellMv)
        mv /= point.count;
    point.packMv /= point.count;
    point.currentMa /= point.count;
    point.soc /= point.count;
    point.temperatureDeci /= point.count;
}

bool HistorySource::alarmEventsPage(qint64 sinceMs, int skip, int limit, const QString &packId,
                                    QVector<PastAlarm> &events, QString &error)
{
    QVector<PastAlarm> all;
    if (!alarmEvents(sinceMs, all, error))
        return false;
    events.clear();
    for (const PastAlarm &past : std::as_const(all)) {
        if (!packId.isEmpty() && past.packId != packId)
            continue;
        if (past.event.timeMs == sinceMs && skip > 0) {
            --skip;
            continue;
        }
        if (events.size() >= limit)
            break;
        events.append(past);
    }
    return true;
}

RecentHistory::RecentHistory(qint64 keepMs, int keepEvents, int maxPointsPerPack)
    : m_keepMs(keepMs), m_keepEvents(keepEvents), m_maxPoints(std::max(4, maxPointsPerPack))
{
}

void RecentHistory::add(const QString &packId, const PackReading &reading)
{
    QVector<Row> &rows = m_rows[packId];
    if (!rows.isEmpty() && reading.timeMs < rows.last().timeMs)
        rows.clear(); // the clock went back: what we hold no longer lines up
    rows.append({reading.timeMs, reading.record});
    // Drop the old rows in batches, so that the vector is not shifted at every reading.
    const qint64 cutoff = reading.timeMs - m_keepMs;
    if (rows.first().timeMs < cutoff - m_keepMs / 8) {
        const auto keep = std::lower_bound(rows.begin(), rows.end(), cutoff,
                                           [](const Row &row, qint64 t) { return row.timeMs < t; });
        rows.erase(rows.begin(), keep);
    }
    if (rows.size() > m_maxPoints) {
        // Every other reading of the older half goes: a quarter of the rows, so this runs once
        // per quarter of the bound, not at every reading.
        const qsizetype half = rows.size() / 2;
        qsizetype out = 0;
        for (qsizetype i = 0; i < half; i += 2)
            rows[out++] = rows[i];
        for (qsizetype i = half; i < rows.size(); ++i)
            rows[out++] = rows[i];
        rows.resize(out);
    }
}

void RecentHistory::add(const QString &packId, const monitor::AlarmEvent &event)
{
    m_events.append({packId, event});
    if (m_events.size() > m_keepEvents + m_keepEvents / 8)
        m_events.remove(0, m_events.size() - m_keepEvents);
}

bool RecentHistory::history(const QString &packId, qint64 sinceMs, qint64 untilMs, qint64 stepMs,
                            QVector<HistoryPoint> &points, QString &error)
{
    Q_UNUSED(error)
    points.clear();
    const auto found = m_rows.find(packId);
    if (found == m_rows.end() || stepMs <= 0)
        return true;
    const QVector<Row> &rows = found->second;
    auto row = std::lower_bound(rows.begin(), rows.end(), sinceMs,
                                [](const Row &r, qint64 t) { return r.timeMs < t; });
    HistoryPoint point;
    qint64 step = -1;
    for (; row != rows.end() && row->timeMs < untilMs; ++row) {
        const qint64 index = (row->timeMs - sinceMs) / stepMs;
        if (index != step) {
            if (point.count > 0) {
                closePoint(point);
                points.append(point);
            }
            point = HistoryPoint();
            point.timeMs = sinceMs + index * stepMs;
            step = index;
        }
        addToPoint(point, row->record);
    }
    if (point.count > 0) {
        closePoint(point);
        points.append(point);
    }
    return true;
}

bool RecentHistory::alarmEvents(qint64 sinceMs, QVector<PastAlarm> &events, QString &error)
{
    Q_UNUSED(error)
    events.clear();
    for (const PastAlarm &past : m_events) {
        if (past.event.timeMs >= sinceMs)
            events.append(past);
    }
    return true;
}

} // namespace service
