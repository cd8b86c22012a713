#include "service/http/text.h"
#include "service/httpsink.h"

#include <algorithm>

#include <QCoreApplication>

namespace service {

using namespace http;

HttpSink::Response HttpSink::metrics() const
{
    QByteArray text;
    text.reserve(4096 + int(m_packs.size()) * 2048);
    const auto family = [&text](const char *name, const char *type, const char *help) {
        text += "# HELP ";
        text += name;
        text += ' ';
        text += help;
        text += " From the last reading; a scrape never touches the wire.\n# TYPE ";
        text += name;
        text += ' ';
        text += type;
        text += '\n';
    };
    const auto sample = [&text](const char *name, const PackState &s, const QByteArray &value,
                                const QByteArray &extraLabels = {}) {
        text += name;
        text += "{pack=\"";
        text += labelValue(s.info.id);
        text += '"';
        text += extraLabels;
        text += "} ";
        text += value;
        text += '\n';
    };
    const auto readings = [this](const std::function<void(const PackState &)> &each) {
        for (const auto &entry : m_packs) {
            if (entry.second.haveReading)
                each(entry.second);
        }
    };

    family("bms_up", "gauge", "1 while the pack answers, 0 while it is offline.");
    for (const auto &entry : m_packs)
        sample("bms_up", entry.second, entry.second.online ? "1" : "0");

    family("bms_info", "gauge",
           "The pack's adapter: its USB serial number and its port; its name when it has one.");
    for (const auto &entry : m_packs) {
        const PackState &s = entry.second;
        sample("bms_info", s, "1",
               ",serial=\"" + labelValue(s.info.port.serialNumber) + "\",port=\""
                   + labelValue(s.info.port.portName) + '"'
                   + (s.info.name.isEmpty() ? QByteArray()
                                            : ",name=\"" + labelValue(s.info.name) + '"'));
    }

    family("bms_last_reading_timestamp_seconds", "gauge",
           "When the last valid reading was taken (Unix time).");
    for (const auto &entry : m_packs) {
        const PackState &s = entry.second;
        // A pack known from the store that has not answered since the start: its last reading
        // of an earlier run.
        if (s.haveReading || s.lastSeenMs > 0)
            sample("bms_last_reading_timestamp_seconds", s,
                   decimal(s.haveReading ? s.last.timeMs : s.lastSeenMs, 3));
    }

    family("bms_cell_voltage_volts", "gauge", "Voltage of each cell.");
    readings([&](const PackState &s) {
        for (int i = 0; i < s.last.record.cellsCarried; ++i)
            sample("bms_cell_voltage_volts", s, decimal(s.last.record.cellMillivolts[i], 3),
                   ",cell=\"" + QByteArray::number(i + 1) + '"');
    });

    family("bms_cell_spread_volts", "gauge", "Highest minus lowest cell voltage.");
    readings([&](const PackState &s) {
        const bms::StatusRecord &r = s.last.record;
        if (r.cellsCarried == 0)
            return;
        const auto [low, high]
            = std::minmax_element(r.cellMillivolts, r.cellMillivolts + r.cellsCarried);
        sample("bms_cell_spread_volts", s, decimal(*high - *low, 3));
    });

    family("bms_cells", "gauge", "Number of cells the pack reports.");
    readings([&](const PackState &s) {
        sample("bms_cells", s, QByteArray::number(s.last.record.cellCount));
    });

    family("bms_pack_voltage_volts", "gauge", "Voltage across the pack.");
    readings([&](const PackState &s) {
        sample("bms_pack_voltage_volts", s, decimal(s.last.record.packMillivolts, 3));
    });

    family("bms_total_voltage_volts", "gauge", "Sum of the cell voltages as the pack reports it.");
    readings([&](const PackState &s) {
        sample("bms_total_voltage_volts", s, decimal(s.last.record.totalMillivolts, 3));
    });

    family("bms_current_amperes", "gauge",
           "Current through the pack: positive while charging, negative while discharging.");
    readings([&](const PackState &s) {
        sample("bms_current_amperes", s, decimal(s.last.record.currentMilliamps, 3));
    });

    family("bms_power_watts", "gauge",
           "Pack voltage times current: positive while charging, negative while discharging.");
    readings([&](const PackState &s) {
        sample("bms_power_watts", s, decimal(bms::powerMilliwatts(s.last.record), 3));
    });

    family("bms_state_of_charge_ratio", "gauge", "State of charge, 0 to 1.");
    readings([&](const PackState &s) {
        sample("bms_state_of_charge_ratio", s, decimal(s.last.record.stateOfCharge, 2));
    });

    family("bms_temperature_celsius", "gauge", "Temperature of the pack.");
    readings([&](const PackState &s) {
        sample("bms_temperature_celsius", s, decimal(s.last.record.temperatureDeci, 1));
    });

    // Base units throughout: charge in coulombs (1 Ah = 3600 C), energy in joules (1 Wh = 3600 J).
    family("bms_full_capacity_coulombs", "gauge", "Actual (full) capacity of the pack.");
    readings([&](const PackState &s) {
        sample("bms_full_capacity_coulombs", s,
               decimal(qint64(s.last.record.actualCapacityMah) * 36, 1));
    });

    family("bms_remaining_capacity_coulombs", "gauge", "Remaining capacity of the pack.");
    readings([&](const PackState &s) {
        sample("bms_remaining_capacity_coulombs", s,
               decimal(qint64(s.last.record.remainingCapacityMah) * 36, 1));
    });

    family("bms_charge_cycles", "gauge", "Charge cycles the pack has counted.");
    readings([&](const PackState &s) {
        sample("bms_charge_cycles", s, QByteArray::number(s.last.record.cycleCount));
    });

    const struct
    {
        const char *name;
        const char *help;
        double monitor::EnergyTotals::*field;
    } energyFamilies[] = {
        {"bms_energy_charged_joules_total", "Energy that went into the pack (Wh x 3600).",
         &monitor::EnergyTotals::chargedWh},
        {"bms_energy_discharged_joules_total", "Energy that came out of the pack (Wh x 3600).",
         &monitor::EnergyTotals::dischargedWh},
        {"bms_charge_charged_coulombs_total", "Charge that went into the pack (Ah x 3600).",
         &monitor::EnergyTotals::chargedAh},
        {"bms_charge_discharged_coulombs_total", "Charge that came out of the pack (Ah x 3600).",
         &monitor::EnergyTotals::dischargedAh},
    };
    for (const auto &f : energyFamilies) {
        family(f.name, "counter", f.help);
        for (const auto &entry : m_packs)
            sample(f.name, entry.second, number(entry.second.energy.*f.field * 3600, 3));
    }

    family("bms_reading_failures_total", "counter", "Readings that brought no valid reply.");
    for (const auto &entry : m_packs)
        sample("bms_reading_failures_total", entry.second,
               QByteArray::number(entry.second.failures));

    family("bms_link_losses_total", "counter", "Times the pack's link was lost.");
    for (const auto &entry : m_packs)
        sample("bms_link_losses_total", entry.second, QByteArray::number(entry.second.linkLosses));

    // The severity rides along so that an alert over this family pages a critical alarm as
    // critical without a rule per alarm.
    family("bms_alarm_active", "gauge", "An active alarm, by its rule and severity.");
    for (const auto &entry : m_packs) {
        for (const auto &alarm : entry.second.alarms)
            sample("bms_alarm_active", entry.second, "1",
                   ",alarm=\"" + labelValue(alarm.first) + "\",severity=\""
                       + labelValue(monitor::severityName(alarm.second.severity)) + '"');
    }

    // A critical rule that cannot be evaluated must be as visible as an alarm it would raise.
    family("bms_alarm_rule_off", "gauge",
           "A default alarm rule that is off because the pack's protection settings could not "
           "be read yet (they are asked again within seconds).");
    if (m_options.rulesOff) {
        for (const auto &entry : m_packs) {
            for (const QString &rule : m_options.rulesOff(entry.first))
                sample("bms_alarm_rule_off", entry.second, "1",
                       ",rule=\"" + labelValue(rule) + '"');
        }
    }

    family("bms_serve_build_info", "gauge", "The version of bmsctl serving these metrics.");
    text += "bms_serve_build_info{version=\"" + labelValue(QCoreApplication::applicationVersion())
        + "\"} 1\n";

    serveMetrics(text);
    healthMetrics(text);
    storeMetrics(text);
    return {200, "text/plain; version=0.0.4; charset=utf-8", text, {}, "no-store"};
}

void HttpSink::storeMetrics(QByteArray &text) const
{
    if (!m_options.storeState)
        return;
    const StoreState store = m_options.storeState();
    const auto family = [&text](const char *name, const char *type, const char *help) {
        text += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    };
    family("bms_store_writable", "gauge",
           "Whether serve's store takes readings now (1), or not (0: see bms_store_state).");
    text += "bms_store_writable ";
    text += store.status == StoreState::Status::Writing ? "1\n" : "0\n";
    family("bms_store_state", "gauge",
           "The state serve's store is in (1), with what keeps it from writing: waiting (for "
           "space or a lock to pass), failing (writes fail and are retried), deleted (its file "
           "went away).");
    for (const StoreState::Status status :
         {StoreState::Status::Writing, StoreState::Status::Failing, StoreState::Status::Waiting,
          StoreState::Status::Deleted}) {
        text += "bms_store_state{state=\"" + storeStatusName(status).toUtf8() + '"';
        if (status == store.status && !store.problem.isEmpty())
            text += ",problem=\"" + labelValue(store.problem) + '"';
        text += status == store.status ? "} 1\n" : "} 0\n";
    }
    family("bms_store_corrupt", "gauge",
           "Whether a write met a damaged store file (the log says how to recover it).");
    text += store.corrupt ? "bms_store_corrupt 1\n" : "bms_store_corrupt 0\n";
    family("bms_store_last_write_timestamp_seconds", "gauge",
           "When serve last wrote readings to its store (0: not yet).");
    text += "bms_store_last_write_timestamp_seconds " + number(double(store.lastWriteMs) / 1000, 3)
        + '\n';
    family("bms_store_readings_written_total", "counter",
           "Readings serve wrote to its store since it started.");
    text += "bms_store_readings_written_total " + QByteArray::number(store.written) + '\n';
    family("bms_store_readings_dropped_total", "counter",
           "Readings the store's queue had no room for.");
    text += "bms_store_readings_dropped_total " + QByteArray::number(store.dropped) + '\n';
    family("bms_store_readings_lost_total", "counter",
           "Readings whose write failed, or that came while the store could not be opened.");
    text += "bms_store_readings_lost_total " + QByteArray::number(store.lost) + '\n';
}

} // namespace service
