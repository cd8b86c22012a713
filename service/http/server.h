#pragma once

// The listener and its connections: HTTP/1.1 over TCP (and TLS), one event loop, no threads.
// It reads each request's head (service/http/request.h), turns away what a server must not
// answer (a broken head, a foreign Host, a client that holds slots without finishing a
// request), and hands the rest to one handler, which answers through an Exchange: at once, or
// later (the connection waits, and requests pipelined behind it wait too).

#include "service/http/request.h"
#include "service/http/tls.h"

#include <functional>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QSet>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVector>

class QTcpSocket;

namespace service::http {

struct Response
{
    Response() = default;
    Response(int status, QByteArray type, QByteArray body, QByteArray allow = {},
             QByteArray cache = "no-store")
        : status(status), type(std::move(type)), body(std::move(body)), allow(std::move(allow)),
          cache(std::move(cache))
    {
    }

    int status = 200;
    QByteArray type;
    QByteArray body;
    QByteArray allow; // for 405
    QByteArray cache = "no-store";
    // An entity tag; empty: one is made from the body when `revalidate` is set. A request that
    // names it in If-None-Match gets 304 without the body.
    QByteArray etag;
    bool revalidate = false;
    // The body gzipped once beforehand, for answers that never change; else it is compressed
    // per answer when the client accepts gzip.
    std::shared_ptr<const QByteArray> gzipped;
    QVector<QPair<QByteArray, QByteArray>> headers; // more fields (Retry-After, ...)
    QByteArray next; // a Link field to the next page of a list
    // An HTML page's own inline scripts that may run, as Content-Security-Policy sources
    // ("'sha256-…'"); any other inline script is refused.
    QByteArray inlineScripts;
};

struct ServerOptions
{
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 0;
    // A request head larger than this is answered 413 and its connection closed.
    qint64 maxRequestBytes = 16 * 1024;
    // Connections beyond these bounds make room by closing the one that has waited longest
    // without a request in progress; when none is waiting, the new one is closed.
    int maxConnections = 256;
    int maxConnectionsPerAddress = 64;
    // A connection idle this long between requests is closed; a request whose head has not
    // arrived this long after its first byte (or after the connection opened) gets 408.
    int idleTimeoutMs = 60000;
    int headerTimeoutMs = 10000;
    // Host names answered besides loopback names and addresses and the address a client
    // connected to; any other Host gets 421 (a page of a foreign name whose DNS was turned to
    // this machine must not read it).
    QStringList allowedHosts;
    // Fields added to every answer (the web configuration's headers).
    QVector<QPair<QByteArray, QByteArray>> headers;
    // User name -> bcrypt hash: with any, every request needs a login (basic auth), checked on
    // threads of its own; a client address with more than maxFailedLogins failures in a minute
    // gets 429 without a hash being computed.
    QMap<QString, QByteArray> users;
    int maxFailedLogins = 10;
    // With a certificate, every connection is TLS (no plain HTTP beside it on the port).
    TlsSettings tls;
};

class Connection;
class Listener;

// One request and the means to answer it; a copy answers the same request. Answering twice,
// or after the client left, does nothing.
class Exchange
{
public:
    const Request &request() const { return *m_request; }
    QHostAddress peer() const;
    bool alive() const;
    void respond(const Response &response) const;
    // Turns the connection into a stream of server-sent events: the head, then `first`. The
    // connection carries nothing else from then on (whatever the client sends is dropped);
    // later events are written to the socket returned. Null when the client left.
    QTcpSocket *startStream(const QByteArray &first) const;

private:
    friend class Connection;
    Exchange(Connection *connection, std::shared_ptr<const Request> request);
    QPointer<Connection> m_connection;
    std::shared_ptr<const Request> m_request;
    std::shared_ptr<bool> m_answered;
};

class Server : public QObject
{
public:
    using Handler = std::function<void(const Exchange &)>;
    Server(ServerOptions options, Handler handler, QObject *parent = nullptr);
    ~Server() override;

    // Binds the listening socket; false with a one-line reason that says what to do.
    bool listen(QString &error);
    quint16 port() const;
    void close();
    int connections() const { return int(m_connections.size()); }

    // Whether a request naming `host` (a Host field or the authority of an absolute-form target)
    // is for this server, reached at `local`.
    bool hostAllowed(const QByteArray &host, const QHostAddress &local) const;

private:
    friend class Connection;
    friend class Listener;
    void accept(qintptr descriptor);
    void forget(Connection *connection);
    bool makeRoom(const QHostAddress &peer);
    // Hands the exchange to the handler once its login holds; answers 401 or 429 otherwise.
    void authorize(const Exchange &exchange);
    void loginChecked(const Exchange &exchange, const QByteArray &key, bool matched,
                      const QString &user);

    struct Failures
    {
        qint64 windowStartMs = 0;
        int count = 0;
        qint64 loggedMs = -1;
        int unlogged = 0;
    };
    QHash<QString, Failures> m_failures; // by client address
    QSet<QByteArray> m_goodLogins; // keyed hashes of logins that matched: no second bcrypt
    QByteArray m_decoy; // a hash of the users' cost for unknown users: the same time either way
    QByteArray m_salt;
    int m_checking = 0;

    ServerOptions m_options;
    Handler m_handler;
    Listener *m_listener = nullptr;
    std::vector<Connection *> m_connections;
    std::unique_ptr<TlsContext> m_tls;
};

// Milliseconds on a clock that never jumps, for deadlines and for who waited longest.
qint64 steadyMs();
// An address as a key: an IPv4 client of a dual-stack listener is the same client as over IPv4.
QHostAddress plainAddress(const QHostAddress &address);
// What a socket holds that the client has not taken yet, encrypted or not.
qint64 unsentBytes(const QTcpSocket *socket);
// The reason phrase of a status.
QByteArray reasonPhrase(int status);

} // namespace service::http
