// bmsctl config against the simulated BMS over a pseudo-terminal: what reaches the wire, what the
// pack ends up holding, and what the user is told, backed up and logged.

#include "bms/profile.h"
#include "bmsctlrun.h"
#include "tests/bms/workedexamples.h"
#include "tools/bms-sim/simulatedbms.h"

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/mount.h>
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
    // The three values differ from workedRecord(): 12 cycles against 1000, 655 tenths (65.5 °C)
    // against 60 °C, 4250 mV against 4200 mV. Tests spell these differences out in their expected
    // output, and getThenSetOfTheSameFileWritesNothing needs the record to pass the checks made
    // for writing, so a changed value must stay within the write ranges.
    bms::ConfigRecord c = workedRecord();
    c.cycleCount = 12;
    c.tempUpperDeci = 655;
    c.overVoltageMv = 4250;
    return c;
}

// The function code is the fourth byte: the worked write frame starts fe ef 17 44, so index 3
// holds 44. Frames of three bytes or fewer have no such byte and count as no write. The cast to
// quint8 keeps a byte of 0x80 or more from comparing as a negative char.
bool isWrite(const QByteArray &frame)
{
    return frame.size() > 3 && quint8(frame[3]) == bms::FunctionWrite;
}

// Counts over all frames the simulator has received since init(), so a test that runs bmsctl twice
// gets the sum of both runs.
int writesReceived(const SimulatedBms &sim)
{
    const QList<QByteArray> frames = sim.received();
    return int(std::count_if(frames.begin(), frames.end(), isWrite));
}

// A backup as bmsctl saves it, of a pack that holds values the parameter page would refuse.
QByteArray backupOutsideTheRanges()
{
    // 6000 cycles lies above the write limit of 5000, and 500 tenths, 50 °C, lies outside the
    // range for the upper temperature. The backup flag is what lets a write accept them; the same
    // values in a profile of the user's own are refused. Against otherRecord() three fields
    // differ, which is why the question in terminalAnswerDecides counts 3 changes although two of
    // them are out of range.
    bms::Profile backup;
    backup.savedAt = "2026-12-21T12:00:00.000+01:00";
    backup.backup = true;
    backup.config = workedRecord();
    backup.config.cycleCount = 6000;
    backup.config.tempUpperDeci = 500;
    return bms::profileJson(backup);
}

} // namespace

// Drives the real bmsctl program as a child process against a simulator living in the test
// process. Qt Test calls init() and cleanup() around each test function and each of its data rows,
// so no pack state, home folder, backup or log carries over from one row to the next. A slot
// ending in _data fills the table for the slot of the same name. Most tests set up the simulator's
// configuration or faults, run the program, then compare four things: exit code, text, received
// frames and the audit log.
class tst_Config : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void getThenSetOfTheSameFileWritesNothing();
    void getRefusesAnExistingFileUnlessForced();
    void failedSaveIsReportedAndLeavesNoFile_data();
    void failedSaveIsReportedAndLeavesNoFile();
    void firstReadIsRetriedAndALostLinkIsNoAdapter_data();
    void firstReadIsRetriedAndALostLinkIsNoAdapter();
    void changedProfileIsWrittenConfirmedAndBackedUp_data();
    void changedProfileIsWrittenConfirmedAndBackedUp();
    void badFilesReachNoWire_data();
    void badFilesReachNoWire();
    void unreadableProfilesAreRefused_data();
    void unreadableProfilesAreRefused();
    void diffListsTheFieldsInTheFilesUnits();
    void writeOutcomes_data();
    void writeOutcomes();
    void printedRestoreBringsBackValuesOutsideTheRanges();
    void lostAcknowledgementIsDecidedByTheReadBack();
    void noReplyBeforeTheWriteWritesNothing();
    void signalsAfterTheWriteAwaitTheOutcome_data();
    void signalsAfterTheWriteAwaitTheOutcome();
    void backupIsOnDiskBeforeTheWriteGoesOut();
    void withoutTerminalTheWriteNeedsYes();
    void terminalAnswerDecides_data();
    void terminalAnswerDecides();
    void dryRunPrintsTheFrameAndSendsNothing();
    void noBackupNoWrite_data();
    void noBackupNoWrite();
    void usageErrors_data();
    void usageErrors();

private:
    // Writes into the program's temporary home and returns the full path, or an empty string when
    // the file could not be written in full.
    QString writeFile(const QString &name, const QByteArray &text);
    // The audit log parsed into one object per line, in the order written. A log that does not
    // exist gives an empty list, so an empty result also stands for "nothing was logged".
    QList<QJsonObject> auditLines() const;
    // A pseudo-terminal for bmsctl's standard input; the test types on terminalMaster.
    bool giveTerminal();

    // Both objects are made afresh in init() and deleted in cleanup(). Tests change their faults,
    // configuration and environment freely and need not put anything back.
    SimulatedBms *sim = nullptr;
    Bmsctl *bmsctl = nullptr;
    // -1 means no terminal was opened. Both descriptors are set together by giveTerminal() and
    // closed together by cleanup().
    int terminalMaster = -1;
    int terminalSlave = -1;
};

void tst_Config::init()
{
    // The simulator comes first because tests pass its port path on the command line. The pack
    // starts out holding otherRecord(), so that setting the worked profile is a real change of
    // three fields unless a test gives the pack another record.
    sim = new SimulatedBms;
    QVERIFY(sim->plug());
    sim->config = otherRecord();
    bmsctl = new Bmsctl;
    QVERIFY(bmsctl->home.isValid());
}

void tst_Config::cleanup()
{
    // openpty sets both descriptors or fails, so checking the master is enough. Resetting them to
    // -1 keeps the next row from closing descriptors that are no longer its own.
    if (terminalMaster >= 0) {
        ::close(terminalMaster);
        ::close(terminalSlave);
        terminalMaster = terminalSlave = -1;
    }
    // The program goes before the simulator: destroying a QProcess kills a child that is still
    // running, for instance after a test returned early on a failed check, and that child should
    // not outlive the port it talks to.
    delete bmsctl;
    bmsctl = nullptr;
    delete sim;
    sim = nullptr;
}

