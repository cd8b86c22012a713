// bmsctl serve end to end: the executable on simulated packs over pseudo-terminals. Readings
// reach its sinks (the log, and HTTP's answers read back over a socket), alarms follow the
// user's rule file, a bad start is refused before a pack is asked anything, a signal ends it
// cleanly, and energy totals start from zero without a store.

#include "serverun.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// GET http://127.0.0.1:PORT/PATH as a JSON object; empty on any failure.
QJsonObject getJson(quint16 port, const QString &path)
{
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body = reply->isFinished() ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return QJsonDocument::fromJson(body).object();
}

// The HTTP port serve says it listens on (asked for port 0: any free one).
quint16 httpPort(ServeRun &serve)
{
    static const QRegularExpression line("dashboard at http://127\\.0\\.0\\.1:(\\d+)/");
    if (!serve.waitForLog(line))
        return 0;
    return quint16(line.match(QString::fromUtf8(serve.log())).captured(1).toUInt());
}

// The pack as serve's HTTP side has it, once it has a reading that satisfies `ready`.
template<class Ready>
QJsonObject packWhen(quint16 port, const QString &id, Ready ready, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    QJsonObject pack;
    while (clock.elapsed() < timeoutMs) {
        pack = getJson(port, "/api/v1/packs/" + id);
        if (pack.value("last_reading").isObject() && ready(pack))
            return pack;
        QTest::qWait(100);
    }
    return pack;
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(content);
    return file.fileName();
}

} // namespace

class tst_Serve : public QObject
{
    Q_OBJECT

private slots:
    void readingsReachTheSinksAndASignalEndsItCleanly_data();
    void readingsReachTheSinksAndASignalEndsItCleanly();
    void badStartIsRefusedBeforeAnyPackIsAsked_data();
    void badStartIsRefusedBeforeAnyPackIsAsked();
    void alarmsFollowTheRuleFile();
    void energyStartsFromZeroWithoutAStore();
};

void tst_Serve::readingsReachTheSinksAndASignalEndsItCleanly_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM, as systemd stops it") << int(SIGTERM);
    QTest::newRow("SIGINT, as Ctrl-C stops it") << int(SIGINT);
}

void tst_Serve::readingsReachTheSinksAndASignalEndsItCleanly()
{
    QFETCH(int, signal);
    ServeRun serve;
    SimulatedBms &sim = serve.addPack();
    sim.pack.stateOfCharge = 42;
    const QString id = ServeRun::packId(sim);
    serve.start({"--listen", "127.0.0.1:0"});
    const quint16 port = httpPort(serve);
    QVERIFY2(port != 0, serve.log().constData());
    QVERIFY2(serve.waitForLog(id + " on " + sim.portPath() + ": online"),
             serve.log().constData());

    QJsonObject pack = packWhen(port, id, [](const QJsonObject &) { return true; });
    QJsonObject reading = pack.value("last_reading").toObject();
    QCOMPARE(reading.value("soc_percent").toInt(), 42);
    QCOMPARE(reading.value("cell_voltages_v").toArray(),
             (QJsonArray{3.301, 3.299, 3.305, 3.302}));
    QCOMPARE(reading.value("port").toString(), sim.portPath());
    QVERIFY(pack.value("online").toBool());

    // The next readings carry what the pack says now, with its energy counted.
    sim.pack.stateOfCharge = 43;
    pack = packWhen(port, id, [](const QJsonObject &p) {
        return p.value("last_reading").toObject().value("soc_percent").toInt() == 43
            && p.value("energy").toObject().value("discharged_wh").toDouble() > 0;
    });
    QCOMPARE(pack.value("last_reading").toObject().value("soc_percent").toInt(), 43);
    QVERIFY(pack.value("energy").toObject().value("discharged_wh").toDouble() > 0);
    QCOMPARE(pack.value("energy").toObject().value("charged_wh").toDouble(), 0.0);

    const BmsctlResult r = serve.stop(signal);
    QVERIFY2(r.finished && r.exitStatus == QProcess::NormalExit, r.err.constData());
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.isEmpty());
    for (const QByteArray &line : r.err.trimmed().split('\n'))
        QVERIFY2(line.startsWith("bmsctl: serve: "), line.constData());
}

