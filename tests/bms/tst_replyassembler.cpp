// The reply assembler hands a frame over as soon as its last byte is in, and at the quiet time
// judges the block as the window does: whatever the window accepts, it accepts too.

#include "bms/protocol.h"
#include "bms/replyassembler.h"
#include "workedexamples.h"

#include <QTest>

using namespace bms;

namespace {

// Takes the frame by value, so the caller's bytes stay as they are and only the copy gains the two
// CRC bytes.
QByteArray withCrc(QByteArray frame)
{
    appendCrc(frame);
    return frame;
}

QByteArray workedInfo()
{
    return hex(WorkedInfoReply);
}

// Builds the reply with the library's own encoder. The result is 28 bytes long, which the 30-byte
// row below relies on.
QByteArray paramReply()
{
    ConfigRecord c;
    c.batteryType = 2;
    c.cellCount = 4;
    c.cycleCount = 1000;
    c.tempUpperDeci = 600;
    c.tempLowerDeci = -200;
    c.underVoltageMv = 2800;
    c.overVoltageMv = 3650;
    return buildConfigFrame(c, FunctionRead, RegisterParam);
}

// An info reply for no cells whose record is followed by `extra` bytes ahead of a CRC over the
// whole block: its CRC is not where the layout puts it, so only the window's test takes it.
QByteArray infoWithExtraBytes(const QByteArray &extra)
{
    StatusRecord r;
    r.totalMillivolts = 12000;
    r.cycleCount = 7;
    QByteArray body = buildInfoReply(r);
    // The old CRC has to go before the extra bytes are added, or it would stay in the middle of
    // the block and be covered by the new one.
    body.chop(2);
    return withCrc(body + extra);
}

QList<QByteArray> bytewise(const QByteArray &frame)
{
    QList<QByteArray> pieces;
    for (const char c : frame)
        pieces << QByteArray(1, c);
    return pieces;
}

// The window's verdict on a block, for comparison.
Analysis windowVerdict(const QByteArray &block, quint8 (&buf)[AnalysisBufSize])
{
    return analyseBlock(block, buf);
}

} // namespace

// QTest runs the private slots one by one. frames_data is no test itself: it supplies the rows
// that frames is run with.
class TestReplyAssembler : public QObject
{
    Q_OBJECT

private slots:
    void frames_data();
    void frames();
    void cutAnywhereGivesTheSameRecord();
    void chatterWithoutPauseStaysBounded();
    void clearForgetsEverything();
};

