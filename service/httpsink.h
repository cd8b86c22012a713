#pragma once

// The HTTP side of `bmsctl serve`: Prometheus metrics, a read-only JSON API, a live stream of
// readings (server-sent events) and the dashboard compiled into the program. It is a sink: it
// keeps per pack what the reader tells it, so that no request ever touches the wire, and it
// answers on the reader's own event loop (Qt HttpServer), without threads.

#include "service/sink.h"

#include <functional>
#include <map>
#include <memory>

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

class QHttpServerRequest;
class QHttpServerResponder;
class QTcpSocket;
class QTimer;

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
                         QVector<HistoryPoint> &points, QString &error) = 0;
    // The alarm events of every pack from sinceMs on, oldest first.
    virtual bool alarmEvents(qint64 sinceMs, QVector<PastAlarm> &events, QString &error) = 0;
};

// The readings and alarm events of this process, the last `keepMs` of them: the history when
// serve runs without a store.
class RecentHistory : public HistorySource
{
public:
    explicit RecentHistory(qint64 keepMs, int keepEvents = 1000);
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
    std::map<QString, QVector<Row>> m_rows; // oldest first
    QVector<PastAlarm> m_events;
};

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
    qint64 recentKeepMs = qint64(6) * 3600 * 1000;
    // The user's changes to the default alarm rules: the dashboard highlights the cell spread
    // past the set threshold of the pack's cell_spread rule.
    monitor::RuleChanges alarmChanges;
    // The alarms the reader holds active for a pack, among them those restored from the store
    // after a restart, which no event announces; empty: the events alone.
    std::function<QVector<monitor::AlarmEvent>(const QString &packId)> activeAlarms;
    // A request (line, headers, body) larger than this is answered 413 and its connection closed.
    qint64 maxRequestBytes = 16 * 1024;
    int maxStreamClients = 100;
    // Connections beyond this many are closed at once; one idle this long is closed (streams
    // excepted, they are kept alive by their pings).
    int maxConnections = 256;
    int idleTimeoutMs = 60000;
    // A stream client that falls this far behind is dropped.
    qint64 maxStreamBacklogBytes = 256 * 1024;
    std::function<qint64()> now; // UTC ms; the system clock when empty
};

// "127.0.0.1:9732", "[::1]:9732", "0.0.0.0:80", ":9732" (every address). False with a one-line
// reason for anything else.
bool parseListenAddress(const QString &text, QHostAddress &address, quint16 &port,
                        QString &error);
// True for an address that reaches beyond this machine (not loopback).
bool listensBeyondLoopback(const QHostAddress &address);

class HttpServer;

class HttpSink : public QObject, public Sink
{
    Q_OBJECT
public:
    explicit HttpSink(HttpOptions options, QObject *parent = nullptr);
    ~HttpSink() override;

    // Binds the listening socket; false with a one-line reason.
    bool listen(QString &error);
    quint16 serverPort() const;
    // Counters for the log and the benchmarks.
    qint64 streamClientsDropped() const { return m_streamDropped; }
    int streamClients() const { return int(m_streams.size()); }

    QString name() const override { return QStringLiteral("http"); }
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
    friend class HttpServer;

    struct PackState
    {
        PackInfo info;
        bool attached = false;
        bool online = false;
        qint64 sinceMs = 0; // online or offline since
        QString why; // the reason it went offline
        bool haveReading = false;
        PackReading last;
        mutable QByteArray lastJson; // made when first asked for
        monitor::EnergyTotals energy;
        monitor::EnergyTotals dayStart; // the totals when today (local time) began
        qint64 dayNumber = 0; // Julian day of the local date of the last reading
        std::map<QString, monitor::AlarmEvent> alarms; // active, by rule id
        qint64 failures = 0;
        qint64 linkLosses = 0;
        int spreadLimitMv = 0; // 0: no spread rule
    };
    struct Response
    {
        int status = 200;
        QByteArray type;
        QByteArray body;
        QByteArray allow; // for 405
        QByteArray cache = "no-store";
    };

    PackState &state(const PackInfo &pack);
    int spreadLimitMv(const bms::ConfigRecord *settings) const;
    qint64 now() const;
    HistorySource &historySource();

    void handle(const QHttpServerRequest &request, QTcpSocket *socket,
                QHttpServerResponder &responder);
    Response route(const QString &path, const QHttpServerRequest &request);
    Response metrics() const;
    Response packs() const;
    Response pack(const QString &id) const;
    Response history(const QString &id, const QHttpServerRequest &request);
    Response alarms(const QHttpServerRequest &request);
    Response asset(const QString &path) const;
    static Response jsonError(int status, const QString &message, const QString &parameter = {});
    void openStream(QTcpSocket *socket, QHttpServerResponder &responder, bool head);

    QByteArray packJson(const PackState &state) const;
    void broadcastPack(const PackState &state);
    void broadcast(const QByteArray &event, const QByteArray &data);
    void pingStreams();

    HttpOptions m_options;
    std::unique_ptr<HttpServer> m_server;
    std::unique_ptr<RecentHistory> m_recent;
    std::map<QString, PackState> m_packs;
    std::vector<QPointer<QTcpSocket>> m_streams;
    QTimer *m_pingTimer = nullptr;
    qint64 m_streamDropped = 0;
};

} // namespace service
