#include "service/http/server.h"

#include "service/http/encoding.h"
#include "service/http/text.h"
#include "service/http/webconfig.h"
#include "bms/jsontext.h"
#include "service/log.h"

#include <algorithm>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QThreadPool>
#include <QElapsedTimer>
#include <QLocale>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace service::http {

namespace {

    // The Date field, made once a second.
    QByteArray dateField()
    {
        static qint64 second = -1;
        static QByteArray text;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const qint64 s = now.toSecsSinceEpoch();
        if (s != second) {
            second = s;
            text = QLocale::c().toString(now, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1();
        }
        return text;
    }

    QByteArray errorBody(const QByteArray &reason)
    {
        JsonObject json;
        json.str("error", QString::fromLatin1(reason));
        return json.text() + "\n";
    }

} // namespace

qint64 steadyMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.elapsed();
}

QHostAddress plainAddress(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : address;
}

qint64 unsentBytes(const QTcpSocket *socket)
{
    // A TLS socket's plain buffer empties into the TCP socket beneath as fast as it encrypts:
    // what waits for the client is there.
    const auto *tls = qobject_cast<const QSslSocket *>(socket);
    return socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

// ---- the listening socket -------------------------------------------------------------------

class Listener : public QTcpServer
{
public:
    Listener(Server *server) : QTcpServer(server), m_server(server) { }

protected:
    void incomingConnection(qintptr descriptor) override { m_server->accept(descriptor); }

private:
    Server *m_server;
};

// ---- one connection -------------------------------------------------------------------------

class Connection : public QObject
{
public:
    enum class Phase {
        Waiting, // for the next request (nothing of it yet)
        Head, // some of a request's head has come
        Busy, // the handler has the request
        Streaming, // the connection carries a stream
        Closing,
    };

    Connection(Server *server, QTcpSocket *socket)
        : QObject(server), m_server(server), m_socket(socket),
          m_tls(qobject_cast<QSslSocket *>(socket)), m_since(steadyMs())
    {
        socket->setParent(this);
        // Answers go out as soon as they are written: a head and a body are one write, and
        // Nagle's wait for the client's delayed ACK would cost 40 ms on every kept-alive answer.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_peer = plainAddress(socket->peerAddress());
        m_idle.setSingleShot(true);
        m_idle.setInterval(server->m_options.idleTimeoutMs);
        m_deadline.setSingleShot(true);
        m_deadline.setInterval(server->m_options.headerTimeoutMs);
        connect(&m_idle, &QTimer::timeout, this, &Connection::idleTimeout);
        // The deadline of the first request's head includes the TLS handshake: a client that
        // never finishes one holds a slot no longer than one that never sends its request.
        connect(&m_deadline, &QTimer::timeout, this, [this]() {
            if (m_tls && !m_tls->isEncrypted())
                drop();
            else if (m_phase == Phase::Waiting || m_phase == Phase::Head)
                fail(408, "the request's head did not arrive in time");
        });
        if (m_tls) {
            connect(m_tls, &QSslSocket::encrypted, this, [this]() {
                if (!m_server->m_tls->admits(*m_tls))
                    drop();
            });
            connect(m_tls, &QAbstractSocket::errorOccurred, this, [this]() {
                if (!m_tls->isEncrypted())
                    drop(); // a failed handshake: nothing can be said to this client
            });
        }
        connect(socket, &QTcpSocket::readyRead, this, &Connection::received);
        connect(socket, &QTcpSocket::bytesWritten, this, [this]() {
            if (m_phase != Phase::Streaming)
                m_idle.start();
        });
        connect(socket, &QTcpSocket::disconnected, this, &Connection::drop);
        m_idle.start();
        m_deadline.start();
    }

    QTcpSocket *socket() const { return m_socket; }
    QHostAddress peer() const { return m_peer; }
    // Waiting for a request: a connection that may be closed to make room for another.
    bool idle() const
    {
        return (m_phase == Phase::Waiting || m_phase == Phase::Head) && unsentBytes(m_socket) == 0;
    }
    qint64 since() const { return m_since; }

    void drop()
    {
        if (m_dropped)
            return;
        m_dropped = true;
        m_phase = Phase::Closing;
        m_idle.stop();
        m_deadline.stop();
        m_server->forget(this);
        if (m_socket) {
            disconnect(m_socket, nullptr, this, nullptr);
            m_socket->abort();
        }
        deleteLater();
    }

    void respond(const Request &request, const Response &response)
    {
        if (m_phase != Phase::Busy)
            return;
        write(request, response);
        if (!request.keepAlive || m_closeAfter) {
            closeAfterWriting();
            return;
        }
        m_phase = Phase::Waiting;
        m_since = steadyMs();
        m_idle.start();
        // Pipelined requests are read once this answer is on its way, never inside it.
        if (!m_processing)
            QMetaObject::invokeMethod(this, &Connection::process, Qt::QueuedConnection);
    }

    QTcpSocket *startStream(const QByteArray &first)
    {
        if (m_phase != Phase::Busy)
            return nullptr;
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                          "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
        head += "Date: " + dateField() + "\r\n";
        for (const auto &field : m_server->m_options.headers)
            head += field.first + ": " + field.second + "\r\n";
        // The stream ends when the connection does: no length, and nothing after it.
        head += "Connection: close\r\n\r\n";
        m_socket->write(head + first);
        m_phase = Phase::Streaming;
        m_buffer.clear();
        m_idle.stop();
        m_deadline.stop();
        return m_socket;
    }

private:
    void received()
    {
        if (m_phase == Phase::Streaming || m_phase == Phase::Closing) {
            // Whatever follows a stream's request is never answered.
            m_socket->readAll();
            return;
        }
        m_idle.start();
        m_buffer += m_socket->readAll();
        if (m_phase == Phase::Busy && m_buffer.size() > m_server->m_options.maxRequestBytes) {
            // Requests piled up behind one still being answered: more than a client needs.
            drop();
            return;
        }
        if (m_phase == Phase::Waiting && !m_buffer.isEmpty()) {
            m_phase = Phase::Head;
            if (!m_deadline.isActive())
                m_deadline.start();
        }
        process();
    }

    void process()
    {
        m_processing = true;
        while (m_phase == Phase::Waiting || m_phase == Phase::Head) {
            if (m_buffer.isEmpty()) {
                m_phase = Phase::Waiting;
                break;
            }
            if (m_phase == Phase::Waiting) {
                m_phase = Phase::Head;
                m_deadline.start();
            }
            if (!take())
                break;
        }
        m_processing = false;
    }

    // Takes one request off the buffer and hands it on; false while its head is incomplete.
    bool take()
    {
        const ServerOptions &options = m_server->m_options;
        auto request = std::make_shared<Request>();
        const ParseResult parsed = parseRequest(m_buffer, options.maxRequestBytes, *request);
        if (parsed.state == ParseResult::Incomplete)
            return false;
        if (parsed.state == ParseResult::Invalid) {
            fail(parsed.status, parsed.reason);
            return false;
        }
        const bool readOnly = request->method == "GET" || request->method == "HEAD";
        if (request->contentLength > options.maxRequestBytes - parsed.headBytes) {
            fail(413, "request too large");
            return false;
        }
        qsizetype consumed = parsed.headBytes;
        m_closeAfter = false;
        if (request->hasBody()) {
            if (!readOnly || request->chunked) {
                // No body is ever read here: answer, then close rather than guess where the
                // next request starts.
                m_closeAfter = true;
                consumed = m_buffer.size();
            } else {
                if (m_buffer.size() < parsed.headBytes + request->contentLength)
                    return false; // a small body of a GET, still coming
                consumed += request->contentLength;
            }
        }
        m_buffer.remove(0, consumed);
        m_deadline.stop();
        m_phase = Phase::Busy;
        m_request = request;
        Exchange exchange(this, request);
        const bool emptyHost = request->host.isEmpty() && request->minorVersion == 1;
        if (emptyHost
            || !m_server->hostAllowed(request->host, plainAddress(m_socket->localAddress()))) {
            Response misdirected;
            misdirected.status = 421;
            misdirected.type = "application/json";
            misdirected.body = errorBody(
                "this server does not answer to the name " + hostOfAuthority(request->host)
                + ": use its address, or start serve with --allow-host NAME");
            exchange.respond(misdirected);
            return true;
        }
        m_server->authorize(exchange);
        return true;
    }

    void write(const Request &request, const Response &response)
    {
        const bool head = request.method == "HEAD";
        const bool zip = compressible(response.type);
        const bool gzipAccepted = zip && acceptsGzip(request.combined("accept-encoding"));
        QByteArray etag = response.etag;
        if (etag.isEmpty() && response.revalidate && response.status == 200)
            etag = entityTag(response.body);
        const QByteArray ifNoneMatch = request.combined("if-none-match");
        const bool notModified = !etag.isEmpty() && !ifNoneMatch.isEmpty()
            && noneMatch(ifNoneMatch, etag);

        QByteArray body = response.body;
        bool gzipped = false;
        if (gzipAccepted && !notModified && body.size() >= 512) {
            const QByteArray packed = response.gzipped ? *response.gzipped : gzip(body);
            if (!packed.isEmpty() && packed.size() < body.size()) {
                body = packed;
                gzipped = true;
            }
        }
        const int status = notModified ? 304 : response.status;
        QByteArray out;
        out.reserve(512 + (head || notModified ? 0 : body.size()));
        out += "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
        out += "Date: " + dateField() + "\r\n";
        if (!notModified) {
            out += "Content-Type: " + response.type + "\r\n";
            out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        }
        if (gzipped)
            out += "Content-Encoding: gzip\r\n";
        if (zip)
            out += "Vary: Accept-Encoding\r\n";
        if (!etag.isEmpty())
            out += "ETag: " + (gzipped ? gzipTag(etag) : etag) + "\r\n";
        out += "Cache-Control: " + response.cache + "\r\n";
        out += "X-Content-Type-Options: nosniff\r\n";
        if (response.type.startsWith("text/html")) {
            out += "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; "
                   "img-src 'self' data:; frame-ancestors 'none'";
            if (!response.inlineScripts.isEmpty())
                out += "; script-src 'self' " + response.inlineScripts;
            out += "\r\n";
            out += "Referrer-Policy: no-referrer\r\n";
        }
        if (!response.allow.isEmpty())
            out += "Allow: " + response.allow + "\r\n";
        for (const auto &field : response.headers)
            out += field.first + ": " + field.second + "\r\n";
        if (!response.next.isEmpty())
            out += "Link: " + response.next + "\r\n";
        for (const auto &field : m_server->m_options.headers)
            out += field.first + ": " + field.second + "\r\n";
        if (!request.keepAlive || m_closeAfter)
            out += "Connection: close\r\n";
        else if (request.minorVersion == 0)
            out += "Connection: keep-alive\r\n";
        out += "\r\n";
        if (!head && !notModified)
            out += body;
        // One write: the head never waits for the body.
        m_socket->write(out);
    }

    // Answers a request that could not be read, and closes: after a broken head nobody can tell
    // where the next request would start.
    void fail(int status, const QByteArray &reason)
    {
        Request request;
        request.keepAlive = false;
        Response response;
        response.status = status;
        response.type = "application/json";
        response.body = errorBody(reason);
        m_phase = Phase::Busy;
        write(request, response);
        closeAfterWriting();
    }

    void closeAfterWriting()
    {
        m_phase = Phase::Closing;
        m_buffer.clear();
        m_idle.stop();
        m_deadline.stop();
        // What is written still goes out; the slot is given back when the client has it, or
        // at once when it does not read (the idle timer stays as a backstop).
        m_idle.start();
        m_socket->disconnectFromHost();
    }

    void idleTimeout()
    {
        if (m_phase == Phase::Streaming)
            return;
        if (m_phase == Phase::Busy || (m_phase != Phase::Closing && unsentBytes(m_socket) > 0)) {
            m_idle.start(); // still answering: a slow reader, not an idle one
            return;
        }
        drop();
    }

    Server *m_server;
    QTcpSocket *m_socket;
    QSslSocket *m_tls; // m_socket when it is TLS
    QHostAddress m_peer;
    Phase m_phase = Phase::Waiting;
    qint64 m_since; // when it began to wait
    QByteArray m_buffer;
    std::shared_ptr<Request> m_request;
    bool m_closeAfter = false;
    bool m_processing = false;
    bool m_dropped = false;
    QTimer m_idle;
    QTimer m_deadline;
};

// ---- an exchange ----------------------------------------------------------------------------

Exchange::Exchange(Connection *connection, std::shared_ptr<const Request> request)
    : m_connection(connection), m_request(std::move(request)), m_answered(std::make_shared<bool>(false))
{
}

QHostAddress Exchange::peer() const
{
    return m_connection ? m_connection->peer() : QHostAddress();
}

bool Exchange::alive() const
{
    return m_connection && !*m_answered;
}

void Exchange::respond(const Response &response) const
{
    if (!alive())
        return;
    *m_answered = true;
    m_connection->respond(*m_request, response);
}

QTcpSocket *Exchange::startStream(const QByteArray &first) const
{
    if (!alive())
        return nullptr;
    *m_answered = true;
    return m_connection->startStream(first);
}

// ---- the server -----------------------------------------------------------------------------

Server::Server(ServerOptions options, Handler handler, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_handler(std::move(handler))
{
    m_salt = QByteArray::number(QRandomGenerator::system()->generate64());
    if (m_options.tls.enabled())
        m_tls = std::make_unique<TlsContext>(m_options.tls);
    if (!m_options.users.isEmpty()) {
        // The decoy costs what the users' hashes cost: bcrypt's cost is in the hash's prefix.
        m_decoy = m_options.users.first().left(29);
        m_decoy += QByteArray(60 - m_decoy.size(), 'a');
    }
}

Server::~Server()
{
    for (Connection *connection : m_connections) {
        if (QTcpSocket *socket = connection->socket()) {
            socket->disconnect(connection);
            socket->abort();
        }
    }
}

bool Server::listen(QString &error)
{
    if (m_tls && !m_tls->load(error))
        return false;
    auto *listener = new Listener(this);
    if (!listener->listen(m_options.address, m_options.port)) {
        const QString where = (m_options.address.protocol() == QAbstractSocket::IPv6Protocol
                                   ? QLatin1Char('[') + m_options.address.toString() + QLatin1Char(']')
                                   : m_options.address.toString())
            + QLatin1Char(':') + QString::number(m_options.port);
        switch (listener->serverError()) {
        case QAbstractSocket::AddressInUseError:
            error = QStringLiteral("cannot listen on %1: the port is in use (another program on "
                                   "it? pick another with --listen, or --no-http)")
                        .arg(where);
            break;
        case QAbstractSocket::SocketAddressNotAvailableError:
            error = QStringLiteral("cannot listen on %1: the address is not one of this "
                                   "machine's (`ip address` lists them; :%2 listens on all)")
                        .arg(where)
                        .arg(m_options.port);
            break;
        case QAbstractSocket::SocketAccessError:
            error = QStringLiteral("cannot listen on %1: a port below 1024 needs privileges; "
                                   "pick one from 1024 on")
                        .arg(where);
            break;
        default:
            error = QStringLiteral("cannot listen on %1: %2").arg(where, listener->errorString());
        }
        delete listener;
        return false;
    }
    m_listener = listener;
    return true;
}

quint16 Server::port() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

void Server::close()
{
    if (m_listener)
        m_listener->close();
}

bool Server::hostAllowed(const QByteArray &hostField, const QHostAddress &local) const
{
    if (hostField.isEmpty())
        return true; // HTTP/1.0 without Host: no browser sends that
    QByteArray host = hostOfAuthority(hostField);
    if (host.endsWith('.'))
        host.chop(1);
    if (host == "localhost")
        return true;
    QHostAddress address;
    if (address.setAddress(QString::fromLatin1(host))) {
        address = plainAddress(address);
        return address.isLoopback() || address == local
            || address == plainAddress(m_options.address);
    }
    for (const QString &allowed : m_options.allowedHosts) {
        if (QString::fromLatin1(host).compare(allowed, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void Server::accept(qintptr descriptor)
{
    QTcpSocket *socket = m_tls ? new QSslSocket : new QTcpSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (!makeRoom(plainAddress(socket->peerAddress()))) {
        socket->abort();
        delete socket;
        return;
    }
    m_connections.push_back(new Connection(this, socket));
    if (auto *tls = qobject_cast<QSslSocket *>(socket)) {
        tls->setSslConfiguration(m_tls->configuration());
        tls->startServerEncryption();
    }
}

// Each connection is a file descriptor, and the serial ports need theirs: at a bound, the
// connection that has waited longest without a request in progress goes, so that clients that
// open connections and never finish a request cannot lock out one that does.
bool Server::makeRoom(const QHostAddress &peer)
{
    const auto oldestIdle = [this](const QHostAddress *of) -> Connection * {
        Connection *oldest = nullptr;
        for (Connection *c : m_connections) {
            if ((!of || c->peer() == *of) && c->idle() && (!oldest || c->since() < oldest->since()))
                oldest = c;
        }
        return oldest;
    };
    const int fromPeer = int(std::count_if(m_connections.begin(), m_connections.end(),
                                           [&](Connection *c) { return c->peer() == peer; }));
    if (fromPeer >= m_options.maxConnectionsPerAddress) {
        Connection *victim = oldestIdle(&peer);
        if (!victim)
            return false;
        victim->drop();
    }
    if (int(m_connections.size()) >= m_options.maxConnections) {
        Connection *victim = oldestIdle(nullptr);
        if (!victim)
            return false;
        victim->drop();
    }
    return true;
}

namespace {

    // The threads that compute bcrypt: never the reader's, and few, so that a flood of logins
    // costs at most two cores.
    QThreadPool &loginPool()
    {
        static QThreadPool *pool = [] {
            auto *p = new QThreadPool;
            p->setMaxThreadCount(2);
            return p;
        }();
        return *pool;
    }

    const int maxLoginsChecking = 16;

    Response refusal(int status, const QByteArray &reason)
    {
        Response response(status, "application/json", errorBody(reason));
        if (status == 401)
            response.headers.append(qMakePair(QByteArray("WWW-Authenticate"),
                                              QByteArray("Basic realm=\"bmsctl serve\", charset=\"UTF-8\"")));
        else
            response.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("60")));
        return response;
    }

} // namespace

void Server::authorize(const Exchange &exchange)
{
    if (m_options.users.isEmpty()) {
        m_handler(exchange);
        return;
    }
    const QString peer = exchange.peer().toString();
    Failures &failures = m_failures[peer];
    const qint64 nowMs = steadyMs();
    if (nowMs - failures.windowStartMs >= 60000) {
        failures.windowStartMs = nowMs;
        failures.count = 0;
    }
    if (failures.count >= m_options.maxFailedLogins) {
        exchange.respond(refusal(429, "too many failed logins from this address: wait a minute"));
        return;
    }
    const QByteArray field = exchange.request().field("authorization");
    QByteArray user;
    QByteArray password;
    if (field.left(6).compare("Basic ", Qt::CaseInsensitive) == 0) {
        const auto decoded = QByteArray::fromBase64Encoding(
            field.mid(6).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
        const qsizetype colon = decoded ? decoded.decoded.indexOf(':') : -1;
        if (colon > 0 && !decoded.decoded.contains('\0')) {
            user = decoded.decoded.left(colon);
            password = decoded.decoded.mid(colon + 1);
        }
    }
    if (user.isEmpty()) {
        exchange.respond(refusal(401, "a login is needed"));
        return;
    }
    const QString name = QString::fromUtf8(user);
    const auto known = m_options.users.constFind(name);
    const QByteArray hash = known != m_options.users.constEnd() ? *known : m_decoy;
    const QByteArray key = QCryptographicHash::hash(m_salt + user + '\0' + password + '\0' + hash,
                                                    QCryptographicHash::Sha256);
    if (known != m_options.users.constEnd() && m_goodLogins.contains(key)) {
        m_handler(exchange);
        return;
    }
    if (m_checking >= maxLoginsChecking) {
        exchange.respond(Response(503, "application/json", errorBody("busy checking logins")));
        return;
    }
    ++m_checking;
    const bool isKnown = known != m_options.users.constEnd();
    QPointer<Server> self(this);
    loginPool().start([self, exchange, key, name, password, hash, isKnown]() {
        // An unknown user is hashed all the same, against the decoy, so that the time taken
        // does not tell which users exist.
        const bool matched = bcryptMatches(password, hash) && isKnown;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self, exchange, key, matched, name]() {
                if (self)
                    self->loginChecked(exchange, key, matched, name);
            },
            Qt::QueuedConnection);
    });
}

void Server::loginChecked(const Exchange &exchange, const QByteArray &key, bool matched,
                          const QString &user)
{
    --m_checking;
    if (matched) {
        if (m_goodLogins.size() > 1000)
            m_goodLogins.clear();
        m_goodLogins.insert(key);
        m_handler(exchange);
        return;
    }
    const QString peer = exchange.peer().toString();
    Failures &failures = m_failures[peer];
    ++failures.count;
    const qint64 nowMs = steadyMs();
    // One line a minute per address at most, with what came since; never the password.
    if (failures.loggedMs < 0 || nowMs - failures.loggedMs >= 60000) {
        logLine(QStringLiteral("http: failed login from %1 (user %2)%3")
                    .arg(peer, bms::printable(user),
                         failures.unlogged > 0
                             ? QStringLiteral(", %1 more since the last line").arg(failures.unlogged)
                             : QString()));
        failures.loggedMs = nowMs;
        failures.unlogged = 0;
    } else {
        ++failures.unlogged;
    }
    exchange.respond(refusal(401, "wrong user or password"));
}

void Server::forget(Connection *connection)
{
    m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), connection),
                        m_connections.end());
}

} // namespace service::http
