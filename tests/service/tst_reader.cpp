// The reading loop over simulated packs on real pseudo-terminals, shown to it through the
// port-list seam: what every sink is told and in which order, pack identity across replugs,
// misses and availability, the settings and the alarm rules they give, energy and alarms
// restored from a previous run, and a stop that waits for the sinks.

#include "fleet.h"
#include "recordingsink.h"
#include "service/log.h"
#include "service/logsink.h"
#include "service/reader.h"
#include "tests/support/latereplies.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <utility>

namespace {

constexpr double IntervalS = 0.5;

service::ReaderOptions options(const QStringList &ports = {},
                               const QByteArray &ruleFile = QByteArray())
{
    service::ReaderOptions o;
    o.intervalS = IntervalS;
    o.ports = ports;
    if (!ruleFile.isNull()) {
        QStringList problems;
        if (!monitor::parseRuleFile(ruleFile, o.alarmChanges, problems))
            qWarning() << "rule file:" << problems;
    }
    return o;
}

QByteArray ruleFile(const QByteArray &rules)
{
    return R"({"format": "bmstool-alarms", "version": 1, "rules": [)" + rules + "]}";
}

// The state of rule `id` as the reader tells it ("on (settings)", "off", "disabled"); "absent"
// when it does not list the rule.
QString ruleState(const service::Reader &reader, const QString &pack, const QString &id)
{
    for (const service::RuleStatus &r : reader.ruleStatus(pack)) {
        if (r.id == id)
            return r.thresholds.isEmpty()
                ? service::ruleStateName(r.state)
                : QStringLiteral("%1 (%2)").arg(service::ruleStateName(r.state), r.thresholds);
    }
    return QStringLiteral("absent");
}

const monitor::AlarmRule *rule(const QVector<monitor::AlarmRule> &rules, const QString &id)
{
    for (const monitor::AlarmRule &r : rules) {
        if (r.id == id)
            return &r;
    }
    return nullptr;
}

// Collects the log's lines for as long as it lives.
class LogLines
{
public:
    LogLines()
    {
        service::setLogHandler([this](const QString &line) { lines << line; });
    }
    ~LogLines() { service::setLogHandler({}); }
    int count(const QString &part) const { return int(lines.filter(part).size()); }
    QStringList lines;
};

class State : public service::PersistentState
{
public:
    monitor::EnergyTotals energy(const QString &packId) override
    {
        return totals.value(packId);
    }
    QVector<monitor::AlarmEvent> activeAlarms(const QString &packId) override
    {
        return active.value(packId);
    }
    QMap<QString, monitor::EnergyTotals> totals;
    QMap<QString, QVector<monitor::AlarmEvent>> active;
};

QString ptsId(const SimulatedBms &sim)
{
    return "bms_pts_" + sim.portPath().section('/', -1);
}

} // namespace

class tst_Reader : public QObject
{
    Q_OBJECT

private slots:
    void everySinkIsToldEverythingInOrder();
    void packKeepsItsIdAcrossReplugs_data();
    void packKeepsItsIdAcrossReplugs();
    void twoAdaptersWithOneSerialAreToldApartByPort();
    void portOptionLimitsItToTheNamedPacks_data();
    void portOptionLimitsItToTheNamedPacks();
    void lateRepliesAreNeverTakenForTheNextReading_data();
    void lateRepliesAreNeverTakenForTheNextReading();
    void readingsDueWhileTheReaderWasBusyAreMissed();
    void anIdleReaderLooksAtThePortsOnlyWhenTheyChange();
    void silentPackIsOfflineAfterThreeMissesAndStale();
    void staleIsRaisedWhileTheAdapterIsAway();
    void settingsAreReadWhenThePackAppearsAndWhenItComesBack();
    void settingsUnreadAtAttachAreTriedAgainWithinSeconds();
    void rulesWhoseThresholdsTheFileSetsNeedNoSettings();
    void alarmNamesTheCellInEverySinkAndTheLog();
    void restartContinuesEnergyAndKeepsAlarmsActive();
    void stopWaitsForEverySink_data();
    void stopWaitsForEverySink();
    void logSinkSaysEachOutageOnce_data();
    void logSinkSaysEachOutageOnce();
};

