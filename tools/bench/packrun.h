#pragma once

// The options every benchmark of bmsctl on simulated packs takes, parsed and checked alike.

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>

struct PackRun
{
    int packs = 0;
    int seconds = 0;
    double interval = 0;
};

// --packs, --seconds, --interval and --bmsctl (default `bmsctl`), with the given defaults;
// `owner` names whose --interval it is ("serve's"). False, with a line on standard error,
// when a number is not positive.
inline bool parsePackRun(const QCoreApplication &app, QCommandLineParser &parser, const char *name,
                         int packs, const char *owner, const QString &interval,
                         const QString &bmsctl, PackRun &run)
{
    parser.addHelpOption();
    parser.addOption({"packs", QStringLiteral("Simulated packs (default %1).").arg(packs), "N",
                      QString::number(packs)});
    parser.addOption({"seconds", "Measured window (default 300).", "S", "300"});
    parser.addOption(
        {"interval",
         QStringLiteral("%1 --interval (default %2).").arg(QLatin1String(owner), interval), "S",
         interval});
    parser.addOption({"bmsctl", "The bmsctl to measure.", "PATH", bmsctl});
    parser.process(app);
    run.packs = parser.value("packs").toInt();
    run.seconds = parser.value("seconds").toInt();
    run.interval = parser.value("interval").toDouble();
    if (run.packs < 1 || run.seconds < 1 || run.interval <= 0) {
        std::fprintf(stderr, "%s: --packs, --seconds and --interval must be positive\n", name);
        return false;
    }
    return true;
}
