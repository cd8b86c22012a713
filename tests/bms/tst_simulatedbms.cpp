/*
 * Plays the host against a simulated device over a pseudo-terminal and checks both the bytes that
 * come back and what the device recorded. Each test starts with a newly plugged simulator and an
 * open port, sets any faults before it writes, and then sends a request. The port's readyRead
 * handler gathers the answer in a shared buffer while waitForBytes keeps the event loop running.
 * The tests compare that buffer with frames built by the protocol code, and with the simulator's
 * signals, received frames and stored configuration.
 */
#include "bms/protocol.h"
#include "simulatedbms.h"
#include "workedexamples.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <QElapsedTimer>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTest>

using namespace bms;

namespace {

// An upper limit only: the waits end as soon as their condition holds, so a generous value costs
// time just when a test fails.
constexpr int Patience = 5000; // ms; the machines are shared and noisy

// The buffer lives only in this call, so a caller that wants the record has it decoded here. The
// record means something only if the returned analysis is accepted.
Analysis analyse(const QByteArray &block, StatusRecord *status = nullptr)
{
    quint8 buf[AnalysisBufSize];
    const Analysis a = analyseBlock(block, buf);
    if (status)
        *status = decodeStatus(buf);
    return a;
}

} // namespace

// The host side is a real QSerialPort on the simulator's slave, as the program uses it.
class TestSimulatedBms : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void infoRequestGetsTheWorkedInfoReply();
    void parameterWriteIsStoredOrRefused_data();
    void parameterWriteIsStoredOrRefused();
    void splitReplyArrivesInPieces();
    void faultsShapeTheReply_data();
    void faultsShapeTheReply();
    void silentDeviceAnswersNothing();
    void garbageFromTheHostIsSkipped_data();
    void garbageFromTheHostIsSkipped();
    void framesTooShortForARequestGoUnanswered_data();
    void framesTooShortForARequestGoUnanswered();
    void unplugMakesTheSlaveReadFailAndPlugGivesANewLine();

private:
    void openPort();
    QByteArray waitForBytes(int count);

    // Declared ahead of the port, so that on destruction too the port goes first.
    std::unique_ptr<SimulatedBms> sim;
    std::unique_ptr<QSerialPort> port;
    // All bytes read since the test began or last cleared it; waiting does not consume them.
    QByteArray incoming;
    // Counts readyRead deliveries, not bytes, to show whether a reply came in more than one read.
    int chunks = 0;
};

// Runs before every test and every data row, so faults or settings changed by one do not reach the
// next. If a check fails here, QTest skips the test itself.
void TestSimulatedBms::init()
{
    sim = std::make_unique<SimulatedBms>();
    QVERIFY(sim->plug());
    QVERIFY(sim->isPlugged());
    QVERIFY(sim->portPath().startsWith("/dev/pts/"));
    openPort();
}

void TestSimulatedBms::cleanup()
{
    // The port closes while its line still exists; the other way round it would see an unplug.
    port.reset();
    sim.reset();
    incoming.clear();
    chunks = 0;
}

// Also used after a replug, so it asks the simulator for the current path instead of keeping one.
// The connection belongs to the port object and ends with it.
void TestSimulatedBms::openPort()
{
    port = std::make_unique<QSerialPort>(sim->portPath());
    port->setBaudRate(QSerialPort::Baud115200);
    QVERIFY2(port->open(QIODevice::ReadWrite), qPrintable(port->errorString()));
    connect(port.get(), &QSerialPort::readyRead, this, [this] {
        incoming += port->readAll();
        ++chunks;
    });
}

// Callers compare the size, so a reply that never comes fails there.
QByteArray TestSimulatedBms::waitForBytes(int count)
{
    [[maybe_unused]] const bool arrived
        = QTest::qWaitFor([&] { return incoming.size() >= count; }, Patience);
    return incoming;
}

void TestSimulatedBms::infoRequestGetsTheWorkedInfoReply()
{
    // The spies must exist before the request is written, or they could miss the signals.
    QSignalSpy frames(sim.get(), &SimulatedBms::frameReceived);
    QSignalSpy replies(sim.get(), &SimulatedBms::replySent);
    port->write(infoRequest());

    const QByteArray reply = waitForBytes(35);
    QCOMPARE(reply.size(), 35);
    // The known reply leaves its unexamined length byte at 00; the device fills it in (30), so
    // the CRC differs and everything else is the same byte for byte.
    QByteArray expected = hex(WorkedInfoReply).left(33);
    // The length byte counts what lies between itself and the CRC: 35 bytes less the first 3 and
    // the last 2 leave 30.
    expected[2] = char(30);
    appendCrc(expected);
    QCOMPARE(reply.toHex(' '), expected.toHex(' '));
    QCOMPARE(reply.mid(3, 30), hex(WorkedInfoReply).mid(3, 30));
    StatusRecord s;
    QVERIFY(analyse(reply, &s).accepted);
    QCOMPARE(formatVolts(s.totalMillivolts), QString("13.207V"));

    QCOMPARE(sim->received(), QList<QByteArray>({infoRequest()}));
    QCOMPARE(frames.size(), 1);
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0][0].toByteArray(), reply);
}

