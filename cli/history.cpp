// bmsctl history: what serve kept, read from its store (read-only, beside a running serve).
// Without --step the readings as watch writes them, with their power after them; with --step
// one row per step and pack with count, min, max and mean of every field and the power of the
// means; with --packs one row per pack.

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/historyout.h"
#include "cli/statusformat.h"
#include "store/reader.h"
#include "store/steps.h"
#include "store/usertime.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include <QDateTime>

#include <algorithm>
#include <QFile>

namespace cli {

namespace {

    enum class Format { Csv, Jsonl, Json, Influx };

    // Local times for millions of rows: the zone is asked once per half hour of them (offsets
    // change on the hour or the half hour), each row gets a time with that fixed offset, which
    // prints as the local time would, without a look-up of its own.
    class LocalTimes
    {
    public:
        QDateTime at(qint64 ms)
        {
            const qint64 slot = ms >= 0 ? ms / SlotMs : (ms - SlotMs + 1) / SlotMs;
            if (slot != m_slot) {
                m_slot = slot;
                m_offset = QDateTime::fromMSecsSinceEpoch(slot * SlotMs).offsetFromUtc();
            }
            return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, m_offset);
        }

        int offsetAt(qint64 ms)
        {
            at(ms);
            return m_offset;
        }

    private:
        static constexpr qint64 SlotMs = 30 * 60 * 1000;
        qint64 m_slot = std::numeric_limits<qint64>::min();
        int m_offset = 0;
    };

    // watch's CSV row (csvRow) made straight into the output, for exports of millions of rows;
    // the same bytes, as the tests hold it to.
    class RawCsv
    {
    public:
        // False when the time is outside the years 1..9999 (csvRow then writes the row).
        bool append(QByteArray &out, qint64 ms, int offsetS, const QString &port,
                    const bms::StatusRecord &r)
        {
            const qint64 local = ms + qint64(offsetS) * 1000;
            qint64 days = local >= 0 ? local / 86400000 : (local - 86399999) / 86400000;
            const qint64 msOfDay = local - days * 86400000;
            // Days since 1970-01-01 to the civil date (proleptic Gregorian).
            days += 719468;
            const qint64 era = (days >= 0 ? days : days - 146096) / 146097;
            const qint64 doe = days - era * 146097;
            const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
            const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
            const qint64 mp = (5 * doy + 2) / 153;
            const int day = int(doy - (153 * mp + 2) / 5 + 1);
            const int month = int(mp < 10 ? mp + 3 : mp - 9);
            const qint64 year = yoe + era * 400 + (month <= 2 ? 1 : 0);
            if (year < 1 || year > 9999)
                return false;
            char buf[256];
            char *p = buf;
            digits(p, year, 4);
            *p++ = '-';
            digits(p, month, 2);
            *p++ = '-';
            digits(p, day, 2);
            *p++ = 'T';
            digits(p, msOfDay / 3600000, 2);
            *p++ = ':';
            digits(p, msOfDay / 60000 % 60, 2);
            *p++ = ':';
            digits(p, msOfDay / 1000 % 60, 2);
            *p++ = '.';
            digits(p, msOfDay % 1000, 3);
            *p++ = offsetS < 0 ? '-' : '+';
            const int minutes = qAbs(offsetS) / 60;
            digits(p, minutes / 60, 2);
            *p++ = ':';
            digits(p, minutes % 60, 2);
            *p++ = ',';
            out.append(buf, p - buf);
            if (port != m_port) {
                m_port = port;
                m_portField = csvField(port).toUtf8();
            }
            out.append(m_portField);
            p = buf;
            *p++ = ',';
            number(p, r.cellCount);
            for (int i = 0; i < bms::MaxCells; ++i) {
                *p++ = ',';
                if (i < r.cellsCarried)
                    decimalTo(p, r.cellMillivolts[i], 3);
            }
            for (qint64 v : {qint64(r.totalMillivolts), qint64(r.packMillivolts),
                             qint64(r.currentMilliamps), qint64(r.actualCapacityMah),
                             qint64(r.remainingCapacityMah)}) {
                *p++ = ',';
                decimalTo(p, v, 3);
            }
            *p++ = ',';
            number(p, r.cycleCount);
            *p++ = ',';
            number(p, r.stateOfCharge);
            *p++ = ',';
            decimalTo(p, r.temperatureDeci, 1);
            *p++ = ',';
            decimalTo(p, bms::powerMilliwatts(r), 3);
            *p++ = '\r';
            *p++ = '\n';
            out.append(buf, p - buf);
            return true;
        }

