// The request/reply client over a real pseudo-terminal served by the simulated BMS.

#include "link/bmsclient.h"
#include "tests/support/latereplies.h"
#include "tools/bms-sim/simulatedbms.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using bmslink::BmsClient;

Q_DECLARE_METATYPE(BmsClient::Outcome)

namespace {

// The line settings as the kernel keeps them for the pty, read through a descriptor of our own:
// a pty carries bytes at any speed, so only its termios shows the speed that was set.
bool lineIs115200_8N1(const QString &device, QString &seen)
{
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    termios t = {};
    const bool read = ::tcgetattr(fd, &t) == 0;
    ::close(fd);
    if (!read)
        return false;
    seen = QStringLiteral("in %1, out %2, cflag %3")
               .arg(cfgetispeed(&t))
               .arg(cfgetospeed(&t))
               .arg(t.c_cflag, 0, 8);
    return cfgetispeed(&t) == B115200 && cfgetospeed(&t) == B115200
        && (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & PARENB) && !(t.c_cflag & CSTOPB)
        && !(t.c_cflag & CRTSCTS);
}

} // namespace

class tst_BmsClient : public QObject
{
    Q_OBJECT

private slots:
    void aLinkedDeviceIsLockedUnderItsOwnName_data();
    void aLinkedDeviceIsLockedUnderItsOwnName();
    void bytesThatCameUnaskedAreNoReply();
    void aRequestCutOffByALostLinkIsALinkLoss_data();
    void aRequestCutOffByALostLinkIsALinkLoss();
    void aLateReplyAnswersOnlyItsOwnRequest_data();
    void aLateReplyAnswersOnlyItsOwnRequest();
    void aPackThatAnsweredBadlyIsAskedAgainAtOnce();
};

void tst_BmsClient::aLinkedDeviceIsLockedUnderItsOwnName_data()
{
    QTest::addColumn<bool>("holderUsesTheLink");
    QTest::newRow("held by its name, opened through a link") << false;
    QTest::newRow("held through a link, opened by its name") << true;
}

// Another program (the window, a second bmsctl) that opens the adapter by the other name must
// find it busy, or both would talk on one line at once.
void tst_BmsClient::aLinkedDeviceIsLockedUnderItsOwnName()
{
    QFETCH(bool, holderUsesTheLink);
    SimulatedBms sim;
    QVERIFY(sim.plug());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("bms-by-id"));
    QVERIFY(QFile::link(sim.portPath(), link));

    BmsClient holder;
    QVERIFY(holder.open(holderUsesTheLink ? link : sim.portPath()));
    BmsClient second;
    QVERIFY(!second.open(holderUsesTheLink ? sim.portPath() : link));
    holder.close();

    // Freed, it opens through the link, at the pack's line settings, and carries traffic.
    QVERIFY(second.open(link));
    QString seen;
    QVERIFY2(lineIs115200_8N1(sim.portPath(), seen), qPrintable(seen));
    const BmsClient::Result result = second.readStatus(2000);
    QVERIFY(result.ok());
    QCOMPARE(result.reply.statusRecord().totalMillivolts, sim.pack.totalMillivolts);
}

// The first part of a late answer to an earlier request lies in wait; its rest comes behind the
// next request. Together they make a frame, but not the answer to this request.
void tst_BmsClient::bytesThatCameUnaskedAreNoReply()
{
    SimulatedBms sim;
    QVERIFY(sim.plug());
    sim.faults.replyDelayMs = 50; // the rest of the late answer is in before the new one
    BmsClient client;
    QVERIFY(client.open(sim.portPath()));
    bms::StatusRecord stale = sim.pack;
    stale.totalMillivolts = 12000;
    const QByteArray late = bms::buildInfoReply(stale);
    sim.sendRaw(late.left(20));
    QTest::qWait(30); // taken in by the client, within its quiet time
    QSignalSpy finished(&client, &BmsClient::finished);
    QVERIFY(client.start(bms::infoRequest(), bms::ReplyKind::InfoReply, 2000));
    sim.sendRaw(late.mid(20));
    QVERIFY(finished.wait(3000));
    const auto result = finished.first().first().value<BmsClient::Result>();
    QVERIFY(result.ok());
    QCOMPARE(result.reply.statusRecord().totalMillivolts, sim.pack.totalMillivolts);
}

void tst_BmsClient::aRequestCutOffByALostLinkIsALinkLoss_data()
{
    QTest::addColumn<bool>("partOfTheReply"); // otherwise the pack was silent
    QTest::newRow("waiting in silence") << false;
    QTest::newRow("half the reply in") << true;
}

