#include "service/httpsink.h"

#include <algorithm>
#include <cmath>

#include <QAbstractHttpServer>
#include <QDateTime>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

namespace service {

namespace {

    // ---- text of numbers and JSON -------------------------------------------------------

    // `value` / 10^places with the point placed, trailing zeros dropped: 3301, 3 -> "3.301".
    QByteArray decimal(qint64 value, int places)
    {
        const bool negative = value < 0;
        quint64 magnitude = negative ? quint64(0) - quint64(value) : quint64(value);
        quint64 scale = 1;
        for (int i = 0; i < places; ++i)
            scale *= 10;
        QByteArray text = QByteArray::number(magnitude / scale);
        QByteArray fraction = QByteArray::number(magnitude % scale).rightJustified(places, '0');
        while (fraction.endsWith('0'))
            fraction.chop(1);
        if (!fraction.isEmpty())
            text += '.' + fraction;
        if (negative && magnitude != 0)
            text.prepend('-');
        return text;
    }

    // A measured or averaged value with at most `places` decimals, shortest form.
    QByteArray number(double value, int places)
    {
        if (!std::isfinite(value))
            return "0";
        return decimal(qint64(std::llround(value * std::pow(10.0, places))), places);
    }

    QByteArray jsonString(const QString &text)
    {
        const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    }

    // A Prometheus label value: backslash, double quote and line feed escaped.
    QByteArray labelValue(const QString &text)
    {
        QByteArray value = text.toUtf8();
        value.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
        return value;
    }

    // A JSON object built member by member, in the order given.
    class JsonObject
    {
    public:
        JsonObject &raw(const char *key, const QByteArray &json)
        {
            m_text += m_text.isEmpty() ? "{" : ",";
            m_text += '"';
            m_text += key;
            m_text += "\":";
            m_text += json;
            return *this;
        }
        JsonObject &str(const char *key, const QString &text) { return raw(key, jsonString(text)); }
        JsonObject &num(const char *key, qint64 value) { return raw(key, QByteArray::number(value)); }
        JsonObject &boolean(const char *key, bool value) { return raw(key, value ? "true" : "false"); }
        QByteArray text() const { return m_text.isEmpty() ? QByteArray("{}") : m_text + "}"; }

    private:
        QByteArray m_text;
    };

    QByteArray joinArray(const QVector<QByteArray> &items)
    {
        QByteArray text = "[";
        for (int i = 0; i < items.size(); ++i) {
            if (i > 0)
                text += ',';
            text += items[i];
        }
        return text + "]";
    }

    QByteArray alarmJson(const QString &packId, const monitor::AlarmEvent &event)
    {
        JsonObject json;
        json.str("pack", packId)
            .str("rule", event.ruleId)
            .str("state", event.raised ? QStringLiteral("raised") : QStringLiteral("cleared"))
            .str("severity", monitor::severityName(event.severity))
            .str("quantity", monitor::quantityName(event.quantity))
            .raw("value", number(event.value, 4))
            .raw("limit", number(event.limit, 4))
            .num("cell", event.cell)
            .num("time_ms", event.timeMs);
        return json.text();
    }

    // ---- query parameters ------------------------------------------------------------------

    // "90s", "15m", "24h", "7d", "2w" in milliseconds; false for anything else.
    bool parseDuration(const QString &text, qint64 &ms)
    {
        static const QRegularExpression form(QStringLiteral("^([0-9]{1,9})(ms|s|m|h|d|w)$"));
        const QRegularExpressionMatch match = form.match(text);
        if (!match.hasMatch())
            return false;
        const qint64 count = match.captured(1).toLongLong();
        const QString unit = match.captured(2);
        const qint64 scale = unit == QLatin1String("ms") ? 1
            : unit == QLatin1String("s")                 ? 1000
            : unit == QLatin1String("m")                 ? 60 * 1000
            : unit == QLatin1String("h")                 ? 3600 * 1000
            : unit == QLatin1String("d")                 ? 86400 * 1000
                                                         : 7 * 86400 * 1000;
        ms = count * scale;
        return true;
    }

    // A time: "now", a duration before now ("24h"), UTC milliseconds since the epoch, or an
    // ISO 8601 date and time or date alone (local time when it names no offset).
    bool parseTime(const QString &text, qint64 nowMs, qint64 &ms)
    {
        if (text == QLatin1String("now")) {
            ms = nowMs;
            return true;
        }
        qint64 duration = 0;
        if (parseDuration(text, duration)) {
            ms = nowMs - duration;
            return true;
        }
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,15}$"));
        if (digits.match(text).hasMatch()) {
            ms = text.toLongLong();
            return true;
        }
        const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (time.isValid()) {
            ms = time.toMSecsSinceEpoch();
            return true;
        }
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (!date.isValid())
            return false;
        ms = date.startOfDay().toMSecsSinceEpoch();
        return true;
    }

