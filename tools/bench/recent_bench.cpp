// serve without a store keeps the recent history in memory for the HTTP side. This feeds the
// HTTP sink (no socket, no wire) what a reader would from P packs every S seconds for H hours of
// simulated time, and reports the resident memory before, after and per pack.
//
//   recent_bench --packs 200 --interval 1 --hours 6 [--points-per-pack 2048]

#include "procstat.h"
#include "service/httpsink.h"

#include <cstdio>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("packs"), QStringLiteral("Packs (default 200)."),
                      QStringLiteral("P"), QStringLiteral("200")});
    parser.addOption({QStringLiteral("interval"), QStringLiteral("Seconds between readings "
                                                                 "(default 1)."),
                      QStringLiteral("S"), QStringLiteral("1")});
    parser.addOption({QStringLiteral("hours"), QStringLiteral("Hours of readings (default 6)."),
                      QStringLiteral("H"), QStringLiteral("6")});
    parser.addOption({QStringLiteral("points-per-pack"),
                      QStringLiteral("The bound of readings held per pack (default as serve)."),
                      QStringLiteral("N")});
    parser.process(app);
    bool ok = true;
    const int packs = parser.value(QStringLiteral("packs")).toInt(&ok);
    const double interval = parser.value(QStringLiteral("interval")).toDouble();
    const double hours = parser.value(QStringLiteral("hours")).toDouble();
    if (!ok || packs < 1 || interval <= 0 || hours <= 0) {
        std::fprintf(stderr, "recent_bench: --packs, --interval and --hours take positive numbers\n");
        return 2;
    }
    service::HttpOptions options;
    if (parser.isSet(QStringLiteral("points-per-pack")))
        options.recentPointsPerPack = parser.value(QStringLiteral("points-per-pack")).toInt();
    service::HttpSink sink(options);
    std::vector<service::PackInfo> infos(static_cast<size_t>(packs));
    for (int i = 0; i < packs; ++i) {
        infos[size_t(i)].id = QStringLiteral("bms_SIM%1").arg(i + 1);
        infos[size_t(i)].port.portName = QStringLiteral("ttyUSB%1").arg(i);
    }
    const qint64 start = 1'797'999'960'000;
    for (const service::PackInfo &info : infos)
        sink.attached(info, start);
    const qint64 before = residentKib(::getpid());
    QElapsedTimer clock;
    clock.start();
    const qint64 stepMs = qint64(interval * 1000);
    const qint64 end = start + qint64(hours * 3600000);
    qint64 fed = 0;
    monitor::EnergyTotals energy;
    for (qint64 t = start; t < end; t += stepMs) {
        for (int i = 0; i < packs; ++i) {
            service::PackReading r;
            r.timeMs = t;
            r.record.cellCount = 4;
            r.record.cellsCarried = 4;
            for (int c = 0; c < 4; ++c)
                r.record.cellMillivolts[c] = quint16(3300 + (t / 1000 + i + c) % 40);
            r.record.packMillivolts = quint16(13200 + t / 1000 % 100);
            r.record.currentMilliamps = -1500 + int(t / 1000 % 300);
            r.record.stateOfCharge = 80;
            r.record.temperatureDeci = 215;
            sink.reading(infos[size_t(i)], r, energy);
            ++fed;
        }
    }
    const qint64 after = residentKib(::getpid());
    std::printf("recent_bench: %d packs, a reading every %g s for %g h (%lld readings, fed in "
                "%.1f s): RSS %lld kB before, %lld kB after, %.1f kB per pack\n",
                packs, interval, hours, static_cast<long long>(fed), clock.elapsed() / 1000.0,
                static_cast<long long>(before), static_cast<long long>(after),
                double(after - before) / packs);
    return 0;
}