void tst_Reader::everySinkIsToldEverythingInOrder()
{
    Fleet fleet;
    SimulatedBms &sim = fleet.add("ORDER1");
    Journal journal;
    RecordingSink a("a", journal), b("b", journal);
    service::Reader reader(options());
    reader.addSink(&a);
    reader.addSink(&b);
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch();
    reader.start();
    const QString id = "bms_order1";
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("b", id, "reading") >= 6, 10000);
    reader.stop();

    // Each call reaches a, then b, before the next call is made.
    const QStringList expected{"attached", "settings", "online", "reading", "reading"};
    QCOMPARE(journal.whats("a", id).mid(0, expected.size()), expected);
    QCOMPARE(journal.whats("b", id).mid(0, expected.size()), expected);
    for (int i = 0; i + 1 < 2 * expected.size(); i += 2) {
        QCOMPARE(journal.calls[i].sink, "a");
        QCOMPARE(journal.calls[i + 1].sink, "b");
        QCOMPARE(journal.calls[i].what, journal.calls[i + 1].what);
    }

    const QVector<SinkCall> readings = journal.of("a", id, "reading");
    QCOMPARE(journal.of("a", id, "settings").first().settings, sim.config);
    QCOMPARE(journal.of("a", id, "attached").first().port, sim.portPath());
    QVERIFY(journal.of("a", id, "attached").first().timeMs >= startMs);
    // One reading per interval, not a flood.
    const qint64 spanMs = readings.last().timeMs - readings.first().timeMs;
    QVERIFY2(readings.size() - 1 <= spanMs / 500 + 1,
             qPrintable(QStringLiteral("%1 readings in %2 ms").arg(readings.size()).arg(spanMs)));

    // The simulated pack discharges at 1.5 A and 13.15 V: its energy out grows by the
    // trapezoid between the readings' own times, and nothing goes in.
    double expectedWh = 0;
    for (int i = 0; i < readings.size(); ++i) {
        QCOMPARE(readings[i].record, sim.pack);
        QVERIFY(readings[i].latencyMs >= 0 && readings[i].latencyMs < 500);
        if (i > 0) {
            QVERIFY(readings[i].timeMs > readings[i - 1].timeMs);
            expectedWh += 13.15 * 1.5 * (readings[i].timeMs - readings[i - 1].timeMs) / 3600e3;
        }
        QVERIFY2(qAbs(readings[i].energy.dischargedWh - expectedWh) < 1e-9,
                 qPrintable(QString::number(readings[i].energy.dischargedWh)));
        QCOMPARE(readings[i].energy.chargedWh, 0.0);
        QCOMPARE(readings[i].energy.gaps, 0);
    }
    QVERIFY(expectedWh > 0);
    QCOMPARE(reader.energy(id).dischargedWh, readings.last().energy.dischargedWh);
}

void tst_Reader::packKeepsItsIdAcrossReplugs_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("newPortName");
    QTest::addColumn<QString>("id");
    QTest::newRow("back as another port: the serial number names it")
        << "REPLUG1"
        << "ttyUSB1"
        << "bms_replug1";
    QTest::newRow("no serial number: the port name names it") << ""
                                                              << "ttyUSB0"
                                                              << "bms_ttyusb0";
}

void tst_Reader::packKeepsItsIdAcrossReplugs()
{
    QFETCH(QString, serial);
    QFETCH(QString, newPortName);
    QFETCH(QString, id);
    Fleet fleet;
    SimulatedBms &sim = fleet.add(serial);
    Journal journal;
    RecordingSink sink("s", journal);
    service::Reader reader(options());
    reader.addSink(&sink);
    reader.start();
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "reading") >= 1, 10000);
    const QString firstPort = sim.portPath();

    QVERIFY(fleet.replug(0, newPortName));
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "attached") == 2
                                 && journal.whats("s", id).endsWith("reading"),
                             10000);
    QCOMPARE(reader.packIds(), QStringList{id});
    QStringList after = journal.whats("s", id);
    after = after.mid(after.indexOf("offline"));
    after = after.mid(0, after.indexOf("reading") + 1);
    QCOMPARE(after, (QStringList{"offline", "detached", "attached", "settings", "online",
                                 "reading"}));
    QCOMPARE(journal.of("s", id, "detached").first().port, firstPort);
    QCOMPARE(journal.of("s", id, "attached").last().port, sim.portPath());
    QVERIFY(journal.of("s", id, "offline").first().why
            == journal.of("s", id, "detached").first().why);
    QVERIFY(reader.isOnline(id));
}

void tst_Reader::twoAdaptersWithOneSerialAreToldApartByPort()
{
    Fleet fleet;
    fleet.add("TWIN").pack.stateOfCharge = 11;
    fleet.add("TWIN").pack.stateOfCharge = 22;
    Journal journal;
    RecordingSink sink("s", journal);
    service::Reader reader(options());
    reader.addSink(&sink);
    reader.start();
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", "bms_twin", "reading") >= 1
                                 && journal.count("s", "bms_ttyusb1", "reading") >= 1,
                             10000);
    QCOMPARE(journal.of("s", "bms_twin", "reading").last().record.stateOfCharge, 11);
    QCOMPARE(journal.of("s", "bms_ttyusb1", "reading").last().record.stateOfCharge, 22);

    // While the first is away, the second is the only adapter with that serial number: it
    // keeps its id all the same, and the first has its own when it comes back as another port.
    fleet.sim(0).unplug();
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", "bms_twin", "detached") == 1, 10000);
    const int second = journal.count("s", "bms_ttyusb1", "reading");
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", "bms_ttyusb1", "reading") >= second + 4, 10000);
    QCOMPARE(journal.count("s", "bms_twin", "attached"), 1);
    QVERIFY(fleet.replug(0, "ttyUSB5"));
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", "bms_twin", "attached") == 2
                                 && journal.whats("s", "bms_twin").endsWith("reading"),
                             10000);
    QCOMPARE(journal.of("s", "bms_twin", "reading").last().record.stateOfCharge, 11);
    QCOMPARE(journal.of("s", "bms_twin", "attached").last().port, fleet.sim(0).portPath());
    QCOMPARE(journal.count("s", "bms_ttyusb1", "detached"), 0);
    QCOMPARE(journal.count("s", "bms_ttyusb1", "attached"), 1);
    QCOMPARE(journal.of("s", "bms_ttyusb1", "reading").last().record.stateOfCharge, 22);
    QCOMPARE(reader.packIds(), (QStringList{"bms_ttyusb1", "bms_twin"}));
}

