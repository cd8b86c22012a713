#pragma once

// What the alarm command's tests share: a pack on /dev/ttyUSB0, the events they hand the hook,
// and hook scripts written into the test's folder.

#include "service/alarmhook.h"

#include <QDir>
#include <QFile>
#include <QString>

namespace alarmhooktest {

inline service::PackInfo pack()
{
    service::PackInfo p;
    p.id = QStringLiteral("bms_a1b2");
    p.port.portName = QStringLiteral("ttyUSB0");
    p.port.systemLocation = QStringLiteral("/dev/ttyUSB0");
    return p;
}

inline monitor::AlarmEvent cellHighRaised()
{
    monitor::AlarmEvent e;
    e.timeMs = 1797850800123; // 2026-12-21T11:00:00.123Z
    e.ruleId = QStringLiteral("cell_high");
    e.raised = true;
    e.severity = monitor::Severity::Critical;
    e.quantity = monitor::Quantity::CellVoltage;
    e.value = 4.162;
    e.limit = 4.15;
    e.cell = 3;
    return e;
}

inline monitor::AlarmEvent staleCleared()
{
    monitor::AlarmEvent e;
    e.timeMs = 1797850860000;
    e.ruleId = QStringLiteral("stale");
    e.raised = false;
    e.severity = monitor::Severity::Warning;
    e.quantity = monitor::Quantity::Stale;
    e.value = 0;
    e.limit = 2;
    e.cell = 0;
    return e;
}

// `text` as the executable DIR/NAME (its owner's; `others` lets other users run it too); its
// path, or empty when it cannot be written.
inline QString writeScript(const QDir &dir, const QString &name, const QByteArray &text,
                           bool others = false)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return QString();
    QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    if (others)
        mode |= QFile::ReadOther | QFile::ExeOther;
    file.setPermissions(mode);
    return path;
}

} // namespace alarmhooktest
