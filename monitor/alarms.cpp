#include "monitor/alarms.h"

#include <algorithm>
#include <cmath>

namespace monitor {

namespace {

    struct QuantityInfo
    {
        Quantity quantity;
        const char *name;
        const char *unit;
    };
    const QuantityInfo quantityInfos[] = {
        {Quantity::CellVoltage, "cell_voltage", "V"},
        {Quantity::CellSpread, "cell_spread", "V"},
        {Quantity::PackVoltage, "pack_voltage", "V"},
        {Quantity::ChargeCurrent, "charge_current", "A"},
        {Quantity::DischargeCurrent, "discharge_current", "A"},
        {Quantity::Temperature, "temperature", "°C"},
        {Quantity::Soc, "soc", "%"},
        {Quantity::Stale, "stale", "s"},
        {Quantity::WeakCell, "weak_cell", "×"},
        {Quantity::SocDrift, "soc_drift", "%"},
        {Quantity::StateOfHealth, "state_of_health", "%"},
    };

    // Hold times of the defaults: long enough to let a load step or a charger's pulse pass,
    // short next to the minutes a cell takes to drift onto a protection limit.
    constexpr double DefaultHoldS = 10;
    constexpr double SpreadHoldS = 60;
    // A drift is a slow thing; a minute keeps a moment of disagreement (a rest correction
    // landing) from raising it.
    constexpr double DriftHoldS = 60;

    AlarmRule rule(const char *id, Quantity quantity, Direction direction, double set, double clear,
                   double forS, Severity severity)
    {
        AlarmRule r;
        r.id = QLatin1String(id);
        r.quantity = quantity;
        r.direction = direction;
        r.set = set;
        r.clear = clear;
        r.forS = forS;
        r.severity = severity;
        return r;
    }

    bool meetsSet(const AlarmRule &rule, double value)
    {
        return rule.direction == Direction::Above ? value >= rule.set : value <= rule.set;
    }

    bool meetsClear(const AlarmRule &rule, double value)
    {
        return rule.direction == Direction::Above ? value < rule.clear : value > rule.clear;
    }

