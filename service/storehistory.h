#pragma once

// The HTTP sink's history from the store: a read-only connection of its own (WAL lets it read
// while the store's writer writes), the same rows `bmsctl history` gives.

#include "service/httpsink.h"

#include <memory>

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

private:
    explicit StoreHistory(std::unique_ptr<store::Reader> reader);
    std::unique_ptr<store::Reader> m_reader;
};

} // namespace service