void tst_Reader::portOptionLimitsItToTheNamedPacks_data()
{
    QTest::addColumn<QString>("wanted"); // "$path" stands for the unlisted pty's path
    QTest::addColumn<int>("readIndex");
    QTest::newRow("by USB serial number") << "LIM-A" << 0;
    QTest::newRow("by port name") << "ttyUSB1" << 1;
    QTest::newRow("by the path of a pty nobody lists") << "$path" << 2;
    QTest::newRow("by a link to it, relative to the working folder") << "$relative" << 2;
}

void tst_Reader::portOptionLimitsItToTheNamedPacks()
{
    QFETCH(QString, wanted);
    QFETCH(int, readIndex);
    Fleet fleet;
    fleet.add("LIM-A");
    fleet.add("LIM-B");
    SimulatedBms &unlisted = fleet.add("", false);
    QStringList ids{"bms_lim_a", "bms_lim_b", ptsId(unlisted)};
    if (wanted == "$path")
        wanted = unlisted.portPath();
    QTemporaryDir run;
    const QString cwd = QDir::currentPath();
    const auto restoreCwd = qScopeGuard([&cwd] { QDir::setCurrent(cwd); });
    if (wanted == "$relative") {
        QVERIFY(QDir(run.path()).mkdir("run"));
        QVERIFY(QFile::link(unlisted.portPath(), run.filePath("run/a.link")));
        QVERIFY(QDir::setCurrent(run.path()));
        wanted = "run/a.link";
        ids[2] = "bms_a_link";
    }
    Journal journal;
    RecordingSink sink("s", journal);
    service::Reader reader(options({wanted}));
    reader.addSink(&sink);
    reader.start();
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", ids[readIndex], "reading") >= 3, 10000);
    QCOMPARE(reader.packIds(), QStringList{ids[readIndex]});
}

void tst_Reader::lateRepliesAreNeverTakenForTheNextReading_data()
{
    addReplyDelayRows();
}

// Replies that say which info request they answer (their cycle count): in time, the readings are
// the requests one by one with the latency they took; late, none is a reading, every one is
// missed, and the log says how late they came.
void tst_Reader::lateRepliesAreNeverTakenForTheNextReading()
{
    QFETCH(double, delayInTimeouts);
    constexpr int TimeoutMs = 450; // at a 0.5 s interval
    const int delayMs = int(delayInTimeouts * TimeoutMs);
    Fleet fleet;
    SimulatedBms &sim = fleet.add("LATE1");
    sim.faults.replyDelayMs = delayMs;
    sim.faults.numberReplies = true;
    LogLines log;
    Journal journal;
    RecordingSink sink("s", journal);
    service::Reader reader(options());
    reader.addSink(&sink);
    reader.start();
    const QString id = "bms_late1";
    // The settings request first, then five info requests.
    QTRY_VERIFY_WITH_TIMEOUT(sim.received().size() >= 6, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "missed") + journal.count("s", id, "reading")
                                 >= 4,
                             10000);
    reader.stop();
    QList<int> numbers;
    for (const SinkCall &c : journal.of("s", id, "reading")) {
        numbers << c.record.cycleCount;
        QVERIFY2(c.latencyMs >= delayMs, qPrintable(QString::number(c.latencyMs)));
    }
    if (delayInTimeouts < 1) {
        QVERIFY(numbers.size() >= 3);
        for (int i = 0; i < numbers.size(); ++i)
            QCOMPARE(numbers[i], i + 1);
        QCOMPARE(log.count("later than the"), 0);
        return;
    }
    QCOMPARE(numbers, QList<int>());
    QVERIFY(journal.count("s", id, "missed") >= 3);
    QCOMPARE(log.count("later than the 450 ms timeout"), 1);
    const QString line = log.lines.filter("later than the").first();
    const int after = line.section(" came ", 1).section(' ', 0, 0).toInt();
    QVERIFY2(after >= delayMs, qPrintable(line));
}

