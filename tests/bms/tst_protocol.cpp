#include "bms/crc16.h"
#include "bms/protocol.h"
#include "workedexamples.h"

#include <cstring>
#include <limits>

#include <QTest>

Q_DECLARE_METATYPE(bms::ReplyKind)

using namespace bms;

namespace {

QByteArray withCrc(QByteArray frame)
{
    appendCrc(frame);
    return frame;
}

// The worked info reply without its CRC.
const char *const WorkedInfoBody
    = "FE EF 00 33 01 02 04 0C E5 0C E3 0C E9 0C E6 33 97 33 5E FF FF FA "
      "24 4E 20 3A 98 00 0C 00 4B 00 FD";
// Everything of the status record after the cell voltages: total, pack, current, capacities,
// cycles, charge, temperature.
const char *const WorkedStatusTail = "33 97 33 5E FF FF FA 24 4E 20 3A 98 00 0C 00 4B 00 FD";

QString *pageField(ParamPageInput &in, const QString &name)
{
    const std::pair<const char *, QString *> fields[] = {
        {"cycleCnt", &in.cycleCnt},
        {"tempUp", &in.tempUp},
        {"tempDown", &in.tempDown},
        {"designCap", &in.designCap},
        {"chargeMax", &in.chargeMax},
        {"disChargeMax", &in.disChargeMax},
        {"chargeShutdown", &in.chargeShutdown},
        {"lowVoltage", &in.lowVoltage},
        {"overVoltage", &in.overVoltage},
    };
    for (const auto &f : fields) {
        if (name == QLatin1String(f.first))
            return f.second;
    }
    return nullptr;
}

int wireField(const ConfigRecord &rec, const QString &name)
{
    if (name == "cycleCnt")
        return rec.cycleCount;
    if (name == "tempUp")
        return rec.tempUpperDeci;
    if (name == "tempDown")
        return rec.tempLowerDeci;
    if (name == "designCap")
        return rec.designCapacity2mAh;
    if (name == "chargeMax")
        return rec.chargeMax2mA;
    if (name == "disChargeMax")
        return rec.dischargeMax2mA;
    if (name == "chargeShutdown")
        return rec.chargeCutoff2mA;
    if (name == "lowVoltage")
        return rec.underVoltageMv;
    if (name == "overVoltage")
        return rec.overVoltageMv;
    if (name == "batType")
        return rec.batteryType;
    if (name == "cellNum")
        return rec.cellCount;
    return -1;
}

} // namespace

class TestProtocol : public QObject
{
    Q_OBJECT

private slots:
    void powerIsVoltageTimesCurrentWithTheDevicesSign_data();
    void powerIsVoltageTimesCurrentWithTheDevicesSign();
    void crcCheckValueComesOutByteSwapped();
    void crcTablesAreThePublishedModbusTables();
    void crcMatchesReadsTheLastTwoBytesOfTheFrame_data();
    void crcMatchesReadsTheLastTwoBytesOfTheFrame();
    void requestsMatchWorkedExamples_data();
    void requestsMatchWorkedExamples();
    void workedParamWriteIsBuiltFromPageValues();
    void workedInfoReplyDecodesToItsLabels();
    void workedWriteAckIsAccepted();

    void intakeTests_data();
    void intakeTests();
    void paramReplyCrcValuesAreFormedEvenWhenTheyDiffer();

    void cellCountMovesTheLaterFields_data();
    void cellCountMovesTheLaterFields();

    void rangeEdges_data();
    void rangeEdges();
    void everyBadFieldGetsItsLineInTableOrder();
    void invalidTypeKeepsThePreviousOverVoltageRange();
    void oddCapacityTravelsHalvedAndReadsBackEven();

    void pageValuesFromConfig_data();
    void pageValuesFromConfig();
    void labelFormats_data();
    void labelFormats();

    void deviceRepliesRoundTripThroughTheIntake_data();
    void deviceRepliesRoundTripThroughTheIntake();
    void statusRecordsDifferInAnyField_data();
    void statusRecordsDifferInAnyField();
    void configRecordsDifferInAnyField_data();
    void configRecordsDifferInAnyField();

private:
    quint8 buf[AnalysisBufSize];
};

void TestProtocol::crcCheckValueComesOutByteSwapped()
{
    // CRC-16/MODBUS of "123456789" is 0x4B37. The table-driven function returns it with its
    // bytes exchanged (0x374B), and the wire form is therefore 37 4B: the CRC's low byte first.
    const QByteArray digits("123456789");
    QCOMPARE(CalculateCRC16(reinterpret_cast<const quint8 *>(digits.constData()), 9),
             quint16(0x374B));
    QCOMPARE(withCrc(digits).mid(9), hex("37 4B"));
    QCOMPARE(CalculateCRC16(nullptr, 0), quint16(0xFFFF));
}

