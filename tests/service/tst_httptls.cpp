// The HTTP server over TLS, against Qt's own TLS client in the same event loop: who gets an
// answer (protocol versions, client certificates), that a renewed certificate is served without
// a restart, that the limits of plain connections (header deadline, Host check, login) hold
// the same, and that answers leave without waiting on Nagle's algorithm.

#include "service/http/server.h"
#include "service/log.h"
#include "tests/service/tlsfiles.h"

#include <crypt.h>

#include <QDir>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using service::http::ClientAuth;
using service::http::Exchange;
using service::http::Response;
using service::http::Server;
using service::http::ServerOptions;

Q_DECLARE_METATYPE(ClientAuth)
Q_DECLARE_METATYPE(QSsl::SslProtocol)

namespace {

const QByteArray plainGet = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

// The status line of the answer to `request` over a connection that `socket` opens, or empty
// when the server closed it without one (a refused handshake).
QByteArray statusOf(const QByteArray &answer)
{
    return answer.left(answer.indexOf("\r\n"));
}

// Sends `request` once the connection is up and collects the answer (head and body) or
// whatever came before the connection ended.
QByteArray exchangeOn(QTcpSocket &socket, const QByteArray &request)
{
    QByteArray got;
    bool ended = false;
    QList<QMetaObject::Connection> connections;
    connections << QObject::connect(&socket, &QTcpSocket::readyRead, [&] { got += socket.readAll(); });
    connections << QObject::connect(&socket, &QTcpSocket::disconnected, [&] { ended = true; });
    connections << QObject::connect(&socket, &QAbstractSocket::errorOccurred, [&] { ended = true; });
    auto *tls = qobject_cast<QSslSocket *>(&socket);
    if (tls ? tls->isEncrypted() : socket.state() == QAbstractSocket::ConnectedState)
        socket.write(request);
    else if (tls)
        connections << QObject::connect(tls, &QSslSocket::encrypted, [&] { socket.write(request); });
    else
        connections << QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(request); });
    const auto complete = [&] {
        const qsizetype end = got.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const qsizetype at = got.indexOf("Content-Length: ");
        const qsizetype length = at < 0 ? 0 : got.mid(at + 16, got.indexOf("\r\n", at) - at - 16).toLongLong();
        return got.size() >= end + 4 + length;
    };
    QElapsedTimer waited;
    waited.start();
    while (!ended && !complete() && waited.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    for (const auto &connection : connections)
        QObject::disconnect(connection);
    return got;
}

QSslConfiguration clientConfiguration(const TlsFiles &files, QSsl::SslProtocol protocol,
                                      const QString &certificate)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({files.certificate("ca")});
    configuration.setProtocol(protocol);
    if (!certificate.isEmpty()) {
        configuration.setLocalCertificate(files.certificate(certificate));
        configuration.setPrivateKey(files.key(certificate));
    }
    return configuration;
}

// The server's side of the connection from `clientPort`, found among this process's
// descriptors: the one whose peer is that port.
int serverDescriptorFor(quint16 clientPort)
{
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files);
    for (const QString &entry : entries) {
        const int fd = entry.toInt();
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0
            && peer.sin_family == AF_INET && ntohs(peer.sin_port) == clientPort)
            return fd;
    }
    return -1;
}

QByteArray bcrypt(const QByteArray &password)
{
    char salt[64];
    crypt_data data{};
    crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt);
    return QByteArray(crypt_r(password.constData(), salt, &data));
}

} // namespace

class tst_HttpTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void whoIsAnswered_data();
    void whoIsAnswered();
    void cipherSuitesBindTls12Only_data();
    void cipherSuitesBindTls12Only();
    void expiredServerCertificateFailsAVerifyingClient();
    void badFilesAreRefusedAtStart_data();
    void badFilesAreRefusedAtStart();
    void renewedCertificateIsServedFromTheNextConnection();
    void handshakeCountsAgainstTheHeaderDeadline();
    void loginAndHostCheckHoldOverTls_data();
    void loginAndHostCheckHoldOverTls();
    void answersLeaveWithoutNaglesWait_data();
    void answersLeaveWithoutNaglesWait();

