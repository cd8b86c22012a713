#include "service/alarmhook.h"

#include "service/log.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>

namespace service {

namespace {

    // Enough of a failing command's standard error for its last line.
    constexpr int MaxErrorOutput = 4096;

    QString number(double value)
    {
        return QString::number(value, 'g', QLocale::FloatingPointShortest);
    }

    QString isoTime(qint64 timeMs)
    {
        return QDateTime::fromMSecsSinceEpoch(timeMs, Qt::UTC).toString(Qt::ISODateWithMs);
    }

    QString stateName(const monitor::AlarmEvent &event)
    {
        return event.raised ? QStringLiteral("raised") : QStringLiteral("cleared");
    }

    // In the child between fork and exec: every descriptor above the standard three is closed
    // at the exec, whoever opened it without close-on-exec (libmosquitto's socket pair, the
    // broker connection), so the command holds nothing of serve's. Marked rather than closed:
    // QProcess learns of a failed exec through a pipe that must stay open until then.
    // Only async-signal-safe calls here.
    void closeInheritedAtExec()
    {
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
            return;
        struct rlimit limit = {};
        const rlim_t last
            = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
            ? limit.rlim_cur
            : 65536;
        for (rlim_t fd = 3; fd < last && fd < (rlim_t(1) << 20); ++fd) {
            const int flags = ::fcntl(int(fd), F_GETFD);
            if (flags >= 0)
                ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
        }
    }

    // Whether any process of the group is left (a zombie counts: it is gone soon).
    bool groupExists(pid_t group)
    {
        return group > 0 && (::kill(-group, 0) == 0 || errno == EPERM);
    }

    QString lastLine(const QByteArray &output)
    {
        const QList<QByteArray> lines = output.trimmed().split('\n');
        return lines.isEmpty() ? QString() : QString::fromUtf8(lines.last().trimmed());
    }

} // namespace

AlarmHook::AlarmHook(AlarmHookOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)),
      m_baseEnvironment(minimalEnvironment(QProcessEnvironment::systemEnvironment()))
{
    if (!m_options.log)
        m_options.log = [](const QString &line) { logLine(QStringLiteral("on-alarm: ") + line); };
    m_timeLimit.setSingleShot(true);
    m_killTimer.setSingleShot(true);
    m_stopTimer.setSingleShot(true);
    connect(&m_timeLimit, &QTimer::timeout, this, &AlarmHook::timeLimitReached);
    connect(&m_killTimer, &QTimer::timeout, this, [this] { signalGroup(SIGKILL); });
    connect(&m_stopTimer, &QTimer::timeout, this, &AlarmHook::stopNow);
}

AlarmHook::~AlarmHook()
{
    if (m_process) {
        m_process->disconnect(this);
        signalGroup(SIGKILL);
        m_process->waitForFinished(1000);
        delete m_process;
    }
    killAllLingering();
}

void AlarmHook::killAllLingering()
{
    const QVector<pid_t> groups = m_lingering;
    for (const pid_t group : groups)
        killLingering(group);
}

QProcessEnvironment AlarmHook::minimalEnvironment(const QProcessEnvironment &from)
{
    // Nothing of serve's own settings (BMSCTL_MQTT_PASSWORD above all) reaches the command.
    QProcessEnvironment env;
    for (const char *name : {"PATH", "HOME", "LANG", "TZ"}) {
        const QString key = QLatin1String(name);
        if (from.contains(key))
            env.insert(key, from.value(key));
    }
    if (!env.contains(QStringLiteral("PATH")))
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    return env;
}

QProcessEnvironment AlarmHook::environment(const QProcessEnvironment &base, const PackInfo &pack,
                                           const monitor::AlarmEvent &event)
{
    QProcessEnvironment env = base;
    env.insert(QStringLiteral("BMS_PACK"), pack.id);
    env.insert(QStringLiteral("BMS_PORT"), pack.port.openName());
    env.insert(QStringLiteral("BMS_RULE"), event.ruleId);
    env.insert(QStringLiteral("BMS_STATE"), stateName(event));
    env.insert(QStringLiteral("BMS_SEVERITY"), monitor::severityName(event.severity));
    env.insert(QStringLiteral("BMS_QUANTITY"), monitor::quantityName(event.quantity));
    env.insert(QStringLiteral("BMS_VALUE"), number(event.value));
    env.insert(QStringLiteral("BMS_LIMIT"), number(event.limit));
    env.insert(QStringLiteral("BMS_UNIT"), monitor::quantityUnit(event.quantity));
    env.insert(QStringLiteral("BMS_CELL"),
               event.cell > 0 ? QString::number(event.cell) : QString());
    env.insert(QStringLiteral("BMS_TIME"), isoTime(event.timeMs));
    env.insert(QStringLiteral("BMS_TIME_MS"), QString::number(event.timeMs));
    env.insert(QStringLiteral("BMS_MESSAGE"), message(pack, event));
    return env;
}