void TestProtocol::crcTablesAreThePublishedModbusTables()
{
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(CRCHiTable), 4), hex("00 C1 81 40"));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(CRCLoTable), 4), hex("00 C0 C1 01"));
    // Each entry pair is the reflected-polynomial CRC of its index byte, low byte in the Hi table.
    for (int i = 0; i < 256; ++i) {
        quint16 crc = quint16(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
        QCOMPARE(CRCHiTable[i], quint8(crc & 0xFF));
        QCOMPARE(CRCLoTable[i], quint8(crc >> 8));
    }
}

void TestProtocol::crcMatchesReadsTheLastTwoBytesOfTheFrame_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("frameLength");
    QTest::addColumn<bool>("matches");

    const QByteArray request = infoRequest();
    QByteArray spoilt = request;
    spoilt[7] = char(spoilt[7] ^ 0x01);
    QByteArray swapped = request;
    std::swap(swapped[6], swapped[7]);

    QTest::newRow("worked request") << request << 8 << true;
    QTest::newRow("second CRC byte spoilt") << spoilt << 8 << false;
    QTest::newRow("CRC bytes exchanged") << swapped << 8 << false;
    QTest::newRow("bytes after the frame are not looked at") << request + hex("12 34") << 8 << true;
    QTest::newRow("a shorter length puts the CRC elsewhere") << request << 7 << false;
    QTest::newRow("a CRC over nothing") << hex("FF FF") << 2 << true;
    QTest::newRow("too short to carry a CRC") << hex("FF FF") << 1 << false;
}

void TestProtocol::crcMatchesReadsTheLastTwoBytesOfTheFrame()
{
    QFETCH(QByteArray, data);
    QFETCH(int, frameLength);
    QFETCH(bool, matches);
    QCOMPARE(crcMatches(reinterpret_cast<const quint8 *>(data.constData()), frameLength), matches);
}

void TestProtocol::requestsMatchWorkedExamples_data()
{
    QTest::addColumn<QByteArray>("built");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("info request") << infoRequest() << hex("FE EF 03 33 01 02 B0 08");
    QTest::newRow("parameter request") << paramRequest() << hex("FE EF 03 33 03 04 31 6A");
}

void TestProtocol::requestsMatchWorkedExamples()
{
    QFETCH(QByteArray, built);
    QFETCH(QByteArray, expected);
    QCOMPARE(built.toHex(' '), expected.toHex(' '));
}

void TestProtocol::workedParamWriteIsBuiltFromPageValues()
{
    quint8 batType = 0;
    const ParamWrite write = buildParamWrite(workedPageInput(), batType);
    QCOMPARE(write.failures, QStringList());
    QVERIFY(write.ok());
    QCOMPARE(write.frame.toHex(' '), hex(WorkedParamWrite).toHex(' '));
    QCOMPARE(batType, quint8(1));
}

void TestProtocol::workedInfoReplyDecodesToItsLabels()
{
    const Analysis a = analyseBlock(hex(WorkedInfoReply), buf);
    QCOMPARE(a.kind, ReplyKind::InfoReply);
    QVERIFY(a.accepted);

    const StatusRecord s = decodeStatus(buf);
    QCOMPARE(formatCount(s.cellCount), QString("4"));
    QCOMPARE(s.cellsCarried, 4);
    const QStringList cells = {formatVolts(s.cellMillivolts[0]), formatVolts(s.cellMillivolts[1]),
                               formatVolts(s.cellMillivolts[2]), formatVolts(s.cellMillivolts[3])};
    QCOMPARE(cells, QStringList({"3.301V", "3.299V", "3.305V", "3.302V"}));
    QCOMPARE(formatVolts(s.totalMillivolts), QString("13.207V"));
    QCOMPARE(formatVolts(s.packMillivolts), QString("13.150V"));
    QCOMPARE(formatAmps(s.currentMilliamps), QString("-1.500A"));
    QCOMPARE(formatAmpHours(s.actualCapacityMah), QString("20.000Ah"));
    QCOMPARE(formatAmpHours(s.remainingCapacityMah), QString("15.000Ah"));
    QCOMPARE(formatCount(s.cycleCount), QString("12"));
    QCOMPARE(formatPercent(s.stateOfCharge), QString("75%"));
    QCOMPARE(formatCelsius(s.temperatureDeci), QString("25.3°C"));
}

void TestProtocol::workedWriteAckIsAccepted()
{
    const Analysis a = analyseBlock(hex("FE EF 00 44 00 00 00 06 A0"), buf);
    QCOMPARE(a.kind, ReplyKind::WriteAck);
    QVERIFY(a.accepted);
    QCOMPARE(a.status, quint8(0));
}

