#pragma once

// The head of an HTTP/1.x request, parsed as RFC 9112 has a server parse it: strictly, so that
// a proxy in front of us and this server never disagree about where a request ends. Pure
// QtCore, no socket, so that it can be fuzzed on its own.

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QUrlQuery>
#include <QVector>

namespace service::http {

struct Request
{
    QByteArray method;
    QByteArray target; // as sent
    QString path; // percent-decoded; "*" for OPTIONS *
    QUrlQuery query;
    // The authority the client asked for: that of an absolute-form target, else the Host field
    // (empty when an HTTP/1.0 client sent none).
    QByteArray host;
    int minorVersion = 1; // HTTP/1.minorVersion
    // Whether the connection may carry another request after the answer: HTTP/1.1 unless
    // "Connection: close", HTTP/1.0 only with "Connection: keep-alive".
    bool keepAlive = true;
    qint64 contentLength = 0;
    bool chunked = false; // a chunked body follows the head
    bool expectContinue = false;
    // Every field in order, names in lower case, values without the surrounding white space.
    QVector<QPair<QByteArray, QByteArray>> fields;

    bool hasBody() const { return chunked || contentLength > 0; }
    // The value of the first field of that (lower case) name; empty when there is none.
    QByteArray field(const QByteArray &name) const;
    // The values of every field of that name as one comma-separated list.
    QByteArray combined(const QByteArray &name) const;
};

struct ParseResult
{
    enum State { Incomplete, Complete, Invalid };
    State state = Incomplete;
    int headBytes = 0; // Complete: the bytes of the head, the blank line included
    int status = 0; // Invalid: the status to answer (400, 413, 417, 431, 501, 505)
    QByteArray reason; // Invalid: one line saying what was wrong
};

inline constexpr int maxFields = 100;

// Parses the head at the start of `data` into `request`. Incomplete while the blank line that
// ends the head has not arrived (and nothing before it is already wrong); Invalid, with the
// status to answer before closing, for anything RFC 9112 has a server refuse, and for a head
// longer than maxHeadBytes.
ParseResult parseRequest(const QByteArray &data, qsizetype maxHeadBytes, Request &request);

// The host of an authority ("Example.org:80" -> "example.org", "[::1]:9732" -> "::1"), or
// empty when it is not a well-formed host[:port].
QByteArray hostOfAuthority(const QByteArray &authority);

} // namespace service::http