QByteArray AlarmHook::eventJson(const PackInfo &pack, const monitor::AlarmEvent &event)
{
    QJsonObject o;
    o.insert(QStringLiteral("time"), isoTime(event.timeMs));
    o.insert(QStringLiteral("time_ms"), double(event.timeMs));
    o.insert(QStringLiteral("pack"), pack.id);
    o.insert(QStringLiteral("port"), pack.port.openName());
    o.insert(QStringLiteral("rule"), event.ruleId);
    o.insert(QStringLiteral("state"), stateName(event));
    o.insert(QStringLiteral("severity"), monitor::severityName(event.severity));
    o.insert(QStringLiteral("quantity"), monitor::quantityName(event.quantity));
    o.insert(QStringLiteral("value"), event.value);
    o.insert(QStringLiteral("limit"), event.limit);
    o.insert(QStringLiteral("unit"), monitor::quantityUnit(event.quantity));
    o.insert(QStringLiteral("cell"), event.cell > 0 ? QJsonValue(event.cell) : QJsonValue());
    o.insert(QStringLiteral("message"), message(pack, event));
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

QString AlarmHook::message(const PackInfo &pack, const monitor::AlarmEvent &event)
{
    const QString unit = monitor::quantityUnit(event.quantity);
    QString text = QStringLiteral("%1: %2 %3").arg(pack.id, event.ruleId, stateName(event));
    if (event.raised)
        text += QStringLiteral(" (%1)").arg(monitor::severityName(event.severity));
    text += QStringLiteral(": ");
    if (event.cell > 0)
        text += QStringLiteral("cell %1 at ").arg(event.cell);
    text += QStringLiteral("%1 %2").arg(number(event.value), unit);
    if (event.extremeCell > 0)
        text += QStringLiteral(" (%1 now: cell %2 at %3 %4)")
                    .arg(monitor::extremeCellRole(event))
                    .arg(event.extremeCell)
                    .arg(number(event.extremeValue), unit);
    text += QStringLiteral(", limit %1 %2").arg(number(event.limit), unit);
    return text;
}

QString AlarmHook::what(const Job &job) const
{
    return QStringLiteral("%1 %2 on %3").arg(job.event.ruleId, stateName(job.event), job.pack.id);
}

void AlarmHook::log(const QString &text) const
{
    m_options.log(text);
}

void AlarmHook::tell(const Job &job, AlarmDelivery delivery) const
{
    if (m_options.delivery)
        m_options.delivery(job.pack, job.event, delivery);
}

void AlarmHook::alarm(const PackInfo &pack, const monitor::AlarmEvent &event)
{
    if (m_stopDone)
        return;
    // Kept as not delivered from here on, until its run ends.
    tell(Job{pack, event}, AlarmDelivery::Queued);
    enqueue(Job{pack, event});
}

void AlarmHook::redeliver(const PackInfo &pack, const monitor::AlarmEvent &event)
{
    if (!m_stopDone)
        enqueue(Job{pack, event});
}

void AlarmHook::enqueue(Job job)
{
    if (!m_process) {
        m_queue.enqueue(job);
        startNext();
        return;
    }
    if (m_queue.size() >= m_options.queueLimit) {
        ++m_dropped;
        ++m_droppedInOutage;
        if (!m_queueFull) {
            m_queueFull = true;
            log(QStringLiteral("%1 events wait for %2 to finish; further events are dropped "
                               "until they are done (first dropped: %3)")
                    .arg(m_queue.size())
                    .arg(m_options.program, what(job)));
        }
        return;
    }
    m_queue.enqueue(job);
}

void AlarmHook::startNext()
{
    if (m_process || m_queue.isEmpty())
        return;
    m_current = m_queue.dequeue();
    if (m_queueFull && m_queue.isEmpty()) {
        m_queueFull = false;
        log(QStringLiteral("the queue is empty again; %1 events were dropped")
                .arg(m_droppedInOutage));
        m_droppedInOutage = 0;
    }

    m_process = new QProcess(this);
    m_timedOut = false;
    m_errorOutput.clear();
    m_pid = 0;
    m_process->setProgram(m_options.program);
    m_process->setArguments(m_options.arguments);
    m_process->setProcessEnvironment(
        environment(m_baseEnvironment, m_current.pack, m_current.event));
    m_process->setStandardOutputFile(QProcess::nullDevice());
    // A group of its own, so that the time limit reaches what the command started too.
    m_process->setChildProcessModifier([] {
        ::setsid();
        closeInheritedAtExec();
    });
    QProcess *process = m_process;
    connect(process, &QProcess::started, this, [this, process] {
        m_pid = process->processId();
        process->write(eventJson(m_current.pack, m_current.event));
        process->closeWriteChannel();
    });
    connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        const QByteArray chunk = process->readAllStandardError();
        if (m_errorOutput.size() < MaxErrorOutput)
            m_errorOutput += chunk.left(MaxErrorOutput - m_errorOutput.size());
    });
    connect(process, &QProcess::finished, this,
            [this, process](int code, QProcess::ExitStatus status) {
                m_errorOutput += process->readAllStandardError().left(MaxErrorOutput);
                if (m_timedOut)
                    ended(false,
                          QStringLiteral("took longer than %1 s and was stopped")
                              .arg(number(m_options.timeLimitMs / 1000.0)));
                else if (status == QProcess::CrashExit)
                    ended(false, QStringLiteral("was killed by a signal"));
                else if (code != 0)
                    ended(false, QStringLiteral("exited with status %1").arg(code));
                else
                    ended(true, QString());
            });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            ended(false, QStringLiteral("could not be started: %1").arg(process->errorString()));
    });
    m_timeLimit.start(m_options.timeLimitMs);
    m_process->start();
}

