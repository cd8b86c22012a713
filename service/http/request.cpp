#include "service/http/request.h"

#include <QStringDecoder>

namespace service::http {

namespace {

    bool isTokenChar(char c)
    {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            return true;
        switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
        }
    }

    bool isToken(const QByteArray &text)
    {
        if (text.isEmpty())
            return false;
        for (char c : text) {
            if (!isTokenChar(c))
                return false;
        }
        return true;
    }

    // The characters RFC 3986 allows in a URI, besides the percent of an escape.
    bool isUriChar(char c)
    {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            return true;
        switch (c) {
        case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '[':
        case ']': case '@': case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
        }
    }

    int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Percent-decodes `text`; false for a broken escape, for a decoded control character (a
    // path or a parameter never holds one: "%0a" is how a line end is smuggled past a check)
    // and for bytes that are not UTF-8.
    bool decodeComponent(const QByteArray &text, QString &decoded)
    {
        QByteArray bytes;
        bytes.reserve(text.size());
        for (qsizetype i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c == '%') {
                const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
                const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
                if (high < 0 || low < 0)
                    return false;
                c = char(high * 16 + low);
                i += 2;
            }
            if (uchar(c) < 0x20 || uchar(c) == 0x7f)
                return false;
            bytes += c;
        }
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        decoded = utf8(bytes);
        return !utf8.hasError();
    }

    bool isAuthorityChar(char c)
    {
        return isUriChar(c) && c != '/' && c != '?' && c != '@';
    }

    bool equalsIgnoringCase(const QByteArray &a, const char *b)
    {
        return a.compare(b, Qt::CaseInsensitive) == 0;
    }

    // The comma-separated members of a list field, without white space and empty members.
    QList<QByteArray> listMembers(const QByteArray &value)
    {
        QList<QByteArray> members;
        for (const QByteArray &part : value.split(',')) {
            const QByteArray member = part.trimmed();
            if (!member.isEmpty())
                members.append(member);
        }
        return members;
    }

    ParseResult invalid(int status, const QByteArray &reason)
    {
        ParseResult result;
        result.state = ParseResult::Invalid;
        result.status = status;
        result.reason = reason;
        return result;
    }

    // What the request line's target says: the path and query, and an authority when it is in
    // absolute form.
    bool parseTarget(const QByteArray &method, const QByteArray &target, Request &request,
                     bool &hasAuthority)
    {
        hasAuthority = false;
        for (char c : target) {
            if (!isUriChar(c) && c != '%')
                return false;
        }
        QByteArray rest = target;
        if (target == "*") {
            if (method != "OPTIONS")
                return false;
            request.path = QStringLiteral("*");
            return true;
        }
        if (!target.startsWith('/')) {
            const qsizetype colon = target.indexOf("://");
            const QByteArray scheme = colon > 0 ? target.left(colon) : QByteArray();
            if (!equalsIgnoringCase(scheme, "http") && !equalsIgnoringCase(scheme, "https"))
                return false;
            rest = target.mid(colon + 3);
            qsizetype end = 0;
            while (end < rest.size() && rest[end] != '/' && rest[end] != '?')
                ++end;
            request.host = rest.left(end);
            if (hostOfAuthority(request.host).isEmpty())
                return false;
            hasAuthority = true;
            rest = rest.mid(end);
            if (!rest.startsWith('/'))
                rest.prepend('/');
        }
        const qsizetype question = rest.indexOf('?');
        const QByteArray path = question < 0 ? rest : rest.left(question);
        if (!decodeComponent(path, request.path))
            return false;
        request.query.clear();
        if (question < 0)
            return true;
        // Each name and value checked as it will be used, so that no parameter of the API can
        // meet a control character or a broken escape. A '+' stays a '+', as in the offset of
        // since=2026-12-25T10:00+01:00.
        const QByteArray query = rest.mid(question + 1);
        QList<QPair<QString, QString>> items;
        for (const QByteArray &pair : query.split('&')) {
            if (pair.isEmpty())
                continue;
            const qsizetype equals = pair.indexOf('=');
            QString name;
            QString value;
            if (!decodeComponent(equals < 0 ? pair : pair.left(equals), name))
                return false;
            if (equals >= 0 && !decodeComponent(pair.mid(equals + 1), value))
                return false;
            items.append({name, value});
        }
        request.query.setQueryItems(items);
        return true;
    }

} // namespace

