#pragma once

// bmsctl ports: what the system lists, and for each BMS adapter whether it can be opened.

#include "link/diagnostics.h"
#include "link/portlist.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

namespace cli {

struct PortReport
{
    SerialPortEntry port;
    QString byId; // the /dev/serial/by-id link, or ""
    bool bmsAdapter = false;
    bmslink::PortDiagnosis diagnosis; // BMS adapters only
};

struct PortsReport
{
    QList<PortReport> ports;
    QStringList warnings; // programs known to grab USB serial adapters
};

// Looks at every port through `system`; only BMS adapters are opened (and closed again).
PortsReport examinePorts(const QList<SerialPortEntry> &ports, const bmslink::SystemView &system);
QByteArray portsText(const PortsReport &report);
QByteArray portsJson(const PortsReport &report);

} // namespace cli