// A failure is returned as an empty path, since the QVERIFY macros return from the function
// without a value and so do not fit here. The local QFile flushes and closes when it goes out of
// scope, so the bytes are in the file before the caller starts bmsctl.
QString tst_Config::writeFile(const QString &name, const QByteArray &text)
{
    const QString path = bmsctl->home.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return QString();
    return path;
}

// Call this before starting the program, because QProcess opens the redirected input at start. The
// child opens the terminal by its path, while the test keeps its own slave descriptor open, so the
// terminal exists before the child has opened it and after it has exited. With default terminal
// settings input is handed over by the line, hence answers end in a newline.
bool tst_Config::giveTerminal()
{
    char name[128] = {};
    if (::openpty(&terminalMaster, &terminalSlave, name, nullptr, nullptr) != 0)
        return false;
    bmsctl->process.setStandardInputFile(QString::fromLocal8Bit(name));
    return true;
}

QList<QJsonObject> tst_Config::auditLines() const
{
    QList<QJsonObject> lines;
    QFile file(bmsctl->stateDir() + "/bmstool/audit.jsonl");
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    // The log ends in a newline, so splitting yields one empty piece at the end: a single entry
    // gives two pieces, of which one is kept. A line that is not a JSON object becomes an empty
    // object and still counts, so a damaged log shows up in the size or outcome checks instead of
    // vanishing.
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
    // Reading with ProfileUse::Write applies the stricter checks that a write needs, so this shows
    // that what get saves can be handed to set as it is.
    const bms::ProfileRead read = bms::readProfile(saved.readAll(), bms::ProfileUse::Write);
    QCOMPARE(read.problems, QStringList());
    QVERIFY(read.profile.config == otherRecord());
    QCOMPARE(read.profile.source.port, sim->portPath());

    r = bmsctl->run({"config", "set", file, "--port", sim->portPath(), "--yes"});
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    // Finding no difference is a success, exit 0, and ends before the backup: no write frame and
    // not even the backups folder. The attempt still gets its line in the audit log, with the
    // outcome "unchanged".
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
    // No frame at all, not even a read: the existing file is noticed before the pack is asked
    // anything.
    QVERIFY(sim->received().isEmpty());
    QFile kept(file);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("mine\n"));
    // The same QFile is opened again below to see the new content, and open() fails on a file that
    // is still open.
    kept.close();

    r = bmsctl->run({"config", "get", "--port", sim->portPath(), "--output", file, "--force"});
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QVERIFY(bms::readProfile(kept.readAll(), bms::ProfileUse::Compare).ok());

    // Standard output by default or as "-": the profile and nothing else.
    for (const QStringList &output : {QStringList(), QStringList{"--output", "-"}}) {
        // The whole of standard output has to parse as a profile, so a progress message or hint
        // printed there would fail the check.
        r = bmsctl->run(QStringList{"config", "get", "--port", sim->portPath()} + output);
        QCOMPARE(r.exitCode, 0);
        QVERIFY(bms::readProfile(r.out, bms::ProfileUse::Compare).ok());
    }
    // A program that took "-" for a file name would leave a file called that. The path is relative
    // and so is looked up in the working directory.
    QVERIFY(!QFileInfo::exists("-"));
}

void tst_Config::failedSaveIsReportedAndLeavesNoFile_data()
{
    QTest::addColumn<bool>("toStandardOutput");
    QTest::newRow("standard output on a full disk") << true;
    QTest::newRow("--output on a full file system") << false;
}

// "Saved" must mean saved: a full disk is exit 1 with the system's reason, and leaves neither an
// empty profile nor a temporary file behind.
void tst_Config::failedSaveIsReportedAndLeavesNoFile()
{
    QFETCH(bool, toStandardOutput);
    if (toStandardOutput) {
        // Every write to /dev/full fails with ENOSPC. This covers output that is buffered by the
        // program and fails when it is flushed, where ignoring the result would look like success.
        bmsctl->process.setStandardOutputFile("/dev/full");
        const BmsctlResult r = bmsctl->run({"config", "get", "--port", sim->portPath()});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains("cannot write to standard output: No space left on device"),
                 r.err.constData());
        return;
    }

    const QString disk = bmsctl->home.filePath("disk");
    QVERIFY(QDir().mkdir(disk));
    // A tmpfs of 64 KiB can be filled in an instant without touching a real disk. Mounting needs
    // privileges that an ordinary user lacks, so the row is skipped there and not failed.
    if (::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", 0, "size=64k") != 0)
        QSKIP("a small file system needs the right to mount one");
    // Set up once the mount has succeeded, so it runs on each later way out, failed checks
    // included. MNT_DETACH unmounts even while a file on it is still open.
    const auto unmount
        = qScopeGuard([&] { ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH); });
    QFile filler(disk + "/filler");
    QVERIFY(filler.open(QIODevice::WriteOnly));
    const QByteArray block(4096, 'x');
    // The flush in the condition matters: QFile buffers, so write() alone would report success for
    // bytes that never reached the file system. With 64 KiB and blocks of 4096 bytes, at most 16
    // rounds succeed.
    while (filler.write(block) == block.size() && filler.flush()) { }
    filler.close();

    const QString file = disk + "/before.json";
    const BmsctlResult r
        = bmsctl->run({"config", "get", "--port", sim->portPath(), "--output", file});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(
                 ("config get: cannot write to " + file + ": No space left on device").toUtf8()),
             r.err.constData());
    // Hidden files are listed too, since a temporary file may have a name starting with a dot. On
    // a full tmpfs a file can still be created and just gets no bytes, which is how an empty
    // profile could be left behind.
    QCOMPARE(QDir(disk).entryList(QDir::Files | QDir::Hidden), QStringList{"filler"});

    // With room again, the same command saves: nothing stands in its way.
    QVERIFY(QFile::remove(disk + "/filler"));
    QCOMPARE(bmsctl->run({"config", "get", "--port", sim->portPath(), "--output", file}).exitCode,
             0);
    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QVERIFY(bms::readProfile(saved.readAll(), bms::ProfileUse::Compare).ok());
}

