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
        if (!m_reader->steps(range, store::StepGrid::local(stepMs, false), rows, error))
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
    return alarmRows(QString(), sinceMs, 0, -1, events, error);
}

bool StoreHistory::alarmEventsPage(qint64 sinceMs, int skip, int limit, const QString &packId,
                                   QVector<PastAlarm> &events, QString &error)
{
    return alarmRows(packId, sinceMs, skip, limit, events, error);
}

void StoreHistory::interrupt()
{
    m_reader->interrupt();
}

bool StoreHistory::alarmRows(const QString &packId, qint64 sinceMs, int skip, int limit,
                             QVector<PastAlarm> &events, QString &error)
{
    events.clear();
    store::Range range;
    range.packId = packId;
    range.sinceMs = sinceMs;
    range.skip = skip;
    range.limit = limit;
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

std::shared_ptr<StoreQueryPool> StoreQueryPool::open(const QString &path, int threads,
                                                     int queueLimit, qint64 stepLimitMs,
                                                     QString &why)
{
    std::shared_ptr<StoreQueryPool> pool(new StoreQueryPool());
    pool->m_queueLimit = queueLimit;
    for (int i = 0; i < threads; ++i) {
        std::unique_ptr<StoreHistory> source = StoreHistory::open(path, why);
        if (!source)
            return nullptr;
        source->m_reader->setStepLimitMs(stepLimitMs);
        pool->m_sources.push_back(std::move(source));
    }
    StoreQueryPool *raw = pool.get();
    for (const std::unique_ptr<StoreHistory> &source : pool->m_sources) {
        StoreHistory *s = source.get();
        pool->m_threads.emplace_back([raw, s] { raw->work(*s); });
    }
    return pool;
}

StoreQueryPool::~StoreQueryPool()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_wake.notify_all();
    for (const std::unique_ptr<StoreHistory> &source : m_sources)
        source->interrupt();
    for (std::thread &thread : m_threads)
        thread.join();
}

bool StoreQueryPool::submit(std::function<void(HistorySource &)> job)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_stopping || int(m_queue.size()) >= m_queueLimit) {
            ++m_refused;
            return false;
        }
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

qint64 StoreQueryPool::refused() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_refused;
}

void StoreQueryPool::work(StoreHistory &source)
{
    for (;;) {
        std::function<void(HistorySource &)> job;
        {
            std::unique_lock<std::mutex> guard(m_mutex);
            m_wake.wait(guard, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        job(source);
    }
}

} // namespace service
