// The reader's share of the health estimates: each pack's engine is restored when the pack first
// appears, fed every valid reading, and handed to the sinks about once a minute.

#include "service/log.h"
#include "service/reader.h"

namespace service {

void Reader::restoreHealth(Pack &pack)
{
    pack.health = monitor::HealthEngine(
        monitor::HealthOptions{monitor::Chemistry::Nmc, 0, m_options.intervalS});
    if (!m_state)
        return;
    const QJsonObject state = m_state->healthState(pack.info.id);
    if (state.isEmpty()) {
        pack.health.startAfresh(QStringLiteral("no estimates kept for this pack: a new pack "
                                               "starts afresh"));
    } else if (!pack.health.restoreState(state)) {
        logLine(QStringLiteral("%1: the health estimates kept in the store are of another "
                               "version; starting afresh")
                    .arg(pack.info.id));
        pack.health.startAfresh(QStringLiteral("the estimates kept were of another version: "
                                               "started afresh"));
    }
}

void Reader::healthReading(Pack &pack, const PackReading &reading)
{
    pack.health.reading(reading.timeMs, reading.record);
    pack.lastPackVolts = reading.record.packMillivolts / 1000.0;
    // A clock set back starts the minute over.
    if (reading.timeMs - pack.healthSentMs >= HealthSaveIntervalMs
        || reading.timeMs < pack.healthSentMs)
        sendHealth(pack, reading.timeMs);
}

void Reader::sendHealth(Pack &pack, qint64 timeMs)
{
    if (pack.health.report().readings == 0)
        return;
    pack.healthSentMs = timeMs;
    const monitor::HealthReport report = pack.health.report();
    const QJsonObject state = pack.health.saveState();
    for (Sink *sink : m_sinks) {
        if (m_stopping)
            return;
        sink->health(pack.info, report, state);
    }
    for (const monitor::BankReport &bank : banks()) {
        if (!bank.packs.contains(pack.info.id))
            continue;
        for (Sink *sink : m_sinks) {
            if (m_stopping)
                return;
            sink->bankHealth(bank, timeMs);
        }
    }
}

monitor::HealthReport Reader::health(const QString &id) const
{
    const auto found = m_packs.find(id);
    return found == m_packs.end() ? monitor::HealthReport{} : found->second->health.report();
}

QVector<monitor::BankReport> Reader::banks() const
{
    QVector<monitor::BankReport> reports;
    for (const monitor::BankDefinition &bank : m_options.banks) {
        QVector<monitor::BankMember> members;
        for (const QString &id : bank.packs) {
            const auto found = m_packs.find(id);
            if (found == m_packs.end())
                continue;
            const Pack &pack = *found->second;
            monitor::BankMember m;
            m.id = id;
            m.online = pack.availability == Availability::Online;
            m.report = pack.health.report();
            m.known = m.report.readings > 0;
            m.packVolts = pack.lastPackVolts;
            members.append(m);
        }
        reports.append(monitor::bankReport(bank, members));
    }
    return reports;
}

} // namespace service
