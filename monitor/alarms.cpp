#include "monitor/alarms.h"

#include "bms/jsontext.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>

namespace monitor {

using bms::jsonTypeName;
using bms::shortest;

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
    };

    // Hold times of the defaults: long enough to let a load step or a charger's pulse pass,
    // short next to the minutes a cell takes to drift onto a protection limit.
    constexpr double DefaultHoldS = 10;
    constexpr double SpreadHoldS = 60;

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

    // The defaults' ids and what they watch, in their order: a rule file may change a default
    // before any pack's settings are known.
    struct DefaultShape
    {
        const char *id;
        Quantity quantity;
        Direction direction;
    };
    const DefaultShape defaultShapes[] = {
        {"cell_high", Quantity::CellVoltage, Direction::Above},
        {"cell_low", Quantity::CellVoltage, Direction::Below},
        {"cell_spread", Quantity::CellSpread, Direction::Above},
        {"temp_high", Quantity::Temperature, Direction::Above},
        {"temp_low", Quantity::Temperature, Direction::Below},
        {"soc_low", Quantity::Soc, Direction::Below},
        {"stale", Quantity::Stale, Direction::Above},
    };

    const DefaultShape *defaultShape(const QString &id)
    {
        for (const DefaultShape &d : defaultShapes) {
            if (id == QLatin1String(d.id))
                return &d;
        }
        return nullptr;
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

QStringList defaultRuleIds()
{
    QStringList ids;
    for (const DefaultShape &d : defaultShapes)
        ids << QLatin1String(d.id);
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
                  Severity::Warning);
    return rules;
}

// ---- rule files ------------------------------------------------------------

namespace {

    constexpr const char *RuleFileFormat = "bmstool-alarms";
    constexpr int RuleFileVersion = 1;
    constexpr double MaxHoldS = 86400;

    // Where the keys of a valid JSON text begin, for problems that name their line:
    // QJsonDocument keeps no positions. Keys with escapes are not found (the element's line is
    // used then).
    class KeyLines
    {
    public:
        explicit KeyLines(const QByteArray &text) : m_text(text)
        {
            skipSpace();
            if (peek() == '{')
                object(-1);
        }
        int top(const QString &key) const { return line(m_top.value(key, -1)); }
        int element(int index) const
        {
            return index < m_elements.size() ? line(m_elements[index].start) : 0;
        }
        int element(int index, const QString &key) const
        {
            if (index >= m_elements.size())
                return 0;
            const int at = m_elements[index].keys.value(key, -1);
            return at < 0 ? line(m_elements[index].start) : line(at);
        }

    private:
        struct Element
        {
            int start = 0;
            QHash<QString, int> keys;
        };

        char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }
        void skipSpace()
        {
            while (m_at < m_text.size() && std::strchr(" \t\r\n", m_text[m_at]))
                ++m_at;
        }
        QString string()
        {
            const int begin = ++m_at;
            while (m_at < m_text.size() && m_text[m_at] != '"')
                m_at += m_text[m_at] == '\\' ? 2 : 1;
            const QString raw = QString::fromUtf8(m_text.mid(begin, m_at - begin));
            ++m_at;
            return raw;
        }
        // `element` >= 0: an element of the rules list; -1: the top object; -2: deeper.
        void object(int element)
        {
            ++m_at;
            for (;;) {
                skipSpace();
                if (peek() != '"') {
                    const char c = peek(); // '}' or ','
                    ++m_at;
                    if (c == '}' || c == '\0')
                        return;
                    continue;
                }
                const int keyAt = m_at;
                const QString key = string();
                if (element == -1 && !m_top.contains(key))
                    m_top.insert(key, keyAt);
                else if (element >= 0 && !m_elements[element].keys.contains(key))
                    m_elements[element].keys.insert(key, keyAt);
                skipSpace();
                ++m_at; // ':'
                skipSpace();
                if (element == -1 && key == QLatin1String("rules") && peek() == '[')
                    rulesList();
                else
                    value();
            }
        }
        void rulesList()
        {
            ++m_at;
            for (;;) {
                skipSpace();
                const char c = peek();
                if (c == ']' || c == '\0') {
                    ++m_at;
                    return;
                }
                if (c == ',') {
                    ++m_at;
                    continue;
                }
                m_elements.append(Element{m_at, {}});
                if (c == '{')
                    object(int(m_elements.size()) - 1);
                else
                    value();
            }
        }
        void value()
        {
            const char c = peek();
            if (c == '"') {
                string();
            } else if (c == '{') {
                object(-2);
            } else if (c == '[') {
                ++m_at;
                for (;;) {
                    skipSpace();
                    const char d = peek();
                    if (d == ']' || d == '\0') {
                        ++m_at;
                        return;
                    }
                    if (d == ',')
                        ++m_at;
                    else
                        value();
                }
            } else {
                while (m_at < m_text.size() && !std::strchr(",}] \t\r\n", m_text[m_at]))
                    ++m_at;
            }
        }
        int line(int offset) const
        {
            if (offset < 0)
                return 0;
            return int(std::count(m_text.begin(), m_text.begin() + offset, '\n')) + 1;
        }

