// bmsctl config against the simulated BMS over a pseudo-terminal: what reaches the wire, what the
// pack ends up holding, and what the user is told, backed up and logged.

#include "bms/profile.h"
#include "bmsctlrun.h"
#include "tests/bms/workedexamples.h"
#include "tools/bms-sim/simulatedbms.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// A pack set up otherwise than the worked profile in three fields.
bms::ConfigRecord otherRecord()
{
    bms::ConfigRecord c = workedRecord();
    c.cycleCount = 12;
    c.tempUpperDeci = 655;
    c.overVoltageMv = 4250;
    return c;
}

bool isWrite(const QByteArray &frame)
{
    return frame.size() > 3 && quint8(frame[3]) == bms::FunctionWrite;
}

int writesReceived(const SimulatedBms &sim)
{
    const QList<QByteArray> frames = sim.received();
    return int(std::count_if(frames.begin(), frames.end(), isWrite));
}

} // namespace

class tst_Config : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void getThenSetOfTheSameFileWritesNothing();
    void getRefusesAnExistingFileUnlessForced();
    void changedProfileIsWrittenConfirmedAndBackedUp();
    void badFilesReachNoWire_data();
    void badFilesReachNoWire();
    void diffListsTheFieldsInTheFilesUnits();
    void writeOutcomes_data();
    void writeOutcomes();
    void lostAcknowledgementIsDecidedByTheReadBack();
    void noReplyBeforeTheWriteWritesNothing();
    void withoutTerminalTheWriteNeedsYes();
    void terminalAnswerDecides_data();
    void terminalAnswerDecides();
    void dryRunPrintsTheFrameAndSendsNothing();
    void noBackupNoWrite();
    void usageErrors_data();
    void usageErrors();

private:
    QString writeFile(const QString &name, const QByteArray &text);
    QList<QJsonObject> auditLines() const;

    SimulatedBms *sim = nullptr;
    Bmsctl *bmsctl = nullptr;
};

void tst_Config::init()
{
    sim = new SimulatedBms;
    QVERIFY(sim->plug());
    sim->config = otherRecord();
    bmsctl = new Bmsctl;
    QVERIFY(bmsctl->home.isValid());
}

void tst_Config::cleanup()
{
    delete bmsctl;
    bmsctl = nullptr;
    delete sim;
    sim = nullptr;
}

QString tst_Config::writeFile(const QString &name, const QByteArray &text)
{
    const QString path = bmsctl->home.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return QString();
    return path;
}

QList<QJsonObject> tst_Config::auditLines() const
{
    QList<QJsonObject> lines;
    QFile file(bmsctl->stateDir() + "/bmstool/audit.jsonl");
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    }
    return lines;
}

void tst_Config::getThenSetOfTheSameFileWritesNothing()
{
    const QString file = bmsctl->home.filePath("pack.json");
    BmsctlResult r = bmsctl->run({"config", "get", "--port", sim->portPath(), "--output", file});
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const bms::ProfileRead read = bms::readProfile(saved.readAll(), bms::ProfileUse::Write);
    QCOMPARE(read.problems, QStringList());
    QVERIFY(read.profile.config == otherRecord());
    QCOMPARE(read.profile.source.port, sim->portPath());

    r = bmsctl->run({"config", "set", file, "--port", sim->portPath(), "--yes"});
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    QVERIFY2(r.err.contains("nothing to change"), r.err.constData());
    QCOMPARE(writesReceived(*sim), 0);
    QVERIFY(!QFileInfo::exists(bmsctl->stateDir() + "/bmstool/backups"));
    const QList<QJsonObject> audit = auditLines();
    QCOMPARE(audit.size(), 1);
    QCOMPARE(audit[0]["outcome"].toString(), QString("unchanged"));
    QCOMPARE(audit[0]["port"].toString(), sim->portPath());
}