// Not a timeout: the caller would count a missed reading and wait out the rest of the time.
void tst_BmsClient::aRequestCutOffByALostLinkIsALinkLoss()
{
    QFETCH(bool, partOfTheReply);
    SimulatedBms sim;
    QVERIFY(sim.plug());
    if (partOfTheReply) {
        sim.faults.splitPieces = 2;
        sim.faults.splitGapMs = 5000;
    } else {
        sim.faults.silent = true;
    }
    BmsClient client;
    QVERIFY(client.open(sim.portPath()));
    QSignalSpy finished(&client, &BmsClient::finished);
    QSignalSpy lost(&client, &BmsClient::linkLost);
    constexpr int TimeoutMs = 8000;
    QVERIFY(client.start(bms::infoRequest(), bms::ReplyKind::InfoReply, TimeoutMs));
    QTRY_COMPARE_WITH_TIMEOUT(sim.received().size(), 1, 3000);
    if (partOfTheReply)
        QTest::qWait(100); // the first piece is written at once
    sim.unplug();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 3000);
    const auto result = finished.first().first().value<BmsClient::Result>();
    QCOMPARE(result.outcome, BmsClient::Outcome::LinkLost);
    QVERIFY(result.elapsedMs < TimeoutMs);
    QCOMPARE(result.bytesReceived > 0, partOfTheReply);
    QCOMPARE(lost.size(), 1);
    QVERIFY(!client.isOpen());
}

void tst_BmsClient::aLateReplyAnswersOnlyItsOwnRequest_data()
{
    addReplyDelayRows();
}

// A poller that asks again the moment an answer or a timeout is in, against a pack whose replies
// say which request they answer: every reading must carry its own request's number, and a late
// reply must come as that request's late answer, with the latency it really took.
void tst_BmsClient::aLateReplyAnswersOnlyItsOwnRequest()
{
    QFETCH(double, delayInTimeouts);
    constexpr int TimeoutMs = 400;
    constexpr int Requests = 5;
    const int delayMs = int(delayInTimeouts * TimeoutMs);
    SimulatedBms sim;
    QVERIFY(sim.plug());
    sim.faults.replyDelayMs = delayMs;
    sim.faults.numberReplies = true;
    BmsClient client;
    QVERIFY(client.open(sim.portPath()));

    int started = 0;
    QStringList wrong;
    QList<int> answered, lateAnswered;
    const auto startNext = [&] {
        if (started < Requests && client.start(bms::infoRequest(), bms::ReplyKind::InfoReply,
                                               TimeoutMs))
            ++started;
    };
    const auto check = [&](const BmsClient::Result &r, int request, const char *as) {
        const int marker = r.reply.statusRecord().cycleCount;
        if (marker != request || r.elapsedMs < delayMs)
            wrong << QStringLiteral("%1 of request %2 carries request %3, after %4 ms")
                         .arg(QLatin1String(as))
                         .arg(request)
                         .arg(marker)
                         .arg(r.elapsedMs);
    };
    int finished = 0;
    int lastTimedOut = 0;
    connect(&client, &BmsClient::finished, this, [&](const BmsClient::Result &r) {
        ++finished;
        if (r.ok()) {
            check(r, finished, "the reply");
            answered << finished;
        } else if (r.outcome == BmsClient::Outcome::Timeout) {
            lastTimedOut = finished;
        }
        startNext();
    });
    connect(&client, &BmsClient::lateReply, this, [&](const BmsClient::Result &r) {
        check(r, lastTimedOut, "the late reply");
        lateAnswered << lastTimedOut;
    });
    startNext();
    QTRY_COMPARE_WITH_TIMEOUT(finished, Requests, Requests * 4 * TimeoutMs + 5000);
    if (delayInTimeouts > 1)
        QTRY_COMPARE_WITH_TIMEOUT(lateAnswered.size(), Requests, 5000);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));
    const QList<int> all{1, 2, 3, 4, 5};
    QCOMPARE(delayInTimeouts < 1 ? answered : lateAnswered, all);
    QCOMPARE(delayInTimeouts < 1 ? lateAnswered : answered, QList<int>());
    QCOMPARE(sim.received().size(), Requests);
}

// A reply that failed its checks was the pack's answer; no later one is waited for.
void tst_BmsClient::aPackThatAnsweredBadlyIsAskedAgainAtOnce()
{
    SimulatedBms sim;
    QVERIFY(sim.plug());
    sim.faults.corruptCrc = true;
    BmsClient client;
    QVERIFY(client.open(sim.portPath()));
    QCOMPARE(client.readStatus(300).outcome, BmsClient::Outcome::Timeout);
    QVERIFY(!client.awaitingLateReply());
    sim.faults.corruptCrc = false;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(client.readStatus(2000).ok());
    QVERIFY2(clock.elapsed() < BmsClient::LateWindowTimeouts * 300,
             qPrintable(QString::number(clock.elapsed())));
}

QTEST_GUILESS_MAIN(tst_BmsClient)
#include "tst_bmsclient.moc"
