#pragma once

// The reader's log: one line per pack that comes online or goes offline (a link lost, an
// adapter gone, a pack gone silent), per run of readings without a valid reply, and per alarm
// raised or cleared. Lines go through service::logLine().

#include "service/sink.h"

#include <map>

namespace service {

class LogSink : public Sink
{
public:
    QString name() const override { return QStringLiteral("log"); }
    void known(const PackInfo &pack, qint64 lastSeenMs) override;
    void detached(const PackInfo &pack, qint64 timeMs, const QString &why) override;
    void reading(const PackInfo &pack, const PackReading &reading,
                 const monitor::EnergyTotals &energy) override;
    void readingMissed(const PackInfo &pack, qint64 timeMs, const QString &why) override;
    void availability(const PackInfo &pack, bool online, qint64 timeMs,
                      const QString &why) override;
    void alarm(const PackInfo &pack, const monitor::AlarmEvent &event) override;

    // "cell 2 at 3.651 V, limit 3.600 V" and the like.
    static QString describe(const monitor::AlarmEvent &event);

private:
    struct PackLog
    {
        bool online = false;
        int misses = 0; // in a row, since the last valid reading
        QString lastMissWhy;
        bool missesInOutage = false; // the offline line already covers them
        qint64 offlineAtMs = -1; // the offline line said it: the detach at that time is covered
        QString offlineWhy;
    };
    std::map<QString, PackLog> m_packs;
};

} // namespace service
