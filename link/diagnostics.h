#pragma once

// Why a BMS adapter cannot be opened, and what the user can do about it.

#include "link/portlist.h"

#include <QSerialPort>
#include <QString>
#include <QStringList>

namespace bmslink {

struct PortDiagnosis
{
    enum class Problem { None, Permission, Busy, Missing, Other };
    Problem problem = Problem::None;
    QString reason; // one line: what stands in the way ("" when it can be opened)
    QString fix; // one line: what to do about it
    // Things on this machine known to grab USB serial adapters (brltty, ModemManager), one line
    // each, whether or not they are the reason now.
    QStringList warnings;

    bool openable() const { return problem == Problem::None; }
    // reason, fix and warnings joined into one line, for an error message.
    QString summary() const;
};

// Tries to open the port (and closes it again) and explains a failure.
PortDiagnosis diagnosePort(const SerialPortEntry &port);
// Explains an open that already failed with `error` and `errorText`.
PortDiagnosis explainOpenFailure(const SerialPortEntry &port, QSerialPort::SerialPortError error,
                                 const QString &errorText);

} // namespace bmslink
