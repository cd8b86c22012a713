// bmsctl alarms --check: a rule file checked, and the rules it gives a pack with these settings.

#include "bms/profile.h"
#include "cli/alarmfile.h"
#include "cli/commands.h"
#include "cli/common.h"

#include <algorithm>

#include <QLocale>

namespace cli {

namespace {

    constexpr int DefaultTimeoutMs = 1000;
    constexpr int ConfigReadRetries = 1;
    // serve's own default: the stale rule counts in its intervals.
    constexpr double DefaultIntervalS = 2;

    QString number(double value)
    {
        return QString::number(value, 'g', QLocale::FloatingPointShortest);
    }

    QString threshold(const monitor::AlarmRule &rule, bool set)
    {
        const bool above = rule.direction == monitor::Direction::Above;
        const QString op = set ? (above ? QStringLiteral(">=") : QStringLiteral("<="))
                               : (above ? QStringLiteral("<") : QStringLiteral(">"));
        return op + QLatin1Char(' ') + number(set ? rule.set : rule.clear) + QLatin1Char(' ')
            + monitor::quantityUnit(rule.quantity);
    }

    // One aligned row per rule.
    QByteArray ruleTable(const QVector<monitor::AlarmRule> &rules)
    {
        QList<QStringList> rows;
        rows.append({QStringLiteral("RULE"), QStringLiteral("QUANTITY"), QStringLiteral("RAISED"),
                     QStringLiteral("CLEARED"), QStringLiteral("FOR"), QStringLiteral("SEVERITY")});
        for (const monitor::AlarmRule &r : rules) {
            if (!r.enabled) {
                rows.append({r.id, monitor::quantityName(r.quantity), QStringLiteral("off")});
                continue;
            }
            rows.append({r.id, monitor::quantityName(r.quantity), threshold(r, true),
                         threshold(r, false), number(r.forS) + QStringLiteral(" s"),
                         monitor::severityName(r.severity)});
        }
        return alignedColumns(rows);
    }

    int settingsFromProfile(const QString &path, bms::ConfigRecord &settings)
    {
        QByteArray text;
        if (const QString why = readSmallFile(path, MaxRuleFileBytes, text); !why.isEmpty()) {
            error(QStringLiteral("alarms: cannot read the profile %1: %2").arg(path, why));
            return ExitUsage;
        }
        const bms::ProfileRead read = bms::readProfile(text, bms::ProfileUse::Compare);
        if (!read.ok()) {
            for (const QString &problem : read.problems)
                error(QStringLiteral("%1: %2").arg(path, problem));
            error(QStringLiteral("alarms: %1 is not a profile bmsctl can use (%2 %3); save one "
                                 "with bmsctl config get --output FILE")
                      .arg(path)
                      .arg(read.problems.size())
                      .arg(read.problems.size() == 1 ? QStringLiteral("problem")
                                                     : QStringLiteral("problems")));
            return ExitUsage;
        }
        settings = read.profile.config;
        return ExitOk;
    }