    const qint64 maxRangeMs = qint64(400) * 86400 * 1000;
    const int maxPoints = 10000;
    const int defaultPoints = 1000;

} // namespace

// ---- the listening address --------------------------------------------------------------

bool parseListenAddress(const QString &text, QHostAddress &address, quint16 &port,
                        QString &error)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
        error = QStringLiteral("--listen %1: expected ADDRESS:PORT, e.g. 127.0.0.1:9732").arg(text);
        return false;
    }
    QString host = text.left(colon);
    const QString portText = text.mid(colon + 1);
    bool ok = false;
    const uint number = portText.toUInt(&ok);
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    if (!digits.match(portText).hasMatch() || !ok || number > 65535) {
        error = QStringLiteral("--listen %1: the port must be a number from 0 to 65535").arg(text);
        return false;
    }
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(QLatin1Char(':'))) {
        error = QStringLiteral("--listen %1: write an IPv6 address in brackets, e.g. [::1]:9732")
                    .arg(text);
        return false;
    }
    QHostAddress parsed;
    if (host.isEmpty())
        parsed = QHostAddress(QHostAddress::Any);
    else if (!parsed.setAddress(host)) {
        error = QStringLiteral("--listen %1: %2 is not an IP address").arg(text, host);
        return false;
    }
    address = parsed;
    port = quint16(number);
    return true;
}

bool listensBeyondLoopback(const QHostAddress &address)
{
    return !address.isLoopback();
}

// ---- the recent history -----------------------------------------------------------------

void addToPoint(HistoryPoint &point, const bms::StatusRecord &r)
{
    point.cells = std::max(point.cells, r.cellsCarried);
    for (int i = 0; i < r.cellsCarried; ++i)
        point.cellMv[i] += r.cellMillivolts[i];
    point.packMv += r.packMillivolts;
    point.currentMa += r.currentMilliamps;
    point.soc += r.stateOfCharge;
    point.temperatureDeci += r.temperatureDeci;
    ++point.count;
}

void closePoint(HistoryPoint &point)
{
    if (point.count == 0)
        return;
    for (double &mv : point.cellMv)
        mv /= point.count;
    point.packMv /= point.count;
    point.currentMa /= point.count;
    point.soc /= point.count;
    point.temperatureDeci /= point.count;
}

RecentHistory::RecentHistory(qint64 keepMs, int keepEvents)
    : m_keepMs(keepMs)
    , m_keepEvents(keepEvents)
{
}

void RecentHistory::add(const QString &packId, const PackReading &reading)
{
    QVector<Row> &rows = m_rows[packId];
    if (!rows.isEmpty() && reading.timeMs < rows.last().timeMs)
        rows.clear(); // the clock went back: what we hold no longer lines up
    rows.append({reading.timeMs, reading.record});
    // Drop the old rows in batches, so that the vector is not shifted at every reading.
    const qint64 cutoff = reading.timeMs - m_keepMs;
    if (rows.first().timeMs < cutoff - m_keepMs / 8) {
        const auto keep = std::lower_bound(rows.begin(), rows.end(), cutoff,
                                           [](const Row &row, qint64 t) { return row.timeMs < t; });
        rows.erase(rows.begin(), keep);
    }
}

void RecentHistory::add(const QString &packId, const monitor::AlarmEvent &event)
{
    m_events.append({packId, event});
    if (m_events.size() > m_keepEvents + m_keepEvents / 8)
        m_events.remove(0, m_events.size() - m_keepEvents);
}

bool RecentHistory::history(const QString &packId, qint64 sinceMs, qint64 untilMs,
                            qint64 stepMs, QVector<HistoryPoint> &points, QString &error)
{
    Q_UNUSED(error)
    points.clear();
    const auto found = m_rows.find(packId);
    if (found == m_rows.end() || stepMs <= 0)
        return true;
    const QVector<Row> &rows = found->second;
    auto row = std::lower_bound(rows.begin(), rows.end(), sinceMs,
                                [](const Row &r, qint64 t) { return r.timeMs < t; });
    HistoryPoint point;
    qint64 step = -1;
    for (; row != rows.end() && row->timeMs < untilMs; ++row) {
        const qint64 index = (row->timeMs - sinceMs) / stepMs;
        if (index != step) {
            if (point.count > 0) {
                closePoint(point);
                points.append(point);
            }
            point = HistoryPoint();
            point.timeMs = sinceMs + index * stepMs;
            step = index;
        }
        addToPoint(point, row->record);
    }
    if (point.count > 0) {
        closePoint(point);
        points.append(point);
    }
    return true;
}

