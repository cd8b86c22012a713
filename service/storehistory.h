#pragma once

// The HTTP sink's history from the store: a read-only connection of its own (WAL lets it read
// while the store's writer writes), the same rows `bmsctl history` gives; and a pool of such
// connections on threads of their own, so that no query runs on the reader's thread.

#include "service/httpsink.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace store {
class Reader;
}

namespace service {

class StoreHistory : public HistorySource
{
public:
    // Null with a one-line reason when the store cannot be read.
    static std::unique_ptr<StoreHistory> open(const QString &path, QString &why);
    ~StoreHistory() override;

    // Steps of whole minutes come from the store's per-minute aggregates; finer ones from its
    // raw readings.
    bool history(const QString &packId, qint64 sinceMs, qint64 untilMs, qint64 stepMs,
                 QVector<HistoryPoint> &points, QString &error) override;
    bool alarmEvents(qint64 sinceMs, QVector<PastAlarm> &events, QString &error) override;
    bool energyDays(const QString &packId, int days, qint64 nowMs,
                    QVector<store::EnergyStep> &steps, QString &error) override;
    bool alarmEventsPage(qint64 sinceMs, int skip, int limit, const QString &packId,
                         QVector<PastAlarm> &events, QString &error) override;
    // From any thread: the query running now fails at once, and so does every one after.
    void interrupt();

private:
    friend class StoreQueryPool;
    bool alarmRows(const QString &packId, qint64 sinceMs, int skip, int limit,
                   QVector<PastAlarm> &events, QString &error);
    explicit StoreHistory(std::unique_ptr<store::Reader> reader);
    std::unique_ptr<store::Reader> m_reader;
};

// `threads` StoreHistory connections, each on a thread of its own, and a queue of at most
// `queueLimit` jobs waiting for one; what does not fit is refused at once (the client gets
// 503 and tries again), so a burst of heavy queries costs the clients time, never the reader.
class StoreQueryPool : public QueryPool
{
public:
    // Null with a one-line reason when the store cannot be read. stepLimitMs bounds each step
    // of a query (a query that takes longer fails with an error).
    static std::shared_ptr<StoreQueryPool> open(const QString &path, int threads, int queueLimit,
                                                qint64 stepLimitMs, QString &why);
    ~StoreQueryPool() override; // cuts running queries short, drops waiting ones, joins
    bool submit(std::function<void(HistorySource &)> job) override;

    qint64 refused() const;

private:
    StoreQueryPool() = default;
    void work(StoreHistory &source);

    std::vector<std::unique_ptr<StoreHistory>> m_sources;
    std::vector<std::thread> m_threads;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void(HistorySource &)>> m_queue;
    int m_queueLimit = 0;
    bool m_stopping = false;
    qint64 m_refused = 0;
};

} // namespace service