    qint64 holdMs(const AlarmRule &rule)
    {
        return qint64(std::llround(rule.forS * 1000));
    }

} // namespace

QString quantityName(Quantity quantity)
{
    for (const QuantityInfo &q : quantityInfos) {
        if (q.quantity == quantity)
            return QLatin1String(q.name);
    }
    return QString();
}

bool parseQuantity(const QString &name, Quantity &quantity)
{
    for (const QuantityInfo &q : quantityInfos) {
        if (name == QLatin1String(q.name)) {
            quantity = q.quantity;
            return true;
        }
    }
    return false;
}

QString directionName(Direction direction)
{
    return direction == Direction::Above ? QStringLiteral("above") : QStringLiteral("below");
}

QString severityName(Severity severity)
{
    return severity == Severity::Warning ? QStringLiteral("warning") : QStringLiteral("critical");
}

QString quantityUnit(Quantity quantity)
{
    for (const QuantityInfo &q : quantityInfos) {
        if (q.quantity == quantity)
            return QString::fromUtf8(q.unit);
    }
    return QString();
}

QStringList quantityNames()
{
    QStringList names;
    for (const QuantityInfo &q : quantityInfos)
        names << QLatin1String(q.name);
    return names;
}

// What the defaults watch, in defaultRules()' order; a rule added there gets a row here.
const QVector<DefaultRuleShape> &defaultRuleShapes()
{
    static const QVector<DefaultRuleShape> shapes = {
        {QStringLiteral("cell_high"), Quantity::CellVoltage, Direction::Above},
        {QStringLiteral("cell_low"), Quantity::CellVoltage, Direction::Below},
        {QStringLiteral("cell_spread"), Quantity::CellSpread, Direction::Above},
        {QStringLiteral("temp_high"), Quantity::Temperature, Direction::Above},
        {QStringLiteral("temp_low"), Quantity::Temperature, Direction::Below},
        {QStringLiteral("soc_low"), Quantity::Soc, Direction::Below},
        {QStringLiteral("stale"), Quantity::Stale, Direction::Above},
        {QStringLiteral("weak_cell"), Quantity::WeakCell, Direction::Above},
        {QStringLiteral("soc_drift"), Quantity::SocDrift, Direction::Above},
        {QStringLiteral("capacity_low"), Quantity::StateOfHealth, Direction::Below},
    };
    return shapes;
}

const DefaultRuleShape *defaultRuleShape(const QString &id)
{
    for (const DefaultRuleShape &shape : defaultRuleShapes()) {
        if (shape.id == id)
            return &shape;
    }
    return nullptr;
}

QString extremeCellRole(const AlarmEvent &event)
{
    // A clear lies on the safe side of its limit: below it for a rule above.
    return event.extremeValue < event.limit ? QStringLiteral("highest") : QStringLiteral("lowest");
}

QStringList defaultRuleIds()
{
    QStringList ids;
    for (const DefaultRuleShape &shape : defaultRuleShapes())
        ids << shape.id;
    return ids;
}

QVector<AlarmRule> defaultRules(const bms::ConfigRecord *settings, double intervalS,
                                QStringList *notes)
{
    const auto note = [notes](const QString &text) {
        if (notes)
            notes->append(text);
    };
    bool cellLimits = false, temperatureLimits = false;
    if (!settings) {
        note(QStringLiteral("cell_high, cell_low, temp_high and temp_low are off: the pack's "
                            "protection settings could not be read"));
    } else {
        cellLimits = settings->overVoltageMv > settings->underVoltageMv;
        if (!cellLimits)
            note(QStringLiteral("cell_high and cell_low are off: the pack's over-voltage (%1 mV) "
                                "is not above its under-voltage (%2 mV)")
                     .arg(settings->overVoltageMv)
                     .arg(settings->underVoltageMv));
        temperatureLimits = settings->tempUpperDeci > settings->tempLowerDeci;
        if (!temperatureLimits)
            note(QStringLiteral("temp_high and temp_low are off: the pack's upper temperature "
                                "limit (%1 °C) is not above its lower one (%2 °C)")
                     .arg(settings->tempUpperDeci / 10.0)
                     .arg(settings->tempLowerDeci / 10.0));
    }

    QVector<AlarmRule> rules;
    if (cellLimits) {
        const int over = settings->overVoltageMv, under = settings->underVoltageMv;
        rules << rule("cell_high", Quantity::CellVoltage, Direction::Above, (over - 50) / 1000.0,
                      (over - 100) / 1000.0, DefaultHoldS, Severity::Critical)
              << rule("cell_low", Quantity::CellVoltage, Direction::Below, (under + 100) / 1000.0,
                      (under + 200) / 1000.0, DefaultHoldS, Severity::Critical);
    }
    rules << rule("cell_spread", Quantity::CellSpread, Direction::Above, 0.050, 0.030, SpreadHoldS,
                  Severity::Warning);
    if (temperatureLimits) {
        const int upper = settings->tempUpperDeci, lower = settings->tempLowerDeci;
        rules << rule("temp_high", Quantity::Temperature, Direction::Above, (upper - 50) / 10.0,
                      (upper - 80) / 10.0, DefaultHoldS, Severity::Critical)
              << rule("temp_low", Quantity::Temperature, Direction::Below, (lower + 50) / 10.0,
                      (lower + 80) / 10.0, DefaultHoldS, Severity::Critical);
    }
    rules << rule("soc_low", Quantity::Soc, Direction::Below, 20, 25, DefaultHoldS,
                  Severity::Warning)
          << rule("stale", Quantity::Stale, Direction::Above, 2.5 * intervalS, intervalS, 0,
                  Severity::Warning)
          << rule("weak_cell", Quantity::WeakCell, Direction::Above, 1.25, 1.15, 0,
                  Severity::Warning)
          << rule("soc_drift", Quantity::SocDrift, Direction::Above, 10, 5, DriftHoldS,
                  Severity::Warning)
          << rule("capacity_low", Quantity::StateOfHealth, Direction::Below, 80, 82, 0,
                  Severity::Warning);
    return rules;
}

void AlarmEngine::setRules(const QVector<AlarmRule> &rules)
{
    QVector<RuleState> states(rules.size());
    for (int i = 0; i < rules.size(); ++i) {
        const AlarmRule &r = rules[i];
        for (int j = 0; j < m_rules.size(); ++j) {
            const AlarmRule &old = m_rules[j];
            if (old.id == r.id && old.enabled && old.quantity == r.quantity
                && old.direction == r.direction) {
                states[i] = m_states[j];
                break;
            }
        }
        if (!r.enabled)
            states[i] = RuleState();
    }
    m_rules = rules;
    m_states = states;
    const QVector<AlarmEvent> pending = m_restorePending;
    m_restorePending.clear();
    restoreActive(pending);
}

const QVector<AlarmRule> &AlarmEngine::rules() const
{
    return m_rules;
}

void AlarmEngine::restoreActive(const QStringList &ruleIds)
{
    QVector<AlarmEvent> raised;
    for (const QString &id : ruleIds) {
        AlarmEvent e;
        e.ruleId = id;
        raised << e;
    }
    restoreActive(raised);
}

void AlarmEngine::restoreActive(const QVector<AlarmEvent> &raised)
{
    for (const AlarmEvent &kept : raised) {
        bool found = false;
        for (int i = 0; i < m_rules.size(); ++i) {
            if (m_rules[i].id != kept.ruleId || !m_rules[i].enabled)
                continue;
            found = true;
            RuleState &state = m_states[i];
            if (!state.active) {
                state = RuleState();
                state.active = true;
                state.restored = true;
                state.raised = event(i, kept.timeMs, true, kept.value, kept.cell);
                if (kept.timeMs != 0) { // kept with its event: as it was raised
                    state.raised.limit = kept.limit;
                    state.raised.severity = kept.severity;
                }
            }
        }
        const auto same = [&kept](const AlarmEvent &e) { return e.ruleId == kept.ruleId; };
        if (!found && std::none_of(m_restorePending.cbegin(), m_restorePending.cend(), same))
            m_restorePending.append(kept);
    }
}

QVector<AlarmEvent> AlarmEngine::takeRefreshed()
{
    QVector<AlarmEvent> refreshed;
    refreshed.swap(m_refreshed);
    return refreshed;
}

AlarmEvent AlarmEngine::event(int index, qint64 timeMs, bool raised, double value, int cell) const
{
    const AlarmRule &r = m_rules[index];
    AlarmEvent e;
    e.timeMs = timeMs;
    e.ruleId = r.id;
    e.raised = raised;
    e.severity = r.severity;
    e.quantity = r.quantity;
    e.value = value;
    e.limit = raised ? r.set : r.clear;
    e.cell = cell;
    return e;
}

void AlarmEngine::evaluate(int index, qint64 timeMs, double value, int cell,
                           QVector<AlarmEvent> &events)
{
    const AlarmRule &r = m_rules[index];
    RuleState &state = m_states[index];
    if (state.restored) {
        // What is active now, for those who show it; no event: it was raised before.
        state.restored = false;
        state.raised.value = value;
        state.raised.cell = cell;
        m_refreshed.append(state.raised);
    }
    // Inactive, the rule waits to raise; active, to clear.
    const bool toward = state.active ? meetsClear(r, value) : meetsSet(r, value);
    const bool away = state.active ? meetsSet(r, value) : meetsClear(r, value);
    if (away) {
        state.pending = false;
        return;
    }
    if (!toward)
        return; // between the thresholds: a pending hold goes on
    if (!state.pending || timeMs < state.pendingSinceMs) {
        state.pending = true;
        state.pendingSinceMs = timeMs;
    }
    if (timeMs - state.pendingSinceMs < holdMs(r))
        return;
    state.pending = false;
    state.active = !state.active;
    const AlarmEvent e = event(index, timeMs, state.active, value, cell);
    if (state.active)
        state.raised = e;
    events.append(e);
}

QVector<AlarmEvent> AlarmEngine::reading(qint64 timeMs, const bms::StatusRecord &record,
                                         const HealthFigures *health)
{
    if (!m_seenAny) {
        m_seenAny = true;
        m_firstMs = timeMs;
    }
    m_haveValid = true;
    m_lastValidMs = timeMs;

    const int cells = qBound(0, record.cellsCarried, bms::MaxCells);
    int highest = 0, lowest = 0; // indices of the highest and lowest cell
    for (int c = 1; c < cells; ++c) {
        if (record.cellMillivolts[c] > record.cellMillivolts[highest])
            highest = c;
        if (record.cellMillivolts[c] < record.cellMillivolts[lowest])
            lowest = c;
    }

    QVector<AlarmEvent> events;
    for (int i = 0; i < m_rules.size(); ++i) {
        const AlarmRule &r = m_rules[i];
        if (!r.enabled)
            continue;
        switch (r.quantity) {
        case Quantity::CellVoltage: {
            if (cells == 0)
                break;
            const int c = r.direction == Direction::Above ? highest : lowest;
            const int raisedCell = m_states[i].active ? m_states[i].raised.cell : 0;
            const int before = int(events.size());
            evaluate(i, timeMs, record.cellMillivolts[c] / 1000.0, c + 1, events);
            // The clear is about the cell that was raised, even when another leads now.
            if (events.size() > before && !events.last().raised && raisedCell > 0
                && raisedCell <= cells && raisedCell != c + 1) {
                AlarmEvent &cleared = events.last();
                cleared.extremeCell = cleared.cell;
                cleared.extremeValue = cleared.value;
                cleared.cell = raisedCell;
                cleared.value = record.cellMillivolts[raisedCell - 1] / 1000.0;
            }
            break;
        }
        case Quantity::CellSpread:
            if (cells < 2)
                break;
            evaluate(i, timeMs,
                     (record.cellMillivolts[highest] - record.cellMillivolts[lowest]) / 1000.0, 0,
                     events);
            break;
        case Quantity::PackVoltage:
            evaluate(i, timeMs, record.packMillivolts / 1000.0, 0, events);
            break;
        case Quantity::ChargeCurrent:
            evaluate(i, timeMs, qMax(record.currentMilliamps, 0) / 1000.0, 0, events);
            break;
        case Quantity::DischargeCurrent:
            evaluate(i, timeMs, qMax(-qint64(record.currentMilliamps), qint64(0)) / 1000.0, 0,
                     events);
            break;
        case Quantity::Temperature:
            evaluate(i, timeMs, record.temperatureDeci / 10.0, 0, events);
            break;
        case Quantity::Soc:
            evaluate(i, timeMs, record.stateOfCharge, 0, events);
            break;
        case Quantity::Stale:
            evaluate(i, timeMs, 0, 0, events);
            break;
        case Quantity::WeakCell:
            if (health && health->weakKnown)
                evaluate(i, timeMs, health->weakRatio, health->weakCell, events);
            break;
        case Quantity::SocDrift:
            if (health && health->driftKnown)
                evaluate(i, timeMs, health->driftPoints, 0, events);
            break;
        case Quantity::StateOfHealth:
            if (health && health->sohKnown)
                evaluate(i, timeMs, health->sohPercent, 0, events);
            break;
        }
    }
    return events;
}

QVector<AlarmEvent> AlarmEngine::noReply(qint64 timeMs)
{
    if (!m_seenAny) {
        m_seenAny = true;
        m_firstMs = timeMs;
    }
    const qint64 since = m_haveValid ? m_lastValidMs : m_firstMs;
    QVector<AlarmEvent> events;
    for (int i = 0; i < m_rules.size(); ++i) {
        if (m_rules[i].enabled && m_rules[i].quantity == Quantity::Stale)
            evaluate(i, timeMs, qMax(timeMs - since, qint64(0)) / 1000.0, 0, events);
    }
    return events;
}

QVector<AlarmEvent> AlarmEngine::active() const
{
    QVector<AlarmEvent> events;
    for (int i = 0; i < m_rules.size(); ++i) {
        if (m_states[i].active)
            events.append(m_states[i].raised);
    }
    return events;
}

} // namespace monitor