private:
    ServerOptions tlsOptions(const QString &name = QStringLiteral("server")) const
    {
        ServerOptions options;
        options.tls.certFile = m_files.path(name + ".pem");
        options.tls.keyFile = m_files.path(name + ".key");
        return options;
    }
    static Server::Handler hello()
    {
        return [](const Exchange &exchange) {
            exchange.respond(Response(200, "text/plain", "hello\n"));
        };
    }
    QByteArray fetch(quint16 port, const QSslConfiguration &configuration,
                     const QByteArray &request = plainGet, QSslCertificate *served = nullptr)
    {
        QSslSocket socket;
        socket.setSslConfiguration(configuration);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port,
                                      QStringLiteral("localhost"));
        const QByteArray answer = exchangeOn(socket, request);
        if (served)
            *served = socket.peerCertificate();
        return answer;
    }

    TlsFiles m_files;
};

void tst_HttpTls::initTestCase()
{
    // OpenSSL 3 itself refuses TLS 1.0 and 1.1 above security level 0; this process allows
    // them, so that a TLS 1.1 client is turned away by the server's least version and not by
    // the library's defaults. Before anything loads the TLS backend.
    const QString permissive = m_files.path("openssl.cnf");
    QFile conf(permissive);
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = all\n"
               "[all]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n");
    conf.close();
    qputenv("OPENSSL_CONF", QFile::encodeName(permissive));
    // The server's certificate, clients' certificates from the server's authority and from a
    // foreign one, and expired ones; the renewals are RSA and Ed25519 keys where the first is EC.
    const bool made = m_files.authority("ca") && m_files.authority("foreign")
        && m_files.issue("server", "ca", TlsFiles::Valid, "DNS:localhost,IP:127.0.0.1")
        && m_files.issue("renewed", "ca", TlsFiles::Valid, "DNS:localhost,IP:127.0.0.1",
                         TlsFiles::Rsa)
        && m_files.issue("edwards", "ca", TlsFiles::Valid, "DNS:localhost,IP:127.0.0.1",
                         TlsFiles::Ed25519)
        && m_files.issue("stale", "ca", TlsFiles::Expired, "DNS:localhost,IP:127.0.0.1")
        && m_files.issue("client", "ca", TlsFiles::Valid)
        && m_files.issue("outsider", "foreign", TlsFiles::Valid)
        && m_files.issue("lapsed", "ca", TlsFiles::Expired);
    QVERIFY2(made, qPrintable(m_files.error()));
    QVERIFY(QSslSocket::supportsSsl());
}

void tst_HttpTls::whoIsAnswered_data()
{
    QTest::addColumn<QSsl::SslProtocol>("least"); // min_version
    QTest::addColumn<ClientAuth>("auth");
    QTest::addColumn<QSsl::SslProtocol>("client");
    QTest::addColumn<QString>("certificate"); // the client's; empty: none
    QTest::addColumn<bool>("answered");
    const auto v12 = QSsl::TlsV1_2OrLater;
    QTest::newRow("TLS 1.2") << v12 << ClientAuth::None << QSsl::TlsV1_2 << "" << true;
    QTest::newRow("TLS 1.3") << v12 << ClientAuth::None << QSsl::TlsV1_3 << "" << true;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QTest::newRow("TLS 1.1 refused") << v12 << ClientAuth::None << QSsl::TlsV1_1 << "" << false;
    QT_WARNING_POP
    QTest::newRow("min TLS13 refuses 1.2")
        << QSsl::TlsV1_3OrLater << ClientAuth::None << QSsl::TlsV1_2 << "" << false;
    QTest::newRow("min TLS13 takes 1.3")
        << QSsl::TlsV1_3OrLater << ClientAuth::None << QSsl::TlsV1_3 << "" << true;
    // Required and verified: only what client_ca_file signed, and only while it is valid.
    const auto verify = ClientAuth::RequireAndVerify;
    for (const auto protocol : {QSsl::TlsV1_2, QSsl::TlsV1_3}) {
        const QString v = protocol == QSsl::TlsV1_2 ? " (1.2)" : " (1.3)";
        QTest::addRow("required: signed by client_ca_file%s", qPrintable(v))
            << v12 << verify << protocol << "client" << true;
        QTest::addRow("required: none%s", qPrintable(v)) << v12 << verify << protocol << "" << false;
        QTest::addRow("required: a foreign one%s", qPrintable(v))
            << v12 << verify << protocol << "outsider" << false;
        QTest::addRow("required: an expired one%s", qPrintable(v))
            << v12 << verify << protocol << "lapsed" << false;
    }
    const auto ifGiven = ClientAuth::VerifyIfGiven;
    QTest::newRow("if given: none") << v12 << ifGiven << QSsl::TlsV1_3 << "" << true;
    QTest::newRow("if given: signed") << v12 << ifGiven << QSsl::TlsV1_3 << "client" << true;
    QTest::newRow("if given: a foreign one")
        << v12 << ifGiven << QSsl::TlsV1_3 << "outsider" << false;
    QTest::newRow("if given: an expired one")
        << v12 << ifGiven << QSsl::TlsV1_2 << "lapsed" << false;
    const auto any = ClientAuth::RequireAny;
    QTest::newRow("any required: none") << v12 << any << QSsl::TlsV1_3 << "" << false;
    QTest::newRow("any required: a foreign one")
        << v12 << any << QSsl::TlsV1_3 << "outsider" << true;
    QTest::newRow("requested: a foreign one")
        << v12 << ClientAuth::Request << QSsl::TlsV1_3 << "outsider" << true;
    QTest::newRow("requested: none") << v12 << ClientAuth::Request << QSsl::TlsV1_3 << "" << true;
}

