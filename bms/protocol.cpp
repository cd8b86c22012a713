#include "bms/protocol.h"

#include "bms/crc16.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace bms {

namespace {

    constexpr int HeaderLength = 6; // header, length byte, function code, register pair
    constexpr int CrcLength = 2;
    constexpr int ConfigRecordEnd = ParamWriteLength - CrcLength;

    void appendByte(QByteArray &frame, quint8 value)
    {
        frame.append(char(value));
    }

    // Big-endian, low 16 bits of whatever the caller hands in.
    void appendWord(QByteArray &frame, qint64 value)
    {
        const auto word = quint16(value & 0xFFFF);
        appendByte(frame, quint8(word >> 8));
        appendByte(frame, quint8(word & 0xFF));
    }

    void startFrame(QByteArray &frame, quint8 function, quint16 registers)
    {
        appendByte(frame, Header0);
        appendByte(frame, Header1);
        appendByte(frame, 0); // length byte, filled in by finishFrame()
        appendByte(frame, function);
        appendByte(frame, quint8(registers >> 8));
        appendByte(frame, quint8(registers & 0xFF));
    }

    void finishFrame(QByteArray &frame)
    {
        frame[2] = char(frame.size() - 3);
        appendCrc(frame);
    }

    QByteArray request(quint16 registers)
    {
        QByteArray frame;
        startFrame(frame, FunctionRead, registers);
        finishFrame(frame);
        return frame;
    }

