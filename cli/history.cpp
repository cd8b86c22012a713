// bmsctl history: what serve kept, read from its store (read-only, beside a running serve).
// Without --step the readings as watch writes them; with --step one row per step and pack with
// count, min, max and mean of every field; with --packs one row per pack.

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/historyout.h"
#include "cli/statusformat.h"
#include "store/reader.h"
#include "store/timespec.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>

namespace cli {

namespace {

    enum class Format { Csv, Jsonl };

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
    if (!p.positionalArguments().isEmpty()) {
        error(QStringLiteral("history: unexpected argument %1")
                  .arg(p.positionalArguments().first()));
        return ExitUsage;
    }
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
        const QVector<store::PackSummary> packs = reader->packs();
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
        const bool ok = reader->readings(range, [&](const store::RawReading &row) {
            reading.time = QDateTime::fromMSecsSinceEpoch(row.timeMs);
            reading.port = row.port;
            reading.record = row.record;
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