void tst_HttpTls::whoIsAnswered()
{
    QFETCH(QSsl::SslProtocol, least);
    QFETCH(ClientAuth, auth);
    QFETCH(QSsl::SslProtocol, client);
    QFETCH(QString, certificate);
    QFETCH(bool, answered);
    ServerOptions options = tlsOptions();
    options.tls.protocol = least;
    options.tls.clientAuth = auth;
    options.tls.clientCaFile = m_files.path("ca.pem");
    Server server(options, hello());
    QString error;
    QVERIFY2(server.listen(error), qPrintable(error));
    const QByteArray answer = fetch(server.port(), clientConfiguration(m_files, client, certificate));
    QCOMPARE(statusOf(answer), answered ? QByteArray("HTTP/1.1 200 OK") : QByteArray());
    if (answered)
        QVERIFY(answer.endsWith("hello\n"));
    // A refused client leaves no connection behind.
    QTRY_COMPARE(server.connections(), answered ? server.connections() : 0);
}

void tst_HttpTls::cipherSuitesBindTls12Only_data()
{
    QTest::addColumn<QSsl::SslProtocol>("client");
    QTest::addColumn<QString>("offered"); // the client's TLS 1.2 suites; empty: its defaults
    QTest::addColumn<bool>("answered");
    QTest::newRow("TLS 1.2 with an allowed suite")
        << QSsl::TlsV1_2 << "ECDHE-ECDSA-AES128-GCM-SHA256" << true;
    QTest::newRow("TLS 1.2 with only another suite")
        << QSsl::TlsV1_2 << "ECDHE-ECDSA-AES256-GCM-SHA384" << false;
    QTest::newRow("TLS 1.3 keeps its own suites") << QSsl::TlsV1_3 << "" << true;
}

void tst_HttpTls::cipherSuitesBindTls12Only()
{
    QFETCH(QSsl::SslProtocol, client);
    QFETCH(QString, offered);
    QFETCH(bool, answered);
    ServerOptions options = tlsOptions();
    options.tls.ciphers = QStringList{"ECDHE-ECDSA-CHACHA20-POLY1305",
                                      "ECDHE-ECDSA-AES128-GCM-SHA256"};
    Server server(options, hello());
    QString error;
    QVERIFY2(server.listen(error), qPrintable(error));
    QSslConfiguration configuration = clientConfiguration(m_files, client, {});
    if (!offered.isEmpty())
        configuration.setCiphers(offered);
    QCOMPARE(statusOf(fetch(server.port(), configuration)),
             answered ? QByteArray("HTTP/1.1 200 OK") : QByteArray());
}