// A row lists the pieces in order of arrival and the replies expected before and at the quiet
// time. firstReplyAfter is an index counted from 0, so a single piece that completes a frame has
// 0.
void TestReplyAssembler::frames_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    // After which piece the first reply must be there (-1: only at the quiet time).
    QTest::addColumn<int>("firstReplyAfter");
    QTest::addColumn<QList<QByteArray>>("early"); // handed over before the quiet time
    QTest::addColumn<QList<QByteArray>>("late"); // handed over at the quiet time

    const QByteArray info = workedInfo();
    const QByteArray param = paramReply();
    const QByteArray ack = buildWriteAck(0);
    const QByteArray refused = buildWriteAck(1);
    QTest::newRow("a whole info reply at once")
        << QList{info} << 0 << QList{info} << QList<QByteArray>();
    QTest::newRow("a whole parameter reply at once")
        << QList{param} << 0 << QList{param} << QList<QByteArray>();
    QTest::newRow("a write acknowledgement, refused")
        << QList{refused} << 0 << QList{refused} << QList<QByteArray>();
    QTest::newRow("byte by byte: there on the last byte")
        << bytewise(info) << int(info.size()) - 1 << QList{info} << QList<QByteArray>();
    // The first piece ends after byte 5, so the assembler has to hold a frame whose full length it
    // cannot work out yet.
    QTest::newRow("cut before the cell-count byte")
        << QList{info.left(6), info.mid(6)} << 1 << QList{info} << QList<QByteArray>();
    QTest::newRow("extra bytes behind it are dropped at the quiet time")
        << QList{ack + hex("00 01 02")} << 0 << QList{ack} << QList<QByteArray>();
    QTest::newRow("a 30-byte parameter reply is read on its first 28")
        << QList{param + hex("AA BB")} << 0 << QList{param} << QList<QByteArray>();
    const QByteArray quietOnly = infoWithExtraBytes(hex("01 02 03"));
    QTest::newRow("a frame only the quiet-time path accepts")
        << QList{quietOnly.left(20), quietOnly.mid(20)} << -1 << QList<QByteArray>()
        << QList{quietOnly};
    // The intake's length window is 7..99 bytes, 99 included.
    const QByteArray longest = infoWithExtraBytes(QByteArray(99 - 27, '\x5A'));
    QTest::newRow("a 99-byte block is judged at the quiet time")
        << QList{longest.left(50), longest.mid(50)} << -1 << QList<QByteArray>() << QList{longest};
    QTest::newRow("stray leading bytes")
        << QList{hex("00 13 37"), info} << 1 << QList{info} << QList<QByteArray>();
    // These five bytes look like the start of a frame. The assembler must give up on them and
    // still find the real header behind, without waiting for the quiet time.
    QTest::newRow("stray leading bytes that start like a reply")
        << QList{hex("FE EF 00 33 01"), info} << 1 << QList{info} << QList<QByteArray>();
    QTest::newRow("two frames back to back")
        << QList{info + info} << 0 << QList{info, info} << QList<QByteArray>();
    QTest::newRow("a frame, then a block only the quiet-time path accepts")
        << QList{ack, quietOnly} << 0 << QList{ack} << QList{quietOnly};
    // The window reads the block as one info reply; the acknowledgement inside it must not hide
    // that reply.
    const QByteArray outer = infoWithExtraBytes(ack);
    QTest::newRow("a frame inside a block the window accepts")
        << QList{outer} << 0 << QList{ack} << QList{outer};
    QByteArray badCrc = info;
    // Flipping one bit of the last byte is sure to break the match, whatever the CRC was.
    badCrc[badCrc.size() - 1] = char(badCrc.back() ^ 0x01);
    QTest::newRow("a bad CRC: nothing, not even at the quiet time")
        << QList{badCrc} << -1 << QList<QByteArray>() << QList<QByteArray>();
    // withCrc gives this frame a matching CRC, so a wrong checksum cannot be what keeps it out.
    QTest::newRow("an unknown register pair")
        << QList{withCrc(hex("FE EF 00 33 09 09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                             "00 00 00"))}
        << -1 << QList<QByteArray>() << QList<QByteArray>();
}

// Checks each row twice: first the exact replies and their timing, then, with a fresh assembler,
// that nothing the window accepts is missing.
void TestReplyAssembler::frames()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, firstReplyAfter);
    QFETCH(QList<QByteArray>, early);
    QFETCH(QList<QByteArray>, late);

    ReplyAssembler assembler;
    QByteArray block;
    for (int i = 0; i < pieces.size(); ++i) {
        assembler.append(pieces[i]);
        block += pieces[i];
        // No reply is taken inside this loop, so once one is there hasReply must stay true for the
        // remaining pieces.
        QCOMPARE(assembler.hasReply(), firstReplyAfter >= 0 && i >= firstReplyAfter);
        // A complete frame does not end the wait: bytes behind it may still matter at the quiet
        // time.
        QVERIFY(assembler.awaitingQuietTime());
    }
    QList<QByteArray> got;
    while (assembler.hasReply()) {
        const Reply r = assembler.takeReply();
        QVERIFY(!r.fromQuietTime);
        got << r.bytes();
    }
    QCOMPARE(got, early);

    assembler.quietTimeout();
    QVERIFY(!assembler.awaitingQuietTime());
    QCOMPARE(assembler.pendingBytes(), 0);
    got.clear();
    QList<Reply> lateReplies;
    while (assembler.hasReply()) {
        lateReplies << assembler.takeReply();
        QVERIFY(lateReplies.last().fromQuietTime);
        got << lateReplies.last().bytes();
    }
    QCOMPARE(got, late);

    // Whatever the window accepts of the block is among the replies, with the same record.
    quint8 buf[AnalysisBufSize];
    const Analysis window = windowVerdict(block, buf);
    if (!window.accepted)
        return;
    QList<Reply> all;
    // The first assembler has been emptied by now. This one is not read until after the quiet
    // time, so early and late replies come out of one queue.
    ReplyAssembler again;
    for (const QByteArray &piece : pieces)
        again.append(piece);
    again.quietTimeout();
    bool found = false;
    while (again.hasReply()) {
        const Reply r = again.takeReply();
        // The kind is checked first, so a reply is decoded only as the record it carries. Other
        // replies may stand beside the wanted one, as in a block of two frames.
        if (r.kind != window.kind)
            continue;
        found = found
            || (window.kind == ReplyKind::InfoReply && r.statusRecord() == decodeStatus(buf))
            || (window.kind == ReplyKind::ParamReply && r.configRecord() == decodeConfig(buf))
            || (window.kind == ReplyKind::WriteAck && r.status == window.status);
    }
    QVERIFY(found);
}

