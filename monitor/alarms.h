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
    // From the health estimates: off until they have the evidence (HealthFigures).
    WeakCell, // the weak cell's resistance over the median of the others'; names the cell
    SocDrift, // the BMS's state of charge minus ours, in points, either way
    StateOfHealth, // learned capacity over design, percent
};
enum class Direction { Above, Below };
enum class Severity { Warning, Critical };

// "cell_voltage", …, "stale"; "above"/"below"; "warning"/"critical". The parse functions return
// false for an unknown name.
QString quantityName(Quantity quantity);
bool parseQuantity(const QString &name, Quantity &quantity);
QString directionName(Direction direction);
QString severityName(Severity severity);
QString quantityUnit(Quantity quantity); // "V", "A", "°C", "%", "s", "×"
QStringList quantityNames(); // every quantity's name, in the enum's order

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
    // A clear of cell_voltage names the cell the alarm was raised for, with its value now; when
    // another cell is the highest (above) or lowest (below) now, that one and its value.
    int extremeCell = 0;
    double extremeValue = 0;
};

// What the extremeCell of a cleared cell_voltage alarm is: "highest" (a rule above) or "lowest".
QString extremeCellRole(const AlarmEvent &event);

// The default rules for a pack with these protection settings (nullptr: they could not be
// read; the rules that need them are left out and `notes` says which). intervalS is the
// reading interval, which stale counts in.
//
// In this order, with these ids:
//   cell_high    any cell at or above over-voltage - 50 mV for 10 s; clear under - 100 mV
//   cell_low     any cell at or below under-voltage + 100 mV for 10 s; clear over + 200 mV
//   cell_spread  highest minus lowest cell at or above 50 mV for 60 s; clear under 30 mV
//   temp_high    at or above the upper limit - 5 °C for 10 s; clear under - 8 °C
//   temp_low     at or below the lower limit + 5 °C for 10 s; clear over + 8 °C
//   soc_low      at or below 20 % for 10 s; clear over 25 %
//   stale        no valid reply for 2.5 intervals: raised by the third reading in a row
//                without one (half an interval of slack either way for the timer), cleared
//                by the next valid reply
//   weak_cell    a cell's resistance 1.25 × the median of the others' or more (or the cell
//                that leaves the others first near empty); clear under 1.15 ×
//   soc_drift    the BMS's state of charge 10 points or more off ours for 60 s; clear under 5
//   capacity_low state of health at or below 80 %; clear over 82 %
// The last three are off until their estimate has the evidence (see HealthFigures).
// The rules next to a protection limit of the pack (cell_high, cell_low, temp_high,
// temp_low) are critical: the BMS is about to cut the pack off. The others are warnings.
// A pack whose limits contradict each other (over-voltage not above under-voltage, upper
// temperature not above lower) gets no rules from them, with a note.
QVector<AlarmRule> defaultRules(const bms::ConfigRecord *settings, double intervalS,
                                QStringList *notes = nullptr);
// The ids defaultRules() can give, in its order, whether or not a pack's settings were read.
QStringList defaultRuleIds();
// What each default watches, known before any pack's settings are, so that a rule file can
// change a default by its id alone; nullptr for an id that is no default.
struct DefaultRuleShape
{
    QString id;
    Quantity quantity;
    Direction direction;
};
const QVector<DefaultRuleShape> &defaultRuleShapes();
const DefaultRuleShape *defaultRuleShape(const QString &id);

// The health estimates the last three defaults watch; a figure not known leaves its rules as
// they are (neither raised nor cleared).
struct HealthFigures
{
    bool weakKnown = false;
    double weakRatio = 0;
    int weakCell = 0;
    bool driftKnown = false;
    double driftPoints = 0; // absolute
    bool sohKnown = false;
    double sohPercent = 0;
};

// How a rule decides, reading by reading (a Schmitt trigger followed by a hold time):
// - inactive: the raise is pending from the first reading whose value meets set; it is
//   raised by a reading whose value meets set once `for` seconds have passed since then; a
//   reading on the safe side of clear drops the pending raise. A value between the two
//   thresholds keeps it pending, so a value hovering at set raises once and does not wait for
//   an unbroken run above it.
// - active: the same the other way round: pending from the first reading on the safe side of
//   clear, cleared by such a reading `for` seconds later, dropped by a reading that meets set.
// For cell_voltage the value is the highest cell (above) or the lowest (below), and a raise
// names that cell; a clear names the cell that was raised, with its value now, and the highest
// or lowest cell now when that is another (extremeCell). Times on the reader's clock (UTC ms); a
// time earlier than the start of a pending hold restarts the hold there.
class AlarmEngine
{
public:
    // Rules with the id of a rule already set keep their state (active, pending) when their
    // quantity and direction stay; rules that are gone or turned off are dropped without an
    // event.
    void setRules(const QVector<AlarmRule> &rules);
    const QVector<AlarmRule> &rules() const;
    // Marks these rules active without an event (restored after a restart): they are cleared
    // only by fresh readings that meet the clear condition, and not raised again meanwhile.
    // Ids not among the rules now are kept and applied when setRules() brings them.
    void restoreActive(const QStringList &ruleIds);
    // The same with the raise events kept (time, value, limit, cell, severity): an alarm shows
    // these until the first fresh reading gives its value and cell now.
    void restoreActive(const QVector<AlarmEvent> &raised);
    // The restored alarms whose value and cell a fresh reading has given since the last call
    // (no event: they were raised before), for those who show the active alarms.
    QVector<AlarmEvent> takeRefreshed();
    // A valid reading at timeMs; the events it causes, in rule order.
    QVector<AlarmEvent> reading(qint64 timeMs, const bms::StatusRecord &record,
                                const HealthFigures *health = nullptr);
    // A reading without a valid reply (or the link down) at timeMs, on the same clock as
    // reading()'s times (the time the reading was due): drives `stale`, whose value is the time
    // since the last valid reading (or since the first call, before any).
    QVector<AlarmEvent> noReply(qint64 timeMs);
    // The active alarms, with the value and cell of their last raise; for an alarm restored by
    // restoreActive(), those of the first fresh reading after it (before one came, those kept
    // with it, or 0), and the time it was raised (0 when not kept).
    QVector<AlarmEvent> active() const;
    // Restored alarms whose rule is not among the rules now (one that needs the pack's settings,
    // not read yet): still active as they were kept, though nothing evaluates them until
    // setRules() brings their rule.
    QVector<AlarmEvent> restoredWithoutRule() const { return m_restorePending; }

private:
    struct RuleState
    {
        bool active = false;
        bool pending = false; // a raise (inactive) or a clear (active) waits for its hold time
        qint64 pendingSinceMs = 0;
        AlarmEvent raised; // the last raise
        bool restored = false; // active by restoreActive(), no reading seen since
    };
    void evaluate(int index, qint64 timeMs, double value, int cell, QVector<AlarmEvent> &events);
    AlarmEvent event(int index, qint64 timeMs, bool raised, double value, int cell) const;

    QVector<AlarmRule> m_rules;
    QVector<RuleState> m_states; // one per rule
    QVector<AlarmEvent> m_restorePending;
    QVector<AlarmEvent> m_refreshed;
    bool m_seenAny = false;
    qint64 m_firstMs = 0;
    bool m_haveValid = false;
    qint64 m_lastValidMs = 0;
};

} // namespace monitor
