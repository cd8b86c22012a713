// bmsctl history: what serve kept, read from its store (read-only, beside a running serve).
// Without --step the readings as watch writes them; with --step one row per step and pack with
// count, min, max and mean of every field; with --packs one row per pack.

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/historyout.h"
#include "cli/statusformat.h"
#include "store/reader.h"
#include "store/usertime.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include <QDateTime>
#include <QFile>

namespace cli {

namespace {

    enum class Format { Csv, Jsonl };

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

    QByteArray stepCsvHeader()
    {
        QByteArray header = "time,pack,count";
        for (int f = 0; f < store::FieldCount; ++f) {
            const QByteArray name = store::fieldName(store::Field(f)).toLatin1();
            header += ',' + name + "_min," + name + "_max," + name + "_mean";
        }
        return header + "\r\n";
    }

    QByteArray stepCsvRow(const store::StepRow &row)
    {
        QStringList fields;
        fields << isoTime(QDateTime::fromMSecsSinceEpoch(row.timeMs)) << csvField(row.packId)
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
        return fields.join(QLatin1Char(',')).toUtf8() + "\r\n";
    }

    QByteArray stepJson(const store::StepRow &row)
    {
        OrderedJson json;
        json.add(QStringLiteral("time"), isoTime(QDateTime::fromMSecsSinceEpoch(row.timeMs)))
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
        }
        return json.compact() + '\n';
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

} // namespace

int runHistory(const QStringList &arguments)
{
    CommandLine cmd(
        QStringLiteral("history"),
        QStringLiteral(
            "Reads what bmsctl serve kept in its store (read-only; serve may go on writing).\n"
            "Without --step: the readings in bmsctl watch's CSV or JSON lines format, oldest "
            "first.\nWith --step: one row per step and pack, with count, min, max and mean of "
            "every field\n(steps of whole minutes come from the per-minute aggregates, kept "
            "longer than readings).\nWith --packs: every pack with first and last reading, "
            "readings, gaps, energy totals\nand active alarms.\nTimes: 24h, 30d (back from "
            "now), 2026-12-01, 2026-12-01T08:00 (local), …Z or +01:00.\nExit status 2: bad "
            "usage, no store, not a store, or a pack it does not hold."));
    QCommandLineParser &p = cmd.parser();
    addHistoryStoreOption(p);
    p.addOption({QStringLiteral("pack"), QStringLiteral("Only this pack (its id: bms_SERIAL or "
                                                        "the port name)."),
                 QStringLiteral("ID")});
    p.addOption({QStringLiteral("since"),
                 QStringLiteral("From this time on (default: the oldest kept)."),
                 QStringLiteral("TIME")});
    p.addOption({QStringLiteral("until"), QStringLiteral("Up to this time (default: now)."),
                 QStringLiteral("TIME")});
    p.addOption({QStringLiteral("step"),
                 QStringLiteral("One row per step and pack: 1m, 15m, 1h, 1d, …"),
                 QStringLiteral("DURATION")});
    p.addOption({QStringLiteral("packs"), QStringLiteral("List the packs of the store.")});
    p.addOption({QStringLiteral("format"),
                 QStringLiteral("csv (default) or jsonl (one JSON object per line)."),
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
        else if (f != QLatin1String("csv")) {
            error(QStringLiteral("history: --format %1: expected csv or jsonl").arg(f));
            return ExitUsage;
        }
    }
    if (p.isSet(QStringLiteral("packs"))
        && (p.isSet(QStringLiteral("step")) || p.isSet(QStringLiteral("since"))
            || p.isSet(QStringLiteral("until")) || p.isSet(QStringLiteral("pack")))) {
        error(QStringLiteral("history: --packs lists every pack; it takes no --pack, --since, "
                             "--until or --step"));
        return ExitUsage;
    }
    store::Range range;
    if (!historyRange(QStringLiteral("history"), p, range))
        return ExitUsage;
    qint64 stepMs = 0;
    if (p.isSet(QStringLiteral("step"))
        && !store::parseDuration(p.value(QStringLiteral("step")), stepMs, 's')) {
        error(QStringLiteral("history: --step %1: expected a duration such as 1m, 1h, 1d")
                  .arg(p.value(QStringLiteral("step"))));
        return ExitUsage;
    }

    std::unique_ptr<store::Reader> reader;
    if (const int status = openHistoryStore(QStringLiteral("history"), p, range.packId, reader);
        status != ExitOk)
        return status;

    OutputStream out;
    if (!out.open(QStringLiteral("history"), p.value(QStringLiteral("output")),
                  p.isSet(QStringLiteral("force"))))
        return ExitUsage;

    QString why;
    if (p.isSet(QStringLiteral("packs"))) {
        QVector<store::PackSummary> packs;
        if (!reader->packs(packs, why)) {
            error(QStringLiteral("history: cannot read the store: %1").arg(why));
            return ExitFailed;
        }
        out.write(format == Format::Csv ? packsCsv(packs) : packsJson(packs));
    } else if (stepMs > 0) {
        QVector<store::StepRow> rows;
        if (!reader->steps(range, stepMs, rows, why)) {
            error(QStringLiteral("history: cannot read the store: %1").arg(why));
            return ExitFailed;
        }
        if (format == Format::Csv)
            out.write(stepCsvHeader());
        for (const store::StepRow &row : std::as_const(rows)) {
            if (!out.write(format == Format::Csv ? stepCsvRow(row) : stepJson(row)))
                break;
        }
    } else {
        if (format == Format::Csv)
            out.write(csvHeader());
        StatusReading reading;
        LocalTimes times;
        RawCsv csv;
        QByteArray row;
        const bool ok = reader->readings(range, [&](const store::RawReading &raw) {
            row.clear();
            if (format == Format::Csv
                && csv.append(row, raw.timeMs, times.offsetAt(raw.timeMs), raw.port, raw.record))
                return out.write(row);
            reading.time = times.at(raw.timeMs);
            reading.port = raw.port;
            reading.record = raw.record;
            return out.write(format == Format::Csv ? csvRow(reading)
                                                   : statusJson(reading).compact() + '\n');
        }, why);
        if (!ok) {
            error(QStringLiteral("history: cannot read the store: %1").arg(why));
            return ExitFailed;
        }
    }
    return out.finish();
}

} // namespace cli