bool RecentHistory::alarmEvents(qint64 sinceMs, QVector<PastAlarm> &events, QString &error)
{
    Q_UNUSED(error)
    events.clear();
    for (const PastAlarm &past : m_events) {
        if (past.event.timeMs >= sinceMs)
            events.append(past);
    }
    return true;
}

// ---- the server ------------------------------------------------------------------------

namespace {

    // Counts what each connection sends between two answered requests, before Qt's parser
    // buffers it, so that an oversized request is turned away without being held in memory.
    // Keeps the number of connections bounded (each one is a file descriptor, and the serial
    // ports need theirs) and closes a connection that has been idle too long, streams apart.
    class GuardedTcpServer : public QTcpServer
    {
    public:
        GuardedTcpServer(const HttpOptions &options, QObject *parent)
            : QTcpServer(parent)
            , m_maxRequestBytes(options.maxRequestBytes)
            , m_maxConnections(options.maxConnections)
            , m_idleTimeoutMs(options.idleTimeoutMs)
        {
        }

        static constexpr const char *receivedKey = "bmstoolReceived";
        static constexpr const char *streamKey = "bmstoolStream";

    protected:
        void incomingConnection(qintptr descriptor) override
        {
            auto *socket = new QTcpSocket(this);
            if (!socket->setSocketDescriptor(descriptor)) {
                delete socket;
                return;
            }
            if (m_open >= m_maxConnections) {
                socket->abort();
                delete socket;
                return;
            }
            ++m_open;
            QObject::connect(socket, &QObject::destroyed, this, [this]() { --m_open; });
            // A socket the server is done with is closed; it goes with the next event loop turn.
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);

            auto *idle = new QTimer(socket);
            idle->setSingleShot(true);
            idle->setInterval(m_idleTimeoutMs);
            QObject::connect(idle, &QTimer::timeout, socket, [socket, idle]() {
                if (socket->property(streamKey).toBool())
                    return;
                if (socket->bytesToWrite() > 0) {
                    idle->start(); // still answering: a slow reader, not an idle one
                    return;
                }
                socket->abort();
            });
            QObject::connect(socket, &QTcpSocket::bytesWritten, idle,
                             qOverload<>(&QTimer::start));
            idle->start();
            // Connected before the server's own handler, so it runs first on every readyRead.
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                             [socket, idle, max = m_maxRequestBytes]() {
                idle->start();
                const qint64 received
                    = socket->property(receivedKey).toLongLong() + socket->bytesAvailable();
                socket->setProperty(receivedKey, received);
                if (received <= max)
                    return;
                static const QByteArray body = "{\"error\":\"request too large\"}";
                socket->readAll();
                socket->write("HTTP/1.1 413 Payload Too Large\r\n"
                              "Content-Type: application/json\r\n"
                              "Connection: close\r\n"
                              "Content-Length: "
                              + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                socket->disconnectFromHost();
            });
            addPendingConnection(socket);
        }

    private:
        qint64 m_maxRequestBytes;
        int m_maxConnections;
        int m_idleTimeoutMs;
        int m_open = 0;
    };

} // namespace

class HttpServer : public QAbstractHttpServer
{
public:
    explicit HttpServer(HttpSink *sink)
        : m_sink(sink)
    {
        // The dashboard streams over server-sent events; a WebSocket upgrade that Qt accepted on
        // its own is closed at once rather than left waiting.
        connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this]() {
            while (hasPendingWebSocketConnections()) {
                std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
                socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            }
        });
    }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        socket->setProperty(GuardedTcpServer::receivedKey, 0);
        QHttpServerResponder responder = makeResponder(request, socket);
        m_sink->handle(request, socket, responder);
        return true;
    }
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        QHttpServerResponder responder = makeResponder(request, socket);
        responder.write(QHttpServerResponder::StatusCode::NotFound);
    }

private:
    HttpSink *m_sink;
};

// ---- the sink ---------------------------------------------------------------------------

HttpSink::HttpSink(HttpOptions options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    if (!m_options.history)
        m_recent = std::make_unique<RecentHistory>(m_options.recentKeepMs);
    m_pingTimer = new QTimer(this);
    m_pingTimer->setInterval(15000);
    connect(m_pingTimer, &QTimer::timeout, this, &HttpSink::pingStreams);
}