void TestProtocol::intakeTests_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<ReplyKind>("kind");
    QTest::addColumn<bool>("crcCompared");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("status");

    const QByteArray info = hex(WorkedInfoReply);
    const QByteArray body = hex(WorkedInfoBody);
    const QByteArray param = hex(WorkedParamWrite).replace(3, 3, hex("33 03 04"));
    const QByteArray paramReply = withCrc(param.left(26));
    QByteArray swapped = info;
    std::swap(swapped[33], swapped[34]);

    QTest::newRow("6 bytes holding a header are dropped")
        << info.left(6) << ReplyKind::None << false << false << 0;
    QTest::newRow("99 bytes with a good CRC are accepted")
        << withCrc(body + QByteArray(99 - 2 - body.size(), '\x5A')) << ReplyKind::InfoReply << true
        << true << 0;
    QTest::newRow("100 bytes with a good CRC are dropped")
        << withCrc(body + QByteArray(100 - 2 - body.size(), '\x5A')) << ReplyKind::None << false
        << false << 0;
    QTest::newRow("stray leading byte drops the frame behind it")
        << QByteArray(1, '\0') + info << ReplyKind::None << false << false << 0;
    QTest::newRow("wrong header") << hex("FE EE") + info.mid(2) << ReplyKind::None << false << false
                                  << 0;
    QTest::newRow("wrong function code") << withCrc(hex("FE EF 00 55 01 02") + QByteArray(25, '\0'))
                                         << ReplyKind::None << false << false << 0;
    QTest::newRow("read with an unknown register pair")
        << withCrc(hex("FE EF 00 33 05 06") + QByteArray(25, '\0')) << ReplyKind::None << false
        << false << 0;
    QTest::newRow("worked info reply") << info << ReplyKind::InfoReply << true << true << 0;
    QTest::newRow("info reply with swapped CRC bytes")
        << swapped << ReplyKind::InfoReply << true << false << 0;
    QTest::newRow("extra bytes before an info reply's CRC are accepted")
        << withCrc(body + hex("01 02 03")) << ReplyKind::InfoReply << true << true << 0;
    QTest::newRow("info reply of 26 bytes is too short")
        << withCrc(body.left(24)) << ReplyKind::InfoReply << false << false << 0;
    // Shorter than the cell count asks for, its CRC would be shown as the remaining capacity.
    QTest::newRow("four cells announced in 27 bytes are dropped")
        << withCrc(body.left(25)) << ReplyKind::InfoReply << false << false << 0;
    QTest::newRow("four cells announced in 34 bytes are dropped")
        << withCrc(body.left(32)) << ReplyKind::InfoReply << false << false << 0;
    QTest::newRow("seven cells announced: four voltages in 35 bytes will do")
        << withCrc(QByteArray(body).replace(6, 1, hex("07"))) << ReplyKind::InfoReply << true
        << true << 0;
    QTest::newRow("seven cells announced in 34 bytes are dropped")
        << withCrc(QByteArray(body).replace(6, 1, hex("07")).left(32)) << ReplyKind::InfoReply
        << false << false << 0;
    QTest::newRow("two cells in 31 bytes are whole")
        << withCrc(QByteArray(body).replace(6, 1, hex("02")).left(29)) << ReplyKind::InfoReply
        << true << true << 0;
    QTest::newRow("two cells in 30 bytes are dropped")
        << withCrc(QByteArray(body).replace(6, 1, hex("02")).left(28)) << ReplyKind::InfoReply
        << false << false << 0;
    QTest::newRow("no cells in 27 bytes are whole")
        << withCrc(QByteArray(body).replace(6, 1, hex("00")).left(25)) << ReplyKind::InfoReply
        << true << true << 0;
    QTest::newRow("two info replies back to back are lost together")
        << info + info << ReplyKind::InfoReply << true << false << 0;
    QTest::newRow("parameter reply") << paramReply << ReplyKind::ParamReply << true << true << 0;
    QTest::newRow("30-byte parameter reply is tested on its first 28")
        << paramReply + hex("12 34") << ReplyKind::ParamReply << true << true << 0;
    QTest::newRow("parameter reply of 27 bytes is too short")
        << paramReply.left(27) << ReplyKind::ParamReply << false << false << 0;
    QTest::newRow("write ack with any register pair and length byte")
        << withCrc(hex("FE EF 99 44 12 34 00")) << ReplyKind::WriteAck << true << true << 0;
    QTest::newRow("write ack refusing, with trailing bytes")
        << withCrc(hex("FE EF 04 44 05 06 01")) + hex("FF FF") << ReplyKind::WriteAck << true
        << true << 1;
    QTest::newRow("write ack of 8 bytes is too short")
        << withCrc(hex("FE EF 04 44 05 06")) << ReplyKind::WriteAck << false << false << 0;
    QTest::newRow("write ack with a bad CRC")
        << hex("FE EF 00 44 00 00 00 A0 06") << ReplyKind::WriteAck << true << false << 0;
}

void TestProtocol::intakeTests()
{
    QFETCH(QByteArray, block);
    QFETCH(ReplyKind, kind);
    QFETCH(bool, crcCompared);
    QFETCH(bool, accepted);
    QFETCH(int, status);

    std::memset(buf, 0xA5, sizeof buf);
    const Analysis a = analyseBlock(block, buf);
    QCOMPARE(a.kind, kind);
    QCOMPARE(a.crcCompared, crcCompared);
    QCOMPARE(a.accepted, accepted);
    QCOMPARE(int(a.status), status);

    // The work buffer holds exactly what the kind takes, zeros after it.
    int copied = 0;
    if (crcCompared) {
        copied = kind == ReplyKind::InfoReply ? int(block.size())
            : kind == ReplyKind::ParamReply   ? ParamReplyLength
                                              : WriteAckLength;
    }
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(buf), copied), block.left(copied));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(buf) + copied, AnalysisBufSize - copied),
             QByteArray(AnalysisBufSize - copied, '\0'));
}

