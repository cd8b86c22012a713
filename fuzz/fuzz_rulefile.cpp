// Fuzzes the alarm rule file: arbitrary text through the reader, and what it accepts through
// the defaults and the engine. Besides the sanitizers, it traps when a property the service
// relies on breaks: every problem is one printable line, an accepted file gives rules whose
// clear lies on the safe side of set, and the engine takes any reading with them.

#include "monitor/alarms.h"
#include "monitor/rulefile.h"

#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QString>
#include <QStringList>

using namespace monitor;

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

bool printableLine(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f))
            return false;
    }
    return !text.isEmpty();
}

bms::ConfigRecord settings()
{
    bms::ConfigRecord c;
    c.cellCount = 4;
    c.overVoltageMv = 4200;
    c.underVoltageMv = 2800;
    c.tempUpperDeci = 600;
    c.tempLowerDeci = -200;
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), int(size));
    RuleChanges changes;
    QStringList problems;
    const bool accepted = parseRuleFile(text, changes, problems);
    require(accepted == problems.isEmpty());
    for (const QString &problem : problems)
        require(printableLine(problem));
    if (!accepted)
        return 0;

    const bms::ConfigRecord c = settings();
    for (const bms::ConfigRecord *known : {&c, static_cast<const bms::ConfigRecord *>(nullptr)}) {
        QStringList notes;
        const QVector<AlarmRule> rules = effectiveRules(defaultRules(known, 2), changes, &notes);
        for (const AlarmRule &rule : rules)
            require(rule.direction == Direction::Above ? rule.clear < rule.set
                                                       : rule.clear > rule.set);
        AlarmEngine engine;
        engine.setRules(rules);
        bms::StatusRecord r;
        r.cellCount = 4;
        r.cellsCarried = 4;
        // Both ends of every field a reading can give.
        for (const quint16 mv : {quint16(0), quint16(65535)}) {
            for (quint16 &cell : r.cellMillivolts)
                cell = mv;
            r.packMillivolts = mv;
            r.currentMilliamps = mv ? INT32_MAX : INT32_MIN;
            r.temperatureDeci = mv ? INT16_MAX : INT16_MIN;
            r.stateOfCharge = mv ? 100 : 0;
            engine.reading(0, r);
            engine.reading(86400000, r);
        }
        engine.noReply(2 * 86400000LL);
    }
    return 0;
}