HttpSink::~HttpSink()
{
    for (const QPointer<QTcpSocket> &socket : m_streams) {
        if (socket)
            socket->abort();
    }
}

bool HttpSink::listen(QString &error)
{
    auto server = std::make_unique<HttpServer>(this);
    auto *tcp = new GuardedTcpServer(m_options, server.get());
    if (!tcp->listen(m_options.address, m_options.port)) {
        error = QStringLiteral("cannot listen on %1:%2: %3")
                    .arg(m_options.address.toString())
                    .arg(m_options.port)
                    .arg(tcp->errorString());
        return false;
    }
    server->bind(tcp);
    m_server = std::move(server);
    m_pingTimer->start();
    return true;
}

quint16 HttpSink::serverPort() const
{
    if (!m_server || m_server->servers().isEmpty())
        return 0;
    return m_server->servers().first()->serverPort();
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
    if (m_options.activeAlarms) {
        // Restored alarms, as kept; their value now comes with alarmUpdated().
        for (const monitor::AlarmEvent &active : m_options.activeAlarms(pack.id)) {
            const auto known = s.alarms.find(active.ruleId);
            if (known == s.alarms.end() || known->second.timeMs == 0)
                s.alarms[active.ruleId] = active;
        }
    }
    const qint64 day = QDateTime::fromMSecsSinceEpoch(reading.timeMs).date().toJulianDay();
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
    for (const QPointer<QTcpSocket> &socket : m_streams) {
        if (socket)
            socket->disconnectFromHost();
    }
    m_streams.clear();
    if (m_server) {
        for (QTcpServer *tcp : m_server->servers())
            tcp->close();
    }
    done();
}

// ---- answers ----------------------------------------------------------------------------

QByteArray HttpSink::packJson(const PackState &s) const
{
    QVector<QByteArray> alarms;
    for (const auto &entry : s.alarms)
        alarms.append(alarmJson(s.info.id, entry.second));
    const monitor::EnergyTotals &e = s.energy;
    JsonObject energy;
    energy.raw("charged_wh", number(e.chargedWh, 4))
        .raw("discharged_wh", number(e.dischargedWh, 4))
        .raw("charged_ah", number(e.chargedAh, 4))
        .raw("discharged_ah", number(e.dischargedAh, 4))
        .raw("today_charged_wh", number(e.chargedWh - s.dayStart.chargedWh, 4))
        .raw("today_discharged_wh", number(e.dischargedWh - s.dayStart.dischargedWh, 4))
        .num("gaps", e.gaps);
    JsonObject json;
    json.str("id", s.info.id)
        .str("port", s.info.port.portName)
        .str("serial", s.info.port.serialNumber)
        .boolean("online", s.online)
        .num("since_ms", s.sinceMs);
    if (!s.online && !s.why.isEmpty())
        json.str("offline_reason", s.why);
    if (s.haveReading && s.lastJson.isEmpty())
        s.lastJson = m_options.readingJson ? m_options.readingJson(s.info, s.last) : "{}";
    json.raw("last_reading", s.haveReading ? s.lastJson : QByteArray("null"))
        .raw("last_reading_ms", s.haveReading ? QByteArray::number(s.last.timeMs) : "null")
        .raw("energy", energy.text())
        .raw("alarms", joinArray(alarms))
        .num("reading_failures", s.failures)
        .num("link_losses", s.linkLosses)
        .raw("spread_limit_v", decimal(s.spreadLimitMv, 3))
        .raw("interval_s", number(m_options.intervalS, 3));
    return json.text();
}

HttpSink::Response HttpSink::jsonError(int status, const QString &message,
                                       const QString &parameter)
{
    JsonObject json;
    json.str("error", message);
    if (!parameter.isEmpty())
        json.str("parameter", parameter);
    return {status, "application/json", json.text() + "\n", {}, "no-store"};
}

HttpSink::Response HttpSink::packs() const
{
    QVector<QByteArray> items;
    for (const auto &entry : m_packs)
        items.append(packJson(entry.second));
    return {200, "application/json", joinArray(items) + "\n", {}, "no-store"};
}

HttpSink::Response HttpSink::pack(const QString &id) const
{
    const auto found = m_packs.find(id);
    if (found == m_packs.end())
        return jsonError(404, QStringLiteral("no pack %1").arg(id));
    return {200, "application/json", packJson(found->second) + "\n", {}, "no-store"};
}