namespace {

// Holds the reader's thread at its first reading of a pack, as a slow query on the same
// thread would.
class BlockingSink : public service::Sink
{
public:
    QString name() const override { return QStringLiteral("blocking"); }
    void reading(const service::PackInfo &, const service::PackReading &,
                 const monitor::EnergyTotals &) override
    {
        if (!std::exchange(blocked, true))
            QThread::msleep(BlockMs);
    }
    static constexpr int BlockMs = 1800;
    bool blocked = false;
};

} // namespace

// The readings due while the thread was held are missed, each at its own time, and the reading
// after them is stamped with its own reply's time.
void tst_Reader::readingsDueWhileTheReaderWasBusyAreMissed()
{
    Fleet fleet;
    fleet.add("BUSY1");
    BlockingSink blocking;
    Journal journal;
    RecordingSink sink("s", journal);
    service::Reader reader(options());
    reader.addSink(&blocking);
    reader.addSink(&sink);
    reader.start();
    const QString id = "bms_busy1";
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "reading") >= 3, 10000);
    reader.stop();
    const QVector<SinkCall> missed = journal.of("s", id, "missed");
    QVERIFY2(missed.size() >= 2, qPrintable(QString::number(missed.size())));
    const qint64 first = journal.of("s", id, "reading").at(0).timeMs;
    const qint64 second = journal.of("s", id, "reading").at(1).timeMs;
    for (int i = 0; i < missed.size(); ++i) {
        QCOMPARE(missed[i].why, "the reader was busy at the time");
        QVERIFY(missed[i].timeMs > first && missed[i].timeMs < second);
        if (i > 0)
            QCOMPARE(missed[i].timeMs - missed[i - 1].timeMs, qint64(IntervalS * 1000));
    }
    QVERIFY(second - first >= BlockingSink::BlockMs);
}

// With the system's port list (no list of the test's own), a --port link to a pty: reading it
// does not need the port list once a second, and the link pointed at a new pty (a replug) is
// followed within moments, not at the next minute's look.
void tst_Reader::anIdleReaderLooksAtThePortsOnlyWhenTheyChange()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("bms");
    SimulatedBms sim;
    QVERIFY(sim.plug());
    QVERIFY(QFile::link(sim.portPath(), link));
    Journal journal;
    RecordingSink sink("s", journal);
    service::Reader reader(options({link}));
    reader.addSink(&sink);
    reader.start();
    const QString id = "bms_bms";
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "reading") >= 1, 10000);
    const qint64 scans = reader.portScans();
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "reading") >= 6, 10000);
    QCOMPARE(reader.portScans(), scans);

    sim.unplug();
    QVERIFY(QFile::remove(link));
    QTRY_COMPARE_WITH_TIMEOUT(journal.count("s", id, "detached"), 1, 10000);
    QVERIFY(sim.plug());
    QVERIFY(QFile::link(sim.portPath(), link));
    QTRY_COMPARE_WITH_TIMEOUT(journal.count("s", id, "attached"), 2, 10000);
    QCOMPARE(journal.of("s", id, "attached").last().port, link);
    QTRY_VERIFY_WITH_TIMEOUT(journal.whats("s", id).endsWith("reading"), 10000);
}

void tst_Reader::silentPackIsOfflineAfterThreeMissesAndStale()
{
    Fleet fleet;
    SimulatedBms &sim = fleet.add("QUIET1");
    Journal journal;
    RecordingSink sink("s", journal);
    service::Reader reader(options());
    reader.addSink(&sink);
    reader.start();
    const QString id = "bms_quiet1";
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "reading") >= 1, 10000);

    sim.faults.silent = true;
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "offline") == 1, 10000);
    // The stale rule's third reading without a reply is the one that turns it offline.
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "alarm") == 1, 5000);
    QStringList seen = journal.whats("s", id);
    seen = seen.mid(seen.lastIndexOf("reading") + 1);
    QCOMPARE(seen, (QStringList{"missed", "missed", "missed", "offline", "alarm"}));
    const SinkCall offline = journal.of("s", id, "offline").first();
    QCOMPARE(offline.why, "no valid reply to 3 readings in a row");
    QCOMPARE(offline.timeMs, journal.of("s", id, "missed").at(2).timeMs);
    QVERIFY(journal.of("s", id, "missed").first().why.contains("no reply"));
    const monitor::AlarmEvent stale = journal.of("s", id, "alarm").first().event;
    QCOMPARE(stale.ruleId, "stale");
    QVERIFY(stale.raised);
    QVERIFY(!reader.isOnline(id));

    sim.faults.silent = false;
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "online") == 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(journal.count("s", id, "alarm"), 2, 5000);
    QVERIFY(!journal.of("s", id, "alarm").last().event.raised);
    // Silence is no link loss: the port stayed open throughout.
    QCOMPARE(journal.count("s", id, "detached"), 0);
    QCOMPARE(journal.count("s", id, "attached"), 1);
}

