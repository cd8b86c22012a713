// The health estimates over HTTP: /api/v1/packs/ID/health, /api/v1/banks and their /metrics
// families. The estimates are the reader's (HttpOptions::health, ::banks), asked when a request
// comes; nothing here computes one.

#include "service/http/text.h"
#include "service/httpsink.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace service {

using namespace http;

HttpSink::Response HttpSink::packHealth(const QString &id) const
{
    if (m_packs.find(id) == m_packs.end() || !m_options.health)
        return jsonError(404, QStringLiteral("no pack %1").arg(id));
    QJsonObject json = m_options.health(id).toJson();
    json.insert(QStringLiteral("pack"), id);
    return {200,
            "application/json",
            QJsonDocument(json).toJson(QJsonDocument::Compact) + "\n",
            {},
            "no-store"};
}

HttpSink::Response HttpSink::banks() const
{
    QJsonArray list;
    if (m_options.banks) {
        for (const monitor::BankReport &bank : m_options.banks())
            list.append(bank.toJson());
    }
    return {200,
            "application/json",
            QJsonDocument(QJsonObject{{"banks", list}}).toJson(QJsonDocument::Compact) + "\n",
            {},
            "no-store"};
}

void HttpSink::healthMetrics(QByteArray &text) const
{
    if (!m_options.health)
        return;
    const auto family = [&text](const char *name, const char *help) {
        text += "# HELP ";
        text += name;
        text += ' ';
        text += help;
        text += "\n# TYPE ";
        text += name;
        text += " gauge\n";
    };
    const auto sample = [&text](const char *name, const char *label, const QString &who,
                                const QByteArray &value, const QByteArray &extra = {}) {
        text += name;
        text += '{';
        text += label;
        text += "=\"";
        text += labelValue(who);
        text += '"';
        text += extra;
        text += "} ";
        text += value;
        text += '\n';
    };
    std::vector<std::pair<QString, monitor::HealthReport>> reports;
    for (const auto &entry : m_packs) {
        if (entry.second.haveReading)
            reports.emplace_back(entry.first, m_options.health(entry.first));
    }
    const auto each
        = [&](const char *name, const char *help,
              const std::function<void(const QString &, const monitor::HealthReport &)> &write) {
              family(name, help);
              for (const auto &[id, r] : reports)
                  write(id, r);
          };

    each("bms_cell_resistance_ohms",
         "Each cell's resistance over one reading interval, from steps in current.",
         [&](const QString &id, const monitor::HealthReport &r) {
             for (const monitor::CellResistance &c : r.cellResistance) {
                 if (c.steps > 0)
                     sample("bms_cell_resistance_ohms", "pack", id, number(c.ohms, 6),
                            ",cell=\"" + QByteArray::number(c.cell) + '"');
             }
         });
    each("bms_cell_resistance_steps", "Accepted current steps behind each cell's resistance.",
         [&](const QString &id, const monitor::HealthReport &r) {
             for (const monitor::CellResistance &c : r.cellResistance)
                 sample("bms_cell_resistance_steps", "pack", id, QByteArray::number(c.steps),
                        ",cell=\"" + QByteArray::number(c.cell) + '"');
         });
    each("bms_pack_resistance_ohms", "The pack's resistance, all its cells in series.",
         [&](const QString &id, const monitor::HealthReport &r) {
             if (r.pack.steps > 0)
                 sample("bms_pack_resistance_ohms", "pack", id, number(r.pack.ohms, 6));
         });
    each("bms_weak_cell", "1 for the cell named weak (its resistance or its sag stands out).",
         [&](const QString &id, const monitor::HealthReport &r) {
             if (r.weak.cell > 0)
                 sample("bms_weak_cell", "pack", id, "1",
                        ",cell=\"" + QByteArray::number(r.weak.cell) + '"');
         });
    each("bms_capacity_learned_coulombs",
         "The capacity counted between a full charge, the empty end and rested points.",
         [&](const QString &id, const monitor::HealthReport &r) {
             if (r.learnedAh > 0)
                 sample("bms_capacity_learned_coulombs", "pack", id, number(r.learnedAh * 3600, 1));
         });
    each("bms_state_of_health_ratio", "Learned capacity over design capacity.",
         [&](const QString &id, const monitor::HealthReport &r) {
             if (r.stateOfHealth >= 0)
                 sample("bms_state_of_health_ratio", "pack", id, number(r.stateOfHealth, 4));
         });
    each("bms_soc_estimate_ratio",
         "State of charge counted here, corrected at rest and at full charge.",
         [&](const QString &id, const monitor::HealthReport &r) {
             if (r.socEstimate >= 0)
                 sample("bms_soc_estimate_ratio", "pack", id, number(r.socEstimate, 4));
         });
    each("bms_soc_drift_ratio", "The BMS's state of charge minus the estimate.",
         [&](const QString &id, const monitor::HealthReport &r) {
             if (r.driftKnown)
                 sample("bms_soc_drift_ratio", "pack", id, number(r.socDrift, 4));
         });
    each("bms_time_to_empty_seconds", "At the smoothed discharge current.",
         [&](const QString &id, const monitor::HealthReport &r) {
             if (r.timeToEmptyS >= 0)
                 sample("bms_time_to_empty_seconds", "pack", id, number(r.timeToEmptyS, 0));
         });
    each("bms_time_to_full_seconds", "At the smoothed charge current.",
         [&](const QString &id, const monitor::HealthReport &r) {
             if (r.timeToFullS >= 0)
                 sample("bms_time_to_full_seconds", "pack", id, number(r.timeToFullS, 0));
         });

    if (!m_options.banks)
        return;
    const QVector<monitor::BankReport> bankReports = m_options.banks();
    if (bankReports.isEmpty())
        return;
    family("bms_bank_packs_online", "Packs of the bank in its sums (the others are offline).");
    for (const monitor::BankReport &b : bankReports)
        sample("bms_bank_packs_online", "bank", b.name, QByteArray::number(b.online.size()));
    family("bms_bank_soc_estimate_ratio", "State of charge weighted by capacity over the packs.");
    for (const monitor::BankReport &b : bankReports) {
        if (b.socEstimate >= 0)
            sample("bms_bank_soc_estimate_ratio", "bank", b.name, number(b.socEstimate, 4));
    }
    family("bms_bank_capacity_coulombs", "Sum of the online packs' capacities.");
    for (const monitor::BankReport &b : bankReports)
        sample("bms_bank_capacity_coulombs", "bank", b.name, number(b.capacityAh * 3600, 1));
    family("bms_bank_current_amperes", "Sum of the packs' smoothed currents.");
    for (const monitor::BankReport &b : bankReports)
        sample("bms_bank_current_amperes", "bank", b.name, number(b.currentA, 3));
    family("bms_bank_power_watts", "Sum of the packs' smoothed powers.");
    for (const monitor::BankReport &b : bankReports)
        sample("bms_bank_power_watts", "bank", b.name, number(b.powerW, 2));
    family("bms_bank_energy_joules", "Energy left in the bank.");
    for (const monitor::BankReport &b : bankReports)
        sample("bms_bank_energy_joules", "bank", b.name, number(b.energyWh * 3600, 0));
    family("bms_bank_time_to_empty_seconds", "The smallest of its packs' times to empty.");
    for (const monitor::BankReport &b : bankReports) {
        if (b.timeToEmptyS >= 0)
            sample("bms_bank_time_to_empty_seconds", "bank", b.name, number(b.timeToEmptyS, 0));
    }
}

} // namespace service