HttpSink::Response HttpSink::metrics() const
{
    QByteArray text;
    text.reserve(4096 + int(m_packs.size()) * 2048);
    const auto family = [&text](const char *name, const char *type, const char *help) {
        text += "# HELP ";
        text += name;
        text += ' ';
        text += help;
        text += " From the last reading; a scrape never touches the wire.\n# TYPE ";
        text += name;
        text += ' ';
        text += type;
        text += '\n';
    };
    const auto sample = [&text](const char *name, const PackState &s, const QByteArray &value,
                                const QByteArray &extraLabels = {}) {
        text += name;
        text += "{pack=\"";
        text += labelValue(s.info.id);
        text += '"';
        text += extraLabels;
        text += "} ";
        text += value;
        text += '\n';
    };
    const auto readings = [this](const std::function<void(const PackState &)> &each) {
        for (const auto &entry : m_packs) {
            if (entry.second.haveReading)
                each(entry.second);
        }
    };

    family("bms_up", "gauge", "1 while the pack answers, 0 while it is offline.");
    for (const auto &entry : m_packs)
        sample("bms_up", entry.second, entry.second.online ? "1" : "0");

    family("bms_info", "gauge", "The pack's adapter: its USB serial number and its port.");
    for (const auto &entry : m_packs) {
        const PackState &s = entry.second;
        sample("bms_info", s, "1",
               ",serial=\"" + labelValue(s.info.port.serialNumber) + "\",port=\""
                   + labelValue(s.info.port.portName) + '"');
    }

    family("bms_last_reading_timestamp_seconds", "gauge",
           "When the last valid reading was taken (Unix time).");
    readings([&](const PackState &s) {
        sample("bms_last_reading_timestamp_seconds", s, decimal(s.last.timeMs, 3));
    });

    family("bms_cell_voltage_volts", "gauge", "Voltage of each cell.");
    readings([&](const PackState &s) {
        for (int i = 0; i < s.last.record.cellsCarried; ++i)
            sample("bms_cell_voltage_volts", s, decimal(s.last.record.cellMillivolts[i], 3),
                   ",cell=\"" + QByteArray::number(i + 1) + '"');
    });

    family("bms_cell_spread_volts", "gauge", "Highest minus lowest cell voltage.");
    readings([&](const PackState &s) {
        const bms::StatusRecord &r = s.last.record;
        if (r.cellsCarried == 0)
            return;
        const auto [low, high]
            = std::minmax_element(r.cellMillivolts, r.cellMillivolts + r.cellsCarried);
        sample("bms_cell_spread_volts", s, decimal(*high - *low, 3));
    });

    family("bms_cells", "gauge", "Number of cells the pack reports.");
    readings([&](const PackState &s) {
        sample("bms_cells", s, QByteArray::number(s.last.record.cellCount));
    });

    family("bms_pack_voltage_volts", "gauge", "Voltage across the pack.");
    readings([&](const PackState &s) {
        sample("bms_pack_voltage_volts", s, decimal(s.last.record.packMillivolts, 3));
    });

    family("bms_total_voltage_volts", "gauge", "Sum of the cell voltages as the pack reports it.");
    readings([&](const PackState &s) {
        sample("bms_total_voltage_volts", s, decimal(s.last.record.totalMillivolts, 3));
    });

    family("bms_current_amperes", "gauge",
           "Current through the pack: positive while charging, negative while discharging.");
    readings([&](const PackState &s) {
        sample("bms_current_amperes", s, decimal(s.last.record.currentMilliamps, 3));
    });

    family("bms_state_of_charge_ratio", "gauge", "State of charge, 0 to 1.");
    readings([&](const PackState &s) {
        sample("bms_state_of_charge_ratio", s, decimal(s.last.record.stateOfCharge, 2));
    });

    family("bms_temperature_celsius", "gauge", "Temperature of the pack.");
    readings([&](const PackState &s) {
        sample("bms_temperature_celsius", s, decimal(s.last.record.temperatureDeci, 1));
    });

    // Base units throughout: charge in coulombs (1 Ah = 3600 C), energy in joules (1 Wh = 3600 J).
    family("bms_full_capacity_coulombs", "gauge", "Actual (full) capacity of the pack.");
    readings([&](const PackState &s) {
        sample("bms_full_capacity_coulombs", s,
               decimal(qint64(s.last.record.actualCapacityMah) * 36, 1));
    });

    family("bms_remaining_capacity_coulombs", "gauge", "Remaining capacity of the pack.");
    readings([&](const PackState &s) {
        sample("bms_remaining_capacity_coulombs", s,
               decimal(qint64(s.last.record.remainingCapacityMah) * 36, 1));
    });

    family("bms_charge_cycles", "gauge", "Charge cycles the pack has counted.");
    readings([&](const PackState &s) {
        sample("bms_charge_cycles", s, QByteArray::number(s.last.record.cycleCount));
    });

    const struct
    {
        const char *name;
        const char *help;
        double monitor::EnergyTotals::*field;
    } energyFamilies[] = {
        {"bms_energy_charged_joules_total", "Energy that went into the pack (Wh x 3600).",
         &monitor::EnergyTotals::chargedWh},
        {"bms_energy_discharged_joules_total", "Energy that came out of the pack (Wh x 3600).",
         &monitor::EnergyTotals::dischargedWh},
        {"bms_charge_charged_coulombs_total", "Charge that went into the pack (Ah x 3600).",
         &monitor::EnergyTotals::chargedAh},
        {"bms_charge_discharged_coulombs_total", "Charge that came out of the pack (Ah x 3600).",
         &monitor::EnergyTotals::dischargedAh},
    };
    for (const auto &f : energyFamilies) {
        family(f.name, "counter", f.help);
        for (const auto &entry : m_packs)
            sample(f.name, entry.second, number(entry.second.energy.*f.field * 3600, 3));
    }

    family("bms_reading_failures_total", "counter", "Readings that brought no valid reply.");
    for (const auto &entry : m_packs)
        sample("bms_reading_failures_total", entry.second,
               QByteArray::number(entry.second.failures));

    family("bms_link_losses_total", "counter", "Times the pack's link was lost.");
    for (const auto &entry : m_packs)
        sample("bms_link_losses_total", entry.second, QByteArray::number(entry.second.linkLosses));

    family("bms_alarm_active", "gauge", "An active alarm, by its rule.");
    for (const auto &entry : m_packs) {
        for (const auto &alarm : entry.second.alarms)
            sample("bms_alarm_active", entry.second, "1",
                   ",alarm=\"" + labelValue(alarm.first) + '"');
    }

    return {200, "text/plain; version=0.0.4; charset=utf-8", text, {}, "no-store"};
}