void tst_Config::firstReadIsRetriedAndALostLinkIsNoAdapter_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("pullThePlug"); // on the first request, else leave it unanswered
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("requests");

    // Two requests: the one left unanswered and its repeat. With the link lost there is one, as a
    // repeat has nowhere to go, and the exit code is 3.
    QTest::newRow("get: the second request answers") << "get" << false << 0 << 2;
    QTest::newRow("get: the link lost") << "get" << true << 3 << 1;
    // Four frames: the unanswered read, the repeated read, the write and the read-back.
    QTest::newRow("set: the second request answers") << "set" << false << 0 << 4;
    QTest::newRow("set: the link lost") << "set" << true << 3 << 1;
}

void tst_Config::firstReadIsRetriedAndALostLinkIsNoAdapter()
{
    QFETCH(QString, command);
    QFETCH(bool, pullThePlug);
    QFETCH(int, exitCode);
    QFETCH(int, requests);

    int seen = 0;
    // Counts frames as they arrive. The first one meets the fault and any later one clears the
    // silence, so exactly one request goes unanswered. This works because the handler runs before
    // the simulator decides on its reply to the same frame.
    connect(sim, &SimulatedBms::frameReceived, sim, [&] {
        if (++seen != 1)
            sim->faults.silent = false;
        else if (pullThePlug)
            sim->unplug();
        else
            sim->faults.silent = true;
    });
    // One request has to run into its timeout, so 300 ms keeps the row short.
    QStringList arguments{"config", command, "--port", sim->portPath(), "--timeout", "300"};
    if (command == "set")
        arguments << writeFile("worked.json", WorkedProfile) << "--yes";
    const BmsctlResult r = bmsctl->run(arguments);
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, exitCode);
    QCOMPARE(int(sim->received().size()), requests);
    if (pullThePlug)
        QVERIFY2(r.err.contains("lost the link"), r.err.constData());
    // Reading with get leaves no audit check here, while set logs the attempt even when the link
    // was lost before anything was written. That early loss exits 3; writeOutcomes shows a loss
    // after the write, which exits 4.
    if (command == "set") {
        QCOMPARE(auditLines().size(), 1);
        QCOMPARE(auditLines()[0]["outcome"].toString(),
                 QString(pullThePlug ? "link-lost" : "confirmed"));
    }
}

void tst_Config::changedProfileIsWrittenConfirmedAndBackedUp_data()
{
    QTest::addColumn<bool>("fromStandardInput");
    QTest::newRow("a file") << false;
    QTest::newRow("standard input") << true;
}

void tst_Config::changedProfileIsWrittenConfirmedAndBackedUp()
{
    QFETCH(bool, fromStandardInput);
    // "-" makes bmsctl read the profile from standard input, which run() is given as its second
    // argument. The name is also what the log is expected to record as the file.
    const QString file = fromStandardInput ? "-" : writeFile("worked.json", WorkedProfile);
    const BmsctlResult r
        = bmsctl->run({"config", "set", file, "--port", sim->portPath(), "--yes"},
                      fromStandardInput ? QByteArray(WorkedProfile) : QByteArray());
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    // Standard output lists just the fields that change, in the file's units: 655 tenths is shown
    // as 65.5 °C, and 60 °C without a decimal.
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
    // The name is a time in UTC followed by the port, where a pseudo-terminal such as /dev/pts/4
    // gives pts_4. The number varies from run to run, so the pattern leaves it open.
    QVERIFY2(QRegularExpression("^\\d{8}T\\d{6}Z-pts_\\d+\\.json$").match(names[0]).hasMatch(),
             qPrintable(names[0]));
    QVERIFY(r.err.contains((backups + "/" + names[0]).toUtf8()));
    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(backups).constData(), &info), 0);
    // The mask drops the file type bits from st_mode. What remains has to be 0700 exactly: no
    // access for the group or others, whatever the umask of the test run.
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    QFile backup(backups + "/" + names[0]);
    QVERIFY(backup.open(QIODevice::ReadOnly));
    // Checked for writing, not merely for reading, because the point of a backup is that set can
    // put it back.
    const bms::ProfileRead before = bms::readProfile(backup.readAll(), bms::ProfileUse::Write);
    QVERIFY(before.ok());
    QVERIFY(before.profile.backup);
    QVERIFY(before.profile.config == otherRecord());

    const QList<QJsonObject> audit = auditLines();
    QCOMPARE(audit.size(), 1);
    const QJsonObject line = audit[0];
    // The log holds three records of the one attempt: "before" from the first read, "requested"
    // from the profile and "after" from the read-back. Values are in file units, so the upper
    // temperature is 65.5 and not 655.
    QCOMPARE(line["outcome"].toString(), QString("confirmed"));
    QCOMPARE(line["acknowledgement"].toString(), QString("accepted (status 0)"));
    QCOMPARE(line["file"].toString(), file);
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
    // Builds a bad profile by changing one spot of the worked one, so that each row fails for a
    // single known reason. The assertion catches a search text that no longer occurs, which would
    // otherwise hand an unchanged, valid profile to the test.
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
    // The closing brace in the search text picks the value that ends its object, the overvoltage.
    // 4451 is one above the limit of 4450 for this battery type.
    QTest::newRow("4451 mV for type 1")
        << with("4200}", "4451}")
        << "config.overvoltage_mv: 4451 is out of range for ternary_lithium (4000 to 4450 mV)";
    // The overvoltage limits depend on the battery type in the same file: 3500 to 3750 mV here,
    // against 4000 to 4450 mV above. Even the worked 4200 mV would be out of range for this type,
    // so both values are replaced.
    QTest::newRow("3751 mV for type 2")
        << with("4200}", "3751}").replace("ternary_lithium", "lifepo4")
        << "config.overvoltage_mv: 3751 is out of range for lifepo4 (3500 to 3750 mV)";
    QTest::newRow("20001 mAh") << with("\"design_capacity_mah\": 20000",
                                       "\"design_capacity_mah\": 20001")
                               << "config.design_capacity_mah: 20001 is odd";
    // 62002 is the smallest even number above the limit. 62001 would be odd as well, and the row
    // could then meet the message of the row before.
    QTest::newRow("62002 mAh")
        << with("\"design_capacity_mah\": 20000", "\"design_capacity_mah\": 62002")
        << "config.design_capacity_mah: 62002 is out of range (0 to 62000 mAh)";
    QTest::newRow("-41 °C") << with("\"temperature_lower_c\": -20", "\"temperature_lower_c\": -41")
                            << "config.temperature_lower_c: -41 is out of range (-40 to 0 °C)";
    // The record holds temperatures in tenths of a degree, and 60.55 °C would be 605.5 tenths. It
    // is refused, not rounded.
    QTest::newRow("60.55 °C") << with("\"temperature_upper_c\": 60",
                                      "\"temperature_upper_c\": 60.55")
                              << "config.temperature_upper_c: 60.55 has more than one decimal";
    // A type without a name is shown as its plain number, as the diff test does for a device
    // holding 3, so such a number can turn up in a file. It may be compared but not written.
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
    // The message names the file and then the key, so that a user with several profiles can tell
    // which one to correct.
    QVERIFY2(r.err.contains(("bmsctl: " + file + ": " + message).toUtf8()), r.err.constData());
    QVERIFY2(r.err.contains("nothing was sent"), r.err.constData());
    // Give a frame that was sent the chance to be read before looking; none is expected.
    QTest::qWait(50);
    QCOMPARE(sim->received(), QList<QByteArray>());
    const QList<QJsonObject> audit = auditLines();
    QCOMPARE(audit.size(), 1);
    QCOMPARE(audit[0]["outcome"].toString(), QString("invalid-profile"));
    // The log carries the same problem text as the terminal. Only its start is compared, since the
    // text may go on after the part given in the table.
    QVERIFY(audit[0]["problems"].toArray().first().toString().startsWith(message));
}