void tst_Reader::staleIsRaisedWhileTheAdapterIsAway()
{
    Fleet fleet;
    SimulatedBms &sim = fleet.add("AWAY1");
    Journal journal;
    RecordingSink sink("s", journal);
    service::Reader reader(options());
    reader.addSink(&sink);
    reader.start();
    const QString id = "bms_away1";
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "reading") >= 1, 10000);

    // Unplugged, it is read no more, but the time without a reply goes on.
    sim.unplug();
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "alarm") == 1, 10000);
    const SinkCall stale = journal.of("s", id, "alarm").first();
    QCOMPARE(stale.event.ruleId, "stale");
    QVERIFY(stale.event.raised);
    QVERIFY(stale.timeMs > journal.of("s", id, "detached").first().timeMs);
    QCOMPARE(journal.count("s", id, "missed"), 0);

    QVERIFY(sim.plug());
    QTRY_COMPARE_WITH_TIMEOUT(journal.count("s", id, "alarm"), 2, 10000);
    QVERIFY(!journal.of("s", id, "alarm").last().event.raised);
    QCOMPARE(journal.whats("s", id).mid(journal.whats("s", id).lastIndexOf("reading") - 1, 3),
             (QStringList{"online", "reading", "alarm"}));
}

void tst_Reader::settingsAreReadWhenThePackAppearsAndWhenItComesBack()
{
    Fleet fleet;
    SimulatedBms &sim = fleet.add("SETS1");
    sim.faults.silent = true;
    LogLines log;
    Journal journal;
    RecordingSink sink("s", journal);
    service::Reader reader(options());
    reader.addSink(&sink);
    reader.start();
    const QString id = "bms_sets1";

    // Unread, the rules that need them are off, and one line says so.
    QTRY_VERIFY_WITH_TIMEOUT(log.count("could not be read") == 1, 10000);
    QCOMPARE(log.count(id + ": cell_high, cell_low, temp_high and temp_low are off: the pack's "
                            "protection settings could not be read (no reply in time"),
             1);
    QVERIFY(!rule(reader.alarmRules(id), "cell_high"));
    QVERIFY(rule(reader.alarmRules(id), "stale"));
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "offline") == 1, 10000);

    sim.faults.silent = false;
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "settings") == 1, 10000);
    QCOMPARE(journal.of("s", id, "settings").first().settings.overVoltageMv, 4200);
    QVERIFY(rule(reader.alarmRules(id), "cell_high"));
    QCOMPARE(rule(reader.alarmRules(id), "cell_high")->set, 4.150);

    // Changed while it was silent: read again when it answers.
    sim.faults.silent = true;
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "offline") == 2, 10000);
    sim.config.overVoltageMv = 3650;
    sim.config.underVoltageMv = 2500;
    sim.faults.silent = false;
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "settings") == 2, 10000);
    QCOMPARE(journal.of("s", id, "settings").last().settings.overVoltageMv, 3650);
    QCOMPARE(rule(reader.alarmRules(id), "cell_high")->set, 3.600);
    QCOMPARE(rule(reader.alarmRules(id), "cell_low")->set, 2.600);
    // No reading was given up for it: the settings went right after the one that came back
    // (and the end of the stale alarm it brought).
    QStringList seen = journal.whats("s", id);
    seen = seen.mid(seen.lastIndexOf("online"));
    seen.removeAll("alarm");
    QCOMPARE(seen.mid(0, 3), (QStringList{"online", "reading", "settings"}));
    QCOMPARE(log.count("could not be read"), 1);
}

// Bad check codes for a moment at attach: the readings go on at once, and the settings (with
// the critical rules they give) follow within seconds, with a line, not a minute later.
void tst_Reader::settingsUnreadAtAttachAreTriedAgainWithinSeconds()
{
    Fleet fleet;
    SimulatedBms &sim = fleet.add("RETRY1");
    sim.faults.corruptCrc = true;
    LogLines log;
    Journal journal;
    RecordingSink sink("s", journal);
    // Active when serve last stopped: still shown while its rule waits for the settings.
    State state;
    monitor::AlarmEvent kept;
    kept.timeMs = QDateTime::currentMSecsSinceEpoch() - 60000;
    kept.ruleId = "cell_high";
    kept.severity = monitor::Severity::Critical;
    kept.value = 4.16;
    kept.limit = 4.15;
    kept.cell = 2;
    state.active.insert("bms_retry1", {kept});
    service::Reader reader(options());
    reader.setPersistentState(&state);
    reader.addSink(&sink);
    reader.start();
    const QString id = "bms_retry1";
    QTRY_VERIFY_WITH_TIMEOUT(log.count("could not be read") == 1, 10000);
    QVERIFY(!rule(reader.alarmRules(id), "cell_high"));
    QCOMPARE(reader.activeAlarms(id).size(), 1);
    QCOMPARE(reader.activeAlarms(id).first().ruleId, "cell_high");
    QCOMPARE(reader.activeAlarms(id).first().timeMs, kept.timeMs);
    QCOMPARE(ruleState(reader, id, "cell_high"), "off");
    QCOMPARE(ruleState(reader, id, "stale"), "on (default)");
    sim.faults.corruptCrc = false;
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "reading") >= 1, 10000);
    QElapsedTimer sinceReading;
    sinceReading.start();
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "settings") == 1, 20000);
    QVERIFY2(sinceReading.elapsed() < service::Reader::SettingsRetryMs + 5000,
             qPrintable(QString::number(sinceReading.elapsed())));
    QVERIFY(rule(reader.alarmRules(id), "cell_high"));
    QCOMPARE(ruleState(reader, id, "cell_high"), "on (settings)");
    QCOMPARE(log.count(id + ": the protection settings were read; cell_high, cell_low, "
                            "temp_high and temp_low are on again"),
             1);
}