        const QByteArray &m_text;
        int m_at = 0;
        QHash<QString, int> m_top;
        QVector<Element> m_elements;
    };

    QString quantityNames()
    {
        QStringList names;
        for (const QuantityInfo &q : quantityInfos)
            names << QLatin1String(q.name);
        return names.join(QStringLiteral(", "));
    }

    class RuleFileReader
    {
    public:
        RuleFileReader(const QByteArray &text, RuleChanges &changes, QStringList &problems)
            : m_text(text), m_lines(text), m_changes(changes), m_problems(problems)
        {
        }

        void read()
        {
            if (m_text.trimmed().isEmpty()) {
                m_problems << QStringLiteral("the file is empty; expected a JSON object with "
                                             "\"format\": \"%1\"")
                                  .arg(QLatin1String(RuleFileFormat));
                return;
            }
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(m_text, &parseError);
            if (parseError.error != QJsonParseError::NoError) {
                const int line
                    = int(std::count(
                          m_text.begin(),
                          m_text.begin() + qBound(0, parseError.offset, int(m_text.size())), '\n'))
                    + 1;
                m_problems << QStringLiteral("line %1: not valid JSON: %2")
                                  .arg(line)
                                  .arg(parseError.errorString());
                return;
            }
            if (!document.isObject()) {
                m_problems << QStringLiteral("expected a JSON object with \"format\": \"%1\"")
                                  .arg(QLatin1String(RuleFileFormat));
                return;
            }
            readTop(document.object());
        }

    private:
        void topProblem(const QString &key, const QString &text)
        {
            const int line = m_lines.top(key);
            m_problems << (line > 0 ? QStringLiteral("line %1: %2").arg(line).arg(text) : text);
        }

        void readTop(const QJsonObject &top)
        {
            const QJsonValue format = top.value(QLatin1String("format"));
            if (format.isUndefined())
                topProblem(QString(),
                           QStringLiteral("missing key format (\"format\": \"%1\")")
                               .arg(QLatin1String(RuleFileFormat)));
            else if (format.toString() != QLatin1String(RuleFileFormat))
                topProblem(
                    QStringLiteral("format"),
                    QStringLiteral("format is %1, expected \"%2\"")
                        .arg(QString::fromUtf8(
                                 QJsonDocument(QJsonArray{format}).toJson(QJsonDocument::Compact))
                                 .mid(1)
                                 .chopped(1),
                             QLatin1String(RuleFileFormat)));
            const QJsonValue version = top.value(QLatin1String("version"));
            if (version.isUndefined())
                topProblem(
                    QString(),
                    QStringLiteral("missing key version (\"version\": %1)").arg(RuleFileVersion));
            else if (!version.isDouble() || version.toDouble() != RuleFileVersion)
                topProblem(QStringLiteral("version"),
                           QStringLiteral("version is not supported; this bmsctl reads "
                                          "version %1")
                               .arg(RuleFileVersion));
            // Another format or version gives the rest a meaning we do not know.
            if (!m_problems.isEmpty())
                return;

            for (auto it = top.begin(); it != top.end(); ++it) {
                if (it.key() != QLatin1String("format") && it.key() != QLatin1String("version")
                    && it.key() != QLatin1String("rules"))
                    topProblem(it.key(), QStringLiteral("unknown key %1").arg(it.key()));
            }
            const QJsonValue rules = top.value(QLatin1String("rules"));
            if (rules.isUndefined()) {
                topProblem(QString(), QStringLiteral("missing key rules (a list of rules)"));
                return;
            }
            if (!rules.isArray()) {
                topProblem(
                    QStringLiteral("rules"),
                    QStringLiteral("rules: expected a list, found %1").arg(jsonTypeName(rules)));
                return;
            }
            const QJsonArray list = rules.toArray();
            for (int i = 0; i < list.size(); ++i)
                readEntry(i, list[i]);
        }

        // One rule's problem: "line 7: rule cell_high: text".
        void problem(int index, const QString &key, const QString &text)
        {
            const int line = key.isEmpty() ? m_lines.element(index) : m_lines.element(index, key);
            const QString who = m_currentId.isEmpty() ? QStringLiteral("rules[%1]").arg(index)
                                                      : QStringLiteral("rule %1").arg(m_currentId);
            m_problems << QStringLiteral("line %1: %2: %3").arg(line).arg(who, text);
        }

        bool number(int index, const QJsonObject &entry, const char *key, double &value,
                    bool &given)
        {
            const QJsonValue v = entry.value(QLatin1String(key));
            given = !v.isUndefined();
            if (!given)
                return true;
            if (!v.isDouble()) {
                problem(index, QLatin1String(key),
                        QStringLiteral("%1: expected a number, found %2")
                            .arg(QLatin1String(key), jsonTypeName(v)));
                return false;
            }
            value = v.toDouble();
            return true;
        }

        void readEntry(int index, const QJsonValue &value)
        {
            m_currentId.clear();
            if (!value.isObject()) {
                problem(index, QString(),
                        QStringLiteral("expected an object, found %1").arg(jsonTypeName(value)));
                return;
            }
            const QJsonObject entry = value.toObject();
            const int problemsBefore = int(m_problems.size());

            static const QRegularExpression idPattern(QStringLiteral("^[a-z0-9_]{1,64}$"));
            const QJsonValue id = entry.value(QLatin1String("id"));
            if (id.isUndefined()) {
                problem(index, QString(), QStringLiteral("missing key id"));
            } else if (!id.isString()) {
                problem(index, QStringLiteral("id"),
                        QStringLiteral("id: expected a string, found %1").arg(jsonTypeName(id)));
            } else if (!idPattern.match(id.toString()).hasMatch()) {
                problem(index, QStringLiteral("id"),
                        QStringLiteral("id \"%1\": use lower-case letters, digits and _ (1 to 64 "
                                       "of them)")
                            .arg(id.toString()));
            } else {
                m_currentId = id.toString();
                if (m_seenIds.contains(m_currentId)) {
                    problem(index, QStringLiteral("id"),
                            QStringLiteral("appears twice (first at line %1); one entry per rule")
                                .arg(m_lines.element(m_seenIds.value(m_currentId))));
                } else {
                    m_seenIds.insert(m_currentId, index);
                }
            }

            static const QSet<QString> known = {
                QStringLiteral("id"),       QStringLiteral("quantity"), QStringLiteral("direction"),
                QStringLiteral("set"),      QStringLiteral("clear"),    QStringLiteral("for"),
                QStringLiteral("severity"), QStringLiteral("enabled")};
            for (auto it = entry.begin(); it != entry.end(); ++it) {
                if (!known.contains(it.key()))
                    problem(index, it.key(), QStringLiteral("unknown key %1").arg(it.key()));
            }

            AlarmRule rule;
            rule.id = m_currentId;

            const QJsonValue quantity = entry.value(QLatin1String("quantity"));
            const bool complete = !quantity.isUndefined();
            bool shapeKnown = true;
            if (complete) {
                if (!quantity.isString()) {
                    problem(index, QStringLiteral("quantity"),
                            QStringLiteral("quantity: expected a string, found %1")
                                .arg(jsonTypeName(quantity)));
                    shapeKnown = false;
                } else if (!parseQuantity(quantity.toString(), rule.quantity)) {
                    problem(index, QStringLiteral("quantity"),
                            QStringLiteral("unknown quantity \"%1\"; expected one of %2")
                                .arg(quantity.toString(), quantityNames()));
                    shapeKnown = false;
                }
            }

            const QJsonValue direction = entry.value(QLatin1String("direction"));
            if (complete) {
                if (direction.isUndefined()) {
                    problem(index, QString(),
                            QStringLiteral("missing key direction (\"above\" or \"below\")"));
                    shapeKnown = false;
                } else if (direction == QJsonValue(QStringLiteral("above"))) {
                    rule.direction = Direction::Above;
                } else if (direction == QJsonValue(QStringLiteral("below"))) {
                    rule.direction = Direction::Below;
                } else {
                    problem(index, QStringLiteral("direction"),
                            QStringLiteral("direction: expected \"above\" or \"below\""));
                    shapeKnown = false;
                }
                if (shapeKnown && rule.quantity == Quantity::Stale
                    && rule.direction != Direction::Above) {
                    problem(index, QStringLiteral("direction"),
                            QStringLiteral("a stale rule is \"above\": it counts the seconds "
                                           "without a valid reply"));
                    shapeKnown = false;
                }
            } else if (!m_currentId.isEmpty()) {
                const DefaultShape *shape = defaultShape(m_currentId);
                if (!shape) {
                    problem(index, QStringLiteral("id"),
                            QStringLiteral("not a default rule (%1); a new rule needs "
                                           "quantity, direction, set and clear")
                                .arg(defaultRuleIds().join(QStringLiteral(", "))));
                    shapeKnown = false;
                } else {
                    rule.quantity = shape->quantity;
                    rule.direction = shape->direction;
                    if (!direction.isUndefined()) {
                        problem(index, QStringLiteral("direction"),
                                QStringLiteral("a default rule keeps its direction; give "
                                               "quantity and every field to replace it"));
                    }
                }
            } else {
                shapeKnown = false;
            }

            bool setGiven = false, clearGiven = false, forGiven = false;
            const bool setOk = number(index, entry, "set", rule.set, setGiven);
            const bool clearOk = number(index, entry, "clear", rule.clear, clearGiven);
            const bool forOk = number(index, entry, "for", rule.forS, forGiven);
            if (complete && !setGiven)
                problem(index, QString(), QStringLiteral("missing key set"));
            if (complete && !clearGiven)
                problem(index, QString(), QStringLiteral("missing key clear"));
            if (!complete && setGiven != clearGiven)
                problem(index, setGiven ? QStringLiteral("set") : QStringLiteral("clear"),
                        QStringLiteral("set and clear are changed together, so that clear is "
                                       "seen to lie on the safe side of set"));
            if (forOk && forGiven && (rule.forS < 0 || rule.forS > MaxHoldS))
                problem(index, QStringLiteral("for"),
                        QStringLiteral("for: %1 s is not between 0 and %2 s")
                            .arg(shortest(rule.forS), shortest(MaxHoldS)));

            const bool thresholds = setOk && clearOk && setGiven && clearGiven;
            if (thresholds && shapeKnown)
                checkThresholds(index, rule);

            const QJsonValue severity = entry.value(QLatin1String("severity"));
            if (severity == QJsonValue(QStringLiteral("critical")))
                rule.severity = Severity::Critical;
            else if (!severity.isUndefined() && severity != QJsonValue(QStringLiteral("warning")))
                problem(index, QStringLiteral("severity"),
                        QStringLiteral("severity: expected \"warning\" or \"critical\""));

            const QJsonValue enabled = entry.value(QLatin1String("enabled"));
            if (!enabled.isUndefined() && !enabled.isBool())
                problem(index, QStringLiteral("enabled"),
                        QStringLiteral("enabled: expected true or false, found %1")
                            .arg(jsonTypeName(enabled)));
            rule.enabled = enabled.toBool(true);

            if (!complete && !setGiven && !clearGiven && !forGiven && severity.isUndefined()
                && enabled.isUndefined() && direction.isUndefined() && shapeKnown)
                problem(index, QString(),
                        QStringLiteral("changes nothing; give set and clear, for, severity or "
                                       "enabled"));

            if (m_problems.size() != problemsBefore)
                return;
            if (complete) {
                m_changes.rules.append(rule);
            } else if (!rule.enabled) {
                m_changes.disabled.append(rule.id);
            } else {
                RuleChange change;
                change.id = rule.id;
                change.changesThresholds = setGiven;
                change.set = rule.set;
                change.clear = rule.clear;
                change.changesFor = forGiven;
                change.forS = rule.forS;
                change.changesSeverity = !severity.isUndefined();
                change.severity = rule.severity;
                m_changes.changes.append(change);
            }
        }

        void checkThresholds(int index, const AlarmRule &rule)
        {
            const QString unit = quantityUnit(rule.quantity);
            const auto withUnit
                = [&unit](double v) { return shortest(v) + QLatin1Char(' ') + unit; };
            if (rule.direction == Direction::Above && !(rule.clear < rule.set))
                problem(index, QStringLiteral("clear"),
                        QStringLiteral("clear %1 is not below set %2; a rule above its set "
                                       "clears below it")
                            .arg(withUnit(rule.clear), withUnit(rule.set)));
            else if (rule.direction == Direction::Below && !(rule.clear > rule.set))
                problem(index, QStringLiteral("clear"),
                        QStringLiteral("clear %1 is not above set %2; a rule below its set "
                                       "clears above it")
                            .arg(withUnit(rule.clear), withUnit(rule.set)));
            // Only a temperature can be negative: currents are magnitudes in either direction.
            if (rule.quantity != Quantity::Temperature) {
                for (const auto &[key, v] :
                     {std::pair{"set", rule.set}, std::pair{"clear", rule.clear}}) {
                    if (v < 0)
                        problem(
                            index, QLatin1String(key),
                            QStringLiteral("%1: %2 is negative; %3 never is")
                                .arg(QLatin1String(key), withUnit(v), quantityName(rule.quantity)));
                }
            }
            if (rule.quantity == Quantity::Soc && qMax(rule.set, rule.clear) > 100)
                problem(index, QStringLiteral("set"),
                        QStringLiteral("a state of charge is at most 100 %"));
            // A valid reply makes a stale value 0, which must lie below clear.
            if (rule.quantity == Quantity::Stale && rule.clear <= 0)
                problem(index, QStringLiteral("clear"),
                        QStringLiteral("clear: a stale rule clears on a valid reply, 0 s; give "
                                       "a clear above 0"));
        }

        const QByteArray &m_text;
        KeyLines m_lines;
        RuleChanges &m_changes;
        QStringList &m_problems;
        QString m_currentId;
        QHash<QString, int> m_seenIds; // id -> index of its first entry
    };

} // namespace

