#pragma once

// A user's rule file: the JSON format that changes, adds or turns off alarm rules, read apart
// from the engine that runs them.

#include "monitor/alarms.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

namespace monitor {

// A user's rule file (JSON): changes, adds or turns off rules. Every problem is listed, one
// line each; the file is usable only when `problems` stays empty.
//
// A change of some fields of a default rule, by its id; what it leaves out stays as the
// default has it. set and clear are changed together, so that the file alone shows that clear
// lies on the safe side of set.
struct RuleChange
{
    QString id;
    bool changesThresholds = false;
    double set = 0;
    double clear = 0;
    bool changesFor = false;
    double forS = 0;
    bool changesSeverity = false;
    Severity severity = Severity::Warning;
};

struct RuleChanges
{
    QVector<AlarmRule> rules; // complete rules (added or replacing a default of the same id)
    QStringList disabled; // ids turned off
    QVector<RuleChange> changes; // partial changes of default rules
};
bool parseRuleFile(const QByteArray &json, RuleChanges &changes, QStringList &problems);
// The defaults with the changes applied, then the added rules in file order. A rule turned off
// stays in the list with enabled false (the engine skips it). A change of a default the pack's
// settings did not give (see defaultRules) has nothing to change; `notes` says so.
QVector<AlarmRule> effectiveRules(const QVector<AlarmRule> &defaults, const RuleChanges &changes,
                                  QStringList *notes = nullptr);

} // namespace monitor