void TestSimulatedBms::parameterWriteIsStoredOrRefused_data()
{
    QTest::addColumn<bool>("refuse");
    QTest::newRow("accepted") << false;
    QTest::newRow("refused") << true;
}

void TestSimulatedBms::parameterWriteIsStoredOrRefused()
{
    QFETCH(bool, refuse);
    sim->faults.refuseWrites = refuse;
    // A copy taken before the write, to show that a refused write leaves the value alone.
    const ConfigRecord before = sim->config;

    // The worked write with a different over-voltage value, so a stored write shows.
    QByteArray write = hex(WorkedParamWrite).left(26);
    // The voltage is the last field, high byte first: 0x1004 is 4096 + 4 = 4100.
    write[24] = char(0x10);
    write[25] = char(0x04); // 4100 mV
    appendCrc(write);
    port->write(write);

    const QByteArray ack = waitForBytes(9);
    const Analysis a = analyse(ack.left(9));
    QCOMPARE(a.kind, ReplyKind::WriteAck);
    QVERIFY(a.accepted);
    QCOMPARE(int(a.status), refuse ? 1 : 0);
    QCOMPARE(sim->received(), QList<QByteArray>({write}));
    QCOMPARE(sim->config.overVoltageMv, quint16(refuse ? before.overVoltageMv : 4100));

    // Without this the 9 bytes of the acknowledgement would count towards the 28 awaited next and
    // stand in front of the reply.
    incoming.clear();
    port->write(paramRequest());
    const QByteArray reply = waitForBytes(28);
    QCOMPARE(reply.size(), 28);
    quint8 buf[AnalysisBufSize];
    QVERIFY(analyseBlock(reply, buf).accepted);
    QCOMPARE(decodeConfig(buf).overVoltageMv, quint16(refuse ? 4200 : 4100));
    QCOMPARE(pageValuesFromConfig(decodeConfig(buf)).designCap, QString("20000"));
}

void TestSimulatedBms::splitReplyArrivesInPieces()
{
    sim->faults.splitPieces = 3;
    sim->faults.splitGapMs = 150;
    QElapsedTimer clock;
    clock.start();
    port->write(infoRequest());

    const QByteArray reply = waitForBytes(35);
    // Three pieces have two gaps between them, so the last piece cannot arrive before 300 ms have
    // passed.
    QVERIFY(clock.elapsed() >= 2 * 150);
    // Two is enough, not three: the system may join neighbouring pieces into one read.
    QVERIFY2(chunks >= 2, "the pieces came in one read");
    QCOMPARE(reply.size(), 35);
    QVERIFY(analyse(reply).accepted);
}

// Lengths follow from the normal 35 bytes: two stray bytes make 37, two replies 70, and dropping a
// two-byte field leaves 33.
void TestSimulatedBms::faultsShapeTheReply_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("length");
    QTest::newRow("corrupt CRC") << "corrupt" << 35;
    QTest::newRow("stray prefix") << "stray" << 37;
    QTest::newRow("reply twice") << "double" << 70;
    QTest::newRow("reply delayed") << "delay" << 35;
    QTest::newRow("info reply short of its last field") << "short" << 33;
}

void TestSimulatedBms::faultsShapeTheReply()
{
    QFETCH(QString, fault);
    QFETCH(int, length);

    // The reply a device without faults would send, built from the same pack data, as the
    // yardstick for the cases below.
    const QByteArray normal = buildInfoReply(sim->pack);
    if (fault == "corrupt")
        sim->faults.corruptCrc = true;
    else if (fault == "stray")
        sim->faults.strayPrefix = hex("00 55");
    else if (fault == "double")
        sim->faults.doubleReply = true;
    else if (fault == "delay")
        sim->faults.replyDelayMs = 300;
    else if (fault == "short")
        sim->faults.shortInfo = true;

    QElapsedTimer clock;
    clock.start();
    port->write(infoRequest());
    const QByteArray reply = waitForBytes(length);
    QCOMPARE(reply.size(), length);

    if (fault == "corrupt") {
        const Analysis a = analyse(reply);
        QVERIFY(a.crcCompared);
        QVERIFY(!a.accepted);
        // The data must be untouched, so that the CRC is the only reason for the refusal.
        QCOMPARE(reply.left(33), normal.left(33));
    } else if (fault == "stray") {
        QCOMPARE(reply, hex("00 55") + normal);
    } else if (fault == "double") {
        QCOMPARE(reply, normal + normal);
    } else if (fault == "short") {
        // Its CRC matches; only the cell count tells that it is short.
        QCOMPARE(reply.left(31), normal.left(31));
        QVERIFY(crcMatches(reinterpret_cast<const quint8 *>(reply.constData()), 33));
        // The analysis turns the block down before it gets to the CRC, so crcCompared stays false
        // although the CRC is right.
        QVERIFY(!analyse(reply).crcCompared);
    } else {
        QVERIFY(clock.elapsed() >= 300);
        QCOMPARE(reply, normal);
    }
}

