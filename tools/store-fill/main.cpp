// store-fill: fills a store with D days of P simulated packs read every S seconds, without a
// wire, through the store's own writer: for the store benchmark and the HTTP demo.
//
// The packs charge and discharge slowly (a cycle of about a day each, out of phase), their cells
// stay within a few millivolts of each other and drift apart a little every day, the temperature
// follows the current and the time of day. The last reading is taken "now" unless --end says
// otherwise, so that `history --since 24h` finds the last day.

#include "monitor/energy.h"
#include "store/usertime.h"
#include "store/writer.h"

#include <cmath>
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

namespace {

qint64 rssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

struct SimPack
{
    QString id;
    double phase = 0;
    double cellOffsetMv[bms::MaxCells] = {};
    int cycles = 0;
    double lastSoc = 50;
    monitor::EnergyIntegrator energy{6000};
};

bms::StatusRecord simulate(SimPack &pack, qint64 timeMs, qint64 startMs, QRandomGenerator &rng)
{
    const double days = double(timeMs - startMs) / 86400e3;
    const double cycle = std::sin(2 * M_PI * days + pack.phase); // about a day per cycle
    const double soc = 50 + 40 * cycle;
    const bool charging = soc >= pack.lastSoc;
    if (charging && pack.lastSoc < 10.5 && soc >= 10.5)
        ++pack.cycles;
    pack.lastSoc = soc;

    bms::StatusRecord r;
    r.cellCount = 4;
    r.cellsCarried = 4;
    const double currentA = (charging ? 4.0 : -3.0) + rng.bounded(200) / 1000.0 - 0.1;
    quint32 total = 0;
    for (int i = 0; i < 4; ++i) {
        const double drift = pack.cellOffsetMv[i] * (1 + days / 10); // cells drift apart slowly
        const double mv = 3000 + 4.0 * soc + (charging ? 25 : -15) + drift + rng.bounded(5) - 2;
        r.cellMillivolts[i] = quint16(std::lround(mv));
        total += r.cellMillivolts[i];
    }
    r.totalMillivolts = quint16(total);
    r.packMillivolts = quint16(total - 3 - rng.bounded(3));
    r.currentMilliamps = qint32(std::lround(currentA * 1000));
    r.actualCapacityMah = 50000;
    r.remainingCapacityMah = quint16(std::lround(500 * soc));
    r.cycleCount = quint16(pack.cycles);
    r.stateOfCharge = quint16(std::lround(soc));
    const double hourOfDay = std::fmod(double(timeMs) / 3600e3, 24);
    r.temperatureDeci = qint16(std::lround(
        200 + 40 * std::sin(2 * M_PI * (hourOfDay - 9) / 24) + 8 * std::fabs(currentA)));
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Fills a bmstool store with simulated packs, without a wire. Prints one line per "
        "simulated day\n(readings so far, insert cost, the writer's resident memory) and a "
        "summary."));
    p.addHelpOption();
    p.addOption({QStringLiteral("store"), QStringLiteral("The store file."), QStringLiteral("FILE")});
    p.addOption({QStringLiteral("days"), QStringLiteral("Days to fill (default 1)."),
                 QStringLiteral("D")});
    p.addOption({QStringLiteral("packs"), QStringLiteral("Packs (default 4)."), QStringLiteral("P")});
    p.addOption({QStringLiteral("interval"),
                 QStringLiteral("Seconds between readings (default 2)."), QStringLiteral("S")});
    p.addOption({QStringLiteral("end"),
                 QStringLiteral("The time of the last reading (default now)."),
                 QStringLiteral("TIME")});
    p.addOption({QStringLiteral("keep-raw"),
                 QStringLiteral("Keep raw readings this long (default 30d)."),
                 QStringLiteral("DURATION")});
    p.addOption({QStringLiteral("ids"),
                 QStringLiteral("The packs' ids, comma-separated (default bms_SIM001, …): the "
                                "ids serve gives the packs of a demo."),
                 QStringLiteral("ID,...")});
    p.addOption({QStringLiteral("quiet"), QStringLiteral("Only the summary.")});
    p.process(app);
    if (!p.isSet(QStringLiteral("store"))) {
        std::fprintf(stderr, "store-fill: give --store FILE\n");
        return 2;
    }
    const double days = p.value(QStringLiteral("days")).isEmpty()
        ? 1
        : p.value(QStringLiteral("days")).toDouble();
    const QStringList ids = p.value(QStringLiteral("ids")).split(QLatin1Char(','),
                                                                 Qt::SkipEmptyParts);
    const int packs = !ids.isEmpty()                  ? int(ids.size())
        : p.value(QStringLiteral("packs")).isEmpty() ? 4
                                                     : p.value(QStringLiteral("packs")).toInt();
    const double intervalS = p.value(QStringLiteral("interval")).isEmpty()
        ? 2
        : p.value(QStringLiteral("interval")).toDouble();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 endMs = now;
    if (p.isSet(QStringLiteral("end"))
        && !store::parseTime(p.value(QStringLiteral("end")), now, endMs)) {
        std::fprintf(stderr, "store-fill: --end: not a time\n");
        return 2;
    }
    if (!(days > 0) || packs < 1 || packs > 64 || !(intervalS >= 0.2)) {
        std::fprintf(stderr, "store-fill: --days > 0, --packs 1..64, --interval >= 0.2\n");
        return 2;
    }
    store::WriterOptions options;
    options.path = p.value(QStringLiteral("store"));
    if (p.isSet(QStringLiteral("keep-raw"))
        && !store::parseDuration(p.value(QStringLiteral("keep-raw")), options.keepRawMs)) {
        std::fprintf(stderr, "store-fill: --keep-raw: not a duration\n");
        return 2;
    }
    options.log = [](const QString &line) {
        std::fprintf(stderr, "store-fill: %s\n", qPrintable(line));
    };
    store::OpenProblem problem;
    QString why;
    std::unique_ptr<store::Writer> writer = store::Writer::open(options, problem, why);
    if (!writer) {
        std::fprintf(stderr, "store-fill: %s\n", qPrintable(why));
        return 2;
    }

    QRandomGenerator rng(20261221);
    std::vector<SimPack> sim{size_t(packs)};
    for (int i = 0; i < packs; ++i) {
        sim[size_t(i)].id = i < ids.size()
            ? ids[i]
            : QStringLiteral("bms_SIM%1").arg(i + 1, 3, 10, QLatin1Char('0'));
        sim[size_t(i)].phase = 2 * M_PI * i / packs;
        for (int c = 0; c < bms::MaxCells; ++c)
            sim[size_t(i)].cellOffsetMv[c] = rng.bounded(9) - 4;
        const store::Energy e = writer->energy(sim[size_t(i)].id);
        monitor::EnergyTotals t;
        t.chargedWh = e.chargedWh;
        t.dischargedWh = e.dischargedWh;
        t.chargedAh = e.chargedAh;
        t.dischargedAh = e.dischargedAh;
        t.gaps = e.gaps;
        sim[size_t(i)].energy.restore(t);
    }

    const qint64 intervalMs = qint64(std::llround(intervalS * 1000));
    const qint64 ticks = qint64(days * 86400e3 / double(intervalMs));
    const qint64 startMs = endMs - (ticks - 1) * intervalMs;
    const qint64 ticksPerDay = qMax<qint64>(1, 86400000 / intervalMs);
    const bool quiet = p.isSet(QStringLiteral("quiet"));
    for (SimPack &s : sim)
        writer->event(s.id, startMs, store::EventKind::Attached,
                      QStringLiteral("/dev/ttyUSB%1").arg(&s - sim.data()));

    // The last readings go as serve writes them: one at a time, each its own transaction.
    const qint64 liveReadings = qMin<qint64>(1000, ticks * packs / 2);
    const qint64 liveFrom = ticks - (liveReadings + packs - 1) / packs;
    QElapsedTimer total;
    total.start();
    QElapsedTimer live;
    qint64 dayStartNs = 0;
    qint64 readings = 0;
    qint64 liveCount = 0;
    qint64 rssDay1 = -1;
    double batchedUs = 0;
    for (qint64 tick = 0; tick < ticks; ++tick) {
        const qint64 t = startMs + tick * intervalMs;
        if (tick == liveFrom) {
            writer->flush(600000);
            batchedUs = double(total.nsecsElapsed()) / 1e3 / double(qMax<qint64>(1, readings));
            live.start();
        }
        for (SimPack &s : sim) {
            const bms::StatusRecord r = simulate(s, t, startMs, rng);
            s.energy.add(t, r);
            const monitor::EnergyTotals &e = s.energy.totals();
            writer->reading(s.id, t, r,
                            store::Energy{e.chargedWh, e.dischargedWh, e.chargedAh,
                                          e.dischargedAh, e.gaps});
            ++readings;
            if (tick >= liveFrom) {
                writer->flush(60000);
                ++liveCount;
            }
        }
        // Within the queue's bound: the writer takes what the loop gives it, nothing dropped.
        if (readings % 2000 < qint64(sim.size()))
            writer->flush(60000);
        if ((tick + 1) % ticksPerDay == 0 || tick + 1 == ticks) {
            writer->flush(60000);
            const qint64 ns = total.nsecsElapsed();
            const qint64 rss = rssKb();
            if (rssDay1 < 0)
                rssDay1 = rss;
            if (!quiet)
                std::printf("day %lld: %lld readings, %.1f us per reading this day, RSS %lld kB\n",
                            static_cast<long long>((tick + 1) / ticksPerDay),
                            static_cast<long long>(readings),
                            double(ns - dayStartNs) / 1e3 / double(ticksPerDay * packs),
                            static_cast<long long>(rss));
            std::fflush(stdout);
            dayStartNs = ns;
        }
    }
    writer->flush(600000);
    const double liveUs = liveCount > 0 ? double(live.nsecsElapsed()) / 1e3 / double(liveCount) : 0;
    const qint64 rssEnd = rssKb();
    writer->close(600000);
    const store::Writer::Counters c = writer->counters();
    std::printf("store-fill: %lld readings of %d packs over %.1f days; %.1f us per reading "
                "batched, %.1f us per reading committed alone; RSS %lld kB after day 1, %lld "
                "kB at the end; %lld dropped\n",
                static_cast<long long>(readings), packs, days, batchedUs, liveUs,
                static_cast<long long>(rssDay1), static_cast<long long>(rssEnd),
                static_cast<long long>(c.dropped + c.lost));
    return c.dropped + c.lost == 0 ? 0 : 1;
}
