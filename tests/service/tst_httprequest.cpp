// The request head is read as RFC 9112 has a server read it, so that no proxy in front of serve
// can disagree with it about where a request ends or what it asks for; and the helpers that
// decide how an answer travels (gzip, revalidation) read their fields as RFC 9110 writes them.

#include "service/http/encoding.h"
#include "service/http/request.h"
#include "service/http/webconfig.h"

#include <QTemporaryDir>
#include <QTemporaryFile>

#include <QtTest>

using service::http::ParseResult;
using service::http::Request;

namespace {

const int incomplete = -1;
const int complete = 0;

QByteArray head(const QByteArray &lines)
{
    return lines + "\r\n\r\n";
}

} // namespace

class tst_HttpRequest : public QObject
{
    Q_OBJECT

private slots:
    void headIsReadStrictly_data();
    void headIsReadStrictly();
    void whatTheClientAskedFor_data();
    void whatTheClientAskedFor();
    void gzipWhenAccepted_data();
    void gzipWhenAccepted();
    void revalidation_data();
    void revalidation();
    void webConfigIsReadAsExportersWriteIt_data();
    void webConfigIsReadAsExportersWriteIt();
    void tlsServerConfigIsReadAsExportersWriteIt_data();
    void tlsServerConfigIsReadAsExportersWriteIt();
    void cipherSuitesAreGoNames_data();
    void cipherSuitesAreGoNames();
};