QByteArray Request::field(const QByteArray &name) const
{
    for (const auto &f : fields) {
        if (f.first == name)
            return f.second;
    }
    return {};
}

QByteArray Request::combined(const QByteArray &name) const
{
    QByteArray value;
    for (const auto &f : fields) {
        if (f.first != name)
            continue;
        if (!value.isEmpty())
            value += ", ";
        value += f.second;
    }
    return value;
}

QByteArray hostOfAuthority(const QByteArray &authority)
{
    QByteArray host = authority;
    if (authority.startsWith('[')) {
        const qsizetype close = authority.indexOf(']');
        if (close < 0)
            return {};
        host = authority.mid(1, close - 1);
        const QByteArray after = authority.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(':'))
            return {};
        for (char c : after.mid(1)) {
            if (c < '0' || c > '9')
                return {};
        }
        for (char c : host) {
            if (hexValue(c) < 0 && c != ':' && c != '.')
                return {};
        }
        return host.isEmpty() ? QByteArray() : host.toLower();
    }
    const qsizetype colon = authority.lastIndexOf(':');
    if (colon >= 0) {
        for (char c : authority.mid(colon + 1)) {
            if (c < '0' || c > '9')
                return {};
        }
        host = authority.left(colon);
    }
    for (char c : host) {
        if (!isAuthorityChar(c) || c == ':' || c == '[' || c == ']')
            return {};
    }
    return host.toLower();
}