void tst_Config::unreadableProfilesAreRefused_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("file"); // "big": a file written here of `size` bytes
    QTest::addColumn<int>("size"); // -1 on standard input: /dev/zero
    QTest::addColumn<bool>("onStandardInput");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    // The limit is inclusive: 1048576 bytes are read and 1048577 are refused.
    const int mib = 1024 * 1024;
    QTest::newRow("a device that never ends")
        << "diff"
        << "/dev/zero" << 0 << false << 2 << "cannot read /dev/zero: not a regular file";
    QTest::newRow("a folder") << "set"
                              << "/tmp" << 0 << false << 2
                              << "cannot read /tmp: not a regular file";
    QTest::newRow("a byte over 1 MiB") << "diff"
                                       << "big" << mib + 1 << false << 2 << "larger than 1 MiB";
    QTest::newRow("a byte over 1 MiB on standard input")
        << "diff"
        << "-" << mib + 1 << true << 2 << "cannot read standard input: larger than 1 MiB";
    // An endless input has to be given up once the limit is passed. A reader that waited for the
    // end before checking the size would never finish this row.
    QTest::newRow("standard input that never ends")
        << "diff"
        << "-" << -1 << true << 2 << "cannot read standard input: larger than 1 MiB";
    // Spaces after the profile: still JSON, and compared as any profile is.
    QTest::newRow("1 MiB exactly is read") << "diff"
                                           << "big" << mib << false << 1 << "";
}

void tst_Config::unreadableProfilesAreRefused()
{
    QFETCH(QString, command);
    QFETCH(QString, file);
    QFETCH(int, size);
    QFETCH(bool, onStandardInput);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    // Pads the profile with spaces up to the wanted size. A size of 0 or -1 gives a negative
    // difference, which qMax turns into no padding.
    QByteArray text = WorkedProfile;
    text += QByteArray(qMax(0, size - int(text.size())), ' ');
    if (file == "big")
        file = writeFile("big.json", text);
    QStringList arguments{"config", command, file, "--port", sim->portPath()};
    if (command == "set")
        arguments << "--yes";
    // The redirection has to be set before run() starts the process. No text is passed along in
    // this case, since standard input is then the device.
    if (size < 0)
        bmsctl->process.setStandardInputFile("/dev/zero");
    const BmsctlResult r
        = bmsctl->run(arguments, onStandardInput && size >= 0 ? text : QByteArray());
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, exitCode);
    if (!message.isEmpty()) {
        QVERIFY2(r.err.contains(message.toUtf8()), r.err.constData());
        QCOMPARE(sim->received(), QList<QByteArray>());
    }
}

void tst_Config::diffListsTheFieldsInTheFilesUnits()
{
    const QString file = writeFile("worked.json", WorkedProfile);
    BmsctlResult r = bmsctl->run({"config", "diff", file, "--port", sim->portPath()});
    // The exit codes follow the habit of diff: 0 for no difference, 1 for differences. Below, 2
    // stands for a profile that cannot be used and 4 for a pack that does not answer.
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out,
             QByteArray("cycle_count: device 12 cycles, file 1000 cycles\n"
                        "temperature_upper_c: device 65.5 °C, file 60 °C\n"
                        "overvoltage_mv: device 4250 mV, file 4200 mV\n"));

    // The same from standard input.
    r = bmsctl->run({"config", "diff", "-", "--port", sim->portPath()}, WorkedProfile);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.startsWith("cycle_count: device 12 cycles, file 1000 cycles\n"),
             r.out.constData());

    sim->config = workedRecord();
    r = bmsctl->run({"config", "diff", file, "--port", sim->portPath()});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QByteArray());

    // A device's own values that a write would refuse are still compared.
    sim->config.batteryType = 3;
    r = bmsctl->run({"config", "diff", file, "--port", sim->portPath()});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out, QByteArray("battery_type: device 3, file ternary_lithium\n"));

    // received() keeps the frames of the earlier runs in this test, so the check compares the
    // count before and after instead of expecting an empty list. A design capacity of 1 mAh is odd
    // and therefore refused before the pack is asked.
    const int framesBefore = int(sim->received().size());
    const QString bad = writeFile("bad.json", QByteArray(WorkedProfile).replace("20000,", "1,"));
    r = bmsctl->run({"config", "diff", bad, "--port", sim->portPath()});
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(int(sim->received().size()), framesBefore);

    sim->faults.silent = true;
    r = bmsctl->run({"config", "diff", file, "--port", sim->portPath(), "--timeout", "200"});
    QCOMPARE(r.exitCode, 4);
    // None of the diff runs above, failed or not, leaves a line: diff changes nothing on the pack,
    // so there is no attempt to log.
    QVERIFY(auditLines().isEmpty());
}