void tst_HttpRequest::headIsReadStrictly_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("status"); // complete, incomplete, or the status of the refusal
    const QByteArray get = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1";
    QTest::newRow("a plain GET") << head(get) << complete;
    QTest::newRow("a stray CRLF before it") << "\r\n" + head(get) << complete;
    QTest::newRow("half a head waits") << get + "\r\nAccept: */*" << incomplete;
    QTest::newRow("a GET with a small body") << head(get + "\r\nContent-Length: 2") + "{}"
                                             << complete;
    // Where the body ends must be beyond doubt, or a proxy and we see different requests.
    QTest::newRow("Content-Length and Transfer-Encoding")
        << head(get + "\r\nContent-Length: 4\r\nTransfer-Encoding: chunked") << 400;
    QTest::newRow("two Content-Lengths")
        << head(get + "\r\nContent-Length: 0\r\nContent-Length: 44") << 400;
    QTest::newRow("a Content-Length list") << head(get + "\r\nContent-Length: 0, 44") << 400;
    QTest::newRow("a signed Content-Length") << head(get + "\r\nContent-Length: +4") << 400;
    QTest::newRow("a Content-Length in hex") << head(get + "\r\nContent-Length: 0x10") << 400;
    QTest::newRow("a coding that only looks like chunked")
        << head(get + "\r\nTransfer-Encoding: xchunked") << 400;
    QTest::newRow("chunked not the last coding")
        << head(get + "\r\nTransfer-Encoding: chunked, gzip") << 400;
    QTest::newRow("a coding besides chunked")
        << head(get + "\r\nTransfer-Encoding: gzip, chunked") << 501;
    QTest::newRow("Transfer-Encoding from an HTTP/1.0 client")
        << head("POST / HTTP/1.0\r\nTransfer-Encoding: chunked") << 400;
    QTest::newRow("a version from the future") << head("GET / HTTP/9.9\r\nHost: a") << 505;
    QTest::newRow("HTTP/2 over a 1.1 connection") << head("GET / HTTP/2.0\r\nHost: a") << 505;
    QTest::newRow("a version in lower case") << head("GET / http/1.1\r\nHost: a") << 400;
    QTest::newRow("no version") << head("GET /") << 400;
    QTest::newRow("two spaces in the request line") << head("GET  / HTTP/1.1\r\nHost: a") << 400;
    QTest::newRow("a tab in the request line") << head("GET\t/ HTTP/1.1\r\nHost: a") << 400;
    QTest::newRow("HTTP/1.1 without Host") << head("GET / HTTP/1.1") << 400;
    QTest::newRow("HTTP/1.0 without Host") << head("GET / HTTP/1.0") << complete;
    QTest::newRow("two Hosts") << head(get + "\r\nHost: evil.example") << 400;
    QTest::newRow("a Host with a path") << head("GET / HTTP/1.1\r\nHost: a/b") << 400;
    QTest::newRow("a Host with user info") << head("GET / HTTP/1.1\r\nHost: u@a") << 400;
    QTest::newRow("a folded header") << head(get + "\r\nX-A: 1\r\n 2") << 400;
    QTest::newRow("a space before the colon") << head(get + "\r\nX-A : 1") << 400;
    QTest::newRow("a header without a name") << head(get + "\r\n: 1") << 400;
    QTest::newRow("a control character in a value") << head(get + "\r\nX-A: 1\x01") << 400;
    // Refused at once, not when the deadline comes: such a head never ends for us.
    QTest::newRow("bare LF line ends") << QByteArray("GET / HTTP/1.1\nHost: a\n") << 400;
    QTest::newRow("a bare CR") << QByteArray("GET / HTTP/1.1\rHost: a") << 400;
    QTest::newRow("a NUL byte") << QByteArray("GET /\0 HTTP/1.1\r\n", 18) << 400;
    QTest::newRow("an unknown expectation") << head(get + "\r\nExpect: 200-ok") << 417;
    QTest::newRow("a continue expectation") << head(get + "\r\nExpect: 100-continue")
                                            << complete;
    QTest::newRow("a head beyond the limit") << get + "\r\nX-Pad: " + QByteArray(20000, 'a')
                                             << 413;
    QTest::newRow("too many fields")
        << head(get + QByteArray("\r\nX-A: 1").repeated(service::http::maxFields)) << 431;
    // The target: a path and a query this server can read, nothing else.
    QTest::newRow("an encoded line feed after a pack id")
        << head("GET /api/v1/packs/bms_A1%0a HTTP/1.1\r\nHost: a") << 400;
    QTest::newRow("an encoded NUL in a parameter")
        << head("GET /api/v1/alarms?pack=a%00 HTTP/1.1\r\nHost: a") << 400;
    QTest::newRow("a broken escape") << head("GET /%zz HTTP/1.1\r\nHost: a") << 400;
    QTest::newRow("an escape cut short") << head("GET /%2 HTTP/1.1\r\nHost: a") << 400;
    QTest::newRow("an escape that is not UTF-8") << head("GET /%ff HTTP/1.1\r\nHost: a") << 400;
    QTest::newRow("a fragment") << head("GET /#top HTTP/1.1\r\nHost: a") << 400;
    QTest::newRow("a raw non-ASCII byte") << head("GET /\xc3\xa9 HTTP/1.1\r\nHost: a") << 400;
    QTest::newRow("a quote in the target") << head("GET /\" HTTP/1.1\r\nHost: a") << 400;
    QTest::newRow("a relative target") << head("GET metrics HTTP/1.1\r\nHost: a") << 400;
    QTest::newRow("an authority-form target") << head("CONNECT a:443 HTTP/1.1\r\nHost: a") << 400;
    QTest::newRow("an asterisk target for OPTIONS") << head("OPTIONS * HTTP/1.1\r\nHost: a")
                                                    << complete;
    QTest::newRow("an asterisk target for GET") << head("GET * HTTP/1.1\r\nHost: a") << 400;
    QTest::newRow("an absolute target of another scheme")
        << head("GET ftp://a/ HTTP/1.1\r\nHost: a") << 400;
}

void tst_HttpRequest::headIsReadStrictly()
{
    QFETCH(QByteArray, data);
    QFETCH(int, status);
    Request request;
    const ParseResult result = service::http::parseRequest(data, 16 * 1024, request);
    if (status == incomplete) {
        QCOMPARE(result.state, ParseResult::Incomplete);
    } else if (status == complete) {
        QVERIFY2(result.state == ParseResult::Complete, result.reason.constData());
        QVERIFY(result.headBytes <= data.size());
        QVERIFY(data.left(result.headBytes).endsWith("\r\n\r\n"));
    } else {
        QCOMPARE(result.state, ParseResult::Invalid);
        QCOMPARE(result.status, status);
        QVERIFY(!result.reason.isEmpty());
        QVERIFY(!result.reason.contains('\n'));
    }
}