    private:
        static void digits(char *&p, qint64 value, int width)
        {
            for (int i = width - 1; i >= 0; --i) {
                p[i] = char('0' + value % 10);
                value /= 10;
            }
            p += width;
        }
        static void number(char *&p, quint64 value)
        {
            char tmp[24];
            int n = 0;
            do {
                tmp[n++] = char('0' + value % 10);
                value /= 10;
            } while (value > 0);
            while (n > 0)
                *p++ = tmp[--n];
        }
        // As decimal(): the shortest text, "-1.5", "20", "3.301".
        static void decimalTo(char *&p, qint64 value, int places)
        {
            const quint64 magnitude = value < 0 ? quint64(0) - quint64(value) : quint64(value);
            quint64 scale = 1;
            for (int i = 0; i < places; ++i)
                scale *= 10;
            if (value < 0)
                *p++ = '-';
            number(p, magnitude / scale);
            quint64 fraction = magnitude % scale;
            if (fraction == 0)
                return;
            int width = places;
            while (fraction % 10 == 0) {
                fraction /= 10;
                --width;
            }
            *p++ = '.';
            digits(p, qint64(fraction), width);
        }

        QString m_port;
        QByteArray m_portField;
    };

    QJsonValue nullable(bool present, qint64 value, int places)
    {
        return present ? decimalJson(value, places) : QJsonValue(QJsonValue::Null);
    }

    // The mean with two places more than the field's own: 3302.45 mV is 3.30245 V.
    qint64 meanScaled(const store::FieldStats &f)
    {
        return qRound64(f.mean() * 100);
    }

    // The raw rows are watch's, with the power after them (derived, so kept out of the store).
    QByteArray rawCsvHeader()
    {
        return csvHeader(",power_w\r\n");
    }

    // A step's power in mW: the product of its mean pack voltage and mean current. The
    // aggregates keep each field's sum, not the sum of the products, so this is not the mean of
    // the readings' power; within a step whose current swings it differs by their covariance.
    bool stepPowerMilliwatts(const store::StepRow &row, qint64 &milliwatts)
    {
        const store::FieldStats &volts = row.fields[int(store::Field::PackVoltage)];
        const store::FieldStats &amps = row.fields[int(store::Field::Current)];
        if (!volts.present || !amps.present)
            return false;
        milliwatts = qRound64(volts.mean() * amps.mean() / 1000);
        return true;
    }

    QString stepPowerText(const store::StepRow &row)
    {
        qint64 mw = 0;
        return stepPowerMilliwatts(row, mw) ? decimal(mw, 3) : QString();
    }

    QByteArray stepCsvHeader()
    {
        QByteArray header = "time,pack,count";
        for (int f = 0; f < store::FieldCount; ++f) {
            const QByteArray name = store::fieldName(store::Field(f)).toLatin1();
            header += ',' + name + "_min," + name + "_max," + name + "_mean";
        }
        return header + ",power_w\r\n";
    }

