#include "monitor/rulefile.h"

#include "bms/jsontext.h"

#include <algorithm>
#include <optional>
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

    constexpr const char *RuleFileFormat = "bmstool-alarms";
    constexpr int RuleFileVersion = 1;
    constexpr double MaxHoldS = 86400;

    // Where the keys of a JSON text begin, for problems that name their line: QJsonDocument
    // keeps no positions. It runs only on text the JSON parser accepted, yet it never trusts
    // that: every step consumes at least one byte, and it does not recurse, so no text can make
    // it loop or exhaust the stack. Keys with escapes are not found (the element's line is used
    // then).
    class KeyLines
    {
    public:
        explicit KeyLines(const QByteArray &text) : m_text(text)
        {
            for (int i = 0; i < m_text.size(); ++i) {
                if (m_text[i] == '\n')
                    m_lineEnds.append(i);
            }
            skipSpace();
            if (peek() == '{')
                object(Where::Top);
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
        enum class Where { Top, Element };

        bool atEnd() const { return m_at >= m_text.size(); }
        char peek() const { return atEnd() ? '\0' : m_text[m_at]; }
        static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
        void skipSpace()
        {
            while (!atEnd() && isSpace(m_text[m_at]))
                ++m_at;
        }
        // At a '"': the string's raw bytes; m_at ends past its closing quote.
        QString string()
        {
            const int begin = ++m_at;
            while (!atEnd() && m_text[m_at] != '"')
                m_at += m_text[m_at] == '\\' ? 2 : 1;
            const int end = qMin(m_at, int(m_text.size()));
            ++m_at;
            return QString::fromUtf8(m_text.mid(begin, end - begin));
        }
        // Any value, however deep, by counting brackets outside strings.
        void skipValue()
        {
            const char c = peek();
            if (c == '"') {
                string();
            } else if (c == '{' || c == '[') {
                int depth = 0;
                do {
                    const char d = m_text[m_at];
                    if (d == '"') {
                        string();
                        continue;
                    }
                    if (d == '{' || d == '[')
                        ++depth;
                    else if (d == '}' || d == ']')
                        --depth;
                    ++m_at;
                } while (depth > 0 && !atEnd());
            } else {
                do
                    ++m_at;
                while (!atEnd() && !isSpace(m_text[m_at]) && m_text[m_at] != ','
                       && m_text[m_at] != '}' && m_text[m_at] != ']');
            }
        }
        // At a '{': the top object (whose rules list is entered) or an element of that list.
        void object(Where where)
        {
            ++m_at;
            for (;;) {
                skipSpace();
                const char c = peek();
                if (atEnd() || c == '}') {
                    ++m_at;
                    return;
                }
                if (c != '"') { // ',' or what no valid text holds
                    ++m_at;
                    continue;
                }
                const int keyAt = m_at;
                const QString key = string();
                // The parser keeps the last of two equal keys; so do the positions.
                (where == Where::Top ? m_top : m_elements.last().keys).insert(key, keyAt);
                skipSpace();
                if (peek() == ':')
                    ++m_at;
                skipSpace();
                if (atEnd())
                    return;
                if (where == Where::Top && key == QLatin1String("rules") && peek() == '[') {
                    m_elements.clear();
                    rulesList();
                } else {
                    skipValue();
                }
            }
        }
        void rulesList()
        {
            ++m_at;
            for (;;) {
                skipSpace();
                const char c = peek();
                if (atEnd() || c == ']') {
                    ++m_at;
                    return;
                }
                if (c == ',') {
                    ++m_at;
                    continue;
                }
                m_elements.append(Element{m_at, {}});
                if (c == '{')
                    object(Where::Element);
                else
                    skipValue();
            }
        }
        int line(int offset) const
        {
            if (offset < 0)
                return 0;
            return int(std::lower_bound(m_lineEnds.cbegin(), m_lineEnds.cend(), offset)
                       - m_lineEnds.cbegin())
                + 1;
        }

        const QByteArray &m_text;
        int m_at = 0;
        QVector<int> m_lineEnds; // offsets of the newlines
        QHash<QString, int> m_top;
        QVector<Element> m_elements;
    };

    // What a reading gives for each quantity, in the quantity's unit: the device reports
    // millivolts and tenths of a degree in 16 bits, milliamperes in 32; stale counts seconds and
    // is bounded like a hold time.
    struct ValueRange
    {
        double lowest;
        double highest;
    };
    ValueRange valueRange(Quantity quantity)
    {
        switch (quantity) {
        case Quantity::CellVoltage:
        case Quantity::CellSpread:
        case Quantity::PackVoltage:
            return {0, 65.535};
        case Quantity::ChargeCurrent:
        case Quantity::DischargeCurrent:
            return {0, 2147483.647};
        case Quantity::Temperature:
            return {-3276.8, 3276.7};
        case Quantity::Soc:
            return {0, 100};
        case Quantity::Stale:
            return {0, MaxHoldS};
        // A resistance ratio; state-of-charge points and state of health in percent.
        case Quantity::WeakCell:
            return {0, 1000};
        case Quantity::SocDrift:
            return {0, 100};
        case Quantity::StateOfHealth:
            return {0, 200};
        }
        return {0, 0};
    }

    class RuleFileReader
    {
    public:
        RuleFileReader(const QByteArray &text, RuleChanges &changes, QStringList &problems)
            : m_text(text), m_changes(changes), m_problems(problems)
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
            // Positions only now, from text the parser accepted.
            m_lines.emplace(m_text);
            readTop(document.object());
        }

    private:
        void topProblem(const QString &key, const QString &text)
        {
            const int line = m_lines->top(key);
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
            const int line = key.isEmpty() ? m_lines->element(index) : m_lines->element(index, key);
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
                                .arg(m_lines->element(m_seenIds.value(m_currentId))));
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
                    problem(
                        index, QStringLiteral("quantity"),
                        QStringLiteral("unknown quantity \"%1\"; expected one of %2")
                            .arg(quantity.toString(), quantityNames().join(QStringLiteral(", "))));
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
                const DefaultRuleShape *shape = defaultRuleShape(m_currentId);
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
            if (rule.quantity == Quantity::Soc && qMax(rule.set, rule.clear) > 100) {
                problem(index, QStringLiteral("set"),
                        QStringLiteral("a state of charge is at most 100 %"));
            } else {
                // Beyond what a reading can hold a rule never trips, and its threshold no
                // longer fits the integer units the rest of the program keeps it in.
                const ValueRange range = valueRange(rule.quantity);
                for (const auto &[key, v] :
                     {std::pair{"set", rule.set}, std::pair{"clear", rule.clear}}) {
                    if (v > range.highest)
                        problem(index, QLatin1String(key),
                                QStringLiteral("%1: %2 is above %3, the most %4 can be")
                                    .arg(QLatin1String(key), withUnit(v), withUnit(range.highest),
                                         quantityName(rule.quantity)));
                    // Below 0 only a temperature gets here: the others are told negative.
                    else if (rule.quantity == Quantity::Temperature && v < range.lowest)
                        problem(index, QLatin1String(key),
                                QStringLiteral("%1: %2 is below %3, the least %4 can be")
                                    .arg(QLatin1String(key), withUnit(v), withUnit(range.lowest),
                                         quantityName(rule.quantity)));
                }
            }
            // A valid reply makes a stale value 0, which must lie below clear.
            if (rule.quantity == Quantity::Stale && rule.clear <= 0)
                problem(index, QStringLiteral("clear"),
                        QStringLiteral("clear: a stale rule clears on a valid reply, 0 s; give "
                                       "a clear above 0"));
        }

        const QByteArray &m_text;
        std::optional<KeyLines> m_lines;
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
    if (problems.size() == before) {
        changes = read;
        return true;
    }
    // Problems echo keys and ids from the file, which may hold anything a parser lets through.
    for (int i = before; i < problems.size(); ++i)
        problems[i] = bms::printable(problems[i]);
    return false;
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

} // namespace monitor