void tst_Serve::badStartIsRefusedBeforeAnyPackIsAsked_data()
{
    QTest::addColumn<QStringList>("args"); // FILE stands for the rule file
    QTest::addColumn<QByteArray>("ruleFile");
    QTest::addColumn<QStringList>("lines"); // a part of each line, in order
    QTest::newRow("an interval below 0.2 s")
        << QStringList{"--interval", "0.1"} << QByteArray()
        << QStringList{"serve: --interval 0.1: expected a number from 0.2 to 86400"};
    QTest::newRow("an argument that is no option")
        << QStringList{"ttyUSB0"} << QByteArray() << QStringList{"unexpected argument ttyUSB0"};
    QTest::newRow("a rule file that is not there")
        << QStringList{"--alarms", "/nonexistent/alarms.json"} << QByteArray()
        << QStringList{"cannot read the rule file /nonexistent/alarms.json"};
    QTest::newRow("every problem of a rule file on a line of its own")
        << QStringList{"--alarms", "FILE"}
        << QByteArray("{\"format\": \"bmstool-alarms\", \"version\": 1, \"rules\": [\n"
                      "  {\"id\": \"cell_high\", \"set\": 4.1, \"clear\": 4.15},\n"
                      "  {\"id\": \"mine\", \"quantity\": \"humidity\", \"direction\": "
                      "\"above\", \"set\": 1, \"clear\": 0},\n"
                      "  {\"id\": \"soc_low\", \"for\": -5}\n"
                      "]}\n")
        << QStringList{"alarms.json: line 2: rule cell_high:", "alarms.json: line 3: rule mine:",
                       "alarms.json: line 4: rule soc_low:", "(3 problems); nothing was started"};
}

void tst_Serve::badStartIsRefusedBeforeAnyPackIsAsked()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, ruleFile);
    QFETCH(QStringList, lines);
    QTemporaryDir dir;
    if (!ruleFile.isNull())
        args.replace(args.indexOf("FILE"), writeFile(dir, "alarms.json", ruleFile));
    ServeRun serve;
    SimulatedBms &sim = serve.addPack();
    serve.start(args << "--no-http");
    const BmsctlResult r = serve.wait(10000);
    QVERIFY2(r.finished, "serve kept running");
    QCOMPARE(r.exitCode, 2);
    const QList<QByteArray> seen = r.err.trimmed().split('\n');
    QCOMPARE(seen.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(seen[i].startsWith("bmsctl: ") && seen[i].contains(lines[i].toUtf8()),
                 r.err.constData());
    QVERIFY(sim.received().isEmpty());
}

void tst_Serve::alarmsFollowTheRuleFile()
{
    QTemporaryDir dir;
    const QString rules = writeFile(dir, "alarms.json",
                                    R"({"format": "bmstool-alarms", "version": 1, "rules": [
                                          {"id": "soc_low", "for": 0}]})");
    ServeRun serve;
    SimulatedBms &sim = serve.addPack();
    sim.pack.stateOfCharge = 10;
    const QString id = ServeRun::packId(sim);
    serve.start({"--no-http", "--alarms", rules});
    QVERIFY2(serve.waitForLog(id + ": alarm soc_low raised (warning): soc at 10%, limit 20%"),
             serve.log().constData());
    sim.pack.stateOfCharge = 30;
    QVERIFY2(serve.waitForLog(id + ": alarm soc_low cleared (warning): soc at 30%, limit 25%"),
             serve.log().constData());
    const BmsctlResult r = serve.stop();
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.err.count("alarm soc_low raised"), 1);
}

void tst_Serve::energyStartsFromZeroWithoutAStore()
{
    ServeRun serve;
    SimulatedBms &sim = serve.addPack();
    sim.pack.currentMilliamps = 2000; // 13.15 V at 2 A: 0.0073 Wh a second
    const QString id = ServeRun::packId(sim);
    const auto charged
        = [](const QJsonObject &p) { return p.value("energy").toObject().value("charged_wh").toDouble(); };

    serve.start({"--listen", "127.0.0.1:0"});
    quint16 port = httpPort(serve);
    QVERIFY2(port != 0, serve.log().constData());
    const double first
        = charged(packWhen(port, id, [&](const QJsonObject &p) { return charged(p) > 0.02; }));
    QVERIFY2(first > 0.02 && first < 0.1, qPrintable(QString::number(first)));
    QCOMPARE(serve.stop().exitCode, 0);

    serve.start({"--listen", "127.0.0.1:0"});
    port = httpPort(serve);
    QVERIFY2(port != 0, serve.log().constData());
    const double again = charged(packWhen(port, id, [](const QJsonObject &) { return true; }));
    QVERIFY2(again < first, qPrintable(QStringLiteral("%1 after %2").arg(again).arg(first)));
    QCOMPARE(serve.stop().exitCode, 0);
}

QTEST_GUILESS_MAIN(tst_Serve)
#include "tst_serve.moc"
