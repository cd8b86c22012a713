// The health engine's cost: per reading and pack, its memory over a simulated year, and what it
// writes to the store.
//
//     health_bench [--days D] [--runs R]
//
// 1. Time per reading: a home day of 2 s readings from the cell model (noise, quantisation and
//    load steps as serve sees them) made once, then fed to a fresh engine R times; the median
//    of the nanoseconds per reading for the engine's reading() with the alarm figures taken
//    after it (what serve does per reading), beside the alarm engine's own reading().
// 2. Memory: a year of home days (2 s readings, D days; 365 by default) through one engine:
//    the process's resident memory and the size of the engine's saved state after the first
//    day and at the end. Bounded means: neither grows with the days.
// 3. Store: the bytes of the row serve keeps per pack (report and state, rewritten about once a
//    minute, so the file does not grow with the days) and what that writes per pack-day.

#include "cellmodel.h"
#include "monitor/alarms.h"
#include "monitor/health.h"
#include "procstat.h"
#include "profiles.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QStringList>
#include <QVector>

namespace {

struct Reading
{
    qint64 timeMs;
    bms::StatusRecord record;
};

QVector<Reading> homeDay(cellmodel::SimPack &pack, const cellmodel::LoadProfile &profile,
                         qint64 startMs, double days)
{
    QVector<Reading> readings;
    const double end = pack.timeS() + days * 86400;
    while (pack.timeS() < end) {
        pack.advance(profile.requestA(pack.timeS()), 2.0);
        readings.append({startMs + qint64(pack.timeS() * 1000), pack.reading()});
    }
    return readings;
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    int days = 365, runs = 7;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--days"))
            days = qMax(2, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--runs"))
            runs = qMax(1, args[i + 1].toInt());
    }
    const qint64 startMs = 1'780'000'000'000;
    cellmodel::CellParams cell;
    cell.r0Ohm = 0.030;
    cellmodel::SimPack pack(cellmodel::Chemistry::Nmc, 4, cell, cellmodel::BmsParams{});
    pack.cells[2].params.r0Ohm = 0.045;
    pack.setSoc(0.4);
    const cellmodel::HomeDay profile(16.0, 3);
    const bms::ConfigRecord settings = pack.settings();

    // 1. Time per reading.
    const QVector<Reading> day = homeDay(pack, profile, startMs, 1.0);
    QVector<double> healthNs, alarmNs;
    volatile double sink = 0;
    for (int run = 0; run < runs; ++run) {
        monitor::HealthEngine engine(monitor::HealthOptions{cellmodel::Chemistry::Nmc, 0, 2.0});
        engine.setSettings(settings);
        QElapsedTimer timer;
        timer.start();
        for (const Reading &r : day) {
            engine.reading(r.timeMs, r.record);
            sink = sink + engine.alarmFigures().weakRatio;
        }
        healthNs.append(double(timer.nsecsElapsed()) / day.size());

        monitor::AlarmEngine alarms;
        alarms.setRules(monitor::defaultRules(&settings, 2.0));
        const monitor::HealthFigures figures = engine.alarmFigures();
        timer.restart();
        for (const Reading &r : day)
            sink = sink + alarms.reading(r.timeMs, r.record, &figures).size();
        alarmNs.append(double(timer.nsecsElapsed()) / day.size());
    }
    std::printf("per reading and pack: health engine %.0f ns (reading + alarm figures), alarm "
                "engine %.0f ns; median of %d runs over a home day of %lld readings\n",
                median(healthNs), median(alarmNs), runs, qint64(day.size()));

    // 2. Memory over the days, a day at a time so that the readings never pile up.
    monitor::HealthEngine engine(monitor::HealthOptions{cellmodel::Chemistry::Nmc, 0, 2.0});
    engine.setSettings(settings);
    qint64 firstDayKib = 0, monthKib = 0, firstDayState = 0, largestState = 0, readings = 0;
    for (int d = 0; d < days; ++d) {
        for (const Reading &r : homeDay(pack, profile, startMs, 1.0)) {
            engine.reading(r.timeMs, r.record);
            ++readings;
        }
        const qint64 state
            = QJsonDocument(engine.saveState()).toJson(QJsonDocument::Compact).size();
        largestState = qMax(largestState, state);
        if (d == 0) {
            firstDayKib = residentKib(::getpid());
            firstDayState = state;
        }
        if (d == 29)
            monthKib = residentKib(::getpid());
    }
    const qint64 state = QJsonDocument(engine.saveState()).toJson(QJsonDocument::Compact).size();
    std::printf("memory: resident %lld KiB after the first day, %lld KiB after 30, %lld KiB "
                "after %d days (%lld readings); saved state %lld bytes after the first day, %lld "
                "at the end, %lld at most; sizeof(HealthEngine) %zu bytes\n",
                firstDayKib, monthKib, residentKib(::getpid()), days, readings, firstDayState,
                state, largestState, sizeof(monitor::HealthEngine));

    // 3. Store.
    const qint64 report
        = QJsonDocument(engine.report().toJson()).toJson(QJsonDocument::Compact).size();
    std::printf("store: one row per pack of %lld bytes (report %lld, state %lld), replaced once "
                "a minute: the file grows by 0 bytes per pack-day; %lld KiB written per "
                "pack-day\n",
                report + state, report, state, (report + state) * 1440 / 1024);
    return sink < 0 ? 1 : 0;
}