void TestReplyAssembler::cutAnywhereGivesTheSameRecord()
{
    const QByteArray info = workedInfo();
    quint8 buf[AnalysisBufSize];
    QVERIFY(analyseBlock(info, buf).accepted);
    const StatusRecord expected = decodeStatus(buf);
    for (int a = 1; a < info.size(); ++a) {
        // Starting b at a makes the middle piece empty on the first round, so an empty append is
        // covered too. b stops at the last byte, so the third piece is never empty and no reply
        // may be ready before it.
        for (int b = a; b < info.size(); ++b) {
            ReplyAssembler assembler;
            assembler.append(info.left(a));
            assembler.append(info.mid(a, b - a));
            QVERIFY(!assembler.hasReply());
            assembler.append(info.mid(b));
            QVERIFY2(assembler.hasReply(),
                     qPrintable(QStringLiteral("cut at %1, %2").arg(a).arg(b)));
            const Reply r = assembler.takeReply();
            QCOMPARE(r.kind, ReplyKind::InfoReply);
            QVERIFY(r.statusRecord() == expected);
            QVERIFY(!assembler.hasReply());
        }
    }
}

// Feeds 100 times 1004 bytes without a quiet time. Each round ends in the start of a header, so
// the assembler is left with a beginning that the next bytes do not continue.
void TestReplyAssembler::chatterWithoutPauseStaysBounded()
{
    ReplyAssembler assembler;
    const QByteArray noise = QByteArray(1000, char(0x55)) + hex("FE EF 00 33");
    for (int i = 0; i < 100; ++i) {
        assembler.append(noise);
        QVERIFY(assembler.pendingBytes() <= 2 * AnalysisBufSize);
    }
    // A reply in the middle of the chatter is still found.
    assembler.append(workedInfo());
    QVERIFY(assembler.hasReply());
    QCOMPARE(assembler.takeReply().bytes(), workedInfo());
    // The reply was already taken, so the quiet time must not find it in the leftover bytes and
    // hand it over again.
    assembler.quietTimeout();
    QVERIFY(!assembler.hasReply());
}

void TestReplyAssembler::clearForgetsEverything()
{
    ReplyAssembler assembler;
    const QByteArray quietOnly = infoWithExtraBytes(hex("01"));
    assembler.append(workedInfo());
    // One reply is now ready, and this block would become another at the quiet time. clear has to
    // drop both, which the quietTimeout call below proves for the second.
    assembler.append(quietOnly);
    assembler.clear();
    QVERIFY(!assembler.hasReply());
    QVERIFY(!assembler.awaitingQuietTime());
    assembler.quietTimeout();
    QVERIFY(!assembler.hasReply());
}

// No application object is needed: the test calls quietTimeout itself, so no timer or event loop
// takes part.
QTEST_APPLESS_MAIN(TestReplyAssembler)
#include "tst_replyassembler.moc"
