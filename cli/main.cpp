// bmsctl: the BMS from the command line — read it, record it, diagnose its adapter.

#include "cli/commands.h"
#include "cli/common.h"

#include <cstdio>

#include <QCoreApplication>

namespace {

struct Command
{
    const char *name;
    const char *summary;
    int (*run)(const QStringList &arguments);
};

const Command commands[] = {
    {"ports", "list serial ports; for each BMS adapter, whether it can be opened and why not",
     cli::runPorts},
    {"status", "read the pack's status once (text or JSON)", cli::runStatus},
    {"watch", "record the pack: one CSV or JSON row per reading, across unplugs", cli::runWatch},
    {"config", "save, compare and write the pack's settings as a profile file", cli::runConfig},
    {"alarms", "list the alarm events serve kept; check a rule file (--check)", cli::runAlarms},
    {"history", "what serve kept: readings as watch writes them, steps, packs", cli::runHistory},
    {"health", "each pack's resistance, capacity, drift and weak cell as serve judged them",
     cli::runHealth},
    {"serve", "read every pack into its sinks: history, energy, alarms, MQTT, HTTP",
     cli::runServe},
    {"backup", "copy serve's store into one consistent file, also while serve runs",
     cli::runBackup},
#ifdef BMSTOOL_HAVE_MQTT
    {"mqtt", "publish every pack to an MQTT broker, with Home Assistant discovery", cli::runMqtt},
#endif
};

QByteArray usage()
{
    QByteArray text = "Usage: bmsctl COMMAND [OPTIONS]\n"
                      "       bmsctl COMMAND --help\n"
                      "       bmsctl -V, --version\n\n"
                      "Commands:\n";
    for (const Command &c : commands)
        text += QByteArray("  ") + QByteArray(c.name).leftJustified(8) + ' ' + c.summary + '\n';
    text += "\nExit status: 0 success, 1 the device answered but the operation failed, "
            "2 usage or bad input,\n3 no adapter or it cannot be opened, 4 no valid "
            "reply in time.\n";
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bmsctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BMSTOOL_VERSION));

    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty()) {
        std::fputs(usage().constData(), stderr);
        return cli::ExitUsage;
    }
    const QString first = args.takeFirst();
    if (first == QLatin1String("--version") || first == QLatin1String("-V")) {
        return cli::writeOut("bmsctl " BMSTOOL_VERSION "\n") ? cli::ExitOk : cli::ExitFailed;
    }
    if (first == QLatin1String("--help") || first == QLatin1String("-h")
        || first == QLatin1String("help")) {
        return cli::writeOut(usage()) ? cli::ExitOk : cli::ExitFailed;
    }
    for (const Command &c : commands) {
        if (first == QLatin1String(c.name))
            return c.run(args);
    }
    cli::error(QStringLiteral("unknown command %1 (see bmsctl --help)").arg(first));
    return cli::ExitUsage;
}