    int settingsFromPack(const QString &wanted, int timeoutMs, bms::ConfigRecord &settings)
    {
        SerialPortEntry port;
        if (const int status = choosePort(wanted, port); status != ExitOk)
            return status;
        bmslink::BmsClient client;
        if (const int status = openPort(client, port); status != ExitOk)
            return status;
        for (int attempt = 0; attempt <= ConfigReadRetries; ++attempt) {
            const bmslink::BmsClient::Result result = client.readConfig(timeoutMs);
            if (result.ok()) {
                settings = result.reply.configRecord();
                return ExitOk;
            }
            if (result.outcome != bmslink::BmsClient::Outcome::Timeout) {
                error(QStringLiteral("alarms: lost the link to %1; check the adapter (bmsctl "
                                     "ports)")
                          .arg(port.openName()));
                return ExitNoAdapter;
            }
        }
        error(QStringLiteral("alarms: no valid reply to the configuration read from %1 within "
                             "%2 ms (%3 attempts)")
                  .arg(port.openName())
                  .arg(timeoutMs)
                  .arg(ConfigReadRetries + 1));
        return ExitNoReply;
    }

} // namespace

int runAlarms(const QStringList &arguments)
{
    // Without --check it lists what serve's store kept.
    const bool check = std::any_of(arguments.begin(), arguments.end(), [](const QString &a) {
        return a == QLatin1String("--check") || a.startsWith(QLatin1String("--check="));
    });
    if (!check)
        return runAlarmList(arguments);
    CommandLine cmd(
        QStringLiteral("alarms"),
        QStringLiteral("With --check FILE: checks an alarm rule file as serve --alarms reads "
                       "it (every problem on\na line of its own, exit 2) and prints the rules "
                       "it gives a pack: the defaults derived\nfrom the pack's protection "
                       "settings (--settings PROFILE, a file bmsctl config get\nwrote, or "
                       "--port to read them from the pack), changed, added to or turned off by "
                       "the\nfile. Without settings the rules that need them are off, as serve "
                       "runs a pack whose\nsettings cannot be read.\nExit status 2: a bad rule "
                       "file or profile; 3 no adapter; 4 no valid reply."));
    QCommandLineParser &p = cmd.parser();
    p.addOption({QStringLiteral("check"),
                 QStringLiteral("Check this rule file and print the effective rules."),
                 QStringLiteral("FILE")});
    p.addOption({QStringLiteral("settings"),
                 QStringLiteral("The pack's settings from this profile (bmsctl config get)."),
                 QStringLiteral("PROFILE")});
    p.addOption({QStringLiteral("port"),
                 QStringLiteral("Read the pack's settings from this adapter: a device path, a "
                                "port name or a USB serial number (without --port or "
                                "--settings none are read)."),
                 QStringLiteral("PORT")});
    p.addOption({QStringLiteral("interval"),
                 QStringLiteral("serve's reading interval, for the stale rule (default %1).")
                     .arg(DefaultIntervalS),
                 QStringLiteral("S")});
    p.addOption({QStringLiteral("timeout"),
                 QStringLiteral("With --port: wait this long for the reply (default %1).")
                     .arg(DefaultTimeoutMs),
                 QStringLiteral("MS")});
    // "--check --help" asks for help, not for a rule file named --help.
    const bool help = std::any_of(arguments.begin(), arguments.end(), [](const QString &a) {
        return a == QLatin1String("--help") || a == QLatin1String("-h");
    });
    if (const int status = cmd.parse(help ? QStringList{QStringLiteral("--help")} : arguments);
        status >= 0)
        return status;
    if (!cmd.noArguments())
        return ExitUsage;
    if (!p.isSet(QStringLiteral("check"))) {
        error(QStringLiteral("alarms: give --check FILE (see bmsctl alarms --help)"));
        return ExitUsage;
    }
    if (p.isSet(QStringLiteral("settings")) && p.isSet(QStringLiteral("port"))) {
        error(QStringLiteral("alarms: give --settings or --port, not both"));
        return ExitUsage;
    }
    double intervalS = DefaultIntervalS;
    qint64 timeoutMs = DefaultTimeoutMs;
    if (!cmd.number(QStringLiteral("interval"), 0.2, 3600, intervalS)
        || !cmd.integer(QStringLiteral("timeout"), 1, 600000, timeoutMs))
        return ExitUsage;

    monitor::RuleChanges changes;
    const QString file = p.value(QStringLiteral("check"));
    if (!loadRuleFile(QStringLiteral("alarms"), file, QStringLiteral("serve would not start"),
                      changes))
        return ExitUsage;

    bms::ConfigRecord settings;
    bool haveSettings = false;
    if (p.isSet(QStringLiteral("settings"))) {
        if (const int status = settingsFromProfile(p.value(QStringLiteral("settings")), settings);
            status != ExitOk)
            return status;
        haveSettings = true;
    } else if (p.isSet(QStringLiteral("port"))) {
        if (const int status
            = settingsFromPack(p.value(QStringLiteral("port")), int(timeoutMs), settings);
            status != ExitOk)
            return status;
        haveSettings = true;
    }

    QStringList notes;
    const QVector<monitor::AlarmRule> defaults
        = monitor::defaultRules(haveSettings ? &settings : nullptr, intervalS, &notes);
    const QVector<monitor::AlarmRule> rules = monitor::effectiveRules(defaults, changes, &notes);
    for (const QString &line : notes)
        note(QStringLiteral("alarms: %1").arg(line));
    writeOut(ruleTable(rules));
    return ExitOk;
}

} // namespace cli