    // A step's start as the user's clock shows it, or in UTC with --utc.
    QString stepTime(qint64 ms, bool utc)
    {
        return isoTime(utc ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)
                           : QDateTime::fromMSecsSinceEpoch(ms));
    }

    QByteArray stepCsvRow(const store::StepRow &row, bool utc)
    {
        QStringList fields;
        fields << stepTime(row.timeMs, utc) << csvField(row.packId)
               << QString::number(row.count);
        for (int f = 0; f < store::FieldCount; ++f) {
            const store::FieldStats &s = row.fields[f];
            const int places = store::fieldPlaces(store::Field(f));
            if (!s.present) {
                fields << QString() << QString() << QString();
                continue;
            }
            fields << decimal(s.min, places) << decimal(s.max, places)
                   << decimal(meanScaled(s), places + 2);
        }
        fields << stepPowerText(row);
        return fields.join(QLatin1Char(',')).toUtf8() + "\r\n";
    }

    QByteArray stepJson(const store::StepRow &row, bool utc)
    {
        OrderedJson json;
        json.add(QStringLiteral("time"), stepTime(row.timeMs, utc))
            .add(QStringLiteral("pack"), row.packId)
            .add(QStringLiteral("count"), row.count);
        for (int f = 0; f < store::FieldCount; ++f) {
            const store::FieldStats &s = row.fields[f];
            const int places = store::fieldPlaces(store::Field(f));
            const QString name = store::fieldName(store::Field(f));
            json.add(name + QStringLiteral("_min"), nullable(s.present, s.min, places))
                .add(name + QStringLiteral("_max"), nullable(s.present, s.max, places))
                .add(name + QStringLiteral("_mean"),
                     nullable(s.present, s.present ? meanScaled(s) : 0, places + 2));
            if (store::Field(f) == store::Field::Current) {
                qint64 mw = 0;
                const bool known = stepPowerMilliwatts(row, mw);
                json.add(QStringLiteral("power_w"), nullable(known, mw, 3));
            }
        }
        return json.compact();
    }

    // InfluxDB line protocol: measurement `bms`, tag `pack` (and `cell` for a cell's values),
    // fields named with their units, nanosecond timestamps. Every value is written as a float,
    // so that an engine takes a field's type the same from every row.
    QByteArray influxTag(const QString &value)
    {
        QByteArray out;
        for (const char c : value.toUtf8()) {
            if (c == ',' || c == '=' || c == ' ' || c == '\\')
                out += '\\';
            out += c;
        }
        return out;
    }

    QByteArray influxLine(const QString &pack, int cell, const QByteArray &fields, qint64 ms)
    {
        QByteArray line = "bms,pack=" + influxTag(pack);
        if (cell > 0)
            line += ",cell=" + QByteArray::number(cell);
        return line + ' ' + fields + ' ' + QByteArray::number(ms) + "000000\n";
    }

    // The names of the cell fields without their cell: cell1_v → voltage_v.
    const char *const cellVoltage = "voltage_v";

    QByteArray influxReading(const QString &pack, qint64 ms, const bms::StatusRecord &r)
    {
        QByteArray fields = "cell_count=" + QByteArray::number(r.cellCount);
        const qint64 values[] = {r.totalMillivolts, r.packMillivolts, r.currentMilliamps,
                                 r.actualCapacityMah, r.remainingCapacityMah, r.cycleCount,
                                 r.stateOfCharge, r.temperatureDeci};
        for (int f = int(store::Field::TotalVoltage); f < store::FieldCount; ++f)
            fields += ',' + store::fieldName(store::Field(f)).toLatin1() + '='
                + decimal(values[f - int(store::Field::TotalVoltage)],
                          store::fieldPlaces(store::Field(f)))
                      .toLatin1();
        fields += ",power_w=" + decimal(bms::powerMilliwatts(r), 3).toLatin1();
        QByteArray out = influxLine(pack, 0, fields, ms);
        for (int i = 0; i < r.cellsCarried; ++i)
            out += influxLine(pack, i + 1,
                              QByteArray(cellVoltage) + '=' + decimal(r.cellMillivolts[i], 3).toLatin1(),
                              ms);
        return out;
    }

    QByteArray influxStats(const QByteArray &name, const store::FieldStats &s, int places)
    {
        return name + "_min=" + decimal(s.min, places).toLatin1() + ',' + name
            + "_max=" + decimal(s.max, places).toLatin1() + ',' + name
            + "_mean=" + decimal(meanScaled(s), places + 2).toLatin1();
    }

    QByteArray influxStep(const store::StepRow &row)
    {
        QByteArray fields = "count=" + QByteArray::number(row.count);
        for (int f = int(store::Field::TotalVoltage); f < store::FieldCount; ++f)
            fields += ',' + influxStats(store::fieldName(store::Field(f)).toLatin1(), row.fields[f],
                                        store::fieldPlaces(store::Field(f)));
        if (const QString power = stepPowerText(row); !power.isEmpty())
            fields += ",power_w=" + power.toLatin1();
        QByteArray out = influxLine(row.packId, 0, fields, row.timeMs);
        for (int i = 0; i < bms::MaxCells; ++i) {
            if (row.fields[i].present)
                out += influxLine(row.packId, i + 1, influxStats(cellVoltage, row.fields[i], 3),
                                  row.timeMs);
        }
        return out;
    }

    QString timeOrEmpty(qint64 ms)
    {
        return ms > 0 ? isoTime(QDateTime::fromMSecsSinceEpoch(ms)) : QString();
    }

    // Energy totals with their thousandths of a Wh or Ah.
    qint64 milli(double value)
    {
        return qRound64(value * 1000);
    }

    QByteArray packsCsv(const QVector<store::PackSummary> &packs)
    {
        QByteArray out = "pack,first_seen,last_seen,readings,gaps,energy_charged_wh,"
                         "energy_discharged_wh,charge_in_ah,charge_out_ah,energy_gaps,"
                         "active_alarms\r\n";
        for (const store::PackSummary &p : packs) {
            QStringList alarms;
            for (const store::AlarmRecord &a : p.activeAlarms)
                alarms << a.rule;
            out += (QStringList{csvField(p.id), timeOrEmpty(p.firstMs), timeOrEmpty(p.lastMs),
                                QString::number(p.readings), QString::number(p.gaps),
                                decimal(milli(p.energy.chargedWh), 3),
                                decimal(milli(p.energy.dischargedWh), 3),
                                decimal(milli(p.energy.chargedAh), 3),
                                decimal(milli(p.energy.dischargedAh), 3),
                                QString::number(p.energy.gaps), csvField(alarms.join(' '))}
                        .join(QLatin1Char(','))
                    + QStringLiteral("\r\n"))
                       .toUtf8();
        }
        return out;
    }

    QByteArray packsJson(const QVector<store::PackSummary> &packs)
    {
        QByteArray out;
        for (const store::PackSummary &p : packs) {
            QByteArrayList alarms;
            for (const store::AlarmRecord &a : p.activeAlarms)
                alarms << alarmJson(a).compact();
            OrderedJson json;
            json.add(QStringLiteral("pack"), p.id)
                .add(QStringLiteral("first_seen"),
                     p.firstMs > 0 ? QJsonValue(timeOrEmpty(p.firstMs)) : QJsonValue())
                .add(QStringLiteral("last_seen"),
                     p.lastMs > 0 ? QJsonValue(timeOrEmpty(p.lastMs)) : QJsonValue())
                .add(QStringLiteral("readings"), p.readings)
                .add(QStringLiteral("gaps"), p.gaps)
                .add(QStringLiteral("energy_charged_wh"), decimalJson(milli(p.energy.chargedWh), 3))
                .add(QStringLiteral("energy_discharged_wh"),
                     decimalJson(milli(p.energy.dischargedWh), 3))
                .add(QStringLiteral("charge_in_ah"), decimalJson(milli(p.energy.chargedAh), 3))
                .add(QStringLiteral("charge_out_ah"), decimalJson(milli(p.energy.dischargedAh), 3))
                .add(QStringLiteral("energy_gaps"), p.energy.gaps)
                .addRaw(QStringLiteral("active_alarms"), '[' + alarms.join(", ") + ']');
            out += json.compact() + '\n';
        }
        return out;
    }

    // The energy steps' figures with their thousandths, as the HTTP API gives them.
    QStringList energyFigures(const store::EnergyStep &e)
    {
        return {decimal(milli(e.energy.chargedWh), 3), decimal(milli(e.energy.dischargedWh), 3),
                decimal(milli(e.energy.chargedAh), 3), decimal(milli(e.energy.dischargedAh), 3)};
    }

    const char *const energyNames[] = {"charged_wh", "discharged_wh", "charged_ah", "discharged_ah"};

    QByteArray energyCsv(const store::EnergyStep &e, bool utc)
    {
        QStringList fields{stepTime(e.startMs, utc), csvField(e.packId), QString::number(e.readings)};
        fields += energyFigures(e);
        return fields.join(QLatin1Char(',')).toUtf8() + "\r\n";
    }

    QByteArray energyJson(const store::EnergyStep &e, bool utc)
    {
        OrderedJson json;
        json.add(QStringLiteral("time"), stepTime(e.startMs, utc))
            .add(QStringLiteral("pack"), e.packId)
            .add(QStringLiteral("readings"), e.readings);
        const double values[] = {e.energy.chargedWh, e.energy.dischargedWh, e.energy.chargedAh,
                                 e.energy.dischargedAh};
        for (int i = 0; i < 4; ++i)
            json.add(QLatin1String(energyNames[i]), decimalJson(milli(values[i]), 3));
        return json.compact();
    }

    QByteArray energyInflux(const store::EnergyStep &e)
    {
        QByteArray fields = "readings=" + QByteArray::number(e.readings);
        const QStringList figures = energyFigures(e);
        for (int i = 0; i < 4; ++i)
            fields += QByteArray(",energy_") + energyNames[i] + '=' + figures[i].toLatin1();
        return influxLine(e.packId, 0, fields, e.startMs);
    }

    // Rows of JSON objects: one a line (jsonl), or one array of them (json), written as they
    // come.
    class JsonRows
    {
    public:
        JsonRows(OutputStream &out, Format format) : m_out(out), m_array(format == Format::Json) { }
        bool add(const QByteArray &object)
        {
            QByteArray text;
            if (m_array)
                text = (m_count == 0 ? "[\n" : ",\n") + object;
            else
                text = object + '\n';
            ++m_count;
            return m_out.write(text);
        }
        void finish()
        {
            if (m_array)
                m_out.write(m_count == 0 ? "[]\n" : "\n]\n");
        }

    private:
        OutputStream &m_out;
        bool m_array;
        qint64 m_count = 0;
    };

} // namespace