void tst_Config::getRefusesAnExistingFileUnlessForced()
{
    const QString file = writeFile("keep.json", "mine\n");
    BmsctlResult r = bmsctl->run({"config", "get", "--port", sim->portPath(), "--output", file});
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("keep.json exists; use --force"), r.err.constData());
    QVERIFY(sim->received().isEmpty());
    QFile kept(file);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("mine\n"));
    kept.close();

    r = bmsctl->run({"config", "get", "--port", sim->portPath(), "--output", file, "--force"});
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QVERIFY(bms::readProfile(kept.readAll(), bms::ProfileUse::Compare).ok());

    // Standard output by default: the profile and nothing else.
    r = bmsctl->run({"config", "get", "--port", sim->portPath()});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(bms::readProfile(r.out, bms::ProfileUse::Compare).ok());
}

void tst_Config::changedProfileIsWrittenConfirmedAndBackedUp()
{
    const QString file = writeFile("worked.json", WorkedProfile);
    const BmsctlResult r = bmsctl->run({"config", "set", file, "--port", sim->portPath(), "--yes"});
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    QCOMPARE(r.out,
             QByteArray("cycle_count: 12 cycles -> 1000 cycles\n"
                        "temperature_upper_c: 65.5 °C -> 60 °C\n"
                        "overvoltage_mv: 4250 mV -> 4200 mV\n"));
    QVERIFY2(r.err.contains("confirmed"), r.err.constData());

    // Read, write, read back; the write byte for byte the worked example.
    const QList<QByteArray> frames = sim->received();
    QCOMPARE(frames.size(), 3);
    QCOMPARE(frames[0], bms::paramRequest());
    QCOMPARE(frames[1], hex(WorkedParamWrite));
    QCOMPARE(frames[2], bms::paramRequest());
    QVERIFY(sim->config == workedRecord());

    // The backup holds the pack as it was, in a folder of the user's own.
    const QString backups = bmsctl->stateDir() + "/bmstool/backups";
    const QStringList names = QDir(backups).entryList(QDir::Files);
    QCOMPARE(names.size(), 1);
    QVERIFY2(QRegularExpression("^\\d{8}T\\d{6}Z-pts_\\d+\\.json$").match(names[0]).hasMatch(),
             qPrintable(names[0]));
    QVERIFY(r.err.contains((backups + "/" + names[0]).toUtf8()));
    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(backups).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    QFile backup(backups + "/" + names[0]);
    QVERIFY(backup.open(QIODevice::ReadOnly));
    const bms::ProfileRead before = bms::readProfile(backup.readAll(), bms::ProfileUse::Write);
    QVERIFY(before.ok());
    QVERIFY(before.profile.config == otherRecord());

    const QList<QJsonObject> audit = auditLines();
    QCOMPARE(audit.size(), 1);
    const QJsonObject line = audit[0];
    QCOMPARE(line["outcome"].toString(), QString("confirmed"));
    QCOMPARE(line["port"].toString(), sim->portPath());
    QCOMPARE(line["before"]["temperature_upper_c"].toDouble(), 65.5);
    QCOMPARE(line["requested"]["overvoltage_mv"].toInt(), 4200);
    QCOMPARE(line["after"]["cycle_count"].toInt(), 1000);
    QCOMPARE(line["backup"].toString(), backups + "/" + names[0]);
    QVERIFY(QDateTime::fromString(line["time"].toString(), Qt::ISODateWithMs).isValid());
}

