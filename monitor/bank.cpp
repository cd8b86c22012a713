#include "bank.h"

#include <algorithm>
#include <cmath>

#include <QJsonArray>
#include <QRegularExpression>

namespace monitor {

namespace {

    QJsonValue orNull(bool known, double value)
    {
        return known ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
    }

    double rounded(double value, int decimals)
    {
        const double scale = std::pow(10.0, decimals);
        return std::round(value * scale) / scale;
    }

    double capacityOf(const HealthReport &r)
    {
        return r.learnedAh > 0 ? r.learnedAh : r.designAh;
    }

} // namespace

bool parseBankDefinition(const QString &text, BankDefinition &bank, QString &why)
{
    const qsizetype equals = text.indexOf(QLatin1Char('='));
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_-]+$"));
    if (equals <= 0 || !name.match(text.left(equals)).hasMatch()) {
        why = QStringLiteral("--bank takes NAME=ID,ID (a name of letters, digits, _ and -): %1")
                  .arg(text);
        return false;
    }
    BankDefinition parsed;
    parsed.name = text.left(equals);
    for (const QString &id : text.mid(equals + 1).split(QLatin1Char(','))) {
        const QString trimmed = id.trimmed();
        if (trimmed.isEmpty()) {
            why = QStringLiteral("--bank %1: a pack id is empty").arg(parsed.name);
            return false;
        }
        if (parsed.packs.contains(trimmed)) {
            why = QStringLiteral("--bank %1: %2 is named twice").arg(parsed.name, trimmed);
            return false;
        }
        parsed.packs.append(trimmed);
    }
    bank = parsed;
    return true;
}

BankReport bankReport(const BankDefinition &bank, const QVector<BankMember> &members)
{
    BankReport b;
    b.name = bank.name;
    b.packs = bank.packs;
    double socWeighted = 0, socCapacity = 0, bmsWeighted = 0, bmsCapacity = 0;
    for (const QString &id : bank.packs) {
        const auto member = std::find_if(members.begin(), members.end(),
                                         [&](const BankMember &m) { return m.id == id; });
        if (member == members.end() || !member->online || !member->known) {
            b.offline.append(id);
            continue;
        }
        b.online.append(id);
        const HealthReport &r = member->report;
        const double c = capacityOf(r);
        b.capacityAh += c;
        if (r.socEstimate >= 0) {
            socWeighted += r.socEstimate * c;
            socCapacity += c;
            b.energyWh += r.socEstimate * c * member->packVolts;
        }
        if (r.socBms >= 0) {
            bmsWeighted += r.socBms * c;
            bmsCapacity += c;
        }
        b.currentA += r.currentA;
        b.powerW += r.powerW;
        if (r.timeToEmptyS >= 0)
            b.timeToEmptyS
                = b.timeToEmptyS < 0 ? r.timeToEmptyS : std::min(b.timeToEmptyS, r.timeToEmptyS);
        if (r.timeToFullS >= 0)
            b.timeToFullS = std::max(b.timeToFullS, r.timeToFullS);
        if (r.weak.cell > 0 && (b.worstPack.isEmpty() || r.weak.ratio > b.worstCell.ratio)) {
            b.worstPack = id;
            b.worstCell = r.weak;
        }
    }
    if (socCapacity > 0)
        b.socEstimate = socWeighted / socCapacity;
    if (bmsCapacity > 0)
        b.socBms = bmsWeighted / bmsCapacity;
    return b;
}

QJsonObject BankReport::toJson() const
{
    QJsonValue worst;
    if (!worstPack.isEmpty())
        worst = QJsonObject{{"pack", worstPack},
                            {"cell", worstCell.cell},
                            {"reason", worstCell.reason},
                            {"ratio", rounded(worstCell.ratio, 3)}};
    QJsonObject o{{"name", name},
                  {"packs", QJsonArray::fromStringList(packs)},
                  {"online", QJsonArray::fromStringList(online)},
                  {"offline", QJsonArray::fromStringList(offline)},
                  {"capacity_ah", rounded(capacityAh, 3)},
                  {"current_a", rounded(currentA, 3)},
                  {"power_w", rounded(powerW, 2)},
                  {"energy_wh", rounded(energyWh, 1)},
                  {"worst_cell", worst}};
    o.insert("soc_estimate", orNull(socEstimate >= 0, rounded(socEstimate, 4)));
    o.insert("soc_bms", orNull(socBms >= 0, rounded(socBms, 4)));
    o.insert("time_to_empty_s", orNull(timeToEmptyS >= 0, std::round(timeToEmptyS)));
    o.insert("time_to_full_s", orNull(timeToFullS >= 0, std::round(timeToFullS)));
    return o;
}

} // namespace monitor
