#pragma once

// Alarms over a pack's readings: rules with a set and a clear threshold (hysteresis) and a hold
// time, defaults derived from the pack's own protection settings, and the engine that turns a
// sequence of readings into raised and cleared events. Pure: readings and times in, events out;
// no clock, no I/O.
//
// Units, in rule files and events alike: volts (cell_voltage, cell_spread, pack_voltage),
// amperes (charge_current, discharge_current: both as positive magnitudes), degrees Celsius
// (temperature), percent (soc), seconds without a valid reply (stale).

#include "bms/protocol.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

namespace monitor {

enum class Quantity {
    CellVoltage, // every cell on its own; the event names the cell
    CellSpread, // highest minus lowest cell
    PackVoltage,
    ChargeCurrent,
    DischargeCurrent,
    Temperature,
    Soc,
    Stale,
};
enum class Direction { Above, Below };
enum class Severity { Warning, Critical };

// "cell_voltage", …, "stale"; "above"/"below"; "warning"/"critical". The parse functions return
// false for an unknown name.
QString quantityName(Quantity quantity);
bool parseQuantity(const QString &name, Quantity &quantity);
QString directionName(Direction direction);
QString severityName(Severity severity);
QString quantityUnit(Quantity quantity); // "V", "A", "°C", "%", "s"

struct AlarmRule
{
    QString id; // [a-z0-9_]+, unique among a pack's rules
    Quantity quantity = Quantity::CellVoltage;
    Direction direction = Direction::Above;
    double set = 0; // raised when the value passes it (above: value >= set; below: <= set)
    double clear = 0; // cleared when the value is back on the safe side of it
    double forS = 0; // the condition must hold this long (the clear condition too)
    Severity severity = Severity::Warning;
    bool enabled = true;
};

struct AlarmEvent
{
    qint64 timeMs = 0; // UTC ms
    QString ruleId;
    bool raised = true; // false: cleared
    Severity severity = Severity::Warning;
    Quantity quantity = Quantity::CellVoltage;
    double value = 0; // in the quantity's unit
    double limit = 0; // the set threshold when raised, the clear threshold when cleared
    int cell = 0; // 1-based for cell_voltage; 0 when no single cell applies
};

// The default rules for a pack with these protection settings (nullptr: they could not be
// read; the rules that need them are left out and `notes` says which). intervalS is the
// reading interval (stale after three of them).
QVector<AlarmRule> defaultRules(const bms::ConfigRecord *settings, double intervalS,
                                QStringList *notes = nullptr);

// A user's rule file (JSON): changes, adds or turns off rules. Every problem is listed, one
// line each; the file is usable only when `problems` stays empty.
struct RuleChanges
{
    QVector<AlarmRule> rules; // complete rules (added or replacing a default of the same id)
    QStringList disabled; // ids turned off
    // ... fields the implementation needs for partial changes of a default rule
};
bool parseRuleFile(const QByteArray &json, RuleChanges &changes, QStringList &problems);
QVector<AlarmRule> effectiveRules(const QVector<AlarmRule> &defaults, const RuleChanges &changes);

class AlarmEngine
{
public:
    void setRules(const QVector<AlarmRule> &rules);
    const QVector<AlarmRule> &rules() const;
    // Marks these rules active without an event (restored after a restart): they are cleared
    // only by fresh readings that meet the clear condition, and not raised again meanwhile.
    void restoreActive(const QStringList &ruleIds);
    // A valid reading at timeMs; the events it causes, in rule order.
    QVector<AlarmEvent> reading(qint64 timeMs, const bms::StatusRecord &record);
    // A reading without a valid reply (or the link down) at timeMs: drives `stale`.
    QVector<AlarmEvent> noReply(qint64 timeMs);
    // The active alarms, with the value and cell of their last raise.
    QVector<AlarmEvent> active() const;
};

} // namespace monitor
