// bmsctl alarms without --check: the alarm events serve kept in its store, or the alarms active
// now (--active).

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/historyout.h"
#include "monitor/alarms.h"

#include <algorithm>

#include <QDateTime>
#include <QLocale>

namespace cli {

namespace {

    QString number(double value)
    {
        return QString::number(value, 'g', QLocale::FloatingPointShortest);
    }

    QByteArray table(const QVector<store::AlarmRecord> &alarms)
    {
        // The alarm command's column only where serve ran one.
        const bool commands = std::any_of(alarms.cbegin(), alarms.cend(),
                                          [](const store::AlarmRecord &a) {
                                              return !a.command.isEmpty();
                                          });
        QList<QStringList> rows;
        rows.append({QStringLiteral("TIME"), QStringLiteral("PACK"), QStringLiteral("RULE"),
                     QStringLiteral("STATE"), QStringLiteral("SEVERITY"), QStringLiteral("VALUE"),
                     QStringLiteral("LIMIT"), QStringLiteral("CELL")});
        if (commands)
            rows.first() << QStringLiteral("COMMAND");
        for (const store::AlarmRecord &a : alarms) {
            monitor::Quantity quantity = monitor::Quantity::CellVoltage;
            const QString unit = monitor::parseQuantity(a.quantity, quantity)
                ? QLatin1Char(' ') + monitor::quantityUnit(quantity)
                : QString();
            rows.append({isoTime(QDateTime::fromMSecsSinceEpoch(a.timeMs)), a.packId, a.rule,
                         a.raised ? QStringLiteral("raised") : QStringLiteral("cleared"),
                         a.severity, number(a.value) + unit, number(a.limit) + unit,
                         a.cell > 0 ? QString::number(a.cell) : QStringLiteral("-")});
            if (commands)
                rows.last() << (a.command.isEmpty() ? QStringLiteral("-")
                                                    : alarmCommandText(a.command));
        }
        return alignedColumns(rows);
    }

} // namespace

int runAlarmList(const QStringList &arguments)
{
    CommandLine cmd(
        QStringLiteral("alarms"),
        QStringLiteral("Lists the alarm events bmsctl serve kept in its store (read-only), "
                       "oldest first;\nwith --active the alarms active when serve last wrote. "
                       "bmsctl alarms --check FILE\nchecks a rule file instead (bmsctl alarms "
                       "--check FILE --help).\nExit status 2: bad usage, no store, not a store, "
                       "or a pack it does not hold."));
    QCommandLineParser &p = cmd.parser();
    addHistoryStoreOption(p);
    p.addOption({QStringLiteral("pack"), QStringLiteral("Only this pack."), QStringLiteral("ID")});
    p.addOption({QStringLiteral("since"),
                 QStringLiteral("Events from this time on (24h, 7d, 2026-12-01, …)."),
                 QStringLiteral("TIME")});
    p.addOption({QStringLiteral("until"), QStringLiteral("Events before this time."),
                 QStringLiteral("TIME")});
    p.addOption({QStringLiteral("active"), QStringLiteral("Only the alarms active now.")});
    p.addOption({QStringLiteral("format"),
                 QStringLiteral("text (default, aligned columns) or jsonl."),
                 QStringLiteral("FORMAT")});
    if (const int status = cmd.parse(arguments); status >= 0)
        return status;
    if (!cmd.noArguments())
        return ExitUsage;
    const QString format = p.value(QStringLiteral("format"));
    if (!format.isEmpty() && format != QLatin1String("text") && format != QLatin1String("jsonl")) {
        error(QStringLiteral("alarms: --format %1: expected text or jsonl").arg(format));
        return ExitUsage;
    }
    if (p.isSet(QStringLiteral("active"))
        && (p.isSet(QStringLiteral("since")) || p.isSet(QStringLiteral("until")))) {
        error(QStringLiteral("alarms: --active lists the alarms active now; it takes no --since "
                             "or --until"));
        return ExitUsage;
    }
    store::Range range;
    if (!historyRange(QStringLiteral("alarms"), p, range))
        return ExitUsage;
    std::unique_ptr<store::Reader> reader;
    if (const int status = openHistoryStore(QStringLiteral("alarms"), p, range.packId, reader);
        status != ExitOk)
        return status;
    QVector<store::AlarmRecord> alarms;
    QString why;
    if (!reader->alarms(range, p.isSet(QStringLiteral("active")), alarms, why)) {
        error(QStringLiteral("alarms: cannot read the store: %1").arg(why));
        return ExitFailed;
    }
    OutputStream out;
    out.open(QStringLiteral("alarms"), QString(), false);
    if (format == QLatin1String("jsonl")) {
        for (const store::AlarmRecord &a : std::as_const(alarms))
            out.write(alarmJson(a).compact() + '\n');
    } else if (!alarms.isEmpty()) {
        out.write(table(alarms));
    } else {
        note(p.isSet(QStringLiteral("active")) ? QStringLiteral("alarms: none active")
                                               : QStringLiteral("alarms: no alarm events"));
    }
    return out.finish();
}

} // namespace cli