void TestProtocol::paramReplyCrcValuesAreFormedEvenWhenTheyDiffer()
{
    QByteArray reply = withCrc(hex(WorkedParamWrite).replace(3, 3, hex("33 03 04")).left(26));
    const quint16 good = quint16(quint8(reply[26]) << 8 | quint8(reply[27]));
    reply[27] = char(reply[27] ^ 0x01);

    const Analysis a = analyseBlock(reply, buf);
    QCOMPARE(a.kind, ReplyKind::ParamReply);
    QVERIFY(a.crcCompared);
    QVERIFY(!a.accepted);
    QCOMPARE(a.recvCrc, good);
    QCOMPARE(a.checkCrc, quint16(good ^ 0x0001));
}

void TestProtocol::cellCountMovesTheLaterFields_data()
{
    QTest::addColumn<QByteArray>("cells"); // count byte and the voltages carried
    QTest::addColumn<int>("carried");
    QTest::addColumn<QStringList>("voltages");

    QTest::newRow("no cells: total at offset 7") << hex("00") << 0 << QStringList();
    QTest::newRow("two cells") << hex("02 0C E5 0C E3") << 2 << QStringList({"3.301V", "3.299V"});
    QTest::newRow("seven cells carry four")
        << hex("07 0C E5 0C E3 0C E9 0C E6") << 4
        << QStringList({"3.301V", "3.299V", "3.305V", "3.302V"});
}

void TestProtocol::cellCountMovesTheLaterFields()
{
    QFETCH(QByteArray, cells);
    QFETCH(int, carried);
    QFETCH(QStringList, voltages);

    const QByteArray reply = withCrc(hex("FE EF 00 33 01 02") + cells + hex(WorkedStatusTail));
    QCOMPARE(reply.size(), 27 + 2 * carried);
    QVERIFY(analyseBlock(reply, buf).accepted);

    const StatusRecord s = decodeStatus(buf);
    QCOMPARE(int(s.cellCount), int(quint8(cells[0])));
    QCOMPARE(s.cellsCarried, carried);
    QStringList shown;
    for (int i = 0; i < s.cellsCarried; ++i)
        shown << formatVolts(s.cellMillivolts[i]);
    QCOMPARE(shown, voltages);
    for (int i = carried; i < MaxCells; ++i)
        QCOMPARE(s.cellMillivolts[i], quint16(0));
    QCOMPARE(s.totalMillivolts, quint16(13207));
    QCOMPARE(s.packMillivolts, quint16(13150));
    QCOMPARE(s.currentMilliamps, qint32(-1500));
    QCOMPARE(s.stateOfCharge, quint16(75));
    QCOMPARE(s.temperatureDeci, qint16(253));
}