void tst_Config::writeOutcomes_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("offersRestore");
    QTest::addColumn<QString>("acknowledgement");

    const QString accepted = "accepted (status 0)";
    // Exit 1 means that the read-back told what the pack holds and it is not what was asked for.
    // Exit 4 means that no read-back came, so the pack's state is unknown. Restoring is offered
    // when the pack may hold something other than before, and so not for a refusal or an ignored
    // write that the read-back confirms.
    QTest::newRow("refused") << "refuse" << 1 << "refused"
                             << "the BMS refused the write; it keeps its settings" << false
                             << "refused (status 1)";
    QTest::newRow("neither acknowledged nor applied") << "ignore" << 1 << "not-applied"
                                                      << "not applied" << false << "none";
    QTest::newRow("silence from the write on")
        << "silent" << 4 << "unknown"
        << "no acknowledgement of the write had come" << true << "none";
    // The refusal alone does not settle the matter: without a read-back the outcome stays unknown,
    // and the acknowledgement is reported as a hint.
    QTest::newRow("refused, then silent")
        << "refuse, then silent" << 4 << "unknown"
        << "the write had been acknowledged: refused (status 1)" << true << "refused (status 1)";
    QTest::newRow("the link lost on the write")
        << "unplug on the write" << 4 << "link-lost"
        << "after the write went out, before any acknowledgement came" << true << "none";
    QTest::newRow("the link lost after the acknowledgement")
        << "unplug before the read-back" << 4 << "link-lost"
        << "the write had been acknowledged: accepted (status 0)" << true << accepted;
    // The acknowledgement says accepted, but the pack holds 4150 mV where 4200 mV was requested.
    // Just the read-back can show this.
    QTest::newRow("acknowledged, stored otherwise")
        << "alter" << 1 << "mismatch"
        << "overvoltage_mv: requested 4200 mV, holds 4150 mV" << true << accepted;
}

void tst_Config::writeOutcomes()
{
    QFETCH(QString, fault);
    QFETCH(int, exitCode);
    QFETCH(QString, outcome);
    QFETCH(QString, message);
    QFETCH(bool, offersRestore);
    QFETCH(QString, acknowledgement);

    // startsWith covers both "refuse" and "refuse, then silent"; the other names are compared
    // whole, so "refuse, then silent" does not also set silentFromWrite, which would swallow the
    // acknowledgement.
    sim->faults.refuseWrites = fault.startsWith("refuse");
    sim->faults.ignoreWrites = fault == "ignore";
    sim->faults.silentFromWrite = fault == "silent";
    sim->faults.alterWrites = fault == "alter";
    bool written = false;
    // Tells the frames after the write from the read before it. The first frame that follows the
    // write is the read-back, and a fault set at that point leaves the acknowledgement already
    // delivered. A fault set on the write itself leaves none.
    connect(sim, &SimulatedBms::frameReceived, sim, [&](const QByteArray &frame) {
        if (isWrite(frame)) {
            written = true;
            if (fault == "unplug on the write")
                sim->unplug();
        } else if (written) {
            if (fault == "unplug before the read-back")
                sim->unplug();
            if (fault == "refuse, then silent")
                sim->faults.silent = true;
        }
    });
    const QString file = writeFile("worked.json", WorkedProfile);
    const BmsctlResult r = bmsctl->run(
        {"config", "set", file, "--port", sim->portPath(), "--yes", "--timeout", "300"});
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.err.contains(message.toUtf8()), r.err.constData());
    QCOMPARE(r.err.contains("unknown — the write may or may not have been applied"), exitCode == 4);
    // One write whatever happens: a missing acknowledgement leads to a read-back, not to a second
    // write.
    QCOMPARE(writesReceived(*sim), 1);

    const QList<QJsonObject> audit = auditLines();
    QCOMPARE(audit.size(), 1);
    QCOMPARE(audit[0]["outcome"].toString(), outcome);
    QCOMPARE(audit[0]["acknowledgement"].toString(), acknowledgement);
    const QString backup = audit[0]["backup"].toString();
    // The backup is made before the write, so it exists for each of these outcomes, even where the
    // pack kept its settings and no restore is offered.
    QVERIFY(QFileInfo::exists(backup));
    if (offersRestore) {
        QVERIFY2(r.err.contains(backup.toUtf8()), r.err.constData());
        QVERIFY2(r.err.contains("bmsctl config set " + backup.toUtf8() + " --port "
                                + sim->portPath().toUtf8()),
                 r.err.constData());
    }
    if (outcome == "not-applied")
        QCOMPARE(audit[0]["after"].toObject(), audit[0]["before"].toObject());
    // isNull() is true for a JSON null but false for a missing key. The entry must therefore be
    // there and say outright that no record was read after the write.
    if (exitCode == 4)
        QVERIFY(audit[0]["after"].isNull());
}