HttpSink::Response HttpSink::history(const QString &id, const QHttpServerRequest &request)
{
    const QUrlQuery query = request.query();
    const qint64 nowMs = now();
    qint64 since = nowMs - 3600 * 1000;
    qint64 until = nowMs;
    qint64 step = 0;
    int points = 0;
    for (const auto &item : query.queryItems(QUrl::FullyDecoded)) {
        const QString &key = item.first;
        const QString &value = item.second;
        if (key == QLatin1String("since") || key == QLatin1String("until")) {
            if (!parseTime(value, nowMs, key == QLatin1String("since") ? since : until))
                return jsonError(400,
                                 QStringLiteral("%1: not a time (24h, 7d, now, an ISO 8601 time "
                                                "or milliseconds since the epoch): %2")
                                     .arg(key, value),
                                 key);
        } else if (key == QLatin1String("step")) {
            if (!parseDuration(value, step) || step <= 0)
                return jsonError(400,
                                 QStringLiteral("step: not a duration (10s, 1m, 1h): %1").arg(value),
                                 key);
        } else if (key == QLatin1String("points")) {
            bool ok = false;
            points = value.toInt(&ok);
            if (!ok || points < 1 || points > maxPoints)
                return jsonError(400,
                                 QStringLiteral("points: a number from 1 to %1: %2")
                                     .arg(maxPoints)
                                     .arg(value),
                                 key);
        } else {
            return jsonError(400, QStringLiteral("unknown parameter %1").arg(key), key);
        }
    }
    if (until <= since)
        return jsonError(400, QStringLiteral("until: must be later than since"),
                         QStringLiteral("until"));
    const qint64 range = until - since;
    if (range > maxRangeMs)
        return jsonError(400, QStringLiteral("since: at most 400 days before until"),
                         QStringLiteral("since"));
    if (step > 0 && range / step > maxPoints)
        return jsonError(400,
                         QStringLiteral("step: at most %1 steps per request").arg(maxPoints),
                         QStringLiteral("step"));
    if (points == 0 && step == 0)
        points = defaultPoints;
    if (points > 0) {
        // About one point per pixel column: whole seconds, never finer than asked.
        // Steps of a minute or more are whole minutes, so that a store can answer them from its
        // per-minute aggregates.
        qint64 fit = (range + points - 1) / points;
        const qint64 unit = fit > 60000 ? 60000 : 1000;
        fit = (fit + unit - 1) / unit * unit;
        step = std::max(step, fit);
    }
    // Steps on multiples of their length, so that the same chart asked again a moment later
    // gets the same points.
    since -= since % step;
    if (m_packs.find(id) == m_packs.end() && !m_options.history)
        return jsonError(404, QStringLiteral("no pack %1").arg(id));

    QVector<HistoryPoint> found;
    QString error;
    if (!historySource().history(id, since, until, step, found, error))
        return jsonError(503, QStringLiteral("history: %1").arg(error));

    int cells = 0;
    for (const HistoryPoint &p : found)
        cells = std::max(cells, p.cells);
    QByteArray columns = "[\"time_ms\"";
    for (int i = 0; i < cells; ++i)
        columns += ",\"cell" + QByteArray::number(i + 1) + "_v\"";
    columns += ",\"pack_voltage_v\",\"current_a\",\"soc_percent\",\"temperature_c\",\"count\"]";

    QByteArray rows;
    rows.reserve(found.size() * (40 + cells * 8));
    qint64 expected = -1; // the step the next point should start, else there is a gap
    const auto nullRow = [&](qint64 t) {
        rows += rows.isEmpty() ? "[" : ",[";
        rows += QByteArray::number(t);
        for (int i = 0; i < cells + 4; ++i)
            rows += ",null";
        rows += ",0]";
    };
    for (const HistoryPoint &p : found) {
        if (expected >= 0 && p.timeMs > expected)
            nullRow(expected);
        rows += rows.isEmpty() ? "[" : ",[";
        rows += QByteArray::number(p.timeMs);
        for (int i = 0; i < cells; ++i) {
            rows += ',';
            rows += i < p.cells ? number(p.cellMv[i] / 1000, 4) : QByteArray("null");
        }
        rows += ',' + number(p.packMv / 1000, 4);
        rows += ',' + number(p.currentMa / 1000, 4);
        rows += ',' + number(p.soc, 2);
        rows += ',' + number(p.temperatureDeci / 10, 2);
        rows += ',' + QByteArray::number(p.count);
        rows += ']';
        expected = p.timeMs + step;
    }
    JsonObject json;
    json.str("pack", id)
        .num("since_ms", since)
        .num("until_ms", until)
        .num("step_ms", step)
        .raw("columns", columns)
        .raw("rows", "[" + rows + "]");
    return {200, "application/json", json.text() + "\n", {}, "no-store"};
}

