// Fuzzes what comes off the line and what the user types: arbitrary blocks through the reply
// intake and, when accepted, through the record decoders and the page conversions; arbitrary
// page texts through the range tests and the parameter write assembly; arbitrary blocks cut
// into arbitrary pieces through bmsctl's reply assembler, which must accept whatever the window
// accepts, with the same record. Besides the sanitizers, it checks the properties the window and
// bmsctl rely on and traps when one breaks.
//
// Input layout: byte 0 picks the mode, the rest is the block or the page; for the assembler,
// byte 1 seeds the cuts and the rest is the block.

#include "bms/protocol.h"
#include "bms/replyassembler.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <QByteArray>
#include <QString>
#include <QStringList>

using namespace bms;

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

const quint8 *bytesOf(const QByteArray &a)
{
    return reinterpret_cast<const quint8 *>(a.constData());
}

// The CRC is the one test random bytes almost never pass; mend it so the decoders get fed.
void mendCrc(QByteArray &block)
{
    const int len = int(block.size());
    if (len < MinBlockLength || len > AnalysisBufSize)
        return;
    const quint16 registers = quint16(quint8(block[4]) << 8 | quint8(block[5]));
    int frameLength = len;
    if (quint8(block[3]) == FunctionRead && registers == RegisterParam)
        frameLength = ParamReplyLength;
    else if (quint8(block[3]) == FunctionWrite)
        frameLength = WriteAckLength;
    if (frameLength > len)
        return;
    // The CRC goes over the bytes before it; whatever follows the frame stays as it came.
    QByteArray frame = block.left(frameLength - 2);
    appendCrc(frame);
    block.replace(0, frameLength, frame);
}

void checkStatus(const quint8 (&buf)[AnalysisBufSize])
{
    const StatusRecord s = decodeStatus(buf);
    require(s.cellsCarried == qMin(int(s.cellCount), MaxCells));
    for (int i = s.cellsCarried; i < MaxCells; ++i)
        require(s.cellMillivolts[i] == 0);
    const QString texts[] = {formatCount(s.cellCount),
                             formatVolts(s.cellMillivolts[0]),
                             formatVolts(s.totalMillivolts),
                             formatVolts(s.packMillivolts),
                             formatAmps(s.currentMilliamps),
                             formatAmpHours(s.actualCapacityMah),
                             formatAmpHours(s.remainingCapacityMah),
                             formatCount(s.cycleCount),
                             formatPercent(s.stateOfCharge),
                             formatCelsius(s.temperatureDeci)};
    for (const QString &text : texts)
        require(!text.isEmpty());

    // What the simulated device would send for this record decodes to the same record.
    const QByteArray again = buildInfoReply(s);
    quint8 buf2[AnalysisBufSize];
    const Analysis a = analyseBlock(again, buf2);
    require(a.kind == ReplyKind::InfoReply && a.accepted);
    require(decodeStatus(buf2) == s);
}

// A configuration shown on the page and written back unchanged travels as it came, apart from
// the temperatures, which the page holds in whole degrees.
void checkConfig(const quint8 (&buf)[AnalysisBufSize])
{
    const ConfigRecord c = decodeConfig(buf);
    const ParamPageValues page = pageValuesFromConfig(c);
    if (page.batTypeIndex < 0 || page.cellNumIndex < 0)
        return; // the combo boxes keep whatever they showed before
    ParamPageInput in;
    in.batTypeIndex = page.batTypeIndex;
    in.cellNumIndex = page.cellNumIndex;
    in.cycleCnt = page.cycleCnt;
    in.tempUp = page.tempUp;
    in.tempDown = page.tempDown;
    in.designCap = page.designCap;
    in.chargeMax = page.chargeMax;
    in.disChargeMax = page.disChargeMax;
    in.chargeShutdown = page.chargeShutdown;
    in.lowVoltage = page.lowVoltage;
    in.overVoltage = page.overVoltage;
    quint8 batType = 0;
    const ParamWrite write = buildParamWrite(in, batType);
    if (!write.ok())
        return;
    ConfigRecord expected = c;
    expected.tempUpperDeci = qint16(c.tempUpperDeci / 10 * 10);
    expected.tempLowerDeci = qint16(c.tempLowerDeci / 10 * 10);
    require(decodeConfig(bytesOf(write.frame)) == expected);
}

void fuzzBlock(const quint8 *data, size_t size, bool mend)
{
    QByteArray block(reinterpret_cast<const char *>(data), qsizetype(size));
    if (mend)
        mendCrc(block);
    quint8 buf[AnalysisBufSize];
    std::memset(buf, 0xA5, sizeof buf);
    const Analysis a = analyseBlock(block, buf);

    if (a.kind == ReplyKind::None || !a.crcCompared) {
        for (quint8 b : buf)
            require(b == 0);
    }
    if (!a.accepted)
        return;
    require(a.crcCompared && a.checkCrc == a.recvCrc);
    require(block.size() >= MinBlockLength && block.size() <= AnalysisBufSize);
    require(quint8(block[0]) == Header0 && quint8(block[1]) == Header1);

    switch (a.kind) {
    case ReplyKind::InfoReply:
        // Every field the announced cell count places lies inside the block, before its CRC.
        require(block.size() >= infoReplyLength(quint8(block[6]))
                && crcMatches(buf, int(block.size())));
        checkStatus(buf);
        break;
    case ReplyKind::ParamReply:
        require(block.size() >= ParamReplyLength && crcMatches(buf, ParamReplyLength));
        checkConfig(buf);
        break;
    case ReplyKind::WriteAck:
        require(block.size() >= WriteAckLength && a.status == buf[6]);
        break;
    case ReplyKind::None:
        require(false);
    }
}