// The command printed after a failed write puts back what the pack held, even where that lies
// outside the ranges a profile of the user's own is held to.
void tst_Config::printedRestoreBringsBackValuesOutsideTheRanges()
{
    // The pack holds 6000 cycles and 50 °C, both outside the write ranges. The profile asks for
    // 1000 cycles, 60 °C and 4300 mV, all accepted, and the alterWrites fault then makes the pack
    // store something else, so that a restore is offered.
    sim->config = workedRecord();
    sim->config.cycleCount = 6000;
    sim->config.tempUpperDeci = 500;
    const bms::ConfigRecord held = sim->config;
    sim->faults.alterWrites = true;
    bms::ConfigRecord wanted = workedRecord();
    wanted.overVoltageMv = 4300;
    bms::Profile mine;
    mine.config = wanted;
    const QString file = writeFile("mine.json", bms::profileJson(mine));
    BmsctlResult r = bmsctl->run({"config", "set", file, "--port", sim->portPath(), "--yes"});
    QCOMPARE(r.exitCode, 1);
    // Takes the command from the message itself, so the test runs what a user would copy. The
    // pattern and the split below rely on a backup path and a port without spaces.
    const QRegularExpressionMatch printed
        = QRegularExpression("to restore it: bmsctl (config set \\S+ --port \\S+)\n").match(r.err);
    QVERIFY2(printed.hasMatch(), r.err.constData());

    sim->faults.alterWrites = false;
    // The printed command lacks --yes, leaving the question to a user on a terminal. There is none
    // here, so the option is added.
    r = bmsctl->run(printed.captured(1).split(' ') << "--yes");
    QVERIFY2(r.exitCode == 0, r.err.constData());
    // Values beyond the ranges are named but do not stop the write, because the file is marked as
    // a backup.
    QVERIFY2(r.err.contains("config.cycle_count: 6000 is outside the write range (0 to 5000 "
                            "cycles)"),
             r.err.constData());
    QVERIFY2(r.err.contains("config.temperature_upper_c: 50 is outside the write range"),
             r.err.constData());
    QVERIFY(sim->config == held);
    // The last frame being a read request shows that the restore was confirmed by a read-back and
    // not taken as done after the write.
    QCOMPARE(sim->received().last(), bms::paramRequest());

    // Both attempts are in the log, the first one kept.
    const QList<QJsonObject> audit = auditLines();
    QCOMPARE(audit.size(), 2);
    QCOMPARE(audit[0]["outcome"].toString(), QString("mismatch"));
    QCOMPARE(audit[1]["outcome"].toString(), QString("confirmed"));
    QCOMPARE(audit[1]["after"]["cycle_count"].toInt(), 6000);
    QCOMPARE(audit[1]["after"]["temperature_upper_c"].toDouble(), 50.0);
}

void tst_Config::lostAcknowledgementIsDecidedByTheReadBack()
{
    // The pack stores the write, but its acknowledgement never comes.
    connect(sim, &SimulatedBms::frameReceived, sim, [this](const QByteArray &frame) {
        if (!isWrite(frame))
            return;
        // The test stores the record itself, then sets ignoreWrites so that the simulator neither
        // stores nor acknowledges this frame. From outside it looks like a write that worked and a
        // reply lost on the way.
        sim->config = bms::decodeConfig(reinterpret_cast<const quint8 *>(frame.constData()));
        sim->faults.ignoreWrites = true;
    });
    const QString file = writeFile("worked.json", WorkedProfile);
    const BmsctlResult r = bmsctl->run(
        {"config", "set", file, "--port", sim->portPath(), "--yes", "--timeout", "300"});
    // The missing acknowledgement is reported, yet the exit code is 0, since the read-back found
    // the requested values.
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
    // The exit code is the same 4 as for an unknown outcome, but the text says that nothing was
    // written and the log says "no-reply": with no write sent, the pack surely holds what it held.
    QCOMPARE(r.exitCode, 4);
    QVERIFY2(r.err.contains("nothing was written"), r.err.constData());
    QCOMPARE(writesReceived(*sim), 0);
    QCOMPARE(auditLines().size(), 1);
    QCOMPARE(auditLines()[0]["outcome"].toString(), QString("no-reply"));
}

void tst_Config::withoutTerminalTheWriteNeedsYes()
{
    const QString file = writeFile("worked.json", WorkedProfile);
    // Standard input is a pipe here, and a "y" coming from it is not taken as consent. The refusal
    // comes before the backup, so no folder appears either.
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
    QTest::addColumn<QByteArray>("profile");
    QTest::addColumn<QByteArray>("typedEarly"); // before the differences are shown
    QTest::addColumn<QString>("atQuestion"); // typed, or "SIGINT", or "unplug" before a "y"
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("writes");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("question");

    const QByteArray worked = WorkedProfile;
    // The %1 is filled in with the port path by the test, as the pseudo-terminal is not known
    // until the row runs.
    const QString threeChanges = "write 3 changes to %1?";
    QTest::newRow("yes") << worked << QByteArray() << "yes\n"
                         << 0 << 1 << "confirmed" << threeChanges;
    QTest::newRow("y") << worked << QByteArray() << "y\n" << 0 << 1 << "confirmed" << threeChanges;
    QTest::newRow("no") << worked << QByteArray() << "n\n" << 1 << 0 << "declined" << threeChanges;
    QTest::newRow("just enter") << worked << QByteArray() << "\n"
                                << 1 << 0 << "declined" << threeChanges;
    // The early "y" waits in the terminal when the question comes up. The row expects it to be
    // discarded and the later "n" to count; were it read as the answer, the row would see a write.
    QTest::newRow("a y typed before the question answers nothing")
        << worked << QByteArray("y\n") << "n\n"
        << 1 << 0 << "declined" << threeChanges;
    QTest::newRow("Ctrl-C at the question")
        << worked << QByteArray() << "SIGINT" << 1 << 0 << "declined" << threeChanges;
    // Consent is given, but the link has gone in the meantime. That is exit 3 and "not-sent", not
    // the unknown outcome of a link lost during the write.
    QTest::newRow("the pack unplugged at the question")
        << worked << QByteArray() << "unplug" << 3 << 0 << "not-sent" << threeChanges;
    QTest::newRow("a backup names its values outside the write ranges")
        << backupOutsideTheRanges() << QByteArray() << "y\n"
        << 0 << 1 << "confirmed"
        << "write 3 changes to %1, outside the write ranges: cycle_count, "
           "temperature_upper_c?";
}

