#pragma once

#include <QtGlobal>

// Table-driven Modbus CRC (CRC-16/MODBUS). The result holds the CRC with its
// two bytes swapped: its high byte is the CRC's low byte, which goes on the
// wire first. See appendCrc()/crcMatches() in protocol.h for the wire rule.
quint16 CalculateCRC16(const quint8 *MsgByte, quint16 dataLen);

// The two tables published with the Modbus CRC.
extern const quint8 CRCHiTable[256];
extern const quint8 CRCLoTable[256];