void tst_HttpTls::expiredServerCertificateFailsAVerifyingClient()
{
    Server server(tlsOptions("stale"), hello());
    QString error;
    QVERIFY2(server.listen(error), qPrintable(error)); // served: the clients judge it
    QSslSocket socket;
    socket.setSslConfiguration(clientConfiguration(m_files, QSsl::TlsV1_2OrLater, {}));
    QList<QSslError> errors;
    connect(&socket, &QSslSocket::sslErrors, this, [&](const QList<QSslError> &e) { errors = e; });
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port(),
                                  QStringLiteral("localhost"));
    QCOMPARE(statusOf(exchangeOn(socket, plainGet)), QByteArray());
    QVERIFY(std::any_of(errors.begin(), errors.end(), [](const QSslError &e) {
        return e.error() == QSslError::CertificateExpired;
    }));
}

void tst_HttpTls::badFilesAreRefusedAtStart_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("ca"); // client_ca_file; empty: none
    QTest::addColumn<QString>("error"); // a part of the line
    QTest::newRow("no certificate file") << "missing.pem" << "server.key" << "" << "cert_file";
    QTest::newRow("no key file") << "server.pem" << "missing.key" << "" << "key_file";
    QTest::newRow("a key for another certificate")
        << "server.pem" << "renewed.key" << "" << "is not the key of cert_file";
    QTest::newRow("a key where the certificate goes")
        << "server.key" << "server.key" << "" << "no PEM certificate";
    QTest::newRow("a certificate where the key goes")
        << "server.pem" << "server.pem" << "" << "no unencrypted PEM private key";
    QTest::newRow("no client authority file")
        << "server.pem" << "server.key" << "missing.pem" << "client_ca_file";
    // A row whose error starts with cipher_suites: the server is given that suite.
    QTest::newRow("a cipher suite this OpenSSL lacks")
        << "server.pem" << "server.key" << "" << "cipher_suites: GOST2012-KUZNYECHIK";
}

void tst_HttpTls::badFilesAreRefusedAtStart()
{
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, ca);
    QFETCH(QString, error);
    ServerOptions options;
    options.tls.certFile = m_files.path(cert);
    options.tls.keyFile = m_files.path(key);
    if (!ca.isEmpty()) {
        options.tls.clientCaFile = m_files.path(ca);
        options.tls.clientAuth = ClientAuth::RequireAndVerify;
    }
    if (error.startsWith("cipher_suites: "))
        options.tls.ciphers = QStringList{error.mid(15)};
    Server server(options, hello());
    QString why;
    QVERIFY(!server.listen(why));
    QVERIFY2(why.contains(error), qPrintable(why));
    QVERIFY(!why.contains('\n'));
    QCOMPARE(server.port(), quint16(0)); // nothing listens
}

