// The HTTP sink on synthetic packs, without the wire: for the HTTP benchmarks, and for working on
// the dashboard. It tells the sink what a reader would (attach, readings, availability, alarms)
// for N packs at an interval, after filling the recent history with D days of readings.
//
//   http_feed --packs 4 --interval 2 --days 30 --listen 127.0.0.1:0
//   http_feed --packs 1 --store history.sqlite     (the history from a store instead)
//
// It prints "listening PORT" once it answers. Lines on standard input drive it:
//   unplug N | plug N | alarm N on|off | quit
// (the end of standard input is a quit too). Every reading it feeds is stamped with the time it
// was fed, so a client can tell how long the reading took to reach it.

#include "cli/statusformat.h"
#include "service/httpsink.h"
#include "service/storehistory.h"

#include <cmath>
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

namespace {

struct Pack
{
    service::PackInfo info;
    bool plugged = true;
    monitor::EnergyTotals energy;
};

bms::StatusRecord recordAt(int index, qint64 timeMs)
{
    const double hours = double(timeMs % (86400 * 1000)) / 3600000.0;
    bms::StatusRecord r;
    r.cellCount = 4;
    r.cellsCarried = 4;
    const int base = 3300 + int(40 * std::sin(hours / 24 * 2 * M_PI + index));
    for (int c = 0; c < 4; ++c)
        r.cellMillivolts[c] = quint16(base + c * 3 + int(timeMs / 2000 % 3));
    r.totalMillivolts = quint16(r.cellMillivolts[0] + r.cellMillivolts[1] + r.cellMillivolts[2]
                                + r.cellMillivolts[3]);
    r.packMillivolts = r.totalMillivolts - 3;
    r.currentMilliamps = int(2000 * std::sin(hours / 6 * 2 * M_PI + index));
    r.actualCapacityMah = 20000;
    r.remainingCapacityMah = quint16(10000 + 8000 * std::sin(hours / 24 * 2 * M_PI));
    r.cycleCount = 12;
    r.stateOfCharge = quint16(r.remainingCapacityMah / 200);
    r.temperatureDeci = qint16(250 + 20 * std::sin(hours / 12 * 2 * M_PI));
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("packs"), QStringLiteral("Packs."), QStringLiteral("N"),
                      QStringLiteral("1")});
    parser.addOption({QStringLiteral("interval"), QStringLiteral("Seconds between readings."),
                      QStringLiteral("S"), QStringLiteral("2")});
    parser.addOption({QStringLiteral("days"), QStringLiteral("Days of history to fill in."),
                      QStringLiteral("D"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("store"),
                      QStringLiteral("Answer the history from this store (store-fill makes one)."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("listen"), QStringLiteral("ADDRESS:PORT."),
                      QStringLiteral("ADDR"), QStringLiteral("127.0.0.1:0")});
    parser.process(app);

    const int packCount = qBound(1, parser.value(QStringLiteral("packs")).toInt(), 64);
    const double intervalS = qMax(0.05, parser.value(QStringLiteral("interval")).toDouble());
    const int days = qBound(0, parser.value(QStringLiteral("days")).toInt(), 60);
    const qint64 intervalMs = qint64(intervalS * 1000);

    service::HttpOptions options;
    QString error;
    if (!service::parseListenAddress(parser.value(QStringLiteral("listen")), options.address,
                                     options.port, error)) {
        std::fprintf(stderr, "http_feed: %s\n", qPrintable(error));
        return 2;
    }
    options.intervalS = intervalS;
    if (parser.isSet(QStringLiteral("store"))) {
        options.history = service::StoreHistory::open(parser.value(QStringLiteral("store")), error);
        if (!options.history) {
            std::fprintf(stderr, "http_feed: %s\n", qPrintable(error));
            return 2;
        }
    }
    options.recentKeepMs = qint64(days + 1) * 86400 * 1000;
    options.readingJson = [](const service::PackInfo &pack, const service::PackReading &r) {
        cli::StatusReading reading{QDateTime::fromMSecsSinceEpoch(r.timeMs),
                                   QStringLiteral("/dev/") + pack.port.portName, r.record};
        return cli::statusJson(reading).compact();
    };
    service::HttpSink sink(options);

    std::vector<Pack> packs(packCount);
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < packCount; ++i) {
        packs[i].info.id = QStringLiteral("bms_SIM%1").arg(i + 1);
        packs[i].info.port.portName = QStringLiteral("ttyUSB%1").arg(i);
        packs[i].info.port.serialNumber = QStringLiteral("SIM%1").arg(i + 1);
        sink.attached(packs[i].info, start - qint64(days) * 86400 * 1000);
        // The history: one reading per interval, with an hour's gap each day at 03:00.
        for (qint64 t = start - qint64(days) * 86400 * 1000; t < start; t += intervalMs) {
            if (t % (86400 * 1000) / 3600000 == 3)
                continue;
            sink.reading(packs[i].info, {t, recordAt(i, t), 0}, packs[i].energy);
        }
        sink.availability(packs[i].info, true, start, {});
    }

    QTimer tick;
    const auto feedAll = [&]() {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (int i = 0; i < packCount; ++i) {
            if (!packs[i].plugged)
                continue;
            const bms::StatusRecord r = recordAt(i, now);
            packs[i].energy.chargedWh += r.currentMilliamps > 0
                ? r.packMillivolts * double(r.currentMilliamps) * intervalMs / 3.6e12
                : 0;
            packs[i].energy.dischargedWh += r.currentMilliamps < 0
                ? -r.packMillivolts * double(r.currentMilliamps) * intervalMs / 3.6e12
                : 0;
            sink.reading(packs[i].info, {now, r, 0}, packs[i].energy);
        }
    };
    feedAll();
    QObject::connect(&tick, &QTimer::timeout, feedAll);
    tick.start(int(intervalMs));

    if (!sink.listen(error)) {
        std::fprintf(stderr, "http_feed: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("listening %u\n", unsigned(sink.serverPort()));
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&]() {
        char line[256];
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (n <= 0) {
            app.quit(); // whoever drives it has gone
            return;
        }
        line[n] = 0;
        for (const QString &command : QString::fromUtf8(line).split(QLatin1Char('\n'))) {
            const QStringList words = command.simplified().split(QLatin1Char(' '));
            const int index = words.value(1).toInt() - 1;
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            if (words.first() == QLatin1String("quit"))
                app.quit();
            if (index < 0 || index >= packCount)
                continue;
            Pack &pack = packs[index];
            if (words.first() == QLatin1String("unplug") && pack.plugged) {
                pack.plugged = false;
                sink.detached(pack.info, now, QStringLiteral("the adapter went away"));
                sink.availability(pack.info, false, now, QStringLiteral("the adapter went away"));
            } else if (words.first() == QLatin1String("plug") && !pack.plugged) {
                pack.plugged = true;
                sink.attached(pack.info, now);
                sink.availability(pack.info, true, now, {});
            } else if (words.first() == QLatin1String("alarm")) {
                monitor::AlarmEvent event;
                event.timeMs = now;
                event.ruleId = QStringLiteral("cell_spread");
                event.quantity = monitor::Quantity::CellSpread;
                event.raised = words.value(2) == QLatin1String("on");
                event.value = event.raised ? 0.061 : 0.025;
                event.limit = event.raised ? 0.05 : 0.03;
                event.cell = 3;
                sink.alarm(pack.info, event);
            }
        }
    });
    return app.exec();
}