void tst_HttpRequest::whatTheClientAskedFor_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("since"); // the query's since parameter
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("keepAlive");
    QTest::newRow("HTTP/1.1 keeps the connection")
        << head("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9732") << "/metrics" << ""
        << QByteArray("127.0.0.1:9732") << true;
    QTest::newRow("Connection: close")
        << head("GET / HTTP/1.1\r\nHost: a\r\nConnection: close") << "/" << "" << QByteArray("a")
        << false;
    QTest::newRow("close among other options, in capitals")
        << head("GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, CLOSE") << "/" << ""
        << QByteArray("a") << false;
    QTest::newRow("HTTP/1.0 closes") << head("GET / HTTP/1.0") << "/" << "" << QByteArray()
                                     << false;
    QTest::newRow("HTTP/1.0 asking to keep it")
        << head("GET / HTTP/1.0\r\nConnection: keep-alive") << "/" << "" << QByteArray() << true;
    // The target's authority is what was asked for, whatever Host says.
    QTest::newRow("an absolute target names the host")
        << head("GET http://evil.example/metrics HTTP/1.1\r\nHost: 127.0.0.1") << "/metrics"
        << "" << QByteArray("evil.example") << true;
    QTest::newRow("an absolute target without a path")
        << head("GET http://127.0.0.1:9732 HTTP/1.1\r\nHost: 127.0.0.1") << "/" << ""
        << QByteArray("127.0.0.1:9732") << true;
    QTest::newRow("a decoded path and query")
        << head("GET /api/v1/packs/bms%5FA1/history?since=2026-12-25T10:00:00%2B01:00 "
                "HTTP/1.1\r\nHost: a")
        << "/api/v1/packs/bms_A1/history" << "2026-12-25T10:00:00+01:00" << QByteArray("a")
        << true;
}

void tst_HttpRequest::whatTheClientAskedFor()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, path);
    QFETCH(QString, since);
    QFETCH(QByteArray, host);
    QFETCH(bool, keepAlive);
    Request request;
    const ParseResult result = service::http::parseRequest(data, 16 * 1024, request);
    QVERIFY2(result.state == ParseResult::Complete, result.reason.constData());
    QCOMPARE(request.path, path);
    QCOMPARE(request.query.queryItemValue(QStringLiteral("since"), QUrl::FullyDecoded), since);
    QCOMPARE(request.host, host);
    QCOMPARE(request.keepAlive, keepAlive);
}

void tst_HttpRequest::gzipWhenAccepted_data()
{
    QTest::addColumn<QByteArray>("acceptEncoding");
    QTest::addColumn<bool>("gzip");
    QTest::newRow("gzip") << QByteArray("gzip") << true;
    QTest::newRow("a browser's list") << QByteArray("gzip, deflate, br") << true;
    QTest::newRow("gzip refused by weight") << QByteArray("gzip;q=0, br") << false;
    QTest::newRow("gzip refused by a weight of zeros") << QByteArray("br, gzip; q=0.000") << false;
    QTest::newRow("any coding") << QByteArray("*") << true;
    QTest::newRow("any but gzip") << QByteArray("*, gzip;q=0") << false;
    QTest::newRow("identity only") << QByteArray("identity") << false;
    QTest::newRow("nothing") << QByteArray() << false;
    QTest::newRow("a weight that is not one") << QByteArray("gzip;q=2") << false;
    QTest::newRow("gzip in capitals") << QByteArray("GZIP;Q=0.5") << true;
}

void tst_HttpRequest::gzipWhenAccepted()
{
    QFETCH(QByteArray, acceptEncoding);
    QFETCH(bool, gzip);
    QCOMPARE(service::http::acceptsGzip(acceptEncoding), gzip);
}

