#pragma once

// The BMS request/reply frames: assembly of the host's requests, the tests a
// received block goes through, decoding of the status and configuration
// records, the page conversions and the range tests of a parameter write.
// QtCore only: no widget, no serial port.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace bms {

constexpr quint8 Header0 = 0xFE;
constexpr quint8 Header1 = 0xEF;
constexpr quint8 FunctionRead = 0x33;
constexpr quint8 FunctionWrite = 0x44;
constexpr quint16 RegisterInfo = 0x0102;
constexpr quint16 RegisterParam = 0x0304;
constexpr quint16 RegisterWrite = 0x0506;

// Largest block the intake accepts; also the size of the decode buffer.
constexpr int AnalysisBufSize = 99;
constexpr int MinBlockLength = 7;
constexpr int MinInfoReplyLength = 27;
constexpr int ParamReplyLength = 28;
constexpr int WriteAckLength = 9;
constexpr int ParamWriteLength = 28;
constexpr int MaxCells = 4;

// ---- frame assembly -------------------------------------------------------

// Appends the CRC over every byte of `frame`: the result's high byte first,
// then its low byte (the CRC's low byte goes first on the wire).
void appendCrc(QByteArray &frame);
// True when the last two of the first `frameLength` bytes carry the CRC of
// the bytes before them.
bool crcMatches(const quint8 *data, int frameLength);

QByteArray infoRequest(); // FE EF 03 33 01 02 B0 08
QByteArray paramRequest(); // FE EF 03 33 03 04 31 6A

// ---- reply intake ---------------------------------------------------------

enum class ReplyKind { None, InfoReply, ParamReply, WriteAck };

struct Analysis
{
    // The kind the block was routed to; None when it failed the length
    // window, the header, the function code or the register pair.
    ReplyKind kind = ReplyKind::None;
    // True once the kind's minimum length passed and both CRC values were
    // formed (checkCrc, recvCrc are then meaningful).
    bool crcCompared = false;
    // True when the CRC matched: the block is to be handed to its handler.
    bool accepted = false;
    quint16 checkCrc = 0; // as received: first CRC byte * 256 + second
    quint16 recvCrc = 0; // CalculateCRC16 over the bytes before the CRC
    quint8 status = 0; // write acknowledgement status byte (byte 6)
};

// The shortest info reply that carries every field for the cell count it
// announces: 27 bytes and two per cell voltage, at most four of them.
constexpr int infoReplyLength(quint8 cellCount)
{
    return MinInfoReplyLength + 2 * (cellCount < MaxCells ? cellCount : MaxCells);
}

// Runs the tests of one quiet-time block in their order (length window 7..99,
// header, function code, register pair for reads, minimum length of the kind
// (for an info reply, of the cell count it announces), CRC). Zero-fills `analysisBuf` first, then
// copies into it what the kind takes (all bytes of an info reply, the first 28 of a parameter
// reply, the first 9 of a write acknowledgement).
Analysis analyseBlock(const QByteArray &block, quint8 (&analysisBuf)[AnalysisBufSize]);

// ---- status record (info reply) -------------------------------------------

struct StatusRecord
{
    quint8 cellCount = 0; // N as reported
    int cellsCarried = 0; // k = min(N, 4)
    quint16 cellMillivolts[MaxCells] = {0, 0, 0, 0}; // 0 for rows not carried
    quint16 totalMillivolts = 0;
    quint16 packMillivolts = 0;
    qint32 currentMilliamps = 0;
    quint16 actualCapacityMah = 0;
    quint16 remainingCapacityMah = 0;
    quint16 cycleCount = 0;
    quint16 stateOfCharge = 0;
    qint16 temperatureDeci = 0; // tenths of a degree Celsius
};

// The pack's power: pack voltage times current, with the device's sign (positive while
// charging), in milliwatts, rounded.
qint64 powerMilliwatts(const StatusRecord &record);

// Field by field, every cell voltage slot included.
bool operator==(const StatusRecord &a, const StatusRecord &b);
bool operator!=(const StatusRecord &a, const StatusRecord &b);