// cell_high with its thresholds in the rule file guards the pack whatever its settings; the
// rules that take theirs from the settings stay off until they are read.
void tst_Reader::rulesWhoseThresholdsTheFileSetsNeedNoSettings()
{
    Fleet fleet;
    SimulatedBms &sim = fleet.add("FIXED1");
    sim.faults.silent = true;
    LogLines log;
    service::Reader reader(options(
        {}, ruleFile(R"({"id": "cell_high", "set": 4.1, "clear": 4.0}, )"
                     R"({"id": "soc_low", "enabled": false}, )"
                     R"({"id": "pack_low", "quantity": "pack_voltage", "direction": "below", )"
                     R"("set": 12.0, "clear": 12.4})")));
    reader.start();
    const QString id = "bms_fixed1";
    QTRY_VERIFY_WITH_TIMEOUT(log.count("could not be read") == 1, 10000);
    const monitor::AlarmRule *high = rule(reader.alarmRules(id), "cell_high");
    QVERIFY(high);
    QCOMPARE(high->set, 4.1);
    QCOMPARE(high->clear, 4.0);
    QCOMPARE(high->severity, monitor::Severity::Critical);
    QVERIFY(!rule(reader.alarmRules(id), "cell_low"));
    // Each rule's state as the API shows it: the file's, the settings' (off), the defaults'.
    QCOMPARE(ruleState(reader, id, "cell_high"), "on (rule file)");
    QCOMPARE(ruleState(reader, id, "cell_low"), "off");
    QCOMPARE(ruleState(reader, id, "soc_low"), "disabled");
    QCOMPARE(ruleState(reader, id, "stale"), "on (default)");
    QCOMPARE(ruleState(reader, id, "pack_low"), "on (rule file)");
    QCOMPARE(log.count(id + ": cell_low, temp_high and temp_low are off: the pack's protection "
                            "settings could not be read (no reply in time"),
             1);
    QCOMPARE(log.count("stays off"), 0);
}

void tst_Reader::alarmNamesTheCellInEverySinkAndTheLog()
{
    Fleet fleet;
    SimulatedBms &sim = fleet.add("CELL1");
    LogLines log;
    Journal journal;
    RecordingSink sink("s", journal);
    service::LogSink logSink;
    service::Reader reader(options({}, ruleFile(R"({"id": "cell_high", "for": 0})")));
    reader.addSink(&logSink);
    reader.addSink(&sink);
    reader.start();
    const QString id = "bms_cell1";
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "reading") >= 1, 10000);
    QCOMPARE(journal.count("s", id, "alarm"), 0);

    sim.pack.cellMillivolts[2] = 4160; // over-voltage 4200 mV: set at 4150
    QTRY_COMPARE_WITH_TIMEOUT(journal.count("s", id, "alarm"), 1, 5000);
    const monitor::AlarmEvent raised = journal.of("s", id, "alarm").first().event;
    QCOMPARE(raised.ruleId, "cell_high");
    QVERIFY(raised.raised);
    QCOMPARE(raised.cell, 3);
    QCOMPARE(raised.value, 4.160);
    QCOMPARE(raised.limit, 4.150);
    QCOMPARE(raised.severity, monitor::Severity::Critical);
    // The event follows the reading that caused it.
    QCOMPARE(journal.whats("s", id).mid(journal.whats("s", id).size() - 2),
             (QStringList{"reading", "alarm"}));
    QCOMPARE(journal.of("s", id, "reading").last().record.cellMillivolts[2], 4160);
    QCOMPARE(reader.activeAlarms(id).size(), 1);
    QCOMPARE(log.count(QStringLiteral("serve: %1: alarm cell_high raised (critical): cell 3 at "
                                      "4.160 V, limit 4.150 V")
                           .arg(id)),
             1);

    sim.pack.cellMillivolts[2] = 4090; // clear under 4100
    QTRY_COMPARE_WITH_TIMEOUT(journal.count("s", id, "alarm"), 2, 5000);
    QVERIFY(!journal.of("s", id, "alarm").last().event.raised);
    QCOMPARE(log.count(id + ": alarm cell_high cleared (critical): cell 3 at 4.090 V, limit "
                            "4.100 V"),
             1);
    QVERIFY(reader.activeAlarms(id).isEmpty());
}

