#include "service/httpsink.h"

#include "service/http/text.h"

#include <cmath>

#include <QDateTime>
#include <QTcpSocket>
#include <QTimer>

namespace service {

using namespace http;

HttpSink::HttpSink(HttpOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    if (!m_options.history)
        m_recent = std::make_unique<RecentHistory>(m_options.recentKeepMs, 1000,
                                                   m_options.recentPointsPerPack);
    m_pingTimer = new QTimer(this);
    m_pingTimer->setInterval(15000);
    connect(m_pingTimer, &QTimer::timeout, this, &HttpSink::pingStreams);
}

HttpSink::~HttpSink()
{
    for (const StreamClient &client : m_streams) {
        if (client.socket)
            client.socket->abort();
    }
}

qint64 HttpSink::now() const
{
    return m_options.now ? m_options.now() : QDateTime::currentMSecsSinceEpoch();
}

HistorySource &HttpSink::historySource()
{
    return m_options.history ? *m_options.history : *m_recent;
}

HttpSink::PackState &HttpSink::state(const PackInfo &pack)
{
    auto found = m_packs.find(pack.id);
    if (found == m_packs.end()) {
        found = m_packs.emplace(pack.id, PackState()).first;
        found->second.spreadLimitMv = spreadLimitMv(nullptr);
    }
    found->second.info = pack;
    return found->second;
}

int HttpSink::spreadLimitMv(const bms::ConfigRecord *settings) const
{
    const QVector<monitor::AlarmRule> rules = monitor::effectiveRules(
        monitor::defaultRules(settings, m_options.intervalS), m_options.alarmChanges);
    for (const monitor::AlarmRule &rule : rules) {
        if (rule.enabled && rule.quantity == monitor::Quantity::CellSpread
            && rule.direction == monitor::Direction::Above)
            return int(std::lround(rule.set * 1000));
    }
    return 0;
}

void HttpSink::takeRestoredAlarms(PackState &s)
{
    if (!m_options.activeAlarms)
        return;
    // Restored alarms, as kept; their value now comes with alarmUpdated().
    for (const monitor::AlarmEvent &active : m_options.activeAlarms(s.info.id)) {
        const auto known = s.alarms.find(active.ruleId);
        if (known == s.alarms.end() || known->second.timeMs == 0)
            s.alarms[active.ruleId] = active;
    }
}

void HttpSink::known(const PackInfo &pack, qint64 lastSeenMs)
{
    PackState &s = state(pack);
    s.online = false;
    s.sinceMs = lastSeenMs;
    s.lastSeenMs = lastSeenMs;
    s.why = QStringLiteral("not seen since serve started");
    // Its alarms stay shown though no reading can evaluate them while it is away.
    takeRestoredAlarms(s);
    broadcastPack(s);
}

void HttpSink::attached(const PackInfo &pack, qint64 timeMs)
{
    PackState &s = state(pack);
    s.attached = true;
    if (!s.online)
        s.sinceMs = timeMs;
    broadcastPack(s);
}

void HttpSink::detached(const PackInfo &pack, qint64 timeMs, const QString &why)
{
    PackState &s = state(pack);
    s.attached = false;
    ++s.linkLosses;
    if (s.online || s.sinceMs == 0)
        s.sinceMs = timeMs;
    s.online = false;
    s.why = why;
    broadcastPack(s);
}

void HttpSink::settingsRead(const PackInfo &pack, const bms::ConfigRecord &settings)
{
    state(pack).spreadLimitMv = spreadLimitMv(&settings);
}

void HttpSink::reading(const PackInfo &pack, const PackReading &reading,
                       const monitor::EnergyTotals &energy)
{
    PackState &s = state(pack);
    takeRestoredAlarms(s);
    const qint64 day = m_localDays.julianDay(reading.timeMs);
    if (day != s.dayNumber) {
        // Today began between the last reading and this one: its energy counts from here.
        s.dayStart = s.haveReading ? s.energy : energy;
        s.dayNumber = day;
    }
    s.haveReading = true;
    s.last = reading;
    s.energy = energy;
    s.lastJson.clear();
    if (m_recent)
        m_recent->add(pack.id, reading);
    broadcastPack(s);
}

void HttpSink::readingMissed(const PackInfo &pack, qint64 timeMs, const QString &why)
{
    Q_UNUSED(timeMs)
    Q_UNUSED(why)
    ++state(pack).failures;
}

void HttpSink::availability(const PackInfo &pack, bool online, qint64 timeMs, const QString &why)
{
    PackState &s = state(pack);
    if (s.online != online || s.sinceMs == 0)
        s.sinceMs = timeMs;
    s.online = online;
    s.why = online ? QString() : why;
    broadcastPack(s);
}

void HttpSink::alarm(const PackInfo &pack, const monitor::AlarmEvent &event)
{
    PackState &s = state(pack);
    if (event.raised)
        s.alarms[event.ruleId] = event;
    else
        s.alarms.erase(event.ruleId);
    if (m_recent)
        m_recent->add(pack.id, event);
    broadcast("alarm", alarmJson(pack.id, event));
    broadcastPack(s);
}

void HttpSink::alarmUpdated(const PackInfo &pack, const monitor::AlarmEvent &event)
{
    PackState &s = state(pack);
    s.alarms[event.ruleId] = event;
    broadcastPack(s);
}

void HttpSink::stop(std::function<void()> done)
{
    m_pingTimer->stop();
    for (const StreamClient &client : m_streams) {
        if (client.socket)
            client.socket->disconnectFromHost();
    }
    m_streams.clear();
    if (m_server)
        m_server->close();
    done();
}

} // namespace service