void AlarmHook::ended(bool ok, const QString &why)
{
    if (!m_process)
        return;
    m_timeLimit.stop();
    // The program is done, and so is its run: whatever it left in its group is stopped as a
    // command past its time limit is, and the SIGKILL comes after the grace whether or not the
    // leader went on SIGTERM.
    const int graceLeft = m_killTimer.isActive() ? m_killTimer.remainingTime() : -1;
    m_killTimer.stop();
    const pid_t group = pid_t(m_pid);
    if (groupExists(group)) {
        if (graceLeft < 0)
            ::kill(-group, SIGTERM);
        m_lingering.append(group);
        QTimer::singleShot(graceLeft < 0 ? m_options.killGraceMs : graceLeft, this,
                           [this, group] { killLingering(group); });
    }
    ++m_finished;
    tell(m_current, ok ? AlarmDelivery::Delivered : AlarmDelivery::Failed);
    if (ok) {
        if (m_failedInOutage > 0)
            log(QStringLiteral("%1 works again (%2 runs failed before)")
                    .arg(m_options.program)
                    .arg(m_failedInOutage));
        m_failedInOutage = 0;
    } else {
        ++m_failed;
        if (m_failedInOutage++ == 0) {
            const QString said = lastLine(m_errorOutput);
            log(QStringLiteral("%1 %2 for %3%4; further failures are counted until it works again")
                    .arg(m_options.program, why, what(m_current),
                         said.isEmpty() ? QString() : QStringLiteral(" (it said: %1)").arg(said)));
        }
    }
    m_process->disconnect(this);
    m_process->deleteLater();
    m_process = nullptr;
    m_pid = 0;

    if (m_stopDone && m_queue.isEmpty()) {
        m_stopTimer.stop();
        auto done = std::move(m_stopDone);
        m_stopDone = [] {};
        finishStop(std::move(done));
        return;
    }
    // Not from here: a command that fails to start ends inside QProcess::start().
    QMetaObject::invokeMethod(this, &AlarmHook::startNext, Qt::QueuedConnection);
}

void AlarmHook::timeLimitReached()
{
    if (!m_process)
        return;
    m_timedOut = true;
    signalGroup(SIGTERM);
    m_killTimer.start(m_options.killGraceMs);
}

void AlarmHook::killLingering(pid_t group)
{
    if (m_lingering.removeAll(group) > 0 && groupExists(group))
        ::kill(-group, SIGKILL);
}

void AlarmHook::signalGroup(int signal)
{
    // The command leads its own group (setsid); its pid names the group.
    if (m_pid > 0)
        ::kill(-pid_t(m_pid), signal);
    else if (m_process)
        m_process->kill();
}

void AlarmHook::stop(std::function<void()> done)
{
    if (m_stopDone)
        return;
    if (!m_process && m_queue.isEmpty()) {
        m_stopDone = [] {};
        finishStop(std::move(done));
        return;
    }
    m_stopDone = std::move(done);
    m_stopTimer.start(m_options.stopGraceMs);
}

void AlarmHook::stopNow()
{
    if (!m_queue.isEmpty() || m_process)
        log(QStringLiteral("stopping: %1 running command stopped, %2 queued events not run%3")
                .arg(m_process ? 1 : 0)
                .arg(m_queue.size())
                .arg(m_options.delivery ? QStringLiteral("; the store keeps them as not "
                                                         "delivered, for the next start to run")
                                        : QString()));
    m_dropped += m_queue.size();
    m_queue.clear();
    if (m_process) {
        // Cut short, it may have told someone already: not run again, as a time limit is not.
        tell(m_current, AlarmDelivery::Failed);
        m_process->disconnect(this);
        signalGroup(SIGKILL);
        m_process->waitForFinished(1000);
        m_process->deleteLater();
        m_process = nullptr;
        m_pid = 0;
    }
    m_timeLimit.stop();
    m_killTimer.stop();
    killAllLingering();
    auto done = std::move(m_stopDone);
    m_stopDone = [] {};
    finishStop(std::move(done));
}

void AlarmHook::whenStopped(std::function<void()> stopped)
{
    if (m_stopFinished)
        stopped();
    else
        m_stopped = std::move(stopped);
}

void AlarmHook::finishStop(std::function<void()> done)
{
    m_stopFinished = true;
    if (done)
        done();
    if (m_stopped) {
        auto stopped = std::move(m_stopped);
        m_stopped = nullptr;
        stopped();
    }
}

} // namespace service