void tst_Reader::restartContinuesEnergyAndKeepsAlarmsActive()
{
    Fleet fleet;
    SimulatedBms &sim = fleet.add("AGAIN1");
    sim.pack.stateOfCharge = 10;
    sim.pack.currentMilliamps = 2000;
    State state;
    monitor::EnergyTotals before;
    before.chargedWh = 100;
    before.dischargedWh = 50;
    before.chargedAh = 7.5;
    before.dischargedAh = 3.5;
    before.gaps = 2;
    state.totals.insert("bms_again1", before);
    monitor::AlarmEvent kept; // as the store keeps it: raised an hour before the stop
    kept.timeMs = QDateTime::currentMSecsSinceEpoch() - 3600 * 1000;
    kept.ruleId = "soc_low";
    kept.quantity = monitor::Quantity::Soc;
    kept.severity = monitor::Severity::Critical; // as raised then, whatever the rule says now
    kept.value = 18;
    kept.limit = 20;
    state.active.insert("bms_again1", {kept});
    Journal journal;
    RecordingSink sink("s", journal);
    service::Reader reader(options({}, ruleFile(R"({"id": "soc_low", "for": 0})")));
    reader.setPersistentState(&state);
    reader.addSink(&sink);
    reader.start();
    const QString id = "bms_again1";
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("s", id, "reading") >= 3, 10000);

    // Still below 20 %: active as it was, not raised a second time.
    QCOMPARE(journal.count("s", id, "alarm"), 0);
    QCOMPARE(reader.activeAlarms(id).size(), 1);
    QCOMPARE(reader.activeAlarms(id).first().ruleId, "soc_low");
    // Since when and how bad as kept; the value of the first fresh reading, told to the sinks
    // once, ahead of anything the next readings do.
    QCOMPARE(journal.count("s", id, "updated"), 1);
    for (const monitor::AlarmEvent &now :
         {reader.activeAlarms(id).first(), journal.of("s", id, "updated").first().event}) {
        QCOMPARE(now.timeMs, kept.timeMs);
        QCOMPARE(now.severity, monitor::Severity::Critical);
        QCOMPARE(now.limit, 20.0);
        QCOMPARE(now.value, 10.0);
    }
    QCOMPARE(journal.whats("s", id).indexOf("updated"), journal.whats("s", id).indexOf("reading") + 1);
    const monitor::EnergyTotals first = journal.of("s", id, "reading").first().energy;
    QCOMPARE(first.chargedWh, 100.0);
    QCOMPARE(first.dischargedWh, 50.0);
    QCOMPARE(first.gaps, 2);
    const monitor::EnergyTotals last = journal.of("s", id, "reading").last().energy;
    QVERIFY(last.chargedWh > 100.0 && last.chargedAh > 7.5);
    QCOMPARE(last.dischargedWh, 50.0);

    sim.pack.stateOfCharge = 60;
    QTRY_COMPARE_WITH_TIMEOUT(journal.count("s", id, "alarm"), 1, 5000);
    QCOMPARE(journal.of("s", id, "alarm").first().event.ruleId, "soc_low");
    QVERIFY(!journal.of("s", id, "alarm").first().event.raised);
}

void tst_Reader::stopWaitsForEverySink_data()
{
    QTest::addColumn<int>("second"); // how the second sink stops
    QTest::addColumn<bool>("stopTwice");
    QTest::newRow("every sink done at once") << int(RecordingSink::Stop::AtOnce) << false;
    QTest::newRow("a sink that finishes later is waited for")
        << int(RecordingSink::Stop::AfterDelay) << false;
    QTest::newRow("a second stop does not wait for a sink that hangs")
        << int(RecordingSink::Stop::Never) << true;
}

