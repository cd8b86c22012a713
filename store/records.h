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
    ClockJump, // a reading stamped far from where the clock should be; detail: by how much
    // The alarm command's run for the alarm event of the same pack and time whose rule and
    // state the detail names ("cell_high raised"): queued and not run yet (a stop, or beyond
    // the command's queue), run, failed, or not run because it was too old at the next start.
    AlarmUndelivered,
    AlarmDelivered,
    AlarmFailed,
    AlarmExpired,
};
QString eventKindName(EventKind kind);
// The detail of an alarm command's event row: the rule and state of its alarm event.
inline QString alarmCommandDetail(const QString &rule, bool raised)
{
    return rule + (raised ? QStringLiteral(" raised") : QStringLiteral(" cleared"));
}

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
    // What the alarm command did with the event (as EventKind's Alarm… names it); empty when
    // serve ran none for it.
    QString command = QString();
};

// The aggregated fields, in the order of the step output.
enum class Field {
    Cell1,
    Cell2,
    Cell3,
    Cell4,
    TotalVoltage,
    PackVoltage,
    Current,
    ActualCapacity,
    RemainingCapacity,
    Cycles,
    Soc,
    Temperature,
};
constexpr int FieldCount = 12;

struct FieldStats
{
    // False when some reading of the step did not carry the field (a cell beyond the pack's
    // count): min, max and mean are then not given.
    bool present = false;
    qint64 min = 0;
    qint64 max = 0;
    qint64 sum = 0;
    qint64 count = 0; // readings that carried it
    double mean() const;
};

// The energy and charge that went through a pack in a step of time.
struct EnergyStep
{
    QString packId;
    qint64 startMs = 0;
    qint64 endMs = 0;
    qint64 readings = 0; // readings that gave it; 0: no reading in the step
    Energy energy; // gaps unused
};

// A pack's or a bank's health estimates as serve last wrote them: the report as the API gives
// it, and (packs only) the engine's state to continue from.
struct HealthRecord
{
    QString id; // the pack's id, or the bank's name
    qint64 timeMs = 0;
    QByteArray report; // JSON
    QByteArray state; // JSON; empty for a bank
};

} // namespace store
