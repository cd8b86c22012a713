// bmsctl ports: every serial port, and for each BMS adapter whether this user can open it and,
// if not, why and what to do.

#include "cli/ports.h"

#include "bms/jsontext.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/statusformat.h"
#include "link/adapter.h"

#include <QJsonArray>
#include <QJsonValue>

namespace cli {

namespace {

    QString hex4(quint16 value)
    {
        return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
    }

    QJsonValue textOrNull(const QString &text)
    {
        return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
    }

    const char *problemName(bmslink::PortDiagnosis::Problem problem)
    {
        using Problem = bmslink::PortDiagnosis::Problem;
        switch (problem) {
        case Problem::None:
            return nullptr;
        case Problem::Permission:
            return "permission";
        case Problem::Busy:
            return "busy";
        case Problem::Missing:
            return "missing";
        case Problem::Other:
            break;
        }
        return "other";
    }

    QByteArray jsonArray(const QList<QByteArray> &items)
    {
        QByteArray text = "[";
        for (int i = 0; i < items.size(); ++i)
            text += (i ? ", " : "") + items[i];
        return text + "]";
    }

} // namespace

PortsReport examinePorts(const QList<SerialPortEntry> &ports, const bmslink::SystemView &system)
{
    PortsReport report;
    for (const SerialPortEntry &port : ports) {
        PortReport entry;
        entry.port = port;
        entry.byId = bmslink::byIdPath(port.openName(), system);
        entry.bmsAdapter = bmslink::isBmsAdapter(port);
        if (entry.bmsAdapter) {
            entry.diagnosis = bmslink::diagnosePort(port, system);
            entry.diagnosis.warnings.clear(); // said once for all ports
        }
        report.ports << entry;
    }
    report.warnings = bmslink::adapterGrabberWarnings(system);
    return report;
}

QByteArray portsText(const PortsReport &report)
{
    QStringList lines;
    int adapters = 0;
    for (const PortReport &entry : report.ports) {
        const SerialPortEntry &p = entry.port;
        QString head = p.portName;
        if (!p.systemLocation.isEmpty() && p.systemLocation != p.portName)
            head += QStringLiteral(" (%1)").arg(p.systemLocation);
        lines << head + (entry.bmsAdapter ? QStringLiteral(": BMS adapter") : QString());
        if (!entry.byId.isEmpty())
            lines << QStringLiteral("  by-id    ") + entry.byId;
        QStringList usb;
        if (p.hasVendorIdentifier || p.hasProductIdentifier)
            usb << hex4(p.vendorIdentifier) + QLatin1Char(':') + hex4(p.productIdentifier);
        if (!p.serialNumber.isEmpty())
            usb << QStringLiteral("serial ") + p.serialNumber;
        if (!p.description.isEmpty())
            usb << QStringLiteral("product \"%1\"").arg(p.description);
        if (!p.manufacturer.isEmpty())
            usb << QStringLiteral("by \"%1\"").arg(p.manufacturer);
        lines << QStringLiteral("  USB      ")
                + (usb.isEmpty() ? QStringLiteral("none listed") : usb.join(QStringLiteral(", ")));
        if (!entry.bmsAdapter)
            continue;
        ++adapters;
        const bmslink::PortDiagnosis &d = entry.diagnosis;
        if (d.openable()) {
            lines << QStringLiteral("  open     yes");
        } else {
            lines << QStringLiteral("  open     no: ") + d.reason;
            if (!d.fix.isEmpty())
                lines << QStringLiteral("  fix      ") + d.fix;
        }
    }
    if (report.ports.isEmpty())
        lines << QStringLiteral("no serial ports found");
    else
        lines << QStringLiteral("%1 serial port%2, %3 BMS adapter%4")
                     .arg(report.ports.size())
                     .arg(report.ports.size() == 1 ? "" : "s")
                     .arg(adapters)
                     .arg(adapters == 1 ? "" : "s");
    for (const QString &warning : report.warnings)
        lines << QStringLiteral("warning: ") + warning;
    // Names, serials and descriptions come from the device: shown, never sent to the terminal.
    for (QString &line : lines)
        line = bms::printable(line);
    return lines.join(QLatin1Char('\n')).toUtf8() + '\n';
}

QByteArray portsJson(const PortsReport &report)
{
    QList<QByteArray> ports;
    for (const PortReport &entry : report.ports) {
        const SerialPortEntry &p = entry.port;
        const bmslink::PortDiagnosis &d = entry.diagnosis;
        OrderedJson json;
        json.add(QStringLiteral("name"), p.portName)
            .add(QStringLiteral("device"), p.openName())
            .add(QStringLiteral("by_id"), textOrNull(entry.byId))
            .add(QStringLiteral("vid"),
                 p.hasVendorIdentifier ? QJsonValue(hex4(p.vendorIdentifier)) : QJsonValue())
            .add(QStringLiteral("pid"),
                 p.hasProductIdentifier ? QJsonValue(hex4(p.productIdentifier)) : QJsonValue())
            .add(QStringLiteral("serial_number"), textOrNull(p.serialNumber))
            .add(QStringLiteral("product"), textOrNull(p.description))
            .add(QStringLiteral("manufacturer"), textOrNull(p.manufacturer))
            .add(QStringLiteral("bms_adapter"), entry.bmsAdapter);
        if (entry.bmsAdapter) {
            const char *problem = problemName(d.problem);
            QList<QByteArray> holders;
            for (const bmslink::PortHolder &h : d.holders)
                holders << OrderedJson()
                               .add(QStringLiteral("pid"), h.pid)
                               .add(QStringLiteral("command"), textOrNull(h.command))
                               .add(QStringLiteral("program"), textOrNull(h.program))
                               .add(QStringLiteral("service"), textOrNull(h.service))
                               .compact();
            json.add(QStringLiteral("openable"), d.openable())
                .add(QStringLiteral("problem"),
                     problem ? QJsonValue(QLatin1String(problem)) : QJsonValue())
                .add(QStringLiteral("reason"), textOrNull(d.reason))
                .add(QStringLiteral("fix"), textOrNull(d.fix))
                .add(QStringLiteral("group"), textOrNull(d.group))
                .addRaw(QStringLiteral("holders"), jsonArray(holders));
        }
        ports << json.compact();
    }
    QList<QByteArray> warnings;
    for (const QString &warning : report.warnings)
        warnings << encodeJson(warning);
    return OrderedJson()
               .addRaw(QStringLiteral("ports"), jsonArray(ports))
               .addRaw(QStringLiteral("warnings"), jsonArray(warnings))
               .compact()
        + '\n';
}

int runPorts(const QStringList &arguments)
{
    CommandLine cmd(QStringLiteral("ports"),
                    QStringLiteral("Lists the serial ports, and for each BMS adapter whether it "
                                   "can be opened\nand, if not, why and what to do. Exit status "
                                   "0 also when there are none."));
    QCommandLineParser &p = cmd.parser();
    p.addOption({QStringLiteral("json"), QStringLiteral("Print the list as one JSON object.")});
    if (const int status = cmd.parse(arguments); status >= 0)
        return status;
    if (!cmd.noArguments())
        return ExitUsage;
    const PortsReport report = examinePorts(availableSerialPorts(), bmslink::SystemView::live());
    return writeOut(p.isSet(QStringLiteral("json")) ? portsJson(report) : portsText(report))
        ? ExitOk
        : ExitFailed;
}

} // namespace cli