void tst_Reader::stopWaitsForEverySink()
{
    QFETCH(int, second);
    QFETCH(bool, stopTwice);
    Fleet fleet;
    fleet.add("STOP1");
    Journal journal;
    RecordingSink a("a", journal), b("b", journal);
    b.stopBehaviour = RecordingSink::Stop(second);
    service::Reader reader(options());
    reader.addSink(&a);
    reader.addSink(&b);
    QSignalSpy stopped(&reader, &service::Reader::stopped);
    reader.start();
    QTRY_VERIFY_WITH_TIMEOUT(journal.count("b", "bms_stop1", "reading") >= 1, 10000);

    QElapsedTimer clock;
    clock.start();
    reader.stop();
    QCOMPARE(journal.count("a", QString(), "stop"), 1);
    QCOMPARE(journal.count("b", QString(), "stop"), 1);
    if (stopTwice) {
        QTest::qWait(500);
        QCOMPARE(stopped.count(), 0);
        reader.stop();
    }
    QTRY_COMPARE_WITH_TIMEOUT(stopped.count(), 1, 5000);
    if (b.stopBehaviour == RecordingSink::Stop::AfterDelay)
        QVERIFY2(clock.elapsed() >= b.stopDelayMs, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(stopped.first().first().toInt(), 0);
    // Nothing more reaches a sink once it was told to stop, though the pack still answers.
    const int calls = int(journal.calls.size());
    QTest::qWait(1200);
    QCOMPARE(int(journal.calls.size()), calls);
    QCOMPARE(journal.calls.last().what, "stop");
    QCOMPARE(stopped.count(), 1);
}

namespace {

// One call to the log sink, synthetic.
struct LogStep
{
    QString what; // online, offline, detached, missed, reading, alarm
    qint64 timeMs;
    QString why;
};

} // namespace

Q_DECLARE_METATYPE(QVector<LogStep>)

void tst_Reader::logSinkSaysEachOutageOnce_data()
{
    QTest::addColumn<QVector<LogStep>>("steps");
    QTest::addColumn<QStringList>("lines");
    const QString p = "serve: bms_x";
    QTest::newRow("a link lost while online is one line, its return another")
        << QVector<LogStep>{{"online", 1, {}},
                            {"reading", 1, {}},
                            {"offline", 5, "link lost: read failed"},
                            {"detached", 5, "link lost: read failed"},
                            {"online", 9, {}}}
        << QStringList{p + " on /dev/ttyUSB0: online", p + ": offline (link lost: read failed)",
                       p + " on /dev/ttyUSB0: online"};
    QTest::newRow("silent, then unplugged: the loss is said too")
        << QVector<LogStep>{{"online", 1, {}},
                            {"missed", 2, "no reply in time"},
                            {"missed", 3, "no reply in time"},
                            {"missed", 4, "no reply in time"},
                            {"offline", 4, "no valid reply to 3 readings in a row"},
                            {"detached", 8, "adapter gone"}}
        << QStringList{p + " on /dev/ttyUSB0: online",
                       p + ": offline (no valid reply to 3 readings in a row)",
                       p + ": adapter gone"};
    QTest::newRow("a few readings without a reply are one line when it answers")
        << QVector<LogStep>{{"online", 1, {}},
                            {"missed", 2, "no reply in time"},
                            {"missed", 3, "replies that failed the checks"},
                            {"reading", 4, {}},
                            {"missed", 5, "no reply in time"},
                            {"reading", 6, {}},
                            {"reading", 7, {}}}
        << QStringList{p + " on /dev/ttyUSB0: online",
                       p + ": 2 readings without a valid reply (replies that failed the "
                           "checks), then answered again",
                       p + ": 1 reading without a valid reply (no reply in time), then answered "
                           "again"};
    QTest::newRow("misses that made it offline are not counted again")
        << QVector<LogStep>{{"online", 1, {}},
                            {"missed", 2, "no reply in time"},
                            {"missed", 3, "no reply in time"},
                            {"missed", 4, "no reply in time"},
                            {"offline", 4, "no valid reply to 3 readings in a row"},
                            {"online", 5, {}},
                            {"reading", 5, {}}}
        << QStringList{p + " on /dev/ttyUSB0: online",
                       p + ": offline (no valid reply to 3 readings in a row)",
                       p + " on /dev/ttyUSB0: online"};
    QTest::newRow("an alarm is one line with its value and its limit as set")
        << QVector<LogStep>{{"alarm", 1, {}}}
        << QStringList{p
                       + ": alarm stale raised (warning): no valid reply for 7.5 s, limit "
                         "1.25 s"};
}

void tst_Reader::logSinkSaysEachOutageOnce()
{
    QFETCH(QVector<LogStep>, steps);
    QFETCH(QStringList, lines);
    LogLines log;
    service::LogSink sink;
    service::PackInfo pack;
    pack.id = "bms_x";
    pack.port.portName = "ttyUSB0";
    pack.port.systemLocation = "/dev/ttyUSB0";
    for (const LogStep &s : steps) {
        if (s.what == "online" || s.what == "offline") {
            sink.availability(pack, s.what == "online", s.timeMs, s.why);
        } else if (s.what == "detached") {
            sink.detached(pack, s.timeMs, s.why);
        } else if (s.what == "missed") {
            sink.readingMissed(pack, s.timeMs, s.why);
        } else if (s.what == "reading") {
            service::PackReading r;
            r.timeMs = s.timeMs;
            sink.reading(pack, r, {});
        } else {
            monitor::AlarmEvent e;
            e.ruleId = "stale";
            e.quantity = monitor::Quantity::Stale;
            e.value = 7.5;
            e.limit = 1.25;
            sink.alarm(pack, e);
        }
    }
    QCOMPARE(log.lines, lines);
}

QTEST_GUILESS_MAIN(tst_Reader)
#include "tst_reader.moc"