ParseResult parseRequest(const QByteArray &data, qsizetype maxHeadBytes, Request &request)
{
    // An empty line or two before the request line is allowed (a client's stray CRLF after a
    // body); anything else that is not CRLF-terminated text is refused as soon as it is seen,
    // so that a broken head never waits for its deadline.
    qsizetype start = 0;
    while (start + 1 < data.size() && data[start] == '\r' && data[start + 1] == '\n'
           && start < 8)
        start += 2;
    qsizetype end = -1;
    const qsizetype limit = std::min<qsizetype>(data.size(), maxHeadBytes);
    for (qsizetype i = start; i < limit; ++i) {
        const char c = data[i];
        if (c == '\n') {
            if (i == 0 || data[i - 1] != '\r')
                return invalid(400, "a line ends without CR LF");
            if (i >= start + 3 && data[i - 2] == '\n' && data[i - 3] == '\r') {
                end = i + 1;
                break;
            }
        } else if (c == '\r') {
            if (i + 1 < data.size() && data[i + 1] != '\n')
                return invalid(400, "a CR without LF");
        } else if (c == '\0') {
            return invalid(400, "a NUL byte in the head");
        }
    }
    if (end < 0) {
        if (data.size() >= maxHeadBytes)
            return invalid(413, "request too large");
        return {};
    }

    request = Request();
    // Every CR is followed by LF and every LF preceded by CR (checked above): the lines are
    // what lies between the LFs, less their CR.
    QList<QByteArray> lines = data.mid(start, end - start - 4).split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    // The request line: method SP request-target SP HTTP-version, single spaces.
    const QByteArray &line = lines.first();
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3)
        return invalid(400, "the request line is not METHOD TARGET HTTP/1.1");
    request.method = parts[0];
    request.target = parts[1];
    const QByteArray &version = parts[2];
    if (!isToken(request.method))
        return invalid(400, "the method is not a token");
    if (version.size() != 8 || !version.startsWith("HTTP/") || version[6] != '.'
        || version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
        return invalid(400, "the request line is not METHOD TARGET HTTP/1.1");
    if (version[5] != '1' || version[7] > '1')
        return invalid(505, "this server speaks HTTP/1.0 and HTTP/1.1");
    request.minorVersion = version[7] - '0';
    if (request.target.isEmpty())
        return invalid(400, "the request target is empty");
    bool hasAuthority = false;
    if (!parseTarget(request.method, request.target, request, hasAuthority))
        return invalid(400, "the request target is not a path this server can read");

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &text = lines[i];
        if (text.startsWith(' ') || text.startsWith('\t'))
            return invalid(400, "a folded header line");
        const qsizetype colon = text.indexOf(':');
        if (colon <= 0)
            return invalid(400, "a header line without a name");
        const QByteArray name = text.left(colon);
        if (!isToken(name))
            return invalid(400, "a header name that is not a token");
        const QByteArray value = text.mid(colon + 1).trimmed();
        for (char c : value) {
            if ((uchar(c) < 0x20 && c != '\t') || uchar(c) == 0x7f)
                return invalid(400, "a control character in a header value");
        }
        if (request.fields.size() >= maxFields)
            return invalid(431, "too many header fields");
        request.fields.append({name.toLower(), value});
    }

    int hosts = 0;
    int lengths = 0;
    bool transferEncoding = false;
    QByteArray hostField;
    for (const auto &f : request.fields) {
        if (f.first == "host") {
            ++hosts;
            hostField = f.second;
        } else if (f.first == "content-length") {
            ++lengths;
        } else if (f.first == "transfer-encoding") {
            transferEncoding = true;
        }
    }
    if (hosts > 1)
        return invalid(400, "more than one Host");
    if (hosts == 0 && request.minorVersion == 1)
        return invalid(400, "an HTTP/1.1 request without Host");
    if (hosts == 1 && !hostField.isEmpty() && hostOfAuthority(hostField).isEmpty())
        return invalid(400, "the Host is not a host name or address");
    if (!hasAuthority)
        request.host = hostField;

    // Where the body ends must be beyond doubt: one Content-Length of digits, or chunked as
    // the last transfer coding, never both.
    if (lengths > 1)
        return invalid(400, "more than one Content-Length");
    if (lengths == 1) {
        const QByteArray length = request.field("content-length");
        if (length.isEmpty() || length.size() > 15)
            return invalid(400, "the Content-Length is not a number");
        for (char c : length) {
            if (c < '0' || c > '9')
                return invalid(400, "the Content-Length is not a number");
        }
        request.contentLength = length.toLongLong();
    }
    if (transferEncoding) {
        if (lengths > 0)
            return invalid(400, "both Content-Length and Transfer-Encoding");
        if (request.minorVersion == 0)
            return invalid(400, "Transfer-Encoding in an HTTP/1.0 request");
        const QList<QByteArray> codings = listMembers(request.combined("transfer-encoding"));
        if (codings.isEmpty() || !equalsIgnoringCase(codings.last(), "chunked"))
            return invalid(400, "the body's length is unknown: chunked is not the last coding");
        if (codings.size() > 1)
            return invalid(501, "no transfer coding but chunked is understood");
        request.chunked = true;
    }

    const QList<QByteArray> connection = listMembers(request.combined("connection"));
    bool close = false;
    bool keepAlive = false;
    for (const QByteArray &option : connection) {
        close = close || equalsIgnoringCase(option, "close");
        keepAlive = keepAlive || equalsIgnoringCase(option, "keep-alive");
    }
    request.keepAlive = !close && (request.minorVersion == 1 || keepAlive);

    const QByteArray expect = request.combined("expect");
    if (!expect.isEmpty()) {
        if (!equalsIgnoringCase(expect, "100-continue"))
            return invalid(417, "only Expect: 100-continue is understood");
        request.expectContinue = true;
    }

    ParseResult result;
    result.state = ParseResult::Complete;
    result.headBytes = int(end);
    return result;
}

} // namespace service::http
