#pragma once

// The history the API charts: where it comes from (the store, or the readings this process has
// seen) and the means of one step of it.

#include "service/sink.h"
#include "store/records.h"

#include <functional>
#include <map>

#include <QString>
#include <QVector>

namespace service {

// The means of the readings of one step of a pack's history.
struct HistoryPoint
{
    qint64 timeMs = 0; // the start of the step
    int count = 0; // readings in the step
    int cells = 0;
    double cellMv[bms::MaxCells] = {0, 0, 0, 0};
    double packMv = 0;
    double currentMa = 0;
    double soc = 0; // percent
    double temperatureDeci = 0; // tenths of a degree Celsius
};

// Sums a reading into a point; closePoint() turns the sums into means.
void addToPoint(HistoryPoint &point, const bms::StatusRecord &record);
void closePoint(HistoryPoint &point);

struct PastAlarm
{
    QString packId;
    monitor::AlarmEvent event;
};

// Where the history and the past alarm events come from: the store, or the readings this
// process has seen. Called on the reader's thread; a query must be quick (it is answered
// while the reading loop waits).
class HistorySource
{
public:
    virtual ~HistorySource() = default;
    // One point per step of stepMs from sinceMs on, up to untilMs (exclusive), for the steps that
    // hold readings; an empty step is a gap and is left out. False with a one-line reason when
    // the history cannot be read.
    virtual bool history(const QString &packId, qint64 sinceMs, qint64 untilMs, qint64 stepMs,
                         QVector<HistoryPoint> &points, QString &error)
        = 0;
    // The alarm events of every pack from sinceMs on, oldest first.
    virtual bool alarmEvents(qint64 sinceMs, QVector<PastAlarm> &events, QString &error) = 0;
    // The energy and charge of a pack on each of the last `days` local days up to nowMs, today
    // last. False with a reason when the source keeps no energy per day (no store).
    virtual bool energyDays(const QString &packId, int days, qint64 nowMs,
                            QVector<store::EnergyStep> &steps, QString &error)
    {
        Q_UNUSED(packId);
        Q_UNUSED(days);
        Q_UNUSED(nowMs);
        steps.clear();
        error = QStringLiteral("energy per day comes from the store, and serve runs without one");
        return false;
    }
    // At most `limit` of the alarm events from sinceMs on (of one pack, unless packId is
    // empty), the first `skip` of those at sinceMs itself left out: a page of a long list.
    virtual bool alarmEventsPage(qint64 sinceMs, int skip, int limit, const QString &packId,
                                 QVector<PastAlarm> &events, QString &error);
};

// Runs queries on threads of their own, each with a HistorySource of its own.
class QueryPool
{
public:
    virtual ~QueryPool() = default;
    // False, at once, when `job` cannot be queued (the queue is full).
    virtual bool submit(std::function<void(HistorySource &)> job) = 0;
};

// The readings and alarm events of this process, the last `keepMs` of them: the history when
// serve runs without a store. At most `maxPointsPerPack` readings of a pack are held, however
// many packs and however short the interval: past that, the older half is thinned to every
// other reading, so the whole span stays, in coarser steps the older it is.
class RecentHistory : public HistorySource
{
public:
    explicit RecentHistory(qint64 keepMs, int keepEvents = 1000, int maxPointsPerPack = 2048);
    void add(const QString &packId, const PackReading &reading);
    void add(const QString &packId, const monitor::AlarmEvent &event);

    bool history(const QString &packId, qint64 sinceMs, qint64 untilMs, qint64 stepMs,
                 QVector<HistoryPoint> &points, QString &error) override;
    bool alarmEvents(qint64 sinceMs, QVector<PastAlarm> &events, QString &error) override;

private:
    struct Row
    {
        qint64 timeMs;
        bms::StatusRecord record;
    };
    qint64 m_keepMs;
    int m_keepEvents;
    int m_maxPoints;
    std::map<QString, QVector<Row>> m_rows; // oldest first
    QVector<PastAlarm> m_events;
};

} // namespace service