void TestSimulatedBms::silentDeviceAnswersNothing()
{
    QSignalSpy frames(sim.get(), &SimulatedBms::frameReceived);
    sim->faults.silent = true;
    port->write(infoRequest());
    // The fault may be lifted only once the device has taken the first request; sooner, that
    // request could still be answered.
    QTRY_COMPARE_WITH_TIMEOUT(frames.size(), 1, Patience);

    // Replies go out in order, so had the first request been answered, its bytes would come
    // before the second reply's.
    sim->faults.silent = false;
    port->write(paramRequest());
    QTRY_COMPARE_WITH_TIMEOUT(frames.size(), 2, Patience);
    const QByteArray reply = waitForBytes(28);
    QCOMPARE(reply.size(), 28);
    // An answer to the first request would put an info reply at the front, and the kind would
    // differ.
    QCOMPARE(analyse(reply).kind, ReplyKind::ParamReply);
}

void TestSimulatedBms::garbageFromTheHostIsSkipped_data()
{
    QTest::addColumn<QByteArray>("garbage");
    QTest::newRow("stray bytes") << hex("00 13 37");
    // A frame is its length byte plus 5 bytes long, here 3 + 5 = 8, so the final 00 00 stands
    // where the CRC belongs.
    QTest::newRow("a header with a bad CRC") << hex("FE EF 03 33 01 02 00 00");
    // FF announces 255 + 5 = 260 bytes. The request that follows is far shorter, and the device
    // must still find it rather than wait for the rest.
    QTest::newRow("a header announcing more than comes") << hex("FE EF FF 33");
}

void TestSimulatedBms::garbageFromTheHostIsSkipped()
{
    QFETCH(QByteArray, garbage);
    port->write(garbage + infoRequest());
    const QByteArray reply = waitForBytes(35);
    QVERIFY(analyse(reply).accepted);
    // The garbage must not be recorded as a frame either.
    QCOMPARE(sim->received(), QList<QByteArray>({infoRequest()}));
}

// Frames whose CRC matches but that end before a function code and register pair: received as
// frames, answered with nothing, and the request behind them is served as usual.
void TestSimulatedBms::framesTooShortForARequestGoUnanswered_data()
{
    QTest::addColumn<QByteArray>("frame");
    // With the CRC added these are 5, 6 and 7 bytes, matching length bytes of 0, 1 and 2.
    QTest::newRow("header and length byte only") << hex("FE EF 00");
    QTest::newRow("function code without registers") << hex("FE EF 01 33");
    QTest::newRow("one register byte") << hex("FE EF 02 33 01");
}

void TestSimulatedBms::framesTooShortForARequestGoUnanswered()
{
    QFETCH(QByteArray, frame);
    appendCrc(frame);
    QSignalSpy replies(sim.get(), &SimulatedBms::replySent);
    port->write(frame + infoRequest());

    const QByteArray reply = waitForBytes(35);
    QCOMPARE(reply, buildInfoReply(sim->pack));
    QCOMPARE(sim->received(), QList<QByteArray>({frame, infoRequest()}));
    // A plain list copied from the spy, so that one comparison checks both the number of signals
    // and their argument.
    const QList<QList<QVariant>> sent = replies;
    QCOMPARE(sent, QList<QList<QVariant>>({{QVariant(reply)}}));
}

void TestSimulatedBms::unplugMakesTheSlaveReadFailAndPlugGivesANewLine()
{
    // A plain descriptor on the slave as well as the port: both see the line go.
    const QByteArray path = sim->portPath().toLocal8Bit();
    // O_NONBLOCK keeps the read below from hanging should the line still be up, and O_NOCTTY keeps
    // the terminal from becoming the test's controlling one.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QSignalSpy errors(port.get(), &QSerialPort::errorOccurred);

    sim->unplug();
    QVERIFY(!sim->isPlugged());
    QVERIFY(sim->portPath().isEmpty());

    char byte;
    const ssize_t n = ::read(fd, &byte, 1);
    // Saved at once, as close may overwrite errno.
    const int readErrno = errno;
    ::close(fd);
    QVERIFY2(n == 0 || (n < 0 && readErrno == EIO), qPrintable(QString("read gave %1").arg(n)));
    // The port reports the loss through the event loop, so this has to wait, and it accepts the
    // error anywhere among those reported.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::any_of(errors.cbegin(), errors.cend(),
                    [](const QList<QVariant> &args) {
                        const auto e = args[0].value<QSerialPort::SerialPortError>();
                        return e == QSerialPort::ReadError || e == QSerialPort::ResourceError;
                    }),
        Patience);
    port.reset(); // as the program does on a link error, before it storms

    QVERIFY(sim->plug());
    openPort();
    port->write(infoRequest());
    QVERIFY(analyse(waitForBytes(35)).accepted);
}

// QSerialPort needs an application object and its event loop to signal arriving data, but no
// display.
QTEST_GUILESS_MAIN(TestSimulatedBms)
#include "tst_simulatedbms.moc"
