// The alarm engine's and the energy integrator's cost per reading, with a pack's default rules,
// on a synthetic day of 2 s readings that drifts across the limits now and then (so that holds
// start, run out and clear, as in the field).
//
//     alarm_bench [--readings N] [--runs R]
//
// Prints the median over the runs of the nanoseconds per reading for each part, and, as a
// yardstick, what the reading's own reply costs before it reaches them: the intake's tests
// and the decoding of the info reply (the wire's milliseconds not counted).

#include "monitor/alarms.h"
#include "monitor/energy.h"

#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QVector>

namespace {

QVector<bms::StatusRecord> day(int readings)
{
    QVector<bms::StatusRecord> records;
    records.reserve(readings);
    for (int i = 0; i < readings; ++i) {
        bms::StatusRecord r;
        r.cellCount = 4;
        r.cellsCarried = 4;
        // A slow swing through the cell limits every ~10 minutes, with a spread that comes and
        // goes and a little noise.
        const int phase = i % 300;
        const int base = phase < 100 ? 3700 : phase < 200 ? 4160 : 2890;
        for (int c = 0; c < 4; ++c)
            r.cellMillivolts[c] = quint16(base + ((i * 7 + c * 13) % 11) - 5
                                          + (c == 2 && phase % 60 > 30 ? 60 : 0));
        r.packMillivolts = r.totalMillivolts = quint16(r.cellMillivolts[0] + r.cellMillivolts[1]
                                                       + r.cellMillivolts[2] + r.cellMillivolts[3]);
        r.currentMilliamps = (i % 500) < 250 ? 2000 : -3000;
        r.stateOfCharge = quint16(10 + i % 80);
        r.temperatureDeci = qint16(250 + (i % 400));
        records.append(r);
    }
    return records;
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int readings = 1000000;
    int runs = 7;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--readings"))
            readings = args[++i].toInt();
        else if (args[i] == QLatin1String("--runs"))
            runs = args[++i].toInt();
    }

    const QVector<bms::StatusRecord> records = day(readings);
    bms::ConfigRecord settings;
    settings.overVoltageMv = 4200;
    settings.underVoltageMv = 2800;
    settings.tempUpperDeci = 600;
    settings.tempLowerDeci = -200;
    const QVector<monitor::AlarmRule> rules = monitor::defaultRules(&settings, 2);

    QVector<QByteArray> replies;
    replies.reserve(readings);
    for (const bms::StatusRecord &r : records)
        replies.append(bms::buildInfoReply(r));

    QVector<double> alarmNs, energyNs, replyNs;
    qint64 events = 0;
    for (int run = 0; run < runs; ++run) {
        monitor::AlarmEngine engine;
        engine.setRules(rules);
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < readings; ++i)
            events += engine.reading(qint64(i) * 2000, records[i]).size();
        alarmNs.append(double(clock.nsecsElapsed()) / readings);

        monitor::EnergyIntegrator energy(6000);
        clock.restart();
        for (int i = 0; i < readings; ++i)
            energy.add(qint64(i) * 2000, records[i]);
        energyNs.append(double(clock.nsecsElapsed()) / readings);
        if (energy.totals().chargedWh < 0)
            return 1; // keeps the loop from being optimised away

        quint8 buffer[bms::AnalysisBufSize];
        qint64 sum = 0;
        clock.restart();
        for (int i = 0; i < readings; ++i) {
            if (bms::analyseBlock(replies[i], buffer).accepted)
                sum += bms::decodeStatus(buffer).stateOfCharge;
        }
        replyNs.append(double(clock.nsecsElapsed()) / readings);
        if (sum < 0)
            return 1;
    }
    std::printf("readings per run      %d (%d runs, %lld alarm events in all)\n", readings, runs,
                static_cast<long long>(events));
    std::printf("alarm engine          %.0f ns per reading (%d default rules)\n", median(alarmNs),
                int(rules.size()));
    std::printf("energy integrator     %.1f ns per reading\n", median(energyNs));
    std::printf("reply intake+decode   %.0f ns per reading (for comparison)\n", median(replyNs));
    return 0;
}
