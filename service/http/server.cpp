#include "service/http/server.h"

#include "service/httpsink.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

namespace service {

bool parseListenAddress(const QString &text, QHostAddress &address, quint16 &port, QString &error)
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
namespace {

    // Counts what each connection sends between two answered requests, before Qt's parser
    // buffers it, so that an oversized request is turned away without being held in memory.
    // Keeps the number of connections bounded (each one is a file descriptor, and the serial
    // ports need theirs) and closes a connection that has been idle too long, streams apart.
    class GuardedTcpServer : public QTcpServer
    {
    public:
        GuardedTcpServer(const HttpOptions &options, QObject *parent)
            : QTcpServer(parent), m_maxRequestBytes(options.maxRequestBytes),
              m_maxConnections(options.maxConnections), m_idleTimeoutMs(options.idleTimeoutMs)
        {
        }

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
                if (socket->property(http::streamProperty).toBool())
                    return;
                if (socket->bytesToWrite() > 0) {
                    idle->start(); // still answering: a slow reader, not an idle one
                    return;
                }
                socket->abort();
            });
            QObject::connect(socket, &QTcpSocket::bytesWritten, idle, qOverload<>(&QTimer::start));
            idle->start();
            // Connected before the server's own handler, so it runs first on every readyRead.
            QObject::connect(
                socket, &QTcpSocket::readyRead, socket, [socket, idle, max = m_maxRequestBytes]() {
                    idle->start();
                    const qint64 received = socket->property(http::receivedProperty).toLongLong()
                        + socket->bytesAvailable();
                    socket->setProperty(http::receivedProperty, received);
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

HttpServer::HttpServer(HttpSink *sink) : m_sink(sink)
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

bool HttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    socket->setProperty(http::receivedProperty, 0);
    QHttpServerResponder responder = makeResponder(request, socket);
    m_sink->handle(request, socket, responder);
    return true;
}

void HttpServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.write(QHttpServerResponder::StatusCode::NotFound);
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

HttpSink::Response HttpSink::route(const QString &path, const QUrlQuery &query,
                                   Deferred *deferred)
{
    if (path == QLatin1String("/metrics"))
        return metrics();
    if (path == QLatin1String("/api/v1/packs"))
        return packs();
    if (path == QLatin1String("/api/v1/alarms"))
        return alarms(query, deferred);
    if (path == QLatin1String("/api/v1/banks"))
        return banks();
    static const QRegularExpression packPath(
        QStringLiteral("^/api/v1/packs/([A-Za-z0-9_.-]{1,128})(/history|/health|/energy)?$"));
    const QRegularExpressionMatch match = packPath.match(path);
    if (match.hasMatch()) {
        if (match.captured(2).isEmpty())
            return pack(match.captured(1));
        if (match.captured(2) == QLatin1String("/health"))
            return packHealth(match.captured(1));
        if (match.captured(2) == QLatin1String("/energy"))
            return energy(match.captured(1), query, deferred);
        return history(match.captured(1), query, deferred);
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
        Deferred deferred;
        response = route(path, request.query(), &deferred);
        if (deferred.run) {
            defer(std::move(deferred), socket, responder, head);
            return;
        }
    }
    respond(responder, response, head);
}

void HttpSink::defer(Deferred deferred, QTcpSocket *socket, QHttpServerResponder &responder,
                     bool head)
{
    // The responder waits with the job; the pool's threads end before the sink does, so the
    // answer they post finds the sink, and the socket is looked for before it is written to.
    auto waiting = std::make_shared<QHttpServerResponder>(std::move(responder));
    QPointer<QTcpSocket> client(socket);
    const bool queued = m_options.queries->submit(
        [this, run = std::move(deferred.run), waiting, client, head](HistorySource &source) {
            Response response = run(source);
            QMetaObject::invokeMethod(
                this,
                [waiting, client, head, response = std::move(response)]() {
                    if (client && client->state() == QAbstractSocket::ConnectedState)
                        respond(*waiting, response, head);
                },
                Qt::QueuedConnection);
        });
    if (!queued) {
        ++m_queriesRefused;
        Response busy = jsonError(503, QStringLiteral("busy: too many store queries at once; "
                                                      "try again in a second"));
        respond(*waiting, busy, head);
    }
}

void HttpSink::respond(QHttpServerResponder &responder, const Response &response, bool head)
{
    responder.writeStatusLine(QHttpServerResponder::StatusCode(response.status));
    responder.writeHeader("Content-Type", response.type);
    responder.writeHeader("Content-Length", QByteArray::number(response.body.size()));
    responder.writeHeader("Cache-Control", response.cache);
    responder.writeHeader("X-Content-Type-Options", "nosniff");
    if (response.type.startsWith("text/html")) {
        responder.writeHeader(
            "Content-Security-Policy",
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "frame-ancestors 'none'");
        responder.writeHeader("Referrer-Policy", "no-referrer");
    }
    if (!response.allow.isEmpty())
        responder.writeHeader("Allow", response.allow);
    if (!response.next.isEmpty())
        responder.writeHeader("Link", response.next);
    if (response.status == 503)
        responder.writeHeader("Retry-After", "1");
    responder.writeBody(head ? QByteArray() : response.body);
}

} // namespace service