bool parseRuleFile(const QByteArray &json, RuleChanges &changes, QStringList &problems)
{
    RuleChanges read;
    const int before = int(problems.size());
    RuleFileReader(json, read, problems).read();
    if (problems.size() != before)
        return false;
    changes = read;
    return true;
}

QVector<AlarmRule> effectiveRules(const QVector<AlarmRule> &defaults, const RuleChanges &changes,
                                  QStringList *notes)
{
    QVector<AlarmRule> rules = defaults;
    const auto find = [&rules](const QString &id) -> AlarmRule * {
        for (AlarmRule &r : rules) {
            if (r.id == id)
                return &r;
        }
        return nullptr;
    };
    for (const AlarmRule &added : changes.rules) {
        if (AlarmRule *existing = find(added.id))
            *existing = added;
        else
            rules.append(added);
    }
    for (const RuleChange &change : changes.changes) {
        AlarmRule *r = find(change.id);
        if (!r) {
            if (notes)
                notes->append(QStringLiteral("rule %1 stays off: the change in the rule file "
                                             "needs the pack's settings")
                                  .arg(change.id));
            continue;
        }
        if (change.changesThresholds) {
            r->set = change.set;
            r->clear = change.clear;
        }
        if (change.changesFor)
            r->forS = change.forS;
        if (change.changesSeverity)
            r->severity = change.severity;
    }
    for (const QString &id : changes.disabled) {
        if (AlarmRule *r = find(id))
            r->enabled = false;
    }
    return rules;
}

// ---- the engine -----------------------------------------------------------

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

QVector<AlarmEvent> AlarmEngine::reading(qint64 timeMs, const bms::StatusRecord &record)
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
            evaluate(i, timeMs, record.cellMillivolts[c] / 1000.0, c + 1, events);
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