void TestProtocol::rangeEdges_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("typeIndex");
    QTest::addColumn<QString>("failure"); // empty: the write is built
    QTest::addColumn<int>("wire"); // the field as it travels, when built

    // Every limit from both sides: the last value allowed and the first refused.
    const QString type = "错误：电池类型未知";
    const QString cells = "错误：串数设置超限";
    const QString cycles = "错误：循环次数设置超限";
    const QString up = "错误：温度上限设置超限";
    const QString down = "错误：温度下限设置超限";
    const QString capacity = "错误：设计容量范围设置超限";
    const QString charge = "错误：充电最大电流设置超限";
    const QString discharge = "错误：放电最大电流设置超限";
    const QString cutoff = "错误：充电截止电流设置超限";
    const QString under = "错误：欠压保护值设置超限";
    const QString overTernary = "错误：三元锂过压保护值设置超限";
    const QString overLiFePO4 = "错误：磷酸铁锂过压保护值设置超限";

    QTest::newRow("unknown battery type") << "batType"
                                          << "" << 0 << type << 0;
    QTest::newRow("ternary lithium is type 1") << "batType"
                                               << "" << 1 << "" << 1;
    QTest::newRow("LiFePO4 is type 2") << "batType"
                                       << "" << 2 << "" << 2;
    QTest::newRow("type index 3 is unknown") << "batType"
                                             << "" << 3 << type << 0;
    QTest::newRow("cell index -1 is out of range") << "cellNum"
                                                   << "-1" << 1 << cells << 0;
    QTest::newRow("cell index 0 travels as one cell") << "cellNum"
                                                      << "0" << 1 << "" << 1;
    QTest::newRow("cell index 3 travels as four cells") << "cellNum"
                                                        << "3" << 1 << "" << 4;
    QTest::newRow("cell index 4 is out of range") << "cellNum"
                                                  << "4" << 1 << cells << 0;
    QTest::newRow("cycles -1 fail") << "cycleCnt"
                                    << "-1" << 1 << cycles << 0;
    QTest::newRow("cycles 0 pass") << "cycleCnt"
                                   << "0" << 1 << "" << 0;
    QTest::newRow("cycles 5000 pass") << "cycleCnt"
                                      << "5000" << 1 << "" << 5000;
    QTest::newRow("cycles 5001 fail") << "cycleCnt"
                                      << "5001" << 1 << cycles << 0;
    QTest::newRow("upper 54 fails") << "tempUp"
                                    << "54" << 1 << up << 0;
    QTest::newRow("upper 55 passes") << "tempUp"
                                     << "55" << 1 << "" << 550;
    QTest::newRow("upper 75 passes") << "tempUp"
                                     << "75" << 1 << "" << 750;
    QTest::newRow("upper 76 fails") << "tempUp"
                                    << "76" << 1 << up << 0;
    QTest::newRow("lower -41 fails") << "tempDown"
                                     << "-41" << 1 << down << 0;
    QTest::newRow("lower -40 passes") << "tempDown"
                                      << "-40" << 1 << "" << -400;
    QTest::newRow("lower 0 passes") << "tempDown"
                                    << "0" << 1 << "" << 0;
    QTest::newRow("lower 1 fails") << "tempDown"
                                   << "1" << 1 << down << 0;
    QTest::newRow("capacity -1 fails") << "designCap"
                                       << "-1" << 1 << capacity << 0;
    QTest::newRow("capacity 0 passes") << "designCap"
                                       << "0" << 1 << "" << 0;
    QTest::newRow("capacity 62000 travels as 31000") << "designCap"
                                                     << "62000" << 1 << "" << 31000;
    QTest::newRow("capacity 62001 fails") << "designCap"
                                          << "62001" << 1 << capacity << 0;
    QTest::newRow("charge current 99 fails") << "chargeMax"
                                             << "99" << 1 << charge << 0;
    QTest::newRow("charge current 100 passes") << "chargeMax"
                                               << "100" << 1 << "" << 50;
    QTest::newRow("charge current 50000 passes") << "chargeMax"
                                                 << "50000" << 1 << "" << 25000;
    QTest::newRow("charge current 50001 fails") << "chargeMax"
                                                << "50001" << 1 << charge << 0;
    QTest::newRow("discharge current 99 fails") << "disChargeMax"
                                                << "99" << 1 << discharge << 0;
    QTest::newRow("discharge current 100 passes") << "disChargeMax"
                                                  << "100" << 1 << "" << 50;
    QTest::newRow("discharge current 50000 passes") << "disChargeMax"
                                                    << "50000" << 1 << "" << 25000;
    QTest::newRow("discharge current 50001 fails") << "disChargeMax"
                                                   << "50001" << 1 << discharge << 0;
    QTest::newRow("cut-off -1 fails") << "chargeShutdown"
                                      << "-1" << 1 << cutoff << 0;
    QTest::newRow("cut-off 0 passes") << "chargeShutdown"
                                      << "0" << 1 << "" << 0;
    QTest::newRow("cut-off 5000 passes") << "chargeShutdown"
                                         << "5000" << 1 << "" << 2500;
    QTest::newRow("cut-off 5001 fails") << "chargeShutdown"
                                        << "5001" << 1 << cutoff << 0;
    QTest::newRow("under-voltage 1999 fails") << "lowVoltage"
                                              << "1999" << 1 << under << 0;
    QTest::newRow("under-voltage 2000 passes") << "lowVoltage"
                                               << "2000" << 1 << "" << 2000;
    QTest::newRow("under-voltage 3200 passes") << "lowVoltage"
                                               << "3200" << 1 << "" << 3200;
    QTest::newRow("under-voltage 3201 fails") << "lowVoltage"
                                              << "3201" << 1 << under << 0;
    QTest::newRow("over-voltage 3999 fails for ternary lithium") << "overVoltage"
                                                                 << "3999" << 1 << overTernary << 0;
    QTest::newRow("over-voltage 4000 passes for ternary lithium") << "overVoltage"
                                                                  << "4000" << 1 << "" << 4000;
    QTest::newRow("over-voltage 4450 passes for ternary lithium") << "overVoltage"
                                                                  << "4450" << 1 << "" << 4450;
    QTest::newRow("over-voltage 4451 fails for ternary lithium") << "overVoltage"
                                                                 << "4451" << 1 << overTernary << 0;
    QTest::newRow("over-voltage 3499 fails for LiFePO4") << "overVoltage"
                                                         << "3499" << 2 << overLiFePO4 << 0;
    QTest::newRow("over-voltage 3500 passes for LiFePO4") << "overVoltage"
                                                          << "3500" << 2 << "" << 3500;
    QTest::newRow("over-voltage 3750 passes for LiFePO4") << "overVoltage"
                                                          << "3750" << 2 << "" << 3750;
    QTest::newRow("over-voltage 3751 fails for LiFePO4") << "overVoltage"
                                                         << "3751" << 2 << overLiFePO4 << 0;
    // Values that are not whole numbers in the range.
    QTest::newRow("upper 60.5 is no integer") << "tempUp"
                                              << "60.5" << 1 << up << 0;
    QTest::newRow("upper whose tenfold overflows an int") << "tempUp"
                                                          << "2147483647" << 1 << up << 0;
    QTest::newRow("capacity abc is not written as 0") << "designCap"
                                                      << "abc" << 1 << capacity << 0;
    QTest::newRow("cut-off too large for an int") << "chargeShutdown"
                                                  << "99999999999" << 1 << cutoff << 0;
    QTest::newRow("cycles 5OO is not written as 0") << "cycleCnt"
                                                    << "5OO" << 1 << cycles << 0;
    QTest::newRow("empty cycles count as 0") << "cycleCnt"
                                             << "" << 1 << "" << 0;
    QTest::newRow("blank cycles are not empty") << "cycleCnt"
                                                << " " << 1 << cycles << 0;
    QTest::newRow("over-voltage 4200 passes for ternary lithium") << "overVoltage"
                                                                  << "4200" << 1 << "" << 4200;
    QTest::newRow("over-voltage 4200 fails for LiFePO4") << "overVoltage"
                                                         << "4200" << 2 << overLiFePO4 << 0;
}

