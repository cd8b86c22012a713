#include "service/storehistory.h"

#include "store/reader.h"

namespace service {

StoreHistory::StoreHistory(std::unique_ptr<store::Reader> reader)
    : m_reader(std::move(reader))
{
}

StoreHistory::~StoreHistory() = default;

std::unique_ptr<StoreHistory> StoreHistory::open(const QString &path, QString &why)
{
    store::OpenProblem problem = store::OpenProblem::None;
    std::unique_ptr<store::Reader> reader = store::Reader::open(path, problem, why);
    if (!reader)
        return nullptr;
    return std::unique_ptr<StoreHistory>(new StoreHistory(std::move(reader)));
}

bool StoreHistory::history(const QString &packId, qint64 sinceMs, qint64 untilMs, qint64 stepMs,
                           QVector<HistoryPoint> &points, QString &error)
{
    points.clear();
    if (stepMs <= 0)
        return true;
    store::Range range;
    range.packId = packId;
    range.sinceMs = sinceMs;
    range.untilMs = untilMs;
    if (stepMs % 60000 == 0) {
        QVector<store::StepRow> rows;
        if (!m_reader->steps(range, stepMs, rows, error))
            return false;
        points.reserve(rows.size());
        for (const store::StepRow &row : rows) {
            if (row.count == 0 || row.timeMs < sinceMs - stepMs || row.timeMs >= untilMs)
                continue;
            HistoryPoint point;
            point.timeMs = row.timeMs;
            point.count = int(row.count);
            const auto mean = [&row](store::Field field) {
                const store::FieldStats &stats = row.fields[int(field)];
                return stats.count > 0 ? stats.mean() : 0.0;
            };
            const store::Field cells[] = {store::Field::Cell1, store::Field::Cell2,
                                          store::Field::Cell3, store::Field::Cell4};
            for (int i = 0; i < bms::MaxCells; ++i) {
                if (row.fields[int(cells[i])].count == 0)
                    break;
                point.cellMv[i] = mean(cells[i]);
                point.cells = i + 1;
            }
            point.packMv = mean(store::Field::PackVoltage);
            point.currentMa = mean(store::Field::Current);
            point.soc = mean(store::Field::Soc);
            point.temperatureDeci = mean(store::Field::Temperature);
            points.append(point);
        }
        return true;
    }
    HistoryPoint point;
    qint64 step = -1;
    const bool ok = m_reader->readings(
        range,
        [&](const store::RawReading &reading) {
            const qint64 index = (reading.timeMs - sinceMs) / stepMs;
            if (index != step) {
                if (point.count > 0) {
                    closePoint(point);
                    points.append(point);
                }
                point = HistoryPoint();
                point.timeMs = sinceMs + index * stepMs;
                step = index;
            }
            addToPoint(point, reading.record);
            return true;
        },
        error);
    if (!ok)
        return false;
    if (point.count > 0) {
        closePoint(point);
        points.append(point);
    }
    return true;
}

bool StoreHistory::energyDays(const QString &packId, int days, qint64 nowMs,
                              QVector<store::EnergyStep> &steps, QString &error)
{
    const store::StepGrid grid = store::StepGrid::local(qint64(86400000), false);
    store::Range range;
    range.packId = packId;
    range.untilMs = nowMs + 1;
    range.sinceMs = grid.floor(nowMs);
    for (int i = 1; i < days; ++i)
        range.sinceMs = grid.floor(range.sinceMs - 1);
    return m_reader->energy(range, grid, steps, error);
}

bool StoreHistory::alarmEvents(qint64 sinceMs, QVector<PastAlarm> &events, QString &error)
{
    events.clear();
    store::Range range;
    range.sinceMs = sinceMs;
    QVector<store::AlarmRecord> rows;
    if (!m_reader->alarms(range, false, rows, error))
        return false;
    events.reserve(rows.size());
    for (const store::AlarmRecord &row : rows) {
        PastAlarm past;
        past.packId = row.packId;
        monitor::AlarmEvent &event = past.event;
        event.timeMs = row.timeMs;
        event.ruleId = row.rule;
        event.raised = row.raised;
        event.severity = row.severity == QLatin1String("critical") ? monitor::Severity::Critical
                                                                    : monitor::Severity::Warning;
        monitor::parseQuantity(row.quantity, event.quantity);
        event.value = row.value;
        event.limit = row.limit;
        event.cell = row.cell;
        events.append(past);
    }
    return true;
}

} // namespace service