int runHistory(const QStringList &arguments)
{
    CommandLine cmd(
        QStringLiteral("history"),
        QStringLiteral(
            "Reads what bmsctl serve kept in its store (read-only; serve may go on writing).\n"
            "Without --step: the readings in bmsctl watch's CSV or JSON lines format, oldest\n"
            "first; the CSV adds power_w (pack voltage × current) as its last column.\nWith "
            "--step: one row per step and pack, with count, min, max and mean of every\nfield, "
            "and power_w, the mean pack voltage × the mean current\n(steps of whole minutes come from the per-minute aggregates, kept "
            "longer than readings;\nsteps of an hour or more start at local hours and "
            "midnights, --utc for UTC's).\nWith --energy: the energy and charge through each "
            "pack per local day (--step 1d) or hour.\nWith --packs: every pack with first and "
            "last reading, readings, gaps, energy totals\nand active alarms.\nA store of several "
            "packs needs --pack ID, or --pack all (a pack column first).\nTimes: 24h, 30d (back "
            "from now), 2026-12-01, 2026-12-01T08:00 (local), …Z or +01:00.\nDurations carry "
            "their unit: 90s, 15m, 1h, 1d, 1w.\nExit status 2: bad usage, no store, not a "
            "store, or a pack it does not hold."));
    QCommandLineParser &p = cmd.parser();
    addHistoryStoreOption(p);
    p.addOption({QStringLiteral("pack"),
                 QStringLiteral("Only this pack (its id: bms_SERIAL or the port name), or all."),
                 QStringLiteral("ID")});
    p.addOption({QStringLiteral("since"),
                 QStringLiteral("From this time on (default: the oldest kept)."),
                 QStringLiteral("TIME")});
    p.addOption({QStringLiteral("until"), QStringLiteral("Up to this time (default: now)."),
                 QStringLiteral("TIME")});
    p.addOption({QStringLiteral("step"),
                 QStringLiteral("One row per step and pack: 1m, 15m, 1h, 1d, …"),
                 QStringLiteral("DURATION")});
    p.addOption({QStringLiteral("utc"),
                 QStringLiteral("Steps of an hour or more start at UTC's hours and midnights, "
                                "and their times are written in UTC.")});
    p.addOption({QStringLiteral("energy"),
                 QStringLiteral("Energy and charge per local day (or per --step of whole "
                                "hours or days).")});
    p.addOption({QStringLiteral("packs"), QStringLiteral("List the packs of the store.")});
    p.addOption({QStringLiteral("format"),
                 QStringLiteral("csv (default), jsonl (one JSON object per line), json (one "
                                "array of them) or influx (InfluxDB line protocol)."),
                 QStringLiteral("FORMAT")});
    p.addOption({QStringLiteral("output"),
                 QStringLiteral("Write to this file instead of standard output."),
                 QStringLiteral("FILE")});
    p.addOption({QStringLiteral("force"), QStringLiteral("Replace the --output file.")});
    if (const int status = cmd.parse(arguments); status >= 0)
        return status;
    if (!cmd.noArguments())
        return ExitUsage;
    Format format = Format::Csv;
    if (p.isSet(QStringLiteral("format"))) {
        const QString f = p.value(QStringLiteral("format"));
        if (f == QLatin1String("jsonl"))
            format = Format::Jsonl;
        else if (f == QLatin1String("json"))
            format = Format::Json;
        else if (f == QLatin1String("influx"))
            format = Format::Influx;
        else if (f != QLatin1String("csv")) {
            error(QStringLiteral("history: --format %1: expected csv, jsonl, json or influx")
                      .arg(f));
            return ExitUsage;
        }
    }
    const bool listPacks = p.isSet(QStringLiteral("packs"));
    const bool energy = p.isSet(QStringLiteral("energy"));
    const bool utc = p.isSet(QStringLiteral("utc"));
    if (listPacks
        && (p.isSet(QStringLiteral("step")) || p.isSet(QStringLiteral("since"))
            || p.isSet(QStringLiteral("until")) || p.isSet(QStringLiteral("pack")) || energy)) {
        error(QStringLiteral("history: --packs lists every pack; it takes no --pack, --since, "
                             "--until, --step or --energy"));
        return ExitUsage;
    }
    if (listPacks && format == Format::Influx) {
        error(QStringLiteral("history: --packs is a list, not a series: csv, jsonl or json"));
        return ExitUsage;
    }
    store::Range range;
    if (!historyRange(QStringLiteral("history"), p, range))
        return ExitUsage;
    const bool allPacks = range.packId == QLatin1String("all");
    if (allPacks)
        range.packId.clear();
    qint64 stepMs = 0;
    if (p.isSet(QStringLiteral("step"))
        && !store::parseDuration(p.value(QStringLiteral("step")), stepMs)) {
        error(QStringLiteral("history: --step %1: expected a duration with its unit, such as "
                             "1m, 1h, 1d")
                  .arg(p.value(QStringLiteral("step"))));
        return ExitUsage;
    }
    constexpr qint64 HourMs = 3600000;
    if (energy) {
        if (stepMs == 0)
            stepMs = 24 * HourMs;
        if (stepMs % HourMs != 0) {
            error(QStringLiteral("history: --energy takes a --step of whole hours or days, such "
                                 "as 1h or 1d"));
            return ExitUsage;
        }
    }
    const store::StepGrid grid = store::StepGrid::local(stepMs > 0 ? stepMs : 1, utc);

    std::unique_ptr<store::Reader> reader;
    if (const int status = openHistoryStore(QStringLiteral("history"), p, range.packId, reader);
        status != ExitOk)
        return status;

    QString why;
    QVector<store::PackSummary> packs;
    if (!reader->packs(packs, why)) {
        error(QStringLiteral("history: cannot read the store: %1").arg(why));
        return ExitFailed;
    }
    if (!listPacks && range.packId.isEmpty() && !allPacks && packs.size() > 1) {
        // Rows of several packs told apart only by a port name that changes at a replug.
        QStringList ids;
        for (const store::PackSummary &pack : std::as_const(packs))
            ids << pack.id;
        error(QStringLiteral("history: the store holds %1 packs (%2): name one with --pack ID, "
                             "or --pack all for every pack with its id in the first column")
                  .arg(packs.size())
                  .arg(ids.join(QStringLiteral(", "))));
        return ExitUsage;
    }

    OutputStream out;
    if (!out.open(QStringLiteral("history"), p.value(QStringLiteral("output")),
                  p.isSet(QStringLiteral("force"))))
        return ExitUsage;

    JsonRows json(out, format);
    if (listPacks) {
        if (format == Format::Csv) {
            out.write(packsCsv(packs));
        } else {
            for (const QByteArray &line : packsJson(packs).split('\n')) {
                if (!line.isEmpty())
                    json.add(line);
            }
        }
    } else if (energy) {
        if (range.sinceMs == std::numeric_limits<qint64>::min()) {
            qint64 first = std::numeric_limits<qint64>::max();
            for (const store::PackSummary &pack : std::as_const(packs)) {
                if (pack.firstMs > 0 && (range.packId.isEmpty() || pack.id == range.packId))
                    first = qMin(first, pack.firstMs);
            }
            range.sinceMs = first == std::numeric_limits<qint64>::max()
                ? QDateTime::currentMSecsSinceEpoch()
                : first;
        }
        if (range.untilMs == std::numeric_limits<qint64>::max())
            range.untilMs = QDateTime::currentMSecsSinceEpoch() + 1;
        QVector<store::EnergyStep> rows;
        if (!reader->energy(range, grid, rows, why)) {
            error(QStringLiteral("history: cannot read the store: %1").arg(why));
            return ExitFailed;
        }
        std::stable_sort(rows.begin(), rows.end(),
                         [](const store::EnergyStep &a, const store::EnergyStep &b) {
                             return a.startMs < b.startMs;
                         });
        if (format == Format::Csv)
            out.write("time,pack,readings,charged_wh,discharged_wh,charged_ah,discharged_ah\r\n");
        for (const store::EnergyStep &row : std::as_const(rows)) {
            const bool more = format == Format::Csv  ? out.write(energyCsv(row, utc))
                : format == Format::Influx           ? out.write(energyInflux(row))
                                                     : json.add(energyJson(row, utc));
            if (!more)
                break;
        }
    } else if (stepMs > 0) {
        QVector<store::StepRow> rows;
        if (!reader->steps(range, grid, rows, why)) {
            error(QStringLiteral("history: cannot read the store: %1").arg(why));
            return ExitFailed;
        }
        if (format == Format::Csv)
            out.write(stepCsvHeader());
        for (const store::StepRow &row : std::as_const(rows)) {
            const bool more = format == Format::Csv ? out.write(stepCsvRow(row, utc))
                : format == Format::Influx          ? out.write(influxStep(row))
                                                    : json.add(stepJson(row, utc));
            if (!more)
                break;
        }
    } else {
        // With --pack all each row begins with its pack: watch's row after it, unchanged.
        if (format == Format::Csv)
            out.write(allPacks ? "pack," + rawCsvHeader() : rawCsvHeader());
        StatusReading reading;
        LocalTimes times;
        RawCsv csv;
        QByteArray row;
        const bool ok = reader->readings(range, [&](const store::RawReading &raw) {
            row.clear();
            if (format == Format::Influx)
                return out.write(influxReading(raw.packId, raw.timeMs, raw.record));
            if (format == Format::Csv) {
                if (allPacks)
                    row = csvField(raw.packId).toUtf8() + ',';
                if (csv.append(row, raw.timeMs, times.offsetAt(raw.timeMs), raw.port, raw.record))
                    return out.write(row);
            }
            reading.time = times.at(raw.timeMs);
            reading.port = raw.port;
            reading.record = raw.record;
            if (format == Format::Csv)
                return out.write(row + csvRow(reading, QByteArray()) + ','
                                 + decimal(bms::powerMilliwatts(raw.record), 3).toUtf8() + "\r\n");
            if (!allPacks)
                return json.add(statusJson(reading).compact());
            OrderedJson withPack;
            withPack.add(QStringLiteral("pack"), raw.packId);
            const QByteArray object = statusJson(reading).compact();
            return json.add(withPack.compact().chopped(1) + ',' + object.mid(1));
        }, why);
        if (!ok) {
            error(QStringLiteral("history: cannot read the store: %1").arg(why));
            return ExitFailed;
        }
    }
    json.finish();
    return out.finish();
}

} // namespace cli