void tst_Config::badFilesReachNoWire_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");

    const QByteArray worked = WorkedProfile;
    const auto with = [&](const char *from, const char *to) {
        QByteArray text = worked;
        Q_ASSERT(text.contains(from));
        return text.replace(from, to);
    };
    QTest::newRow("malformed JSON") << QByteArray("{\"format\": ") << "not valid JSON";
    QTest::newRow("empty file") << QByteArray() << "the file is empty";
    QTest::newRow("another format") << with("bmstool-config", "other-tool")
                                    << "format is \"other-tool\", expected \"bmstool-config\"";
    QTest::newRow("version 2") << with("\"version\": 1", "\"version\": 2")
                               << "version 2 is not supported";
    QTest::newRow("unknown key") << with("\"cell_count\": 4", "\"cell_count\": 4, \"cells\": 4")
                                 << "unknown key config.cells";
    QTest::newRow("missing key") << with(", \"cycle_count\": 1000", "")
                                 << "missing key config.cycle_count";
    QTest::newRow("a string where a number belongs")
        << with("\"undervoltage_mv\": 2800", "\"undervoltage_mv\": \"2800\"")
        << "config.undervoltage_mv: expected a number, found a string";
    QTest::newRow("4451 mV for type 1")
        << with("4200}", "4451}")
        << "config.overvoltage_mv: 4451 is out of range for ternary_lithium (4000 to 4450 mV)";
    QTest::newRow("3751 mV for type 2")
        << with("4200}", "3751}").replace("ternary_lithium", "lifepo4")
        << "config.overvoltage_mv: 3751 is out of range for lifepo4 (3500 to 3750 mV)";
    QTest::newRow("20001 mAh") << with("\"design_capacity_mah\": 20000",
                                       "\"design_capacity_mah\": 20001")
                               << "config.design_capacity_mah: 20001 is odd";
    QTest::newRow("62002 mAh")
        << with("\"design_capacity_mah\": 20000", "\"design_capacity_mah\": 62002")
        << "config.design_capacity_mah: 62002 is out of range (0 to 62000 mAh)";
    QTest::newRow("-41 °C") << with("\"temperature_lower_c\": -20", "\"temperature_lower_c\": -41")
                            << "config.temperature_lower_c: -41 is out of range (-40 to 0 °C)";
    QTest::newRow("60.55 °C") << with("\"temperature_upper_c\": 60",
                                      "\"temperature_upper_c\": 60.55")
                              << "config.temperature_upper_c: 60.55 has more than one decimal";
    QTest::newRow("battery type 3")
        << with("\"ternary_lithium\"", "3") << "config.battery_type: type 3 cannot be written";
}

void tst_Config::badFilesReachNoWire()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    const QString file = writeFile("bad.json", text);
    const BmsctlResult r = bmsctl->run({"config", "set", file, "--port", sim->portPath(), "--yes"});
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(("bmsctl: " + file + ": " + message).toUtf8()), r.err.constData());
    QVERIFY2(r.err.contains("nothing was sent"), r.err.constData());
    // Give a frame that was sent the chance to be read before looking; none is expected.
    QTest::qWait(50);
    QCOMPARE(sim->received(), QList<QByteArray>());
    const QList<QJsonObject> audit = auditLines();
    QCOMPARE(audit.size(), 1);
    QCOMPARE(audit[0]["outcome"].toString(), QString("invalid-profile"));
    QVERIFY(audit[0]["problems"].toArray().first().toString().startsWith(message));
}

void tst_Config::diffListsTheFieldsInTheFilesUnits()
{
    const QString file = writeFile("worked.json", WorkedProfile);
    BmsctlResult r = bmsctl->run({"config", "diff", file, "--port", sim->portPath()});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out,
             QByteArray("cycle_count: device 12 cycles, file 1000 cycles\n"
                        "temperature_upper_c: device 65.5 °C, file 60 °C\n"
                        "overvoltage_mv: device 4250 mV, file 4200 mV\n"));

    sim->config = workedRecord();
    r = bmsctl->run({"config", "diff", file, "--port", sim->portPath()});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QByteArray());

    // A device's own values that a write would refuse are still compared.
    sim->config.batteryType = 3;
    r = bmsctl->run({"config", "diff", file, "--port", sim->portPath()});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out, QByteArray("battery_type: device 3, file ternary_lithium\n"));

    const int framesBefore = int(sim->received().size());
    const QString bad = writeFile("bad.json", QByteArray(WorkedProfile).replace("20000,", "1,"));
    r = bmsctl->run({"config", "diff", bad, "--port", sim->portPath()});
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(int(sim->received().size()), framesBefore);

    sim->faults.silent = true;
    r = bmsctl->run({"config", "diff", file, "--port", sim->portPath(), "--timeout", "200"});
    QCOMPARE(r.exitCode, 4);
    QVERIFY(auditLines().isEmpty());
}