    quint16 readWord(const quint8 *data, int &pos)
    {
        const quint16 value = quint16(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        return value;
    }

    quint32 readLong(const quint8 *data, int &pos)
    {
        const quint32 high = readWord(data, pos);
        const quint32 low = readWord(data, pos);
        return high << 16 | low;
    }

    // The CRC a frame carries in the last two of its first `frameLength` bytes, as received:
    // first byte * 256 + second. The caller makes sure `frameLength` >= CrcLength.
    quint16 storedCrc(const quint8 *data, int frameLength)
    {
        return quint16(data[frameLength - 2] << 8 | data[frameLength - 1]);
    }

    // The CRC over the bytes before the stored one.
    quint16 computedCrc(const quint8 *data, int frameLength)
    {
        return CalculateCRC16(data, quint16(frameLength - CrcLength));
    }

    // Copies what the kind takes and compares the CRC carried in the last two of those bytes.
    void compareCrc(const QByteArray &block, int frameLength,
                    quint8 (&analysisBuf)[AnalysisBufSize], Analysis &result)
    {
        std::memcpy(analysisBuf, block.constData(), size_t(frameLength));
        result.checkCrc = storedCrc(analysisBuf, frameLength);
        result.recvCrc = computedCrc(analysisBuf, frameLength);
        result.crcCompared = true;
        result.accepted = result.checkCrc == result.recvCrc;
    }

    // Empty counts as 0; anything else must be a decimal integer that fits an int, so that a typo
    // cannot turn into an in-range 0 on the device.
    bool parseField(const QString &text, qint64 &value)
    {
        if (text.isEmpty()) {
            value = 0;
            return true;
        }
        bool ok = false;
        value = text.toInt(&ok, 10);
        return ok;
    }

    struct RangeRow
    {
        ConfigField field;
        quint8 batteryType; // 0: any type
        WriteRange range;
    };

    // The page's tests and the profile checks both read this table, so the two cannot drift.
    const RangeRow rangeTable[] = {
        {ConfigField::BatteryType, 0, {1, 2, "错误：电池类型未知"}},
        {ConfigField::CellCount, 0, {1, MaxCells, "错误：串数设置超限"}},
        {ConfigField::CycleCount, 0, {0, 5000, "错误：循环次数设置超限"}},
        {ConfigField::TempUpper, 0, {550, 750, "错误：温度上限设置超限"}},
        {ConfigField::TempLower, 0, {-400, 0, "错误：温度下限设置超限"}},
        {ConfigField::DesignCapacity, 0, {0, 62000, "错误：设计容量范围设置超限"}},
        {ConfigField::ChargeMax, 0, {100, 50000, "错误：充电最大电流设置超限"}},
        {ConfigField::DischargeMax, 0, {100, 50000, "错误：放电最大电流设置超限"}},
        {ConfigField::ChargeCutoff, 0, {0, 5000, "错误：充电截止电流设置超限"}},
        {ConfigField::UnderVoltage, 0, {2000, 3200, "错误：欠压保护值设置超限"}},
        {ConfigField::OverVoltage, 1, {4000, 4450, "错误：三元锂过压保护值设置超限"}},
        {ConfigField::OverVoltage, 2, {3500, 3750, "错误：磷酸铁锂过压保护值设置超限"}},
    };

} // namespace

bool writeRange(ConfigField field, quint8 batteryType, WriteRange &range)
{
    for (const RangeRow &row : rangeTable) {
        if (row.field == field && (row.batteryType == 0 || row.batteryType == batteryType)) {
            range = row.range;
            return true;
        }
    }
    return false;
}

void appendCrc(QByteArray &frame)
{
    const quint16 crc = CalculateCRC16(reinterpret_cast<const quint8 *>(frame.constData()),
                                       quint16(frame.size()));
    appendByte(frame, quint8(crc >> 8));
    appendByte(frame, quint8(crc & 0xFF));
}

bool crcMatches(const quint8 *data, int frameLength)
{
    if (frameLength < CrcLength)
        return false;
    return storedCrc(data, frameLength) == computedCrc(data, frameLength);
}

QByteArray infoRequest()
{
    return request(RegisterInfo);
}

QByteArray paramRequest()
{
    return request(RegisterParam);
}

Analysis analyseBlock(const QByteArray &block, quint8 (&analysisBuf)[AnalysisBufSize])
{
    Analysis result;
    std::memset(analysisBuf, 0, sizeof analysisBuf);

    const int len = int(block.size());
    if (len < MinBlockLength || len > AnalysisBufSize)
        return result;

    const auto *head = reinterpret_cast<const quint8 *>(block.constData());
    if (head[0] != Header0 || head[1] != Header1)
        return result;

    switch (head[3]) {
    case FunctionRead: {
        const quint16 regVal = quint16(head[4] << 8 | head[5]);
        if (regVal == RegisterInfo) {
            result.kind = ReplyKind::InfoReply;
            // Shorter than its cell count asks for, the reply's CRC would be
            // read as the remaining capacity and the later fields as zero.
            if (len >= infoReplyLength(head[6]))
                compareCrc(block, len, analysisBuf, result);
        } else if (regVal == RegisterParam) {
            result.kind = ReplyKind::ParamReply;
            if (len >= ParamReplyLength)
                compareCrc(block, ParamReplyLength, analysisBuf, result);
        }
        break;
    }
    case FunctionWrite:
        result.kind = ReplyKind::WriteAck;
        if (len >= WriteAckLength) {
            compareCrc(block, WriteAckLength, analysisBuf, result);
            result.status = analysisBuf[6];
        }
        break;
    default:
        break;
    }
    return result;
}

qint64 powerMilliwatts(const StatusRecord &record)
{
    // mV × mA is µW; away from zero at the half, as the decimal point of a printed value would.
    const qint64 microwatts = qint64(record.packMillivolts) * record.currentMilliamps;
    return (microwatts >= 0 ? microwatts + 500 : microwatts - 500) / 1000;
}

bool operator==(const StatusRecord &a, const StatusRecord &b)
{
    return a.cellCount == b.cellCount && a.cellsCarried == b.cellsCarried
        && std::equal(std::begin(a.cellMillivolts), std::end(a.cellMillivolts),
                      std::begin(b.cellMillivolts))
        && a.totalMillivolts == b.totalMillivolts && a.packMillivolts == b.packMillivolts
        && a.currentMilliamps == b.currentMilliamps && a.actualCapacityMah == b.actualCapacityMah
        && a.remainingCapacityMah == b.remainingCapacityMah && a.cycleCount == b.cycleCount
        && a.stateOfCharge == b.stateOfCharge && a.temperatureDeci == b.temperatureDeci;
}

bool operator!=(const StatusRecord &a, const StatusRecord &b)
{
    return !(a == b);
}

StatusRecord decodeStatus(const quint8 (&analysisBuf)[AnalysisBufSize])
{
    StatusRecord record;
    int pos = HeaderLength;
    record.cellCount = analysisBuf[pos++];
    for (int row = 1; row <= MaxCells; ++row) {
        if (record.cellCount < row)
            break;
        record.cellMillivolts[row - 1] = readWord(analysisBuf, pos);
        ++record.cellsCarried;
    }
    record.totalMillivolts = readWord(analysisBuf, pos);
    record.packMillivolts = readWord(analysisBuf, pos);
    record.currentMilliamps = qint32(readLong(analysisBuf, pos));
    record.actualCapacityMah = readWord(analysisBuf, pos);
    record.remainingCapacityMah = readWord(analysisBuf, pos);
    record.cycleCount = readWord(analysisBuf, pos);
    record.stateOfCharge = readWord(analysisBuf, pos);
    record.temperatureDeci = qint16(readWord(analysisBuf, pos));
    return record;
}

QString formatVolts(quint16 millivolts)
{
    return QString::asprintf("%.3fV", double(float(millivolts) / 1000.0f));
}

QString formatAmps(qint32 milliamps)
{
    return QString::asprintf("%.3fA", double(float(milliamps) / 1000.0f));
}

QString formatAmpHours(quint16 milliampHours)
{
    return QString::asprintf("%.3fAh", double(float(milliampHours) / 1000.0f));
}

QString formatCount(unsigned value)
{
    return QString::asprintf("%d", int(value));
}

QString formatPercent(quint16 percent)
{
    return QString::asprintf("%d%%", int(percent));
}

QString formatCelsius(qint16 deciCelsius)
{
    return QString::asprintf("%.1f°C", double(float(deciCelsius) / 10.0f));
}

bool operator==(const ConfigRecord &a, const ConfigRecord &b)
{
    return a.batteryType == b.batteryType && a.cellCount == b.cellCount
        && a.cycleCount == b.cycleCount && a.tempUpperDeci == b.tempUpperDeci
        && a.tempLowerDeci == b.tempLowerDeci && a.designCapacity2mAh == b.designCapacity2mAh
        && a.chargeMax2mA == b.chargeMax2mA && a.dischargeMax2mA == b.dischargeMax2mA
        && a.chargeCutoff2mA == b.chargeCutoff2mA && a.underVoltageMv == b.underVoltageMv
        && a.overVoltageMv == b.overVoltageMv;
}

bool operator!=(const ConfigRecord &a, const ConfigRecord &b)
{
    return !(a == b);
}

ConfigRecord decodeConfig(const quint8 *frame)
{
    ConfigRecord record;
    int pos = HeaderLength;
    record.batteryType = frame[pos++];
    record.cellCount = frame[pos++];
    record.cycleCount = readWord(frame, pos);
    record.tempUpperDeci = qint16(readWord(frame, pos));
    record.tempLowerDeci = qint16(readWord(frame, pos));
    record.designCapacity2mAh = readWord(frame, pos);
    record.chargeMax2mA = readWord(frame, pos);
    record.dischargeMax2mA = readWord(frame, pos);
    record.chargeCutoff2mA = readWord(frame, pos);
    record.underVoltageMv = readWord(frame, pos);
    record.overVoltageMv = readWord(frame, pos);
    Q_ASSERT(pos == ConfigRecordEnd);
    return record;
}

QByteArray buildConfigFrame(const ConfigRecord &record, quint8 function, quint16 registers)
{
    QByteArray frame;
    startFrame(frame, function, registers);
    appendByte(frame, record.batteryType);
    appendByte(frame, record.cellCount);
    appendWord(frame, record.cycleCount);
    appendWord(frame, record.tempUpperDeci);
    appendWord(frame, record.tempLowerDeci);
    appendWord(frame, record.designCapacity2mAh);
    appendWord(frame, record.chargeMax2mA);
    appendWord(frame, record.dischargeMax2mA);
    appendWord(frame, record.chargeCutoff2mA);
    appendWord(frame, record.underVoltageMv);
    appendWord(frame, record.overVoltageMv);
    finishFrame(frame);
    return frame;
}

ParamPageValues pageValuesFromConfig(const ConfigRecord &record)
{
    const auto number = [](int value) { return QString::asprintf("%d", value); };

    ParamPageValues page;
    if (record.batteryType == 1 || record.batteryType == 2)
        page.batTypeIndex = record.batteryType;
    if (record.cellCount >= 1 && record.cellCount <= MaxCells)
        page.cellNumIndex = record.cellCount - 1;
    page.cycleCnt = number(record.cycleCount);
    page.tempUp = number(record.tempUpperDeci / 10);
    page.tempDown = number(record.tempLowerDeci / 10);
    page.designCap = number(record.designCapacity2mAh * 2);
    page.chargeMax = number(record.chargeMax2mA * 2);
    page.disChargeMax = number(record.dischargeMax2mA * 2);
    page.chargeShutdown = number(record.chargeCutoff2mA * 2);
    page.lowVoltage = number(record.underVoltageMv);
    page.overVoltage = number(record.overVoltageMv);
    return page;
}

ParamWrite buildParamWrite(const ParamPageInput &input, quint8 &batType)
{
    ParamWrite result;
    QByteArray frame;
    startFrame(frame, FunctionWrite, RegisterWrite);

    // False when the value failed its field's test.
    const auto check = [&result](bool parsed, qint64 value, ConfigField field, quint8 type) {
        WriteRange range;
        if (!writeRange(field, type, range))
            return true;
        if (parsed && value >= range.low && value <= range.high)
            return true;
        result.failures.append(QString::fromUtf8(range.failure));
        return false;
    };
    // Wide enough that the temperatures' factor of ten cannot overflow.
    const auto field = [&](const QString &text, qint64 scale, ConfigField which, qint64 divisor) {
        qint64 value = 0;
        const bool parsed = parseField(text, value);
        value *= scale;
        check(parsed, value, which, 0);
        appendWord(frame, value / divisor);
    };

    const qint64 typeIndex = input.batTypeIndex;
    if (check(true, typeIndex, ConfigField::BatteryType, 0))
        batType = quint8(typeIndex);
    appendByte(frame, quint8(typeIndex));

    // The box holds the count less one.
    const qint64 cellCount = qint64(input.cellNumIndex) + 1;
    check(true, cellCount, ConfigField::CellCount, 0);
    appendByte(frame, quint8(cellCount));

    field(input.cycleCnt, 1, ConfigField::CycleCount, 1);
    field(input.tempUp, 10, ConfigField::TempUpper, 1);
    field(input.tempDown, 10, ConfigField::TempLower, 1);
    field(input.designCap, 1, ConfigField::DesignCapacity, 2);
    field(input.chargeMax, 1, ConfigField::ChargeMax, 2);
    field(input.disChargeMax, 1, ConfigField::DischargeMax, 2);
    field(input.chargeShutdown, 1, ConfigField::ChargeCutoff, 2);
    field(input.lowVoltage, 1, ConfigField::UnderVoltage, 1);

    qint64 overVoltage = 0;
    const bool overParsed = parseField(input.overVoltage, overVoltage);
    check(overParsed, overVoltage, ConfigField::OverVoltage, batType);
    appendWord(frame, overVoltage);

    Q_ASSERT(frame.size() == ConfigRecordEnd);
    if (result.ok()) {
        finishFrame(frame);
        result.frame = frame;
    }
    return result;
}

QByteArray buildInfoReply(const StatusRecord &record)
{
    QByteArray frame;
    startFrame(frame, FunctionRead, RegisterInfo);
    appendByte(frame, record.cellCount);
    const int carried = qMin(int(record.cellCount), MaxCells);
    for (int i = 0; i < carried; ++i)
        appendWord(frame, record.cellMillivolts[i]);
    appendWord(frame, record.totalMillivolts);
    appendWord(frame, record.packMillivolts);
    const auto current = quint32(record.currentMilliamps);
    appendWord(frame, current >> 16);
    appendWord(frame, current & 0xFFFF);
    appendWord(frame, record.actualCapacityMah);
    appendWord(frame, record.remainingCapacityMah);
    appendWord(frame, record.cycleCount);
    appendWord(frame, record.stateOfCharge);
    appendWord(frame, record.temperatureDeci);
    finishFrame(frame);
    return frame;
}

QByteArray buildWriteAck(quint8 status)
{
    QByteArray frame;
    startFrame(frame, FunctionWrite, RegisterWrite);
    appendByte(frame, status);
    finishFrame(frame);
    return frame;
}

} // namespace bms