void TestProtocol::rangeEdges()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(int, typeIndex);
    QFETCH(QString, failure);
    QFETCH(int, wire);

    ParamPageInput in = workedPageInput();
    in.batTypeIndex = typeIndex;
    if (typeIndex == 2)
        in.overVoltage = "3600"; // keep the rest valid for LiFePO4
    if (field == "cellNum")
        in.cellNumIndex = text.toInt();
    else if (QString *edit = pageField(in, field))
        *edit = text;

    quint8 batType = 0;
    const ParamWrite write = buildParamWrite(in, batType);
    if (!failure.isEmpty()) {
        QCOMPARE(write.failures, QStringList(failure));
        QVERIFY(write.frame.isEmpty());
        return;
    }
    QCOMPARE(write.failures, QStringList());
    QCOMPARE(write.frame.size(), ParamWriteLength);
    QCOMPARE(quint8(write.frame[2]), quint8(23));
    QVERIFY(
        crcMatches(reinterpret_cast<const quint8 *>(write.frame.constData()), ParamWriteLength));
    const ConfigRecord rec
        = decodeConfig(reinterpret_cast<const quint8 *>(write.frame.constData()));
    QCOMPARE(wireField(rec, field), wire);
    QCOMPARE(int(batType), typeIndex);
}

void TestProtocol::everyBadFieldGetsItsLineInTableOrder()
{
    ParamPageInput in = workedPageInput();
    in.overVoltage = "5000";
    in.tempUp = "80";
    in.cycleCnt = "6000";

    quint8 batType = 0;
    const ParamWrite write = buildParamWrite(in, batType);
    QCOMPARE(write.failures,
             QStringList({"错误：循环次数设置超限", "错误：温度上限设置超限",
                          "错误：三元锂过压保护值设置超限"}));
    QVERIFY(!write.ok());
    QVERIFY(write.frame.isEmpty());
}

void TestProtocol::invalidTypeKeepsThePreviousOverVoltageRange()
{
    ParamPageInput in = workedPageInput();
    in.batTypeIndex = 0;

    quint8 batType = 2; // taken from an earlier parameter reply
    QCOMPARE(buildParamWrite(in, batType).failures,
             QStringList({"错误：电池类型未知", "错误：磷酸铁锂过压保护值设置超限"}));
    QCOMPARE(batType, quint8(2));

    batType = 0; // never known: the over-voltage value goes untested
    QCOMPARE(buildParamWrite(in, batType).failures, QStringList({"错误：电池类型未知"}));
    QCOMPARE(batType, quint8(0));
}

void TestProtocol::oddCapacityTravelsHalvedAndReadsBackEven()
{
    ParamPageInput in = workedPageInput();
    in.designCap = "20001";
    quint8 batType = 0;
    const ParamWrite write = buildParamWrite(in, batType);
    QVERIFY(write.ok());
    QCOMPARE(write.frame.mid(14, 2), hex("27 10"));
    const ConfigRecord rec
        = decodeConfig(reinterpret_cast<const quint8 *>(write.frame.constData()));
    QCOMPARE(rec.designCapacity2mAh, quint16(10000));
    QCOMPARE(bms::pageValuesFromConfig(rec).designCap, QString("20000"));
}