// Page: type index, cell index and the starting batType in three bytes, then the nine edit
// texts separated by newlines.
void fuzzPage(const quint8 *data, size_t size)
{
    if (size < 3)
        return;
    ParamPageInput in;
    in.batTypeIndex = qint8(data[0]);
    in.cellNumIndex = qint8(data[1]);
    quint8 batType = data[2];
    const quint8 batTypeBefore = batType;
    const QStringList texts
        = QString::fromUtf8(reinterpret_cast<const char *>(data + 3), qsizetype(size - 3))
              .split(QLatin1Char('\n'));
    QString *const edits[]
        = {&in.cycleCnt,     &in.tempUp,         &in.tempDown,   &in.designCap,  &in.chargeMax,
           &in.disChargeMax, &in.chargeShutdown, &in.lowVoltage, &in.overVoltage};
    for (int i = 0; i < 9 && i < texts.size(); ++i)
        *edits[i] = texts[i];

    const ParamWrite write = buildParamWrite(in, batType);
    require(write.failures.size() <= 11);
    for (const QString &line : write.failures)
        require(line.startsWith(QStringLiteral("错误：")));
    require(batType == batTypeBefore
            || (batType == in.batTypeIndex && (batType == 1 || batType == 2)));
    require(write.ok() == !write.frame.isEmpty());
    if (!write.ok())
        return;
    require(write.frame.size() == ParamWriteLength);
    require(crcMatches(bytesOf(write.frame), ParamWriteLength));
    require(quint8(write.frame[2]) == 23 && quint8(write.frame[3]) == FunctionWrite);
    const ConfigRecord c = decodeConfig(bytesOf(write.frame));
    require(c.batteryType == 1 || c.batteryType == 2);
    require(c.cellCount >= 1 && c.cellCount <= MaxCells);
    require(c.cycleCount <= 5000 && c.tempUpperDeci >= 550 && c.tempUpperDeci <= 750);
    require(c.tempLowerDeci >= -400 && c.tempLowerDeci <= 0 && c.designCapacity2mAh <= 31000);
    require(c.chargeMax2mA >= 50 && c.chargeMax2mA <= 25000);
    require(c.dischargeMax2mA >= 50 && c.dischargeMax2mA <= 25000);
    require(c.chargeCutoff2mA <= 2500);
    require(c.underVoltageMv >= 2000 && c.underVoltageMv <= 3200);
}

// The same bytes as one block for the window and in pieces for the assembler, without a quiet
// time between the pieces and with one after the last.
void fuzzAssembler(const quint8 *data, size_t size, bool mend)
{
    if (size < 1)
        return;
    quint32 seed = data[0] * 2654435761u + 1;
    QByteArray block(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if (mend)
        mendCrc(block);

    ReplyAssembler assembler;
    QList<Reply> replies;
    qsizetype offset = 0;
    while (offset < block.size()) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype piece = 1 + qsizetype((seed >> 16) % 16);
        assembler.append(block.mid(offset, piece));
        offset += piece;
        require(assembler.pendingBytes() <= 2 * AnalysisBufSize);
        while (assembler.hasReply())
            replies << assembler.takeReply();
    }
    assembler.quietTimeout();
    require(assembler.pendingBytes() == 0 && !assembler.awaitingQuietTime());
    while (assembler.hasReply())
        replies << assembler.takeReply();

    // Every frame handed over early is a whole frame of its layout with a matching CRC, and the
    // intake takes it on its own.
    for (const Reply &r : replies) {
        require(r.kind != ReplyKind::None && r.length > 0 && r.length <= AnalysisBufSize);
        quint8 scratch[AnalysisBufSize];
        const Analysis alone = analyseBlock(r.bytes(), scratch);
        require(alone.accepted && alone.kind == r.kind);
        if (!r.fromQuietTime) {
            require(ReplyAssembler::expectedLength(r.buffer, r.length) == r.length);
            require(crcMatches(r.buffer, r.length));
        }
    }

    quint8 buf[AnalysisBufSize];
    const Analysis window = analyseBlock(block, buf);
    if (!window.accepted)
        return;
    bool found = false;
    for (const Reply &r : replies) {
        if (r.kind != window.kind)
            continue;
        switch (window.kind) {
        case ReplyKind::InfoReply:
            found = found || r.statusRecord() == decodeStatus(buf);
            break;
        case ReplyKind::ParamReply:
            found = found || r.configRecord() == decodeConfig(buf);
            break;
        case ReplyKind::WriteAck:
            found = found || r.status == window.status;
            break;
        case ReplyKind::None:
            break;
        }
    }
    require(found);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    switch (data[0] % 5) {
    case 0:
        fuzzBlock(data + 1, size - 1, false);
        break;
    case 1:
        fuzzBlock(data + 1, size - 1, true);
        break;
    case 2:
        fuzzPage(data + 1, size - 1);
        break;
    case 3:
        fuzzAssembler(data + 1, size - 1, false);
        break;
    default:
        fuzzAssembler(data + 1, size - 1, true);
        break;
    }
    return 0;
}