void tst_Config::writeOutcomes_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("offersRestore");

    QTest::newRow("refused") << "refuse" << 1 << "refused"
                             << "the BMS refused the configuration" << false;
    QTest::newRow("neither acknowledged nor applied") << "ignore" << 1 << "not-applied"
                                                      << "not applied" << false;
    QTest::newRow("silence from the write on")
        << "silent" << 4 << "unknown"
        << "unknown — the write may or may not have been applied" << true;
    QTest::newRow("acknowledged, stored otherwise")
        << "alter" << 1 << "mismatch"
        << "overvoltage_mv: requested 4200 mV, holds 4150 mV" << true;
}

void tst_Config::writeOutcomes()
{
    QFETCH(QString, fault);
    QFETCH(int, exitCode);
    QFETCH(QString, outcome);
    QFETCH(QString, message);
    QFETCH(bool, offersRestore);

    sim->faults.refuseWrites = fault == "refuse";
    sim->faults.ignoreWrites = fault == "ignore";
    sim->faults.silentFromWrite = fault == "silent";
    sim->faults.alterWrites = fault == "alter";
    const QString file = writeFile("worked.json", WorkedProfile);
    const BmsctlResult r = bmsctl->run(
        {"config", "set", file, "--port", sim->portPath(), "--yes", "--timeout", "300"});
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.err.contains(message.toUtf8()), r.err.constData());
    QCOMPARE(writesReceived(*sim), 1);

    const QList<QJsonObject> audit = auditLines();
    QCOMPARE(audit.size(), 1);
    QCOMPARE(audit[0]["outcome"].toString(), outcome);
    const QString backup = audit[0]["backup"].toString();
    QVERIFY(QFileInfo::exists(backup));
    if (offersRestore) {
        QVERIFY2(r.err.contains(backup.toUtf8()), r.err.constData());
        QVERIFY2(r.err.contains("bmsctl config set " + backup.toUtf8() + " --port "
                                + sim->portPath().toUtf8()),
                 r.err.constData());
    }
    if (outcome == "not-applied")
        QCOMPARE(audit[0]["after"].toObject(), audit[0]["before"].toObject());
    if (outcome == "unknown")
        QVERIFY(audit[0]["after"].isNull());
}

void tst_Config::lostAcknowledgementIsDecidedByTheReadBack()
{
    // The pack stores the write, but its acknowledgement never comes.
    connect(sim, &SimulatedBms::frameReceived, sim, [this](const QByteArray &frame) {
        if (!isWrite(frame))
            return;
        sim->config = bms::decodeConfig(reinterpret_cast<const quint8 *>(frame.constData()));
        sim->faults.ignoreWrites = true;
    });
    const QString file = writeFile("worked.json", WorkedProfile);
    const BmsctlResult r = bmsctl->run(
        {"config", "set", file, "--port", sim->portPath(), "--yes", "--timeout", "300"});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.err.contains("no acknowledgement within 300 ms"), r.err.constData());
    QVERIFY2(r.err.contains("confirmed"), r.err.constData());
    QCOMPARE(auditLines()[0]["outcome"].toString(), QString("confirmed"));
}

void tst_Config::noReplyBeforeTheWriteWritesNothing()
{
    sim->faults.silent = true;
    const QString file = writeFile("worked.json", WorkedProfile);
    const BmsctlResult r = bmsctl->run(
        {"config", "set", file, "--port", sim->portPath(), "--yes", "--timeout", "200"});
    QCOMPARE(r.exitCode, 4);
    QVERIFY2(r.err.contains("nothing was written"), r.err.constData());
    QCOMPARE(writesReceived(*sim), 0);
    QCOMPARE(auditLines().size(), 1);
    QCOMPARE(auditLines()[0]["outcome"].toString(), QString("no-reply"));
}

void tst_Config::withoutTerminalTheWriteNeedsYes()
{
    const QString file = writeFile("worked.json", WorkedProfile);
    const BmsctlResult r
        = bmsctl->run({"config", "set", file, "--port", sim->portPath()}, QByteArray("y\n"));
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("--yes"), r.err.constData());
    QCOMPARE(writesReceived(*sim), 0);
    QVERIFY(sim->config == otherRecord());
    QVERIFY(!QFileInfo::exists(bmsctl->stateDir() + "/bmstool/backups"));
}