// Reads the record with a running position from offset 6 of a zero-filled
// 99-byte buffer; positions past the received block read as zero.
StatusRecord decodeStatus(const quint8 (&analysisBuf)[AnalysisBufSize]);

// Label texts, printf-style from single-precision values.
QString formatVolts(quint16 millivolts); // "%.3fV"
QString formatAmps(qint32 milliamps); // "%.3fA"
QString formatAmpHours(quint16 milliampHours); // "%.3fAh"
QString formatCount(unsigned value); // "%d"
QString formatPercent(quint16 percent); // "%d%%"
QString formatCelsius(qint16 deciCelsius); // "%.1f°C"

// ---- configuration record (parameter reply / parameter write) -------------

struct ConfigRecord
{
    quint8 batteryType = 0; // 1 ternary lithium, 2 LiFePO4
    quint8 cellCount = 0; // 1..4
    quint16 cycleCount = 0;
    qint16 tempUpperDeci = 0; // tenths of a degree Celsius
    qint16 tempLowerDeci = 0;
    quint16 designCapacity2mAh = 0; // units of 2 mAh
    quint16 chargeMax2mA = 0; // units of 2 mA
    quint16 dischargeMax2mA = 0;
    quint16 chargeCutoff2mA = 0;
    quint16 underVoltageMv = 0;
    quint16 overVoltageMv = 0;
};

bool operator==(const ConfigRecord &a, const ConfigRecord &b);
bool operator!=(const ConfigRecord &a, const ConfigRecord &b);

// Reads bytes 6..25 of a parameter reply or parameter write.
ConfigRecord decodeConfig(const quint8 *frame);
// The 28-byte frame with this record (function 0x44, registers 05 06 for a
// parameter write; the simulator uses 0x33, 03 04 for its parameter reply).
QByteArray buildConfigFrame(const ConfigRecord &record, quint8 function, quint16 registers);

// What the parameter page is filled with from a good parameter reply.
struct ParamPageValues
{
    int batTypeIndex = -1; // -1: leave the combo box (and batType) unchanged
    int cellNumIndex = -1; // -1: leave the combo box unchanged
    QString cycleCnt, tempUp, tempDown, designCap, chargeMax, disChargeMax, chargeShutdown,
        lowVoltage, overVoltage;
};
ParamPageValues pageValuesFromConfig(const ConfigRecord &record);

// What the page holds when the user presses the set button.
struct ParamPageInput
{
    int batTypeIndex = 0;
    int cellNumIndex = 0;
    QString cycleCnt, tempUp, tempDown, designCap, chargeMax, disChargeMax, chargeShutdown,
        lowVoltage, overVoltage;
};

struct ParamWrite
{
    QStringList failures; // one line per failed range test, in table order
    QByteArray frame; // the 28-byte parameter write; empty on failure
    bool ok() const { return failures.isEmpty(); }
};

// The fields of the configuration record, in record order.
enum class ConfigField {
    BatteryType,
    CellCount,
    CycleCount,
    TempUpper,
    TempLower,
    DesignCapacity,
    ChargeMax,
    DischargeMax,
    ChargeCutoff,
    UnderVoltage,
    OverVoltage,
};

// What the host allows a parameter write to carry, inclusive, in the units a user types: code,
// cells, cycles, tenths of a degree Celsius, mAh, mA, mV (the currents and the capacity before
// halving).
struct WriteRange
{
    qint64 low = 0;
    qint64 high = 0;
    const char *failure = nullptr; // the parameter page's log line when a value falls outside
};

// The range of `field`; the over-voltage range depends on the battery type. False when the field
// is not tested for this type (the over-voltage value of a type other than 1 or 2).
bool writeRange(ConfigField field, quint8 batteryType, WriteRange &range);

// Runs every range test in table order and assembles the parameter write.
// `batType` takes the type index when it passes its test, before the
// over-voltage test reads it. A non-empty text that is not a decimal integer
// fails its field's test; an empty text counts as 0.
ParamWrite buildParamWrite(const ParamPageInput &input, quint8 &batType);

// Helpers for the simulated device and tests.
QByteArray buildInfoReply(const StatusRecord &record); // k = min(N, 4) voltages
QByteArray buildWriteAck(quint8 status);

} // namespace bms