void TestProtocol::pageValuesFromConfig_data()
{
    QTest::addColumn<QByteArray>("record"); // bytes 6..25
    QTest::addColumn<int>("typeIndex");
    QTest::addColumn<int>("cellIndex");
    QTest::addColumn<QStringList>("edits");

    const QByteArray worked = hex(WorkedParamWrite).mid(6, 20);
    QTest::newRow("worked write values")
        << worked << 1 << 3
        << QStringList({"1000", "60", "-20", "20000", "10000", "20000", "500", "2800", "4200"});
    QByteArray tenths = worked;
    tenths.replace(4, 4, hex("02 5D FF 33")); // 605 and -205 tenths
    QTest::newRow("tenths truncate toward zero")
        << tenths << 1 << 3
        << QStringList({"1000", "60", "-20", "20000", "10000", "20000", "500", "2800", "4200"});
    QByteArray invalid = worked;
    invalid.replace(0, 2, hex("03 00"));
    QTest::newRow("type 3 and count 0 leave both boxes")
        << invalid << -1 << -1
        << QStringList({"1000", "60", "-20", "20000", "10000", "20000", "500", "2800", "4200"});
    QTest::newRow("largest values")
        << hex("02 04 FF FF 7F FF 80 00 FF FF FF FF FF FF FF FF FF FF FF FF") << 2 << 3
        << QStringList({"65535", "3276", "-3276", "131070", "131070", "131070", "131070", "65535",
                        "65535"});
}

void TestProtocol::pageValuesFromConfig()
{
    QFETCH(QByteArray, record);
    QFETCH(int, typeIndex);
    QFETCH(int, cellIndex);
    QFETCH(QStringList, edits);

    const QByteArray frame = withCrc(hex("FE EF 17 33 03 04") + record);
    const ParamPageValues page = bms::pageValuesFromConfig(
        decodeConfig(reinterpret_cast<const quint8 *>(frame.constData())));
    QCOMPARE(page.batTypeIndex, typeIndex);
    QCOMPARE(page.cellNumIndex, cellIndex);
    const QStringList shown
        = {page.cycleCnt,     page.tempUp,         page.tempDown,   page.designCap,  page.chargeMax,
           page.disChargeMax, page.chargeShutdown, page.lowVoltage, page.overVoltage};
    QCOMPARE(shown, edits);
}

void TestProtocol::labelFormats_data()
{
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("expected");
    QTest::newRow("negative current") << formatAmps(-1500) << "-1.500A";
    QTest::newRow("large current") << formatAmps(2147483647) << "2147483.750A";
    QTest::newRow("negative temperature") << formatCelsius(-55) << "-5.5°C";
    QTest::newRow("cell voltage") << formatVolts(3301) << "3.301V";
    QTest::newRow("largest voltage") << formatVolts(65535) << "65.535V";
    QTest::newRow("largest cycle count") << formatCount(65535) << "65535";
    QTest::newRow("percent sign") << formatPercent(75) << "75%";
    QTest::newRow("capacity") << formatAmpHours(15000) << "15.000Ah";
}

void TestProtocol::labelFormats()
{
    QFETCH(QString, shown);
    QFETCH(QString, expected);
    QCOMPARE(shown, expected);
}

void TestProtocol::deviceRepliesRoundTripThroughTheIntake_data()
{
    QTest::addColumn<int>("cellCount");
    QTest::addColumn<int>("length");
    QTest::newRow("no cells") << 0 << 27;
    QTest::newRow("four cells") << 4 << 35;
    QTest::newRow("six cells carry four") << 6 << 35;
}

void TestProtocol::deviceRepliesRoundTripThroughTheIntake()
{
    QFETCH(int, cellCount);
    QFETCH(int, length);

    QVERIFY(analyseBlock(hex(WorkedInfoReply), buf).accepted);
    StatusRecord pack = decodeStatus(buf);
    pack.cellCount = quint8(cellCount);

    const QByteArray reply = buildInfoReply(pack);
    QCOMPARE(reply.size(), length);
    QCOMPARE(int(quint8(reply[2])), length - 5);
    QVERIFY(analyseBlock(reply, buf).accepted);
    const StatusRecord back = decodeStatus(buf);
    QCOMPARE(back.cellsCarried, qMin(cellCount, MaxCells));
    QCOMPARE(back.totalMillivolts, pack.totalMillivolts);
    QCOMPARE(back.currentMilliamps, pack.currentMilliamps);
    QCOMPARE(back.temperatureDeci, pack.temperatureDeci);
    if (cellCount == 4) // the worked reply apart from its length byte and hence its CRC
        QCOMPARE(reply.mid(3, 30), hex(WorkedInfoReply).mid(3, 30));

    const ConfigRecord config
        = decodeConfig(reinterpret_cast<const quint8 *>(hex(WorkedParamWrite).constData()));
    QCOMPARE(buildConfigFrame(config, FunctionWrite, RegisterWrite), hex(WorkedParamWrite));
    const QByteArray paramReply = buildConfigFrame(config, FunctionRead, RegisterParam);
    const Analysis paramAnalysis = analyseBlock(paramReply, buf);
    QCOMPARE(paramAnalysis.kind, ReplyKind::ParamReply);
    QVERIFY(paramAnalysis.accepted);

    for (const quint8 status : {quint8(0), quint8(1)}) {
        const Analysis a = analyseBlock(buildWriteAck(status), buf);
        QVERIFY(a.accepted);
        QCOMPARE(a.status, status);
    }
}