void tst_HttpRequest::revalidation_data()
{
    const QByteArray tag = service::http::entityTag("body");
    QTest::addColumn<QByteArray>("ifNoneMatch");
    QTest::addColumn<bool>("notModified");
    QTest::newRow("the tag") << tag << true;
    QTest::newRow("the gzip variant's tag") << service::http::gzipTag(tag) << true;
    QTest::newRow("weak, as a proxy may make it") << "W/" + tag << true;
    QTest::newRow("among others") << "\"x\", " + tag << true;
    QTest::newRow("any") << QByteArray("*") << true;
    QTest::newRow("another body's tag") << service::http::entityTag("other") << false;
    QTest::newRow("the tag unquoted") << tag.mid(1, tag.size() - 2) << false;
}

void tst_HttpRequest::revalidation()
{
    QFETCH(QByteArray, ifNoneMatch);
    QFETCH(bool, notModified);
    QCOMPARE(service::http::noneMatch(ifNoneMatch, service::http::entityTag("body")), notModified);
}

void tst_HttpRequest::webConfigIsReadAsExportersWriteIt_data()
{
    const QByteArray hash = "$2y$10$X0h1gDsPszWURQaxFh.zoubFi6DXncSjhoQNJgRrnGs7EsimhC7zG";
    QTest::addColumn<QByteArray>("yaml");
    QTest::addColumn<QString>("error"); // a part of it; empty: read
    QTest::addColumn<int>("users");
    QTest::newRow("users and headers")
        << "basic_auth_users:\n  owner: " + hash
            + "\nhttp_server_config:\n  headers:\n    X-Frame-Options: DENY\n"
        << "" << 1;
    QTest::newRow("everything commented out") << QByteArray("# basic_auth_users:\n") << "" << 0;
    QTest::newRow("a hash that is not bcrypt")
        << QByteArray("basic_auth_users:\n  owner: secret\n") << "not a bcrypt hash" << 0;
    QTest::newRow("an unknown key") << QByteArray("basic_auth_user:\n  owner: x\n")
                                    << "unknown key basic_auth_user" << 0;
    QTest::newRow("a header that cannot be set")
        << QByteArray("http_server_config:\n  headers:\n    Set-Cookie: a=b\n")
        << "Set-Cookie cannot be set" << 0;
    QTest::newRow("not YAML") << QByteArray("basic_auth_users: [\n") << "not YAML" << 0;
}

void tst_HttpRequest::webConfigIsReadAsExportersWriteIt()
{
    QFETCH(QByteArray, yaml);
    QFETCH(QString, error);
    QFETCH(int, users);
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(yaml);
    file.close();
    service::http::WebConfig config;
    QString why;
    const bool read = service::http::readWebConfig(file.fileName(), config, why);
    QCOMPARE(read, error.isEmpty());
    QVERIFY2(why.contains(error), qPrintable(why));
    QVERIFY(!why.contains('\n'));
    QCOMPARE(config.users.size(), read ? users : config.users.size());
}

void tst_HttpRequest::tlsServerConfigIsReadAsExportersWriteIt_data()
{
    QTest::addColumn<QByteArray>("yaml"); // under tls_server_config
    QTest::addColumn<QString>("error"); // a part of it; empty: read
    QTest::addColumn<int>("protocol"); // QSsl::SslProtocol
    QTest::addColumn<int>("auth"); // ClientAuth
    using service::http::ClientAuth;
    const QByteArray pair = "  cert_file: tls/a.crt\n  key_file: tls/a.key\n";
    const int none = int(ClientAuth::None);
    QTest::newRow("a certificate and key: TLS 1.2 and later")
        << pair << "" << int(QSsl::TlsV1_2OrLater) << none;
    QTest::newRow("min_version TLS13") << pair + "  min_version: TLS13\n" << ""
                                       << int(QSsl::TlsV1_3OrLater) << none;
    QTest::newRow("min and max TLS12")
        << pair + "  min_version: TLS12\n  max_version: TLS12\n" << "" << int(QSsl::TlsV1_2)
        << none;
    QTest::newRow("client certificates verified")
        << pair + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
        << "" << int(QSsl::TlsV1_2OrLater) << int(ClientAuth::RequireAndVerify);
    QTest::newRow("TLS 1.1 is not served") << pair + "  min_version: TLS11\n"
                                           << "TLS 1.2 is the least" << 0 << none;
    QTest::newRow("max below min") << pair + "  min_version: TLS13\n  max_version: TLS12\n"
                                   << "below min_version" << 0 << none;
    QTest::newRow("not a version") << pair + "  min_version: TLS1.2\n"
                                   << "TLS1.2 is not a TLS version" << 0 << none;
    QTest::newRow("verified without an authority")
        << pair + "  client_auth_type: VerifyClientCertIfGiven\n" << "needs client_ca_file" << 0
        << none;
    QTest::newRow("client_auth_type misspelt")
        << pair + "  client_auth_type: RequireClientCert\n" << "one of NoClientCert" << 0
        << none;
    QTest::newRow("a certificate without its key") << QByteArray("  cert_file: a.crt\n")
                                                   << "cert_file and key_file" << 0 << none;
    QTest::newRow("a key not served here") << pair + "  curve_preferences: [X25519]\n"
                                           << "curve_preferences is not served here" << 0
                                           << none;
}

