#include "service/httpsink.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

namespace service {

bool parseListenAddress(const QString &text, QHostAddress &address, quint16 &port, QString &error)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    // "[::1]": the colons are the address's own, the port is missing.
    if (colon < 0 || colon < text.lastIndexOf(QLatin1Char(']'))) {
        error = QStringLiteral("--listen %1: expected ADDRESS:PORT, e.g. %2")
                    .arg(text,
                         text.startsWith(QLatin1Char('[')) ? QStringLiteral("[::1]:9732")
                                                           : QStringLiteral("127.0.0.1:9732"));
        return false;
    }
    QString host = text.left(colon);
    const QString portText = text.mid(colon + 1);
    bool ok = false;
    const uint number = portText.toUInt(&ok);
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}\\z"));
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

bool HttpSink::listen(QString &error)
{
    http::ServerOptions options;
    options.address = m_options.address;
    options.port = m_options.port;
    options.maxRequestBytes = m_options.maxRequestBytes;
    options.maxConnections = m_options.maxConnections;
    options.maxConnectionsPerAddress = m_options.maxConnectionsPerAddress;
    options.idleTimeoutMs = m_options.idleTimeoutMs;
    options.headerTimeoutMs = m_options.headerTimeoutMs;
    options.allowedHosts = m_options.allowedHosts;
    options.users = m_options.users;
    options.headers = m_options.headers;
    options.tls = m_options.tls;
    options.maxFailedLogins = m_options.maxFailedLogins;
    auto server = std::make_unique<http::Server>(
        options, [this](const http::Exchange &exchange) { handle(exchange); });
    if (!server->listen(error))
        return false;
    m_server = std::move(server);
    m_pingTimer->start();
    return true;
}

quint16 HttpSink::serverPort() const
{
    return m_server ? m_server->port() : 0;
}

// A client polling the API gets 304 while nothing changed: a hash of the answer is cheaper
// than sending it again.
static http::Response revalidated(http::Response response)
{
    if (response.status == 200 && response.type.startsWith("application/json"))
        response.revalidate = true;
    if (response.status == 503)
        response.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("1")));
    return response;
}

// A route is one line here; an answer that needs time keeps the exchange and answers later.
void HttpSink::handle(const http::Exchange &exchange)
{
    const http::Request &request = exchange.request();
    if (request.method != "GET" && request.method != "HEAD") {
        Response response = jsonError(405, QStringLiteral("read-only: GET or HEAD only"));
        response.allow = "GET, HEAD";
        exchange.respond(response);
    } else if (request.path == QLatin1String("/api/v1/stream")) {
        openStream(exchange);
    } else {
        Deferred deferred;
        Response response = route(request.path, request.query, &deferred);
        if (deferred.run) {
            defer(std::move(deferred), exchange);
            return;
        }
        exchange.respond(revalidated(response));
    }
}

// The pool's threads end before the sink does, so the answer they post finds the sink; the
// exchange knows whether its client is still there.
void HttpSink::defer(Deferred deferred, const http::Exchange &exchange)
{
    const bool queued = m_options.queries->submit(
        [this, run = std::move(deferred.run), exchange](HistorySource &source) {
            Response response = run(source);
            QMetaObject::invokeMethod(
                this,
                [exchange, response = std::move(response)]() {
                    exchange.respond(revalidated(response));
                },
                Qt::QueuedConnection);
        });
    if (!queued) {
        ++m_queriesRefused;
        exchange.respond(revalidated(jsonError(
            503, QStringLiteral("busy: too many store queries at once; try again in a second"))));
    }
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
    if (path == QLatin1String("/api/v1/status"))
        return status();
    static const QRegularExpression packPath(QStringLiteral(
        "^/api/v1/packs/([A-Za-z0-9_.-]{1,128})(/history|/health|/energy)?\\z"));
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

} // namespace service
