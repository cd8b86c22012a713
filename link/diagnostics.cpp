#include "link/diagnostics.h"

namespace bmslink {

QString PortDiagnosis::summary() const
{
    QStringList parts;
    if (!reason.isEmpty())
        parts << reason;
    if (!fix.isEmpty())
        parts << fix;
    parts << warnings;
    return parts.join(QStringLiteral("; "));
}

PortDiagnosis diagnosePort(const SerialPortEntry &port)
{
    QSerialPort probe;
    probe.setPortName(port.openName());
    if (probe.open(QIODevice::ReadWrite)) {
        probe.close();
        return {};
    }
    return explainOpenFailure(port, probe.error(), probe.errorString());
}

PortDiagnosis explainOpenFailure(const SerialPortEntry &port, QSerialPort::SerialPortError error,
                                 const QString &errorText)
{
    PortDiagnosis d;
    switch (error) {
    case QSerialPort::PermissionError:
        d.problem = PortDiagnosis::Problem::Permission;
        d.reason = QStringLiteral("%1: permission denied or in use (%2)")
                       .arg(port.openName(), errorText);
        break;
    case QSerialPort::DeviceNotFoundError:
        d.problem = PortDiagnosis::Problem::Missing;
        d.reason = QStringLiteral("%1: no such device").arg(port.openName());
        d.fix = QStringLiteral("check that the adapter is plugged in (bmsctl ports)");
        break;
    default:
        d.problem = PortDiagnosis::Problem::Other;
        d.reason = QStringLiteral("%1: %2").arg(port.openName(), errorText);
        break;
    }
    return d;
}

} // namespace bmslink
