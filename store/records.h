#pragma once

// What the store keeps, in the shapes its writer takes and its queries give back. Values are the
// integers the pack sent (mV, mA, mAh, tenths of °C, %); times are UTC milliseconds.

#include "bms/protocol.h"

#include <QString>
#include <QtGlobal>

namespace store {

// A pack's energy and charge totals (see monitor/energy.h for how they are integrated).
struct Energy
{
    double chargedWh = 0;
    double dischargedWh = 0;
    double chargedAh = 0;
    double dischargedAh = 0;
    qint64 gaps = 0; // intervals too long to integrate
};

// What happened to a pack's link; names as stored in events.kind.
enum class EventKind {
    Attached, // the adapter was opened; detail: its port
    Detached, // the link was lost; detail: why
    Missed, // readings without a valid reply; one row per run, count and end_ms grow
    Online,
    Offline, // detail: why
    Dropped, // readings the store could not keep (queue full, disk full); count, end_ms
    Stopped, // the writer closed cleanly
};
QString eventKindName(EventKind kind);

struct AlarmRecord
{
    qint64 timeMs = 0;
    QString packId;
    QString rule;
    bool raised = true;
    QString severity; // "warning", "critical"
    QString quantity; // "cell_voltage", …
    double value = 0; // in the quantity's unit
    double limit = 0;
    int cell = 0; // 1-based; 0 when no single cell applies
};

} // namespace store
