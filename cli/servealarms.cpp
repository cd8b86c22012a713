#include "cli/servealarms.h"

#include "cli/alarmfile.h"
#include "cli/common.h"
#include "service/alarmhook.h"

#include <QFileInfo>
#include <QStandardPaths>

namespace cli {

namespace {

    const QString AlarmsOption = QStringLiteral("alarms");
    const QString OnAlarmOption = QStringLiteral("on-alarm");
    const QString OnAlarmArgOption = QStringLiteral("on-alarm-arg");

} // namespace

void addAlarmOptions(QCommandLineParser &parser)
{
    parser.addOption({AlarmsOption,
                      QStringLiteral("Alarm rules: changes, additions and rules turned off (JSON; "
                                     "check it with bmsctl alarms --check)."),
                      QStringLiteral("FILE")});
    parser.addOption({OnAlarmOption,
                      QStringLiteral("Run PROGRAM for each alarm event, without a shell: the "
                                     "event in BMS_* variables and as JSON on its standard "
                                     "input; one at a time, stopped after 10 s."),
                      QStringLiteral("PROGRAM")});
    parser.addOption({OnAlarmArgOption,
                      QStringLiteral("An argument for --on-alarm's PROGRAM; repeat it for "
                                     "several, in their order."),
                      QStringLiteral("ARG")});
}

int loadAlarmRules(const QCommandLineParser &parser, monitor::RuleChanges &changes)
{
    changes = monitor::RuleChanges();
    if (!parser.isSet(AlarmsOption))
        return -1;
    if (!loadRuleFile(QStringLiteral("serve"), parser.value(AlarmsOption),
                      QStringLiteral("nothing was started"), changes))
        return ExitUsage;
    return -1;
}

int createAlarmHookSink(const QCommandLineParser &parser, std::unique_ptr<service::Sink> &sink)
{
    if (!parser.isSet(OnAlarmOption)) {
        if (parser.isSet(OnAlarmArgOption)) {
            error(QStringLiteral("serve: --on-alarm-arg needs --on-alarm PROGRAM"));
            return ExitUsage;
        }
        return -1;
    }
    const QString given = parser.value(OnAlarmOption);
    QString program;
    if (given.contains(QLatin1Char('/'))) {
        const QFileInfo info(given);
        if (info.isFile() && info.isExecutable())
            program = info.absoluteFilePath();
    } else if (!given.isEmpty()) {
        program = QStandardPaths::findExecutable(given);
    }
    if (program.isEmpty()) {
        error(QStringLiteral("serve: --on-alarm %1: %2; give the path of an executable file "
                             "(no shell is used: write a script for a pipeline)")
                  .arg(given,
                       given.contains(QLatin1Char('/')) ? QStringLiteral("not an executable file")
                                                        : QStringLiteral("not found in PATH")));
        return ExitUsage;
    }
    service::AlarmHookOptions options;
    options.program = program;
    options.arguments = parser.values(OnAlarmArgOption);
    sink = std::make_unique<service::AlarmHook>(options);
    return -1;
}

} // namespace cli