// Every field takes part: a record changed in any one of them is another record.
void TestProtocol::statusRecordsDifferInAnyField_data()
{
    QTest::addColumn<QString>("field");
    for (const char *field :
         {"cellCount", "cellsCarried", "cell 1", "cell 2", "cell 3", "cell 4", "total", "pack",
          "current", "actualCapacity", "remainingCapacity", "cycles", "charge", "temperature"})
        QTest::newRow(field) << QString::fromLatin1(field);
}

void TestProtocol::statusRecordsDifferInAnyField()
{
    QFETCH(QString, field);
    QVERIFY(analyseBlock(hex(WorkedInfoReply), buf).accepted);
    const StatusRecord worked = decodeStatus(buf);
    StatusRecord changed = worked;
    QVERIFY(changed == worked);
    QVERIFY(!(changed != worked));

    if (field == "cellCount")
        ++changed.cellCount;
    else if (field == "cellsCarried")
        --changed.cellsCarried;
    else if (field.startsWith("cell "))
        ++changed.cellMillivolts[field.mid(5).toInt() - 1];
    else if (field == "total")
        ++changed.totalMillivolts;
    else if (field == "pack")
        ++changed.packMillivolts;
    else if (field == "current")
        changed.currentMilliamps = -changed.currentMilliamps;
    else if (field == "actualCapacity")
        ++changed.actualCapacityMah;
    else if (field == "remainingCapacity")
        ++changed.remainingCapacityMah;
    else if (field == "cycles")
        ++changed.cycleCount;
    else if (field == "charge")
        ++changed.stateOfCharge;
    else if (field == "temperature")
        changed.temperatureDeci = qint16(-changed.temperatureDeci);
    else
        QFAIL("unknown field");

    QVERIFY(!(changed == worked));
    QVERIFY(!(worked == changed));
    QVERIFY(changed != worked);
}

void TestProtocol::configRecordsDifferInAnyField_data()
{
    QTest::addColumn<QString>("field");
    for (const char *field :
         {"batType", "cellNum", "cycleCnt", "tempUp", "tempDown", "designCap", "chargeMax",
          "disChargeMax", "chargeShutdown", "lowVoltage", "overVoltage"})
        QTest::newRow(field) << QString::fromLatin1(field);
}

void TestProtocol::configRecordsDifferInAnyField()
{
    QFETCH(QString, field);
    const ConfigRecord worked
        = decodeConfig(reinterpret_cast<const quint8 *>(hex(WorkedParamWrite).constData()));
    ConfigRecord changed = worked;
    QVERIFY(changed == worked);
    QVERIFY(!(changed != worked));

    if (field == "batType")
        ++changed.batteryType;
    else if (field == "cellNum")
        ++changed.cellCount;
    else if (field == "cycleCnt")
        ++changed.cycleCount;
    else if (field == "tempUp")
        ++changed.tempUpperDeci;
    else if (field == "tempDown")
        ++changed.tempLowerDeci;
    else if (field == "designCap")
        ++changed.designCapacity2mAh;
    else if (field == "chargeMax")
        ++changed.chargeMax2mA;
    else if (field == "disChargeMax")
        ++changed.dischargeMax2mA;
    else if (field == "chargeShutdown")
        ++changed.chargeCutoff2mA;
    else if (field == "lowVoltage")
        ++changed.underVoltageMv;
    else if (field == "overVoltage")
        ++changed.overVoltageMv;
    else
        QFAIL("unknown field");

    QVERIFY(!(changed == worked));
    QVERIFY(!(worked == changed));
    QVERIFY(changed != worked);
}

void TestProtocol::powerIsVoltageTimesCurrentWithTheDevicesSign_data()
{
    QTest::addColumn<int>("packMillivolts");
    QTest::addColumn<qint32>("currentMilliamps");
    QTest::addColumn<qint64>("milliwatts");
    QTest::newRow("charging is positive") << 13150 << 1500 << qint64(19725);
    QTest::newRow("discharging is negative") << 13150 << -1500 << qint64(-19725);
    QTest::newRow("resting") << 13150 << 0 << qint64(0);
    QTest::newRow("half a milliwatt rounds away from zero, both ways") << 1 << -500 << qint64(-1);
    QTest::newRow("the largest the fields hold, without overflow")
        << 65535 << std::numeric_limits<qint32>::min() << qint64(-140735340872);
}

void TestProtocol::powerIsVoltageTimesCurrentWithTheDevicesSign()
{
    QFETCH(int, packMillivolts);
    QFETCH(qint32, currentMilliamps);
    QFETCH(qint64, milliwatts);
    StatusRecord r;
    r.packMillivolts = quint16(packMillivolts);
    r.totalMillivolts = 1; // the pack's voltage counts, not the cells' sum
    r.currentMilliamps = currentMilliamps;
    QCOMPARE(powerMilliwatts(r), milliwatts);
}

QTEST_APPLESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
