// serve's HTTP options: where it listens, what it refuses before anything starts, and the warning
// when it answers beyond this machine (without a login, or with one but without TLS).

#include "cli/servehttp.h"
#include "service/httpsink.h"
#include "tests/service/tlsfiles.h"

#include <cstdio>

#include <QTcpServer>
#include <QTemporaryFile>
#include <QtTest>

#include <unistd.h>

namespace {

// What the call wrote to standard error.
QByteArray capturingStderr(const std::function<void()> &call)
{
    QTemporaryFile file;
    if (!file.open())
        return {};
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file.handle(), STDERR_FILENO);
    call();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    file.seek(0);
    return file.readAll();
}

} // namespace

class tst_ServeHttp : public QObject
{
    Q_OBJECT

    TlsFiles m_files;

    // A web configuration of `yaml`, its files beside it; the path.
    QString webConfig(const QString &name, const QByteArray &yaml)
    {
        QFile file(m_files.path(name + ".yml"));
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(yaml);
        return file.fileName();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_files.authority("ca")
                     && m_files.issue("server", "ca", TlsFiles::Valid, "IP:127.0.0.1")
                     && m_files.issue("other", "ca", TlsFiles::Valid, "IP:127.0.0.1"),
                 qPrintable(m_files.error()));
        const QByteArray login = "basic_auth_users:\n  owner: "
                                 "$2y$10$X0h1gDsPszWURQaxFh.zoubFi6DXncSjhoQNJgRrnGs7EsimhC7zG\n";
        const QByteArray tls = "tls_server_config:\n  cert_file: server.pem\n"
                               "  key_file: server.key\n";
        webConfig("login", login);
        webConfig("tls", tls);
        webConfig("tls-login", tls + login);
        webConfig("mismatch", "tls_server_config:\n  cert_file: server.pem\n"
                              "  key_file: other.key\n");
    }

    void listen_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status"); // -1: goes on
        QTest::addColumn<bool>("sink");
        QTest::addColumn<QString>("said"); // a part of what it printed

        QTest::newRow("loopback: the address, no warning")
            << QStringList{"--listen", "127.0.0.1:0"} << -1 << true
            << "dashboard at http://127.0.0.1:";
        QTest::newRow("every address: a warning that there is no login")
            << QStringList{"--listen", "0.0.0.0:0"} << -1 << true << "no login";
        QTest::newRow("no address is every address too")
            << QStringList{"--listen", ":0"} << -1 << true << "no login";
        QTest::newRow("--no-http: no sink, nothing said") << QStringList{"--no-http"} << -1
                                                          << false << "";
        QTest::newRow("--no-http and --listen")
            << QStringList{"--no-http", "--listen", "127.0.0.1:0"} << 2 << false << "exclude";
        QTest::newRow("a host name") << QStringList{"--listen", "localhost:9732"} << 2 << false
                                     << "not an IP address";
        QTest::newRow("a port in use") << QStringList{"--listen", "127.0.0.1:@busy"} << 2 << false
                                       << "the port is in use";
        // Said as it is: the unspecified address answers on IPv6 as well, an address of another
        // machine is not a port held by another program, a bracketed address lacks its port.
        QTest::newRow("no address answers on IPv4 and IPv6") << QStringList{"--listen", ":0"}
                                                             << -1 << true
                                                             << "(IPv4 and IPv6), beyond this "
                                                                "machine; the dashboard and the "
                                                                "API have no login";
        QTest::newRow("an address not on this machine")
            << QStringList{"--listen", "192.0.2.1:0"} << 2 << false << "not one of this machine's";
        QTest::newRow("IPv6 in brackets without a port") << QStringList{"--listen", "[::1]"} << 2
                                                         << false << "e.g. [::1]:9732";
        QTest::newRow("an allowed host with a port")
            << QStringList{"--allow-host", "bms.lan:80"} << 2 << false << "without port";
        // Beyond loopback with a web configuration: a login without TLS crosses the network in
        // the clear; TLS alone is no login; both together need no warning.
        const QStringList everywhere{"--listen", "0.0.0.0:0", "--web-config"};
        QTest::newRow("a login without TLS: in the clear")
            << everywhere + QStringList{"@login"} << -1 << true << "in the clear";
        QTest::newRow("TLS without a login: no login")
            << everywhere + QStringList{"@tls"} << -1 << true << "no login";
        QTest::newRow("TLS and a login: no warning")
            << everywhere + QStringList{"@tls-login"} << -1 << true
            << "dashboard at https://127.0.0.1:";
        QTest::newRow("a key not the certificate's: exit 2, nothing listens")
            << QStringList{"--web-config", "@mismatch"} << 2 << false << "is not the key of";
    }
    void listen()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(bool, sink);
        QFETCH(QString, said);
        QTcpServer busy;
        QVERIFY(busy.listen(QHostAddress::LocalHost));
        arguments.replaceInStrings("@busy", QString::number(busy.serverPort()));
        for (QString &argument : arguments) {
            if (argument.startsWith('@') && argument != "@busy")
                argument = m_files.path(argument.mid(1) + ".yml");
        }

        QCommandLineParser parser;
        cli::addHttpOptions(parser);
        QVERIFY(parser.parse(QStringList{"bmsctl serve"} + arguments));
        std::unique_ptr<service::Sink> made;
        int got = 0;
        const QByteArray text = capturingStderr(
            [&] { got = cli::createHttpSink(parser, 2, {}, QString(), nullptr, made); });
        QCOMPARE(got, status);
        QCOMPARE(made != nullptr, sink);
        QVERIFY2(text.contains(said.toUtf8()), text.constData());
        if (!said.contains("no login"))
            QVERIFY2(!text.contains("no login"), text.constData());
        if (!said.contains("in the clear"))
            QVERIFY2(!text.contains("in the clear"), text.constData());
        if (status > 0)
            QVERIFY2(!text.contains("another program") || said.contains("in use"),
                     text.constData());
        if (status >= 0)
            QCOMPARE(text.count('\n'), 1); // one line
    }

    void defaultIsLoopbackOnItsOwnPort()
    {
        QCommandLineParser parser;
        cli::addHttpOptions(parser);
        QVERIFY(parser.parse({"bmsctl serve"}));
        QCOMPARE(parser.value("listen"), QStringLiteral("127.0.0.1:9732"));
    }
};

QTEST_GUILESS_MAIN(tst_ServeHttp)
#include "tst_servehttp.moc"
