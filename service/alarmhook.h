#pragma once

// `serve --on-alarm PROGRAM`: the user's command, run for every alarm event. No shell: the
// program and its arguments are run as given, and the event reaches it only as data, in
// environment variables and as one JSON object on its standard input:
//
//   BMS_PACK      the pack's id (bms_A1B2…)         BMS_PORT      its port (/dev/ttyUSB0)
//   BMS_RULE      the rule's id (cell_high)          BMS_STATE     raised or cleared
//   BMS_SEVERITY  warning or critical                BMS_QUANTITY  cell_voltage, …
//   BMS_VALUE     the value (4.162)                  BMS_LIMIT     the threshold passed (4.15)
//   BMS_UNIT      V, A, °C, % or s                   BMS_CELL      1-4, empty when no cell applies
//   BMS_TIME      ISO 8601 UTC with milliseconds     BMS_TIME_MS   UTC milliseconds since 1970
//   BMS_MESSAGE   one line for people: "bms_a1b2: cell_high raised (critical): cell 3 at
//                 4.162 V, limit 4.15 V"
//
// The command starts in a session and process group of its own, with no descriptor of serve's
// but its standard input, output (/dev/null) and error, and in an environment of PATH, HOME,
// LANG and TZ (as serve has them) and the variables above: serve's broker connection and
// BMSCTL_MQTT_PASSWORD never reach it.
//
// One command runs at a time; events that come meanwhile wait in a bounded queue, and those
// beyond it are dropped and counted. A command still running after the time limit is stopped
// (SIGTERM to its process group, SIGKILL to the group 2 s later whatever its leader did). A run
// ends with its program: what it left running in its group (a job put in the background) gets
// SIGTERM then, and SIGKILL after the same grace. A command that fails to start, exits
// with a status other than 0 or is stopped is logged: one line, then quiet until it works again.
// Nothing here blocks the reader: alarm() only queues.

#include "service/sink.h"

#include <functional>
#include <sys/types.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QProcessEnvironment>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

class QProcess;

namespace service {

// What became of an event the command is to run for, for a store that keeps it.
enum class AlarmDelivery {
    Queued, // taken, or dropped beyond the queue: not run yet
    Delivered, // the command ran and exited 0
    Failed, // it ran and failed (did not start, exited other than 0, was stopped)
};

struct AlarmHookOptions
{
    QString program; // a path to an executable
    QStringList arguments;
    int timeLimitMs = 10000;
    int killGraceMs = 2000; // from SIGTERM to SIGKILL
    int queueLimit = 64; // events waiting while one runs
    int stopGraceMs = 3000; // what is queued at stop() may run this long
    // One line each, without a prefix; by default the command's log ("bmsctl: serve: on-alarm: …").
    std::function<void(const QString &)> log;
    // Told of each event as it is queued (or dropped) and as its run ends; what is queued at a
    // stop and not run stays Queued, for the next start to run (redeliver()). Empty: no store.
    std::function<void(const PackInfo &, const monitor::AlarmEvent &, AlarmDelivery)> delivery;
};

class AlarmHook : public QObject, public Sink
{
    Q_OBJECT

public:
    explicit AlarmHook(AlarmHookOptions options, QObject *parent = nullptr);
    ~AlarmHook() override;

    QString name() const override { return QStringLiteral("on-alarm"); }
    void alarm(const PackInfo &pack, const monitor::AlarmEvent &event) override;
    void stop(std::function<void()> done) override;

    // An event an earlier run queued and did not run: queued again, as kept (not told Queued
    // a second time).
    void redeliver(const PackInfo &pack, const monitor::AlarmEvent &event);
    // Called once the stop has finished (after stop()'s done; at once when it has): what ran
    // meanwhile has been told.
    void whenStopped(std::function<void()> stopped);
    void setDelivery(
        std::function<void(const PackInfo &, const monitor::AlarmEvent &, AlarmDelivery)> delivery)
    {
        m_options.delivery = std::move(delivery);
    }

    const AlarmHookOptions &options() const { return m_options; }
    bool running() const { return m_process != nullptr; }
    int queued() const { return int(m_queue.size()); }
    qint64 dropped() const { return m_dropped; } // in all
    qint64 failed() const { return m_failed; } // runs that failed, in all
    qint64 finished() const { return m_finished; } // runs that ended, well or not

    // The event as the command gets it: its variables added to `base`, and its JSON.
    // What the command's environment starts from: PATH, HOME, LANG and TZ of `from`, nothing
    // else (PATH a default when `from` has none).
    static QProcessEnvironment minimalEnvironment(const QProcessEnvironment &from);
    static QProcessEnvironment environment(const QProcessEnvironment &base, const PackInfo &pack,
                                           const monitor::AlarmEvent &event);
    static QByteArray eventJson(const PackInfo &pack, const monitor::AlarmEvent &event);
    static QString message(const PackInfo &pack, const monitor::AlarmEvent &event);

private:
    struct Job
    {
        PackInfo pack;
        monitor::AlarmEvent event;
    };
    void startNext();
    void ended(bool ok, const QString &why);
    void timeLimitReached();
    void signalGroup(int signal);
    void killLingering(pid_t group);
    void killAllLingering();
    void stopNow();
    void finishStop(std::function<void()> done);
    void tell(const Job &job, AlarmDelivery delivery) const;
    void enqueue(Job job);
    void log(const QString &text) const;
    QString what(const Job &job) const;

    AlarmHookOptions m_options;
    QProcessEnvironment m_baseEnvironment;
    QQueue<Job> m_queue;
    QProcess *m_process = nullptr;
    Job m_current;
    qint64 m_pid = 0;
    bool m_timedOut = false;
    QByteArray m_errorOutput; // the command's standard error, its first few KiB
    QTimer m_timeLimit;
    QTimer m_killTimer;
    QTimer m_stopTimer;
    std::function<void()> m_stopDone;
    std::function<void()> m_stopped;
    bool m_stopFinished = false;
    QVector<pid_t> m_lingering; // groups of ended runs still to be killed after their grace

    qint64 m_dropped = 0;
    qint64 m_droppedInOutage = 0; // since the queue was last full
    bool m_queueFull = false;
    qint64 m_failed = 0;
    qint64 m_failedInOutage = 0; // since the command last worked
    qint64 m_finished = 0;
};

} // namespace service