// Standard input on a terminal of its own: the question is asked and the answer read there.
void tst_Config::terminalAnswerDecides()
{
    QFETCH(QByteArray, profile);
    QFETCH(QByteArray, typedEarly);
    QFETCH(QString, atQuestion);
    QFETCH(int, exitCode);
    QFETCH(int, writes);
    QFETCH(QString, outcome);
    QFETCH(QString, question);

    QVERIFY(giveTerminal());
    // Slow replies: what is typed early is surely in before the question comes.
    sim->faults.replyDelayMs = 300;
    const QString file = writeFile("profile.json", profile);
    bmsctl->start({"config", "set", file, "--port", sim->portPath()});
    QVERIFY(bmsctl->process.waitForStarted());
    // Done once the process has started and while the first reply is still held back for 300 ms.
    // In rows without early typing this writes zero bytes, which returns 0 and passes.
    QCOMPARE(::write(terminalMaster, typedEarly.constData(), size_t(typedEarly.size())),
             typedEarly.size());
    QByteArray asked;
    // Each read returns only what is new, so the pieces are joined: a question split over two
    // reads would otherwise be missed. The prompt ends without a newline, which rules out waiting
    // for a whole line.
    QTRY_VERIFY_WITH_TIMEOUT((asked += bmsctl->process.readAllStandardError()).contains("[y/N]"),
                             20000);
    QVERIFY2(asked.contains(question.arg(sim->portPath()).toUtf8()), asked.constData());
    QByteArray answer = atQuestion.toUtf8();
    // The signal goes straight to the process, and the cleared answer makes sure that nothing
    // typed decides the row.
    if (atQuestion == "SIGINT") {
        QCOMPARE(::kill(pid_t(bmsctl->process.processId()), SIGINT), 0);
        answer.clear();
    } else if (atQuestion == "unplug") {
        // The link is cut before the "y" is typed, so the program cannot get its write out in
        // between.
        sim->unplug();
        answer = "y\n";
    }
    QCOMPARE(::write(terminalMaster, answer.constData(), size_t(answer.size())), answer.size());
    const BmsctlResult r = bmsctl->wait();
    QVERIFY(r.finished);
    QCOMPARE(r.exitCode, exitCode);
    QCOMPARE(writesReceived(*sim), writes);
    // In every row the program knows how things ended: either the write was confirmed or none was
    // sent.
    QVERIFY2(!r.err.contains("unknown"), r.err.constData());
    const QList<QJsonObject> audit = auditLines();
    QCOMPARE(audit.size(), 1);
    QCOMPARE(audit[0]["outcome"].toString(), outcome);
}

void tst_Config::signalsAfterTheWriteAwaitTheOutcome_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("second"); // a SIGTERM after the first signal
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("SIGTERM: the read-back decides") << SIGTERM << false << 0 << "confirmed";
    QTest::newRow("SIGINT: the read-back decides") << SIGINT << false << 0 << "confirmed";
    QTest::newRow("SIGHUP: the read-back decides") << SIGHUP << false << 0 << "confirmed";
    QTest::newRow("a second signal: interrupted") << SIGINT << true << 4 << "interrupted";
}

// Once the write is on the wire, only the read-back tells what the pack holds: a signal waits
// for it, and even a second one that cuts it short leaves its line in the log.
void tst_Config::signalsAfterTheWriteAwaitTheOutcome()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, second);
    QFETCH(int, exitCode);
    QFETCH(QString, outcome);

    // Slow enough an acknowledgement that the signals come while it is awaited; with a second
    // signal, none at all.
    sim->faults.replyDelayMs = 400;
    sim->faults.silentFromWrite = second;
    connect(sim, &SimulatedBms::frameReceived, sim, [&](const QByteArray &frame) {
        if (!isWrite(frame))
            return;
        const pid_t pid = pid_t(bmsctl->process.processId());
        ::kill(pid, signalNumber);
        // The process id is captured by value, as the timer fires after this handler has returned.
        if (second)
            QTimer::singleShot(200, sim, [pid] { ::kill(pid, SIGTERM); });
    });
    const QString file = writeFile("worked.json", WorkedProfile);
    const BmsctlResult r = bmsctl->run(
        {"config", "set", file, "--port", sim->portPath(), "--yes", "--timeout", "5000"});
    QVERIFY(r.finished);
    // A process killed by a signal would show CrashExit. A normal exit means that the signal was
    // handled and the program ended by itself, with its log line written.
    QCOMPARE(r.exitStatus, QProcess::NormalExit);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.err.contains("reading the configuration back first"), r.err.constData());
    QCOMPARE(writesReceived(*sim), 1);
    const QList<QJsonObject> audit = auditLines();
    QCOMPARE(audit.size(), 1);
    QCOMPARE(audit[0]["outcome"].toString(), outcome);
    // A second signal gives up the read-back, so the result is the same as for a silent pack: exit
    // 4, "after" null, and the restore command printed.
    if (second) {
        QVERIFY2(r.err.contains("interrupted by a second signal"), r.err.constData());
        QVERIFY2(r.err.contains("to restore it: bmsctl config set"), r.err.constData());
        QCOMPARE(audit[0]["acknowledgement"].toString(), QString("none"));
        QVERIFY(audit[0]["after"].isNull());
    } else {
        QVERIFY(sim->config == workedRecord());
        QCOMPARE(audit[0]["after"]["overvoltage_mv"].toInt(), 4200);
    }
}