HttpSink::Response HttpSink::alarms(const QHttpServerRequest &request)
{
    const qint64 nowMs = now();
    qint64 since = nowMs - qint64(24) * 3600 * 1000;
    bool activeOnly = false;
    QString packId;
    for (const auto &item : request.query().queryItems(QUrl::FullyDecoded)) {
        const QString &key = item.first;
        const QString &value = item.second;
        if (key == QLatin1String("since")) {
            if (!parseTime(value, nowMs, since))
                return jsonError(400, QStringLiteral("since: not a time: %1").arg(value), key);
        } else if (key == QLatin1String("active")) {
            if (value == QLatin1String("true") || value == QLatin1String("1"))
                activeOnly = true;
            else if (value == QLatin1String("false") || value == QLatin1String("0"))
                activeOnly = false;
            else
                return jsonError(400, QStringLiteral("active: true or false: %1").arg(value), key);
        } else if (key == QLatin1String("pack")) {
            packId = value;
        } else {
            return jsonError(400, QStringLiteral("unknown parameter %1").arg(key), key);
        }
    }
    QVector<QByteArray> items;
    if (activeOnly) {
        for (const auto &entry : m_packs) {
            if (!packId.isEmpty() && entry.first != packId)
                continue;
            // Active now, however long ago it was raised.
            for (const auto &alarm : entry.second.alarms)
                items.append(alarmJson(entry.first, alarm.second));
        }
    } else {
        QVector<PastAlarm> events;
        QString error;
        if (!historySource().alarmEvents(since, events, error))
            return jsonError(503, QStringLiteral("alarms: %1").arg(error));
        for (const PastAlarm &past : events) {
            if (packId.isEmpty() || past.packId == packId)
                items.append(alarmJson(past.packId, past.event));
        }
    }
    return {200, "application/json", joinArray(items) + "\n", {}, "no-store"};
}

HttpSink::Response HttpSink::asset(const QString &path) const
{
    static const struct
    {
        const char *path;
        const char *resource;
        const char *type;
    } assets[] = {
        {"/", ":/web/index.html", "text/html; charset=utf-8"},
        {"/app.js", ":/web/app.js", "text/javascript; charset=utf-8"},
        {"/app.css", ":/web/app.css", "text/css; charset=utf-8"},
        {"/dygraph.min.js", ":/web/dygraph.min.js", "text/javascript; charset=utf-8"},
        {"/dygraph.css", ":/web/dygraph.css", "text/css; charset=utf-8"},
    };
    for (const auto &a : assets) {
        if (path != QLatin1String(a.path))
            continue;
        QFile file(QString::fromLatin1(a.resource));
        if (!file.open(QIODevice::ReadOnly))
            break;
        return {200, a.type, file.readAll(), {}, "no-cache"};
    }
    return jsonError(404, QStringLiteral("not found: %1").arg(path));
}