void tst_Config::terminalAnswerDecides_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("writes");
    QTest::newRow("yes") << QByteArray("yes\n") << 0 << 1;
    QTest::newRow("y") << QByteArray("y\n") << 0 << 1;
    QTest::newRow("no") << QByteArray("n\n") << 1 << 0;
    QTest::newRow("just enter") << QByteArray("\n") << 1 << 0;
}

// Standard input on a terminal of its own: the question is asked and the answer read there.
void tst_Config::terminalAnswerDecides()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, exitCode);
    QFETCH(int, writes);

    int master = -1, slave = -1;
    char name[128] = {};
    QCOMPARE(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    const auto closeBoth = qScopeGuard([&] {
        ::close(master);
        ::close(slave);
    });
    const QString file = writeFile("worked.json", WorkedProfile);
    bmsctl->process.setStandardInputFile(QString::fromLocal8Bit(name));
    bmsctl->start({"config", "set", file, "--port", sim->portPath()});
    QByteArray asked;
    QTRY_VERIFY_WITH_TIMEOUT((asked += bmsctl->process.readAllStandardError()).contains("[y/N]"),
                             20000);
    QVERIFY2(asked.contains("write 3 changes to " + sim->portPath().toUtf8() + "?"),
             asked.constData());
    QCOMPARE(::write(master, answer.constData(), size_t(answer.size())), answer.size());
    const BmsctlResult r = bmsctl->wait();
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, exitCode);
    QCOMPARE(writesReceived(*sim), writes);
}

void tst_Config::dryRunPrintsTheFrameAndSendsNothing()
{
    const QString file = writeFile("worked.json", WorkedProfile);
    const BmsctlResult r
        = bmsctl->run({"config", "set", file, "--port", sim->portPath(), "--dry-run"});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.endsWith("write frame: " + QByteArray(WorkedParamWrite) + "\n"),
             r.out.constData());
    QCOMPARE(sim->received(), QList<QByteArray>({bms::paramRequest()}));
    QVERIFY(sim->config == otherRecord());
    QVERIFY(!QFileInfo::exists(bmsctl->stateDir() + "/bmstool/backups"));
}

void tst_Config::noBackupNoWrite()
{
    // A state folder that cannot be made: a file stands where it would go.
    const QString blocker = writeFile("state-file", "x");
    bmsctl->env.insert("XDG_STATE_HOME", blocker + "/state");
    const QString file = writeFile("worked.json", WorkedProfile);
    const BmsctlResult r = bmsctl->run({"config", "set", file, "--port", sim->portPath(), "--yes"});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("no backup, so no write"), r.err.constData());
    QCOMPARE(writesReceived(*sim), 0);
    QVERIFY(sim->config == otherRecord());
}

void tst_Config::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("no subcommand") << QStringList{"config"} << "Usage: bmsctl config get";
    QTest::newRow("unknown subcommand")
        << QStringList{"config", "put"} << "config: unknown subcommand put";
    QTest::newRow("set without a file")
        << QStringList{"config", "set"} << "config set: name the profile FILE";
    QTest::newRow("diff with two files") << QStringList{"config", "diff", "a.json", "b.json"}
                                         << "config diff: expected one FILE, got a.json b.json";
    QTest::newRow("a file that is not there")
        << QStringList{"config", "set", "/nonexistent/p.json", "--yes"}
        << "cannot read /nonexistent/p.json";
    QTest::newRow("unknown option")
        << QStringList{"config", "get", "--out", "x"} << "config get: Unknown option 'out'";
}

void tst_Config::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const BmsctlResult r = bmsctl->run(arguments);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(message.toUtf8()), r.err.constData());
    QCOMPARE(sim->received(), QList<QByteArray>());
}

QTEST_GUILESS_MAIN(tst_Config)
#include "tst_config.moc"
