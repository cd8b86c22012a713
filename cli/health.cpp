// bmsctl health: each pack's and bank's health estimates as serve last kept them in its store.

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/historyout.h"

#include <cmath>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace cli {

namespace {

    QString fixed(double value, int places)
    {
        return QString::number(value, 'f', places);
    }

    QString percent(const QJsonValue &ratio, int places = 1)
    {
        return fixed(ratio.toDouble() * 100.0, places) + QStringLiteral(" %");
    }

    QString duration(double seconds)
    {
        const qint64 minutes = qint64(std::llround(seconds / 60.0));
        if (minutes < 60)
            return QStringLiteral("%1 min").arg(minutes);
        if (minutes < 48 * 60)
            return QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
        return QStringLiteral("%1 days").arg(fixed(minutes / 1440.0, 1));
    }

    // "2026-12-21 22:40 (3 min ago)": a figure shown carries its age.
    QString asOf(qint64 timeMs, qint64 nowMs)
    {
        const QString when
            = QDateTime::fromMSecsSinceEpoch(timeMs).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        return QStringLiteral("%1 (%2 ago)")
            .arg(when, duration(qMax<qint64>(0, nowMs - timeMs) / 1000.0));
    }

    void line(QByteArray &out, const QString &label, const QString &text)
    {
        out += QStringLiteral("  %1%2\n").arg(label, -14).arg(text).toUtf8();
    }

    QString milliohms(const QJsonObject &r)
    {
        if (r.value("ohms").isNull())
            return QStringLiteral("unknown");
        return QStringLiteral("%1 mΩ (%2 steps, confidence %3)")
            .arg(fixed(r.value("ohms").toDouble() * 1000.0, 1))
            .arg(r.value("steps").toInt())
            .arg(fixed(r.value("confidence").toDouble(), 2));
    }

    QByteArray packText(const QJsonObject &h, qint64 timeMs, qint64 nowMs)
    {
        QByteArray out;
        out += QStringLiteral("pack %1 (%2, %3 cells), as of %4\n")
                   .arg(h.value("pack").toString(), h.value("chemistry").toString())
                   .arg(h.value("cells").toInt())
                   .arg(asOf(timeMs, nowMs))
                   .toUtf8();
        const QJsonObject c = h.value("capacity").toObject();
        QString capacity
            = QStringLiteral("design %1 Ah").arg(fixed(c.value("design_ah").toDouble(), 2));
        if (!c.value("learned_ah").isNull())
            capacity += QStringLiteral(", learned %1 Ah")
                            .arg(fixed(c.value("learned_ah").toDouble(), 2));
        else
            capacity += QStringLiteral(", not learned yet");
        capacity += QStringLiteral(" (%1 full, %2 partial cycles)")
                        .arg(c.value("full_cycles").toInt())
                        .arg(c.value("partial_cycles").toInt());
        line(out, QStringLiteral("capacity"), capacity);
        if (!c.value("state_of_health").isNull()) {
            QString soh = percent(c.value("state_of_health"));
            if (!c.value("eighty_percent_at").isNull())
                soh += QStringLiteral("; 80 % around %1 at %2 a year")
                           .arg(c.value("eighty_percent_at").toString().left(10),
                                percent(c.value("fade_per_year")));
            line(out, QStringLiteral("health"), soh);
        }
        const QJsonObject r = h.value("resistance").toObject();
        line(out, QStringLiteral("resistance"),
             QStringLiteral("pack %1, %2..%3 °C")
                 .arg(milliohms(r.value("pack").toObject()))
                 .arg(r.value("band_celsius").toInt())
                 .arg(r.value("band_celsius").toInt() + 10));
        for (const QJsonValue &v : r.value("cells").toArray()) {
            const QJsonObject cell = v.toObject();
            line(out, QStringLiteral("  cell %1").arg(cell.value("cell").toInt()), milliohms(cell));
        }
        const QJsonObject weak = h.value("weak_cell").toObject();
        line(out, QStringLiteral("weak cell"),
             weak.isEmpty() ? QStringLiteral("none")
                            : QStringLiteral("cell %1: %2")
                                  .arg(weak.value("cell").toInt())
                                  .arg(weak.value("reason").toString()));
        const QJsonObject soc = h.value("soc").toObject();
        QString charge = soc.value("estimate").isNull()
            ? QStringLiteral("ours unknown")
            : QStringLiteral("ours %1").arg(percent(soc.value("estimate")));
        if (!soc.value("bms").isNull())
            charge += QStringLiteral(", the BMS's %1").arg(percent(soc.value("bms"), 0));
        if (!soc.value("drift").isNull())
            charge += QStringLiteral(", drift %1%2 points")
                          .arg(soc.value("drift").toDouble() >= 0 ? QStringLiteral("+") : QString())
                          .arg(fixed(soc.value("drift").toDouble() * 100.0, 1));
        charge += QStringLiteral(" (from %1)").arg(soc.value("corrected_by").toString());
        line(out, QStringLiteral("charge"), charge);
        const double amps = h.value("current_a").toDouble();
        if (!h.value("time_to_empty_s").isNull())
            line(out, QStringLiteral("to empty"),
                 QStringLiteral("%1 at %2 A")
                     .arg(duration(h.value("time_to_empty_s").toDouble()), fixed(-amps, 2)));
        if (!h.value("time_to_full_s").isNull())
            line(out, QStringLiteral("to full"),
                 QStringLiteral("%1 at %2 A")
                     .arg(duration(h.value("time_to_full_s").toDouble()), fixed(amps, 2)));
        for (const QJsonValue &v : h.value("missing").toArray())
            line(out, QStringLiteral("missing"), v.toString());
        for (const QJsonValue &v : h.value("notes").toArray())
            line(out, QStringLiteral("note"), v.toString());
        return out;
    }

