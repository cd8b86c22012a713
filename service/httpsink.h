#pragma once

// The HTTP side of `bmsctl serve`: Prometheus metrics, a read-only JSON API, a live stream of
// readings (server-sent events) and the dashboard compiled into the program. It is a sink: it
// keeps per pack what the reader tells it, so that no request ever touches the wire, and it
// answers on the reader's own event loop, without threads.
//
// Its parts live under service/http/: server (listener, connections, routing), metrics (the
// Prometheus exposition), api (the JSON API), stream (server-sent events), assets (the
// compiled-in files), history (where the charts come from) and text (numbers and JSON).

#include "service/http/history.h"
#include "monitor/bank.h"
#include "service/http/server.h"
#include "service/servestatus.h"
#include "service/sink.h"
#include "service/storestate.h"
#include "store/localday.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

class QUrlQuery;
class QTcpSocket;
class QTimer;

namespace service {

struct HttpOptions
{
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 9732; // 0: any free port (tests)
    double intervalS = 2; // the reader's interval, for the dashboard's idea of "late"
    // The pack's reading as `bmsctl status --json` writes it (one compact object).
    std::function<QByteArray(const PackInfo &, const PackReading &)> readingJson;
    // Where /history and /alarms?since= come from. Null: the readings of this process, the last
    // recentKeepMs of them.
    std::shared_ptr<HistorySource> history;
    // Threads with connections of their own that answer the history and alarm queries, so that
    // the store is never read on the reader's thread; null: `history` answers them there.
    std::shared_ptr<QueryPool> queries;
    // The state of serve's store for /metrics; empty: serve keeps no store.
    std::function<StoreState()> storeState;
    qint64 recentKeepMs = qint64(6) * 3600 * 1000;
    int recentPointsPerPack = 2048; // the bound of those readings, per pack
    // The user's changes to the default alarm rules: the dashboard highlights the cell spread
    // past the set threshold of the pack's cell_spread rule.
    monitor::RuleChanges alarmChanges;
    // The alarms the reader holds active for a pack, among them those restored from the store
    // after a restart, which no event announces; empty: the events alone.
    std::function<QVector<monitor::AlarmEvent>(const QString &packId)> activeAlarms;
    // The default rules the reader keeps off for a pack because its protection settings could
    // not be read (yet); empty: none are.
    std::function<QStringList(const QString &packId)> rulesOff;
    // Each alarm rule's state for a pack (/api/v1/packs/ID, /api/v1/status); empty: not shown.
    std::function<QVector<RuleStatus>(const QString &packId)> ruleStatus;
    // What serve knows of itself (/api/v1/status, /metrics); empty: the packs and store alone.
    std::function<ServeStatus()> serveStatus;
    // A request (line, headers, body) larger than this is answered 413 and its connection closed.
    qint64 maxRequestBytes = 16 * 1024;
    int maxStreamClients = 100;
    // At this many connections (in all, or from one address) the one that has waited longest
    // without a request in progress is closed to make room; one idle this long is closed
    // (streams excepted, they are kept alive by their pings); a request whose head takes longer
    // than headerTimeoutMs gets 408.
    int maxConnections = 256;
    int maxConnectionsPerAddress = 64;
    int idleTimeoutMs = 60000;
    int headerTimeoutMs = 10000;
    // Names the server answers to besides loopback names and addresses and its own addresses
    // (--allow-host); any other Host gets 421.
    QStringList allowedHosts;
    // From --web-config: users who may log in (none: no login) and fields for every answer.
    QMap<QString, QByteArray> users;
    QVector<QPair<QByteArray, QByteArray>> headers;
    http::TlsSettings tls; // from --web-config too; no certificate: plain HTTP
    int maxFailedLogins = 10; // a minute per client address, then 429
    // A stream client that falls this far behind, or has not taken anything for this long while
    // events waited for it, is dropped.
    qint64 maxStreamBacklogBytes = 256 * 1024;
    int streamStallMs = 60000;
    // Events kept for clients that resume with Last-Event-ID.
    int resumeEvents = 512;
    std::function<qint64()> now; // UTC ms; the system clock when empty
    // The reader's health estimates of a pack, and its banks; empty: not served.
    std::function<monitor::HealthReport(const QString &packId)> health;
    std::function<QVector<monitor::BankReport>()> banks;
};

// "127.0.0.1:9732", "[::1]:9732", "0.0.0.0:80", ":9732" (every address). False with a one-line
// reason for anything else.
bool parseListenAddress(const QString &text, QHostAddress &address, quint16 &port, QString &error);
// True for an address that reaches beyond this machine (not loopback).
bool listensBeyondLoopback(const QHostAddress &address);

class HttpSink : public QObject, public Sink
{
    Q_OBJECT
public:
    explicit HttpSink(HttpOptions options, QObject *parent = nullptr);
    ~HttpSink() override;

    // Binds the listening socket; false with a one-line reason.
    bool listen(QString &error);
    quint16 serverPort() const;
    // For a store made after the sink (serve makes the store first, but tests may not).
    void setStoreState(std::function<StoreState()> state) { m_options.storeState = std::move(state); }
    // For the sinks made after this one (the alarm command is made before, MQTT after).
    void setServeStatus(std::function<ServeStatus()> status)
    {
        m_options.serveStatus = std::move(status);
    }
    // Counters for the log and the benchmarks.
    qint64 streamClientsDropped() const { return m_streamDropped; }
    int streamClients() const { return int(m_streams.size()); }