void tst_HttpRequest::tlsServerConfigIsReadAsExportersWriteIt()
{
    QFETCH(QByteArray, yaml);
    QFETCH(QString, error);
    QFETCH(int, protocol);
    QFETCH(int, auth);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("web.yml")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("tls_server_config:\n" + yaml);
    file.close();
    service::http::WebConfig config;
    QString why;
    const bool read = service::http::readWebConfig(file.fileName(), config, why);
    QVERIFY2(read == error.isEmpty(), qPrintable(why));
    QVERIFY2(why.contains(error), qPrintable(why));
    QVERIFY(!why.contains('\n'));
    if (!read)
        return;
    QCOMPARE(int(config.tls.protocol), protocol);
    QCOMPARE(int(config.tls.clientAuth), auth);
    // Named relative to the file, as exporter-toolkit reads them, wherever serve was started.
    QCOMPARE(config.tls.certFile, dir.filePath(QStringLiteral("tls/a.crt")));
    QCOMPARE(config.tls.keyFile, dir.filePath(QStringLiteral("tls/a.key")));
    QVERIFY(config.users.isEmpty());
}

void tst_HttpRequest::cipherSuitesAreGoNames_data()
{
    QTest::addColumn<QByteArray>("suites"); // the YAML value of cipher_suites
    QTest::addColumn<QString>("error"); // a part of it; empty: read
    QTest::addColumn<QStringList>("openssl");
    QTest::newRow("TLS 1.2 suites, in their order")
        << QByteArray("[TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, "
                      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256]")
        << "" << QStringList{"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"};
    // Go does not let TLS 1.3's suites be chosen; naming one is harmless there and here.
    QTest::newRow("a TLS 1.3 suite is left to TLS 1.3")
        << QByteArray("[TLS_AES_128_GCM_SHA256, TLS_RSA_WITH_AES_128_CBC_SHA]") << ""
        << QStringList{"AES128-SHA"};
    QTest::newRow("OpenSSL's name is not Go's")
        << QByteArray("[ECDHE-RSA-AES128-GCM-SHA256]") << "is not a cipher suite name of Go's"
        << QStringList();
    QTest::newRow("not a list") << QByteArray("TLS_RSA_WITH_AES_128_CBC_SHA")
                                << "expected a list" << QStringList();
}

void tst_HttpRequest::cipherSuitesAreGoNames()
{
    QFETCH(QByteArray, suites);
    QFETCH(QString, error);
    QFETCH(QStringList, openssl);
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write("tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  cipher_suites: "
               + suites + "\n");
    file.close();
    service::http::WebConfig config;
    QString why;
    QCOMPARE(service::http::readWebConfig(file.fileName(), config, why), error.isEmpty());
    QVERIFY2(why.contains(error), qPrintable(why));
    QCOMPARE(config.tls.ciphers, openssl);
}

QTEST_APPLESS_MAIN(tst_HttpRequest)
#include "tst_httprequest.moc"