void tst_HttpTls::renewedCertificateIsServedFromTheNextConnection()
{
    QStringList lines;
    service::setLogHandler([&](const QString &line) { lines << line; });
    QVERIFY(m_files.install("server", "live"));
    Server server(tlsOptions("live"), hello());
    QString error;
    QVERIFY2(server.listen(error), qPrintable(error));
    const auto configuration = clientConfiguration(m_files, QSsl::TlsV1_2OrLater, {});
    QSslCertificate served;
    QCOMPARE(statusOf(fetch(server.port(), configuration, plainGet, &served)),
             QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(served, m_files.certificate("server"));

    QVERIFY(m_files.install("renewed", "live"));
    QCOMPARE(statusOf(fetch(server.port(), configuration, plainGet, &served)),
             QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(served, m_files.certificate("renewed"));
    QCOMPARE(lines.filter("read again").size(), 1);

    // Half a renewal (a new certificate, the old key): the pair before stays, said once.
    QFile::remove(m_files.path("live.pem"));
    QVERIFY(QFile::copy(m_files.path("server.pem"), m_files.path("live.pem")));
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(statusOf(fetch(server.port(), configuration, plainGet, &served)),
                 QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(served, m_files.certificate("renewed"));
    }
    QCOMPARE(lines.filter("is not the key of cert_file").size(), 1);
    QVERIFY(lines.filter("still serving").size() == 1);

    // The key follows: the renewal is complete and served.
    QVERIFY(m_files.install("server", "live"));
    QCOMPARE(statusOf(fetch(server.port(), configuration, plainGet, &served)),
             QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(served, m_files.certificate("server"));

    // A key type Qt cannot read itself (Ed25519) is served through OpenSSL's own.
    QVERIFY(m_files.install("edwards", "live"));
    QCOMPARE(statusOf(fetch(server.port(), configuration, plainGet, &served)),
             QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(served, m_files.certificate("edwards"));
    service::setLogHandler({});
}

void tst_HttpTls::handshakeCountsAgainstTheHeaderDeadline()
{
    ServerOptions options = tlsOptions();
    options.headerTimeoutMs = 300;
    Server server(options, hello());
    QString error;
    QVERIFY2(server.listen(error), qPrintable(error));
    // Connected, and never a byte of a handshake: the slot is taken back.
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(silent.waitForConnected(10000));
    QTRY_COMPARE(server.connections(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QAbstractSocket::UnconnectedState, 10000);
    QTRY_COMPARE(server.connections(), 0);
}

void tst_HttpTls::loginAndHostCheckHoldOverTls_data()
{
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<QByteArray>("status");
    const QByteArray host = "Host: localhost\r\n";
    QTest::newRow("no login") << host << QByteArray("HTTP/1.1 401 Unauthorized");
    QTest::newRow("the right password")
        << host + "Authorization: Basic " + QByteArray("owner:battery").toBase64() + "\r\n"
        << QByteArray("HTTP/1.1 200 OK");
    QTest::newRow("a wrong password")
        << host + "Authorization: Basic " + QByteArray("owner:batterx").toBase64() + "\r\n"
        << QByteArray("HTTP/1.1 401 Unauthorized");
    QTest::newRow("a foreign Host, logged in")
        << "Host: rebound.example\r\nAuthorization: Basic "
            + QByteArray("owner:battery").toBase64() + "\r\n"
        << QByteArray("HTTP/1.1 421 Misdirected Request");
}

void tst_HttpTls::loginAndHostCheckHoldOverTls()
{
    QFETCH(QByteArray, fields);
    QFETCH(QByteArray, status);
    ServerOptions options = tlsOptions();
    options.users.insert(QStringLiteral("owner"), bcrypt("battery"));
    Server server(options, hello());
    QString error;
    QVERIFY2(server.listen(error), qPrintable(error));
    const QByteArray answer = fetch(server.port(),
                                    clientConfiguration(m_files, QSsl::TlsV1_2OrLater, {}),
                                    "GET /metrics HTTP/1.1\r\n" + fields + "\r\n");
    QCOMPARE(statusOf(answer), status);
    if (status.contains("401"))
        QVERIFY(answer.contains("\r\nWWW-Authenticate: Basic realm="));
}

void tst_HttpTls::answersLeaveWithoutNaglesWait_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("TLS") << true;
}

// A kept-alive answer of tens of kilobytes whose last segment waited for the client's delayed
// ACK took 40 ms more than the first; the accepted socket must send at once.
void tst_HttpTls::answersLeaveWithoutNaglesWait()
{
    QFETCH(bool, tls);
    const QByteArray chart(48 * 1024, 'x');
    Server server(tls ? tlsOptions() : ServerOptions(), [&](const Exchange &exchange) {
        exchange.respond(Response(200, "application/octet-stream", chart));
    });
    QString error;
    QVERIFY2(server.listen(error), qPrintable(error));
    std::unique_ptr<QTcpSocket> socket;
    if (tls) {
        auto *secure = new QSslSocket;
        secure->setSslConfiguration(clientConfiguration(m_files, QSsl::TlsV1_2OrLater, {}));
        secure->connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port(),
                                       QStringLiteral("localhost"));
        socket.reset(secure);
    } else {
        socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, server.port());
    }
    for (int i = 0; i < 2; ++i) // the second answer on the same connection, kept alive
        QVERIFY(exchangeOn(*socket, plainGet).endsWith(chart));
    QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    const int fd = serverDescriptorFor(socket->localPort());
    QVERIFY(fd >= 0);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    QCOMPARE(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    QCOMPARE(noDelay, 1);
}

QTEST_GUILESS_MAIN(tst_HttpTls)
#include "tst_httptls.moc"