    QString name() const override { return QStringLiteral("http"); }
    void known(const PackInfo &pack, qint64 lastSeenMs) override;
    void attached(const PackInfo &pack, qint64 timeMs) override;
    void detached(const PackInfo &pack, qint64 timeMs, const QString &why) override;
    void settingsRead(const PackInfo &pack, const bms::ConfigRecord &settings) override;
    void reading(const PackInfo &pack, const PackReading &reading,
                 const monitor::EnergyTotals &energy) override;
    void readingMissed(const PackInfo &pack, qint64 timeMs, const QString &why) override;
    void availability(const PackInfo &pack, bool online, qint64 timeMs,
                      const QString &why) override;
    void alarm(const PackInfo &pack, const monitor::AlarmEvent &event) override;
    void alarmUpdated(const PackInfo &pack, const monitor::AlarmEvent &event) override;
    void stop(std::function<void()> done) override;

private:
    struct PackState
    {
        PackInfo info;
        bool attached = false;
        bool online = false;
        qint64 sinceMs = 0; // online or offline since
        QString why; // the reason it went offline
        bool haveReading = false;
        qint64 lastSeenMs = 0; // of a pack known from the store, before a reading of this run
        PackReading last;
        mutable QByteArray lastJson; // made when first asked for
        monitor::EnergyTotals energy;
        monitor::EnergyTotals dayStart; // the totals when today (local time) began
        qint64 dayNumber = 0; // Julian day of the local date of the last reading
        std::map<QString, monitor::AlarmEvent> alarms; // active, by rule id
        qint64 failures = 0;
        qint64 linkLosses = 0;
        int spreadLimitMv = 0; // 0: no spread rule
        // The pack as the stream's clients last had it; empty: the next event carries it whole.
        mutable QJsonObject streamed;
    };
    using Response = http::Response;
    // A store query the route left for the query pool: run() answers it on a pool thread,
    // with only what it captured and the source it is given.
    struct Deferred
    {
        std::function<Response(HistorySource &)> run;
    };

    PackState &state(const PackInfo &pack);
    // The alarms the reader restored from the store, which no event announces.
    void takeRestoredAlarms(PackState &state);
    int spreadLimitMv(const bms::ConfigRecord *settings) const;
    qint64 now() const;
    HistorySource &historySource();

    // The server and its routing (http/server.cpp): a route is one line in route().
    void handle(const http::Exchange &exchange);
    Response route(const QString &path, const QUrlQuery &query, Deferred *deferred = nullptr);
    // Runs a deferred query on the pool and answers the client when it is done; 503 at once
    // when the pool's queue is full.
    void defer(Deferred deferred, const http::Exchange &exchange);
    // The Prometheus exposition (http/metrics.cpp): a family is one block in metrics().
    Response metrics() const;
    // The JSON API (http/api.cpp).
    Response packs() const;
    Response pack(const QString &id) const;
    Response history(const QString &id, const QUrlQuery &query, Deferred *deferred = nullptr);
    Response energy(const QString &id, const QUrlQuery &query, Deferred *deferred = nullptr);
    Response alarms(const QUrlQuery &query, Deferred *deferred = nullptr);
    // The store's side of them: thread-safe, they touch nothing of the sink.
    // `asked`: the step asked for, before it was rounded to one the store's tables hold.
    // `knownCells`: the pack's cells as the sink last read them, -1 when it did not read it.
    static Response historyAnswer(const QString &id, qint64 since, qint64 until, qint64 step,
                                  qint64 asked, int knownCells, qint64 nowMs,
                                  HistorySource &source);
    static Response energyAnswer(const QString &id, int days, qint64 nowMs, bool known,
                                 HistorySource &source);
    static Response alarmsAnswer(const QString &packId, qint64 since, int skip,
                                 HistorySource &source);
    // `withRules`: with the state of each of its alarm rules, for the pack's own answer.
    QByteArray packJson(const PackState &state, bool withRules = false) const;
    // serve's own state (http/status.cpp): /api/v1/status and its /metrics families.
    Response status() const;
    void serveMetrics(QByteArray &text) const;
    QByteArray rulesJson(const QString &packId) const;
    // The health estimates (http/health.cpp).
    Response packHealth(const QString &id) const;
    Response banks() const;
    void healthMetrics(QByteArray &text) const;
    // The store's state (http/metrics.cpp), when serve keeps one.
    void storeMetrics(QByteArray &text) const;
    static Response jsonError(int status, const QString &message, const QString &parameter = {});
    // The dashboard's files (http/assets.cpp).
    Response asset(const QString &path) const;
    // The live stream (http/stream.cpp).
    void openStream(const http::Exchange &exchange);
    QByteArray streamEvent(const QByteArray &name, const QByteArray &data);
    // exact: every change, however small (a joining client's catch-up).
    void broadcastPack(const PackState &state, bool exact = false);
    void broadcast(const QByteArray &event, const QByteArray &data);
    void pingStreams();

    HttpOptions m_options;
    std::unique_ptr<http::Server> m_server;
    std::unique_ptr<RecentHistory> m_recent;
    store::LocalDays m_localDays; // the day of each reading, without asking the zone each time
    std::map<QString, PackState> m_packs;
    struct StreamClient
    {
        QPointer<QTcpSocket> socket;
        qint64 stalledSinceMs = -1; // since when its backlog has not moved; -1: it reads
        qint64 backlog = 0; // what it still had to take then
    };
    std::vector<StreamClient> m_streams;
    // The last events sent, with their ids, for a client that comes back with Last-Event-ID.
    struct SentEvent
    {
        qint64 id;
        QByteArray text;
    };
    std::deque<SentEvent> m_sent;
    qint64 m_sentBytes = 0;
    qint64 m_lastEventId = 0;
    QTimer *m_pingTimer = nullptr;
    qint64 m_streamDropped = 0;
    qint64 m_queriesRefused = 0; // store queries answered 503: the pool's queue was full
};

} // namespace service
