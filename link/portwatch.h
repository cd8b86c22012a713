#pragma once

// Tells when the machine's serial ports may have changed, so that a program that keeps adapters
// open need not ask for the port list once a second (each ask walks every tty device; with many
// --port paths it also resolved each of them, several system calls per path, every second).
//
// On Linux it watches, through inotify, the folders where a serial port shows: /dev (its ttys
// and serial/), /dev/serial/by-id (udev's links), /sys/class/tty, and for every path it is given
// that path and what it points to (a by-id link, a pty in /dev/pts), by their names, so that the
// other entries of a busy folder (every terminal's pty) do not count. A burst of changes (a plug
// makes several entries) is told once, after it settles. Folders that come later (/dev/serial
// when the first adapter appears) are watched from then on.
//
// Where nothing can be watched, watching() is false: the caller keeps scanning on a timer.

#include <QHash>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

namespace bmslink {

class PortWatch : public QObject
{
    Q_OBJECT

public:
    // How long a burst of changes may last before changed() is emitted.
    static constexpr int SettleMs = 100;

    // `paths`: device paths or links named by the user (relative ones from the working folder).
    explicit PortWatch(const QStringList &paths, QObject *parent = nullptr);
    ~PortWatch() override;

    bool watching() const { return !m_folders.isEmpty(); }
    QStringList folders() const;

signals:
    void changed();

private:
    struct Folder
    {
        QString path;
        QStringList names; // those that matter ("tty*": a prefix); empty: all
    };

    void rewatch();
    void onEvents();
    static bool matters(const Folder &folder, const QString &name);

    QStringList m_paths;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QHash<int, Folder> m_folders; // by inotify watch descriptor
    QTimer m_settle;
};

} // namespace bmslink