    QByteArray bankText(const QJsonObject &b, qint64 timeMs, qint64 nowMs)
    {
        QByteArray out;
        QStringList packs;
        for (const QJsonValue &v : b.value("packs").toArray())
            packs << v.toString();
        out += QStringLiteral("bank %1 (%2), as of %3\n")
                   .arg(b.value("name").toString(), packs.join(QStringLiteral(", ")),
                        asOf(timeMs, nowMs))
                   .toUtf8();
        QStringList offline;
        for (const QJsonValue &v : b.value("offline").toArray())
            offline << v.toString();
        if (!offline.isEmpty())
            line(out, QStringLiteral("offline"),
                 offline.join(QStringLiteral(", ")) + QStringLiteral(" (left out of the sums)"));
        QString charge = b.value("soc_estimate").isNull() ? QStringLiteral("unknown")
                                                          : percent(b.value("soc_estimate"));
        if (!b.value("soc_bms").isNull())
            charge += QStringLiteral(" (the BMSs' %1)").arg(percent(b.value("soc_bms"), 0));
        charge += QStringLiteral(" of %1 Ah").arg(fixed(b.value("capacity_ah").toDouble(), 2));
        line(out, QStringLiteral("charge"), charge);
        line(out, QStringLiteral("flow"),
             QStringLiteral("%1 A, %2 W, %3 Wh left")
                 .arg(fixed(b.value("current_a").toDouble(), 2),
                      fixed(b.value("power_w").toDouble(), 1),
                      fixed(b.value("energy_wh").toDouble(), 0)));
        if (!b.value("time_to_empty_s").isNull())
            line(out, QStringLiteral("to empty"),
                 duration(b.value("time_to_empty_s").toDouble())
                     + QStringLiteral(" (the first pack to empty)"));
        const QJsonObject worst = b.value("worst_cell").toObject();
        if (!worst.isEmpty())
            line(out, QStringLiteral("worst cell"),
                 QStringLiteral("%1 cell %2: %3")
                     .arg(worst.value("pack").toString())
                     .arg(worst.value("cell").toInt())
                     .arg(worst.value("reason").toString()));
        return out;
    }

} // namespace

int runHealth(const QStringList &arguments)
{
    CommandLine cmd(
        QStringLiteral("health"),
        QStringLiteral("Shows each pack's health as bmsctl serve judged it from the readings "
                       "(read-only, from its\nstore): design and learned capacity, state of "
                       "health, each cell's resistance with its\nconfidence, the weak cell, the "
                       "state of charge serve counted beside the BMS's, time to\nfull and to "
                       "empty, and what is still missing; then each bank (serve --bank).\nExit "
                       "status 2: bad usage, no store, not a store, or a pack it does not hold."));
    QCommandLineParser &p = cmd.parser();
    addHistoryStoreOption(p);
    p.addOption({QStringLiteral("pack"), QStringLiteral("Only this pack (and no bank)."),
                 QStringLiteral("ID")});
    p.addOption({QStringLiteral("json"), QStringLiteral("One JSON object: packs and banks.")});
    if (const int status = cmd.parse(arguments); status >= 0)
        return status;
    if (!cmd.noArguments())
        return ExitUsage;
    const QString only = p.value(QStringLiteral("pack"));
    std::unique_ptr<store::Reader> reader;
    if (const int status = openHistoryStore(QStringLiteral("health"), p, only, reader);
        status != ExitOk)
        return status;
    QVector<store::HealthRecord> packs, banks;
    QString why;
    if (!reader->health(packs, banks, why)) {
        error(QStringLiteral("health: cannot read the store: %1").arg(why));
        return ExitFailed;
    }
    if (!only.isEmpty()) {
        QVector<store::HealthRecord> kept;
        for (const store::HealthRecord &h : std::as_const(packs)) {
            if (h.id == only)
                kept.append(h);
        }
        packs = kept;
        banks.clear();
    }

    OutputStream out;
    out.open(QStringLiteral("health"), QString(), false);
    if (p.isSet(QStringLiteral("json"))) {
        QJsonArray packList, bankList;
        for (const store::HealthRecord &h : std::as_const(packs))
            packList.append(QJsonDocument::fromJson(h.report).object());
        for (const store::HealthRecord &h : std::as_const(banks))
            bankList.append(QJsonDocument::fromJson(h.report).object());
        out.write(QJsonDocument(QJsonObject{{"packs", packList}, {"banks", bankList}})
                      .toJson(QJsonDocument::Indented));
        return out.finish();
    }
    if (packs.isEmpty() && banks.isEmpty()) {
        note(only.isEmpty() ? QStringLiteral("health: no estimates kept yet: serve writes them "
                                             "about once a minute while it reads a pack")
                            : QStringLiteral("health: no estimates kept yet for %1").arg(only));
        return out.finish();
    }
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    bool first = true;
    for (const store::HealthRecord &h : std::as_const(packs)) {
        out.write(QByteArray(first ? "" : "\n")
                  + packText(QJsonDocument::fromJson(h.report).object(), h.timeMs, nowMs));
        first = false;
    }
    for (const store::HealthRecord &h : std::as_const(banks)) {
        out.write(QByteArray(first ? "" : "\n")
                  + bankText(QJsonDocument::fromJson(h.report).object(), h.timeMs, nowMs));
        first = false;
    }
    return out.finish();
}

} // namespace cli