HttpSink::Response HttpSink::route(const QString &path, const QHttpServerRequest &request)
{
    if (path == QLatin1String("/metrics"))
        return metrics();
    if (path == QLatin1String("/api/v1/packs"))
        return packs();
    if (path == QLatin1String("/api/v1/alarms"))
        return alarms(request);
    static const QRegularExpression packPath(
        QStringLiteral("^/api/v1/packs/([A-Za-z0-9_.-]{1,128})(/history)?$"));
    const QRegularExpressionMatch match = packPath.match(path);
    if (match.hasMatch()) {
        if (match.captured(2).isEmpty())
            return pack(match.captured(1));
        return history(match.captured(1), request);
    }
    if (path.startsWith(QLatin1String("/api/")))
        return jsonError(404, QStringLiteral("not found: %1").arg(path));
    return asset(path);
}

void HttpSink::handle(const QHttpServerRequest &request, QTcpSocket *socket,
                      QHttpServerResponder &responder)
{
    using Method = QHttpServerRequest::Method;
    const Method method = request.method();
    const bool head = method == Method::Head;
    const QString path = request.url().path();
    Response response;
    if (method != Method::Get && !head) {
        response = jsonError(405, QStringLiteral("read-only: GET or HEAD only"));
        response.allow = "GET, HEAD";
    } else if (path == QLatin1String("/api/v1/stream")) {
        if (int(m_streams.size()) < m_options.maxStreamClients) {
            openStream(socket, responder, head);
            return;
        }
        response = jsonError(503, QStringLiteral("too many stream clients"));
    } else {
        response = route(path, request);
    }

    responder.writeStatusLine(QHttpServerResponder::StatusCode(response.status));
    responder.writeHeader("Content-Type", response.type);
    responder.writeHeader("Content-Length", QByteArray::number(response.body.size()));
    responder.writeHeader("Cache-Control", response.cache);
    responder.writeHeader("X-Content-Type-Options", "nosniff");
    if (response.type.startsWith("text/html")) {
        responder.writeHeader("Content-Security-Policy",
                              "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                              "frame-ancestors 'none'");
        responder.writeHeader("Referrer-Policy", "no-referrer");
    }
    if (!response.allow.isEmpty())
        responder.writeHeader("Allow", response.allow);
    responder.writeBody(head ? QByteArray() : response.body);
}

void HttpSink::openStream(QTcpSocket *socket, QHttpServerResponder &responder, bool head)
{
    responder.writeStatusLine(QHttpServerResponder::StatusCode::Ok);
    responder.writeHeader("Content-Type", "text/event-stream; charset=utf-8");
    responder.writeHeader("Cache-Control", "no-store");
    responder.writeHeader("X-Content-Type-Options", "nosniff");
    if (head) {
        responder.writeHeader("Content-Length", "0");
        responder.writeBody(QByteArray());
        return;
    }
    // The stream ends when the connection does: no length, and nothing after it.
    responder.writeHeader("Connection", "close");
    QByteArray hello = "retry: 2000\n\n";
    for (const auto &entry : m_packs)
        hello += "event: pack\ndata: " + packJson(entry.second) + "\n\n";
    responder.writeBody(hello);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setProperty(GuardedTcpServer::streamKey, true);
    m_streams.emplace_back(socket);
}

void HttpSink::broadcastPack(const PackState &state)
{
    if (!m_streams.empty())
        broadcast("pack", packJson(state));
}

void HttpSink::broadcast(const QByteArray &event, const QByteArray &data)
{
    if (m_streams.empty())
        return;
    const QByteArray message = "event: " + event + "\ndata: " + data + "\n\n";
    auto out = m_streams.begin();
    for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
        QTcpSocket *socket = it->data();
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        if (socket->bytesToWrite() > m_options.maxStreamBacklogBytes) {
            // A client that does not read: cut it off rather than hold its backlog.
            ++m_streamDropped;
            socket->abort();
            continue;
        }
        socket->write(message);
        *out++ = *it;
    }
    m_streams.erase(out, m_streams.end());
}

void HttpSink::pingStreams()
{
    broadcast("ping", QByteArray::number(now()));
}

} // namespace service
