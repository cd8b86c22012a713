#pragma once

// Simulated packs shown to a reader in the test's own process as BMS adapters, through the
// port-list seam: each one a SimulatedBms on a real pseudo-terminal, listed under a port name
// and a USB serial number of the test's choice, for as long as it is plugged in.

#include "link/adapter.h"
#include "link/portlist.h"
#include "tools/bms-sim/simulatedbms.h"

#include <memory>
#include <vector>

#include <QList>
#include <QString>

class Fleet
{
public:
    Fleet()
    {
        setSerialPortLister([this] {
            QList<SerialPortEntry> ports;
            for (const Adapter &a : m_adapters) {
                if (!a.sim->isPlugged() || !a.listed)
                    continue;
                SerialPortEntry port;
                port.portName = a.portName;
                port.systemLocation = a.sim->portPath();
                port.description = QStringLiteral("BMS USB adapter");
                port.hasVendorIdentifier = port.hasProductIdentifier = true;
                port.vendorIdentifier = bmslink::BmsVendorId;
                port.productIdentifier = bmslink::BmsProductId;
                port.serialNumber = a.serial;
                port.manufacturer = QStringLiteral("Acme");
                port.hasUsbParent = true;
                ports << port;
            }
            return ports;
        });
    }
    ~Fleet() { setSerialPortLister({}); }
    Fleet(const Fleet &) = delete;
    Fleet &operator=(const Fleet &) = delete;

    // A plugged pack listed as ttyUSB<n> (n: its place in the fleet); serial may be empty.
    // Unlisted, it is a pty nobody lists, reachable only by its path.
    SimulatedBms &add(const QString &serial, bool listed = true)
    {
        auto sim = std::make_unique<SimulatedBms>();
        sim->plug();
        m_adapters.append({sim.get(), serial,
                           QStringLiteral("ttyUSB%1").arg(m_adapters.size()), listed});
        m_sims.push_back(std::move(sim));
        return *m_sims.back();
    }

    // Unplugs pack `index` and plugs it in again as another port name (a new pty).
    bool replug(int index, const QString &portName)
    {
        Adapter &a = m_adapters[index];
        a.sim->unplug();
        a.portName = portName;
        return a.sim->plug();
    }

    SimulatedBms &sim(int index) { return *m_adapters[index].sim; }

private:
    struct Adapter
    {
        SimulatedBms *sim;
        QString serial;
        QString portName;
        bool listed;
    };
    std::vector<std::unique_ptr<SimulatedBms>> m_sims;
    QList<Adapter> m_adapters;
};