// The backup and its name are synced to disk before the write frame reaches the line, as the
// system calls show.
void tst_Config::backupIsOnDiskBeforeTheWriteGoesOut()
{
    const QString trace = bmsctl->home.filePath("trace");
    const QString file = writeFile("worked.json", WorkedProfile);
    // strace has to be the parent of the program, so run() is not used here. The environment is
    // taken over from Bmsctl, which puts the backup in the state folder that is searched below.
    QProcess strace;
    QProcessEnvironment env = bmsctl->env;
    // LeakSanitizer cannot work under ptrace; in a sanitizer build it would fail the run.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
    strace.setProcessEnvironment(env);
    // -f follows child processes and threads, -y adds the path to each descriptor, and -x prints
    // bytes outside ASCII as hex. The checks below depend on the last two.
    strace.start("strace",
                 {"-f", "-y", "-x", "-e", "trace=fsync,fdatasync,write", "-o", trace,
                  Bmsctl::program(), "config", "set", file, "--port", sim->portPath(), "--yes"});
    if (!strace.waitForStarted())
        QSKIP("strace is not installed");
    // This macro keeps the event loop turning, which the simulator needs to answer;
    // waitForFinished() would block it and the program would get no reply.
    QTRY_VERIFY_WITH_TIMEOUT(strace.state() == QProcess::NotRunning, 20000);
    QFile log(trace);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray calls = log.readAll();
    // strace passes on the exit status of the program it runs. A failure without a single write
    // call in the log means that tracing itself was not permitted.
    if (strace.exitCode() != 0 && !calls.contains("write("))
        QSKIP("strace cannot trace here");
    QCOMPARE(strace.exitCode(), 0);

    const QString backups = bmsctl->stateDir() + "/bmstool/backups";
    const QStringList names = QDir(backups).entryList(QDir::Files);
    QCOMPARE(names.size(), 1);
    // strace -x shows a string with bytes outside ASCII in hex throughout.
    const qsizetype written = calls.indexOf(R"("\xfe\xef\x17\x44)");
    QVERIFY2(written > 0, calls.constData());
    // Matches a line such as fsync(9</path/to/backup.json>). The path is escaped because its dots
    // would match any character. As the final name is looked for, the file has to be synced under
    // that name.
    const QRegularExpression fileSync(
        "f(data)?sync\\(\\d+<" + QRegularExpression::escape(backups + "/" + names[0]) + ">\\)");
    // Syncing the file secures its content, and syncing the folder secures the entry with its
    // name. Without the second a crash could leave the bytes on disk with no file to find them by.
    const QRegularExpression folderSync("f(data)?sync\\(\\d+<" + QRegularExpression::escape(backups)
                                        + ">\\)");
    // Just the calls before the write frame are searched. A sync that came after it would not
    // match, which is how the order is checked.
    const QString text = QString::fromUtf8(calls.left(written));
    QVERIFY2(fileSync.match(text).hasMatch(), calls.constData());
    QVERIFY2(folderSync.match(text).hasMatch(), calls.constData());
}

void tst_Config::dryRunPrintsTheFrameAndSendsNothing()
{
    const QString file = writeFile("worked.json", WorkedProfile);
    const BmsctlResult r
        = bmsctl->run({"config", "set", file, "--port", sim->portPath(), "--dry-run"});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.endsWith("write frame: " + QByteArray(WorkedParamWrite) + "\n"),
             r.out.constData());
    // One read still goes out, because the differences depend on what the pack holds. No --yes is
    // needed, as nothing is written.
    QCOMPARE(sim->received(), QList<QByteArray>({bms::paramRequest()}));
    QVERIFY(sim->config == otherRecord());
    QVERIFY(!QFileInfo::exists(bmsctl->stateDir() + "/bmstool/backups"));
}

void tst_Config::noBackupNoWrite_data()
{
    QTest::addColumn<QString>("stateHome"); // "" for neither XDG_STATE_HOME nor HOME
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("lines"); // on standard error

    // state-file is created as an ordinary file, so no folder can be made below it. The pack has
    // been read once by then, hence one request.
    QTest::newRow("a file where the state folder would go")
        << "state-file/state" << 1 << "config set: no backup, so no write: cannot create the folder"
        << 1 << 2; // and that the attempt cannot be logged either
    // With no place for backups to be named, the command stops as a usage error, exit 2, before
    // the pack is asked anything.
    QTest::newRow("neither XDG_STATE_HOME nor HOME")
        << "" << 2 << "config set: neither XDG_STATE_HOME nor HOME names a folder" << 0 << 1;
    // Room for the folders and a name, none for the backup's bytes.
    QTest::newRow("a full file system under the state folder")
        << "full-disk/state" << 1
        << "config set: no backup, so no write: cannot write to" << 1 << 2;
}

// Found out before the question, on a terminal that would be asked: nobody says yes to a write
// that cannot be backed up.
void tst_Config::noBackupNoWrite()
{
    QFETCH(QString, stateHome);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(int, requests);
    QFETCH(int, lines);

    const QString disk = bmsctl->home.filePath("full-disk");
    // The guard stands before the branches and checks the row itself, so that it covers the whole
    // function. In the other rows nothing is mounted and it does nothing.
    const auto unmount = qScopeGuard([&] {
        if (stateHome.startsWith("full-disk"))
            ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH);
    });
    if (stateHome.isEmpty()) {
        bmsctl->env.remove("XDG_STATE_HOME");
        bmsctl->env.remove("HOME");
    } else if (stateHome.startsWith("full-disk")) {
        QVERIFY(QDir().mkdir(disk));
        if (::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP("a small file system needs the right to mount one");
        QFile filler(disk + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        // Flushed after each block so that a full file system is noticed here and not hidden by
        // the buffer. The folders can still be created afterwards, as names take no space from the
        // data.
        while (filler.write(block) == block.size() && filler.flush()) { }
        filler.close();
        bmsctl->env.insert("XDG_STATE_HOME", bmsctl->home.filePath(stateHome));
    } else {
        writeFile("state-file", "x");
        bmsctl->env.insert("XDG_STATE_HOME", bmsctl->home.filePath(stateHome));
    }
    // Without a terminal the run would end at the missing --yes, and the row would pass or fail
    // for the wrong reason.
    QVERIFY(giveTerminal());
    const QString file = writeFile("worked.json", WorkedProfile);
    const BmsctlResult r = bmsctl->run({"config", "set", file, "--port", sim->portPath()});
    QVERIFY2(r.finished, r.err.constData());
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.err.contains(message.toUtf8()), r.err.constData());
    QVERIFY2(!r.err.contains("[y/N]"), r.err.constData());
    // The count of lines keeps the error short: the reason, and in two rows the note that the log
    // could not be written either.
    QCOMPARE(r.err.count('\n'), lines);
    QCOMPARE(int(sim->received().size()), requests);
    QVERIFY(sim->config == otherRecord());
}

void tst_Config::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    // All of these end with exit code 2 and an empty wire. The text compared is the start or a
    // part of the message, so further help may follow it.
    QTest::newRow("no subcommand")
        << QStringList{"config"}
        << "Usage: bmsctl config get [--port PORT] [--output FILE [--force]] [--timeout MS]";
    // Standard input cannot supply both the profile and the answer to the question, so --yes is
    // demanded right away.
    QTest::newRow("a profile on standard input without --yes")
        << QStringList{"config", "set", "-"} << "a profile on standard input needs --yes";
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

// Provides main() with a QCoreApplication: an event loop for the simulator and the timers, and no
// need for a display. The moc file is included below because the class with Q_OBJECT is declared
// in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Config)
#include "tst_config.moc"
