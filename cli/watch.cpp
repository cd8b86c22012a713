// bmsctl watch: a recorder. One row per reading, flushed as it is written; an unplugged adapter
// is looked for again until it is back; SIGINT and SIGTERM end it cleanly with a summary.

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/endsignals.h"
#include "cli/statusformat.h"
#include "link/diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <utility>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace cli {

namespace {

    constexpr double DefaultIntervalS = 2.0;
    constexpr double MinIntervalS = 0.2;
    constexpr int ReplyTimeoutMs = 1000; // at most; never longer than the interval
    // QTimer counts in int milliseconds (24.8 days); a longer --duration is waited for in steps.
    constexpr qint64 EndStepMs = 86400000;
    // The adapter is looked for this often while the link is down: reading resumes well within
    // two seconds of a replug.
    constexpr int SearchIntervalMs = 250;

    enum class Format { Csv, Jsonl };

    QString plural(qint64 n, const char *one, const char *many)
    {
        return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
    }

    QString now()
    {
        return isoTime(QDateTime::currentDateTime());
    }

    // The "header" of a JSON lines file is the key list of its first object.
    QStringList jsonKeys(const QByteArray &line)
    {
        QStringList keys;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject())
            return keys;
        // QJsonObject sorts its keys; the order on the line is read from the text itself.
        const QJsonObject object = doc.object();
        QList<QPair<qsizetype, QString>> found;
        for (auto it = object.begin(); it != object.end(); ++it)
            found.append({line.indexOf(encodeJson(it.key()) + ':'), it.key()});
        std::sort(found.begin(), found.end());
        for (const auto &key : found)
            keys << key.second;
        return keys;
    }

    // Where the rows go: standard output or a file opened for appending only.
    class Sink
    {
    public:
        // Checks an existing file against the format's header; false with `why` set when it must
        // not be appended to. Nothing is written yet.
        bool prepare(const QString &output, Format format, QString &why)
        {
            m_format = format;
            m_toStdout = output.isEmpty() || output == QLatin1String("-");
            m_name = m_toStdout ? QStringLiteral("standard output") : output;
            if (m_toStdout) {
                m_needHeader = true;
                return true;
            }
            const QFileInfo info(output);
            if (info.exists() && !info.isFile()) {
                why = QStringLiteral("%1 is not a regular file").arg(output);
                return false;
            }
            m_needHeader = true;
            // Found out before the pack is asked anything, not at the first row.
            const QFileInfo folder(info.absolutePath());
            if (!info.exists() && !(folder.isDir() && folder.isWritable())) {
                why = QStringLiteral("cannot create %1: %2 is not a folder this user may write "
                                     "to")
                          .arg(output, folder.filePath());
                return false;
            }
            if (info.exists() && !info.isWritable()) {
                why = QStringLiteral("cannot append to %1: this user may not write to it")
                          .arg(output);
                return false;
            }
            if (!info.exists() || info.size() == 0)
                return true;
            QFile existing(output);
            if (!existing.open(QIODevice::ReadOnly)) {
                why = QStringLiteral("cannot read %1: %2").arg(output, existing.errorString());
                return false;
            }
            QByteArray first = existing.readLine(64 * 1024);
            // The rows go on with the line ending the file has (a file written on Linux by
            // another tool, or converted, may end its lines in LF alone).
            if (first.endsWith('\n') && !first.endsWith("\r\n"))
                m_lineEnd = "\n";
            while (first.endsWith('\n') || first.endsWith('\r'))
                first.chop(1);
            bool matches = false;
            if (format == Format::Csv) {
                matches = first == csvHeader(QByteArray());
            } else {
                // A file begun before the power was written goes on without it too.
                QStringList keys = statusJson(StatusReading()).keys();
                const QStringList found = jsonKeys(first);
                matches
                    = found == keys || (keys.removeAll(QStringLiteral("power_w")) && found == keys);
            }
            if (!matches) {
                why = QStringLiteral("%1 exists and its first line is not the %2 header of "
                                     "bmsctl watch (it reads: %3); it is left as it is: name "
                                     "another file")
                          .arg(output,
                               format == Format::Csv ? QStringLiteral("CSV")
                                                     : QStringLiteral("JSON lines"),
                               QString::fromUtf8(first.left(80)));
                return false;
            }
            m_needHeader = false;
            existing.seek(existing.size() - 1);
            m_unterminated = existing.read(1) != "\n";
            return true;
        }

        bool open(QString &why)
        {
            if (!m_toStdout) {
                const QByteArray path = QFile::encodeName(m_name);
                // Append only: whatever the file holds stays as it is.
                m_fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
                if (m_fd < 0) {
                    why = QStringLiteral("cannot open %1: %2")
                              .arg(m_name, QString::fromLocal8Bit(std::strerror(errno)));
                    return false;
                }
            }
            if (m_unterminated) {
                // A killed recorder left half a row: it keeps its own line, the rows go below.
                note(QStringLiteral("watch: the last line of %1 was cut off; appending after it")
                         .arg(m_name));
                if (!write(m_format == Format::Csv ? m_lineEnd : QByteArray("\n"))) {
                    why = writeFailure(m_name, m_lastError);
                    return false;
                }
            }
            if (m_needHeader && m_format == Format::Csv && !write(csvHeader(m_lineEnd))) {
                why = writeFailure(m_name, m_lastError);
                return false;
            }
            return true;
        }

        bool writeRow(const StatusReading &reading)
        {
            return write(m_format == Format::Csv ? csvRow(reading, m_lineEnd)
                                                 : statusJson(reading).compact() + '\n');
        }

        // False with lastError() set when the file reports a failed write only at its close
        // (a network file system may).
        bool close()
        {
            const int fd = std::exchange(m_fd, -1);
            if (fd < 0 || ::close(fd) == 0)
                return true;
            m_lastError = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }

        bool toStdout() const { return m_toStdout; }
        bool brokenPipe() const { return m_brokenPipe; }
        QString name() const { return m_name; }
        QString lastError() const { return m_lastError; }

    private:
        // One write() per row: a killed recorder loses at most the row it was writing.
        bool write(const QByteArray &bytes)
        {
            const WriteOutcome outcome
                = writeAll(m_toStdout ? STDOUT_FILENO : m_fd, bytes, m_lastError);
            m_brokenPipe = m_toStdout && outcome == WriteOutcome::ReaderGone;
            return outcome == WriteOutcome::Written;
        }

        Format m_format = Format::Csv;
        bool m_toStdout = true;
        bool m_needHeader = true;
        bool m_unterminated = false;
        QByteArray m_lineEnd = "\r\n"; // CSV rows
        bool m_brokenPipe = false;
        int m_fd = -1;
        QString m_name;
        QString m_lastError;
    };

    class Watcher : public QObject
    {
    public:
        Watcher(const QString &wanted, int intervalMs, int timeoutMs, qint64 count,
                qint64 durationMs, Sink &sink)
            : m_wanted(wanted), m_timeoutMs(timeoutMs), m_count(count),
              m_durationMs(durationMs), m_sink(sink), m_live(stderrIsTerminal())
        {
            m_tick.setTimerType(Qt::PreciseTimer);
            m_tick.setInterval(intervalMs);
            connect(&m_tick, &QTimer::timeout, this, &Watcher::read);
            m_search.setInterval(SearchIntervalMs);
            connect(&m_search, &QTimer::timeout, this, &Watcher::search);
            m_end.setSingleShot(true);
            m_end.setTimerType(Qt::PreciseTimer);
            connect(&m_end, &QTimer::timeout, this, &Watcher::waitForTheEnd);
            connect(&m_client, &bmslink::BmsClient::finished, this, &Watcher::onReading);
            connect(&m_client, &bmslink::BmsClient::linkLost, this, &Watcher::onLinkLost);
            connect(&m_client, &bmslink::BmsClient::lateReply, this, &Watcher::onLateReply);
        }

        bmslink::BmsClient &client() { return m_client; }

        void start(const SerialPortEntry &port)
        {
            m_port = port;
            if (m_durationMs > 0) {
                m_runClock.start();
                waitForTheEnd();
            }
            resume();
        }

        // SIGINT, SIGTERM, SIGHUP (those not inherited as ignored): a clean end, whatever was
        // recorded.
        void interrupt()
        {
            m_interrupted = true;
            finish(ExitOk);
        }

        int exitStatus() const { return m_exitStatus; }

    private:
        int replyTimeoutMs() const { return m_timeoutMs; }

        void waitForTheEnd()
        {
            const qint64 left = m_durationMs - m_runClock.elapsed();
            if (left <= 0) {
                finish(ExitOk);
                return;
            }
            m_end.start(int(qMin(left, EndStepMs)));
        }

        void resume()
        {
            m_search.stop();
            m_tick.start();
            read();
        }

        void read()
        {
            if (!m_client.isOpen())
                return;
            // A reply may take the whole interval: this reading starts the moment that one ends.
            if (m_client.busy()) {
                m_readPending = true;
                return;
            }
            m_readPending = false;
            m_client.start(bms::infoRequest(), bms::ReplyKind::InfoReply, replyTimeoutMs());
        }

        void onReading(const bmslink::BmsClient::Result &result)
        {
            if (m_finished)
                return;
            if (m_readPending)
                QTimer::singleShot(0, this, &Watcher::read);
            if (result.outcome == bmslink::BmsClient::Outcome::Timeout) {
                ++m_missed;
                say(QStringLiteral("%1 no valid reply from %2 within %3 ms; reading skipped")
                        .arg(now(), m_port.openName())
                        .arg(replyTimeoutMs()));
                noRow();
                return;
            }
            if (!result.ok())
                return; // a lost link is reported by onLinkLost
            StatusReading reading;
            reading.time = QDateTime::currentDateTime();
            reading.port = m_port.openName();
            reading.record = result.reply.statusRecord();
            clearLiveLine();
            if (!m_sink.writeRow(reading)) {
                if (m_sink.brokenPipe()) {
                    finish(ExitOk); // the reader has had enough
                    return;
                }
                say(QStringLiteral("watch: ") + writeFailure(m_sink.name(), m_sink.lastError()));
                finish(ExitFailed);
                return;
            }
            ++m_rows;
            m_withoutRow = 0;
            m_latest = reading;
            drawLiveLine();
            if (m_count > 0 && m_rows >= m_count)
                finish(ExitOk);
        }

        // Its reading was skipped when it timed out; the pack is slower than --timeout.
        void onLateReply(const bmslink::BmsClient::Result &result)
        {
            if (m_finished)
                return;
            say(QStringLiteral("%1 the reply from %2 came after %3 ms, later than the %4 ms "
                               "timeout; dropped (raise --timeout to record this pack)")
                    .arg(now(), m_port.openName())
                    .arg(result.elapsedMs)
                    .arg(replyTimeoutMs()));
        }

        // --count N ends after N readings in a row without a row, as a script's --count 1 asks
        // for one reading or a failure.
        void noRow()
        {
            if (m_count <= 0 || ++m_withoutRow < m_count)
                return;
            say(QStringLiteral("watch: no valid reading in %1 in a row; ending (--count %2)")
                    .arg(plural(m_withoutRow, "attempt", "attempts"))
                    .arg(m_count));
            finish(ExitNoReply);
        }

        void onLinkLost(const QString &reason)
        {
            if (m_finished)
                return;
            ++m_losses;
            m_tick.stop();
            m_readPending = false;
            m_lostClock.start();
            m_lostIntervals = 0;
            m_lastOpenProblem.clear();
            say(QStringLiteral("%1 link to %2 lost (%3); looking for it again")
                    .arg(now(), m_port.openName(), reason));
            m_search.start();
        }

        void search()
        {
            // Each interval the adapter is away is a reading without a row.
            while (m_lostIntervals < m_lostClock.elapsed() / m_tick.interval() && !m_finished) {
                ++m_lostIntervals;
                noRow();
            }
            if (m_finished)
                return;
            SerialPortEntry port;
            QString why;
            if (resolvePort(m_wanted, port, why, PortLookup::PathAsIs) != ExitOk)
                return;
            if (!m_client.open(port.openName())) {
                // Plugged in but not usable: said once, and tried again until it is.
                const bmslink::PortDiagnosis d = bmslink::explainOpenFailure(
                    port, m_client.openError(), m_client.openErrorText());
                if (d.problem != bmslink::PortDiagnosis::Problem::Missing
                    && d.summary() != m_lastOpenProblem) {
                    m_lastOpenProblem = d.summary();
                    say(QStringLiteral("%1 %2 is back but cannot be opened: %3; trying again")
                            .arg(now(), port.openName(), d.summary()));
                }
                return;
            }
            m_port = port;
            say(QStringLiteral("%1 link to %2 back after %3 s")
                    .arg(now(), port.openName(), decimal(m_lostClock.elapsed() / 100, 1)));
            resume();
        }

        void finish(int status)
        {
            if (m_finished)
                return;
            m_finished = true;
            m_exitStatus = status;
            // Ended by --count or --duration without a single row: nothing valid came in time.
            if (status == ExitOk && m_rows == 0 && !m_interrupted)
                m_exitStatus = m_missed > 0 || m_losses > 0 ? ExitNoReply : ExitOk;
            m_tick.stop();
            m_search.stop();
            m_end.stop();
            m_client.close();
            const bool closed = m_sink.close();
            clearLiveLine();
            m_live = false;
            if (!closed) {
                note(QStringLiteral("watch: ") + writeFailure(m_sink.name(), m_sink.lastError()));
                m_exitStatus = ExitFailed;
            }
            say(QStringLiteral("watch: %1 written to %2, %3 missed, %4")
                    .arg(plural(m_rows, "row", "rows"), m_sink.name(),
                         plural(m_missed, "reading", "readings"),
                         plural(m_losses, "link loss", "link losses")));
            QCoreApplication::exit(m_exitStatus);
        }

        void say(const QString &text)
        {
            clearLiveLine();
            note(text);
            drawLiveLine();
        }

        // The live line sits on the terminal's last line; anything else printed there (a message,
        // a row on the same terminal) first takes it away.
        void clearLiveLine()
        {
            if (m_live && m_liveShown) {
                std::fputs("\r\033[K", stderr);
                std::fflush(stderr);
                m_liveShown = false;
            }
        }

        void drawLiveLine()
        {
            if (!m_live || m_rows == 0)
                return;
            const bms::StatusRecord &r = m_latest.record;
            const QString line
                = QStringLiteral("%1  %2 V  %3 A  %4 %  %5 °C  rows %6, missed %7, link losses %8")
                      .arg(m_latest.time.toString(QStringLiteral("HH:mm:ss")),
                           fixedDecimal(r.totalMillivolts, 3), fixedDecimal(r.currentMilliamps, 3))
                      .arg(r.stateOfCharge)
                      .arg(decimal(r.temperatureDeci, 1))
                      .arg(m_rows)
                      .arg(m_missed)
                      .arg(m_losses);
            std::fputs(("\r\033[K" + line).toLocal8Bit().constData(), stderr);
            std::fflush(stderr);
            m_liveShown = true;
        }

        QString m_wanted;
        int m_timeoutMs;
        qint64 m_count;
        qint64 m_durationMs;
        Sink &m_sink;
        bool m_live;
        bool m_liveShown = false;
        bool m_finished = false;
        bool m_interrupted = false;
        bool m_readPending = false;
        int m_exitStatus = ExitOk;
        bmslink::BmsClient m_client;
        SerialPortEntry m_port;
        QTimer m_tick;
        QTimer m_search;
        QTimer m_end;
        QElapsedTimer m_lostClock;
        QElapsedTimer m_runClock;
        QString m_lastOpenProblem;
        StatusReading m_latest;
        qint64 m_rows = 0;
        qint64 m_missed = 0;
        qint64 m_losses = 0;
        qint64 m_withoutRow = 0; // readings in a row that brought no row
        qint64 m_lostIntervals = 0; // intervals counted as such since the link was lost
    };

} // namespace

int runWatch(const QStringList &arguments)
{
    CommandLine cmd(
        QStringLiteral("watch"),
        QStringLiteral(
            "Records the pack: one row per reading, CSV or JSON lines, each row flushed as it\n"
            "is written. An unplugged adapter is looked for again (the same device path, by-id\n"
            "link or USB serial number; or the only adapter) and reading resumes when it is\n"
            "back. A reading without a valid reply in time is skipped with a line on standard\n"
            "error. SIGINT, SIGTERM and SIGHUP end it with exit status 0 and a summary on\n"
            "standard error; started with SIGHUP or SIGINT ignored (nohup, a background job),\n"
            "it keeps them ignored. An existing FILE is appended to when its header matches,\n"
            "never overwritten. Ended by --count or --duration without one row: exit status 4.\n"
            "A reply that comes after --timeout is dropped with a line, never taken for the\n"
            "next reading's; the next request waits up to twice the timeout for it."));
    QCommandLineParser &p = cmd.parser();
    p.addOption(portOption());
    p.addOption({QStringLiteral("interval"),
                 QStringLiteral("Seconds between readings, at least %1 (default %2).")
                     .arg(MinIntervalS)
                     .arg(DefaultIntervalS),
                 QStringLiteral("S")});
    p.addOption({QStringLiteral("timeout"),
                 QStringLiteral("Wait this long for each reply, at most the interval (default "
                                "%1 or the interval, whichever is shorter).")
                     .arg(ReplyTimeoutMs),
                 QStringLiteral("MS")});
    p.addOption({QStringLiteral("count"),
                 QStringLiteral("Stop after N rows; N readings in a row without one (no valid "
                                "reply in time, or the adapter away for an interval) end it "
                                "with exit status 4."),
                 QStringLiteral("N")});
    p.addOption(
        {QStringLiteral("duration"), QStringLiteral("Stop after S seconds."), QStringLiteral("S")});
    p.addOption({QStringLiteral("output"),
                 QStringLiteral("Append the rows to FILE; - is standard output (the default)."),
                 QStringLiteral("FILE")});
    p.addOption({QStringLiteral("format"),
                 QStringLiteral("csv or jsonl (default: jsonl for a FILE ending in .jsonl or "
                                ".json, otherwise csv)."),
                 QStringLiteral("csv|jsonl")});
    if (const int status = cmd.parse(arguments); status >= 0)
        return status;
    if (!cmd.noArguments())
        return ExitUsage;
    double interval = DefaultIntervalS;
    double duration = 0;
    qint64 count = 0;
    if (!cmd.number(QStringLiteral("interval"), MinIntervalS, 86400, interval)
        || !cmd.integer(QStringLiteral("count"), 1, std::numeric_limits<qint64>::max(), count)
        || !cmd.number(QStringLiteral("duration"), 0.001, 100.0 * 365 * 86400, duration))
        return ExitUsage;
    const int intervalMs = int(interval * 1000 + 0.5);
    qint64 timeoutMs = qMin(ReplyTimeoutMs, intervalMs);
    if (!cmd.integer(QStringLiteral("timeout"), 1, intervalMs, timeoutMs))
        return ExitUsage;

    const QString output = p.value(QStringLiteral("output"));
    Format format = Format::Csv;
    if (p.isSet(QStringLiteral("format"))) {
        const QString name = p.value(QStringLiteral("format"));
        if (name == QLatin1String("jsonl")) {
            format = Format::Jsonl;
        } else if (name != QLatin1String("csv")) {
            error(QStringLiteral("watch: --format %1: expected csv or jsonl").arg(name));
            return ExitUsage;
        }
    } else if (output.endsWith(QLatin1String(".jsonl"), Qt::CaseInsensitive)
               || output.endsWith(QLatin1String(".json"), Qt::CaseInsensitive)) {
        format = Format::Jsonl;
    }

    Sink sink;
    QString why;
    if (!sink.prepare(output, format, why)) {
        error(QStringLiteral("watch: ") + why);
        return ExitUsage;
    }
    const QString wanted = p.value(QStringLiteral("port"));
    SerialPortEntry port;
    if (const int status = choosePort(wanted, port, PortLookup::PathAsIs); status != ExitOk)
        return status;

    Watcher watcher(wanted, intervalMs, int(timeoutMs), count, qint64(duration * 1000 + 0.5), sink);
    if (const int status = openPort(watcher.client(), port); status != ExitOk)
        return status;
    // A reader that goes away shows as EPIPE on the next write, not as a killed recorder.
    std::signal(SIGPIPE, SIG_IGN);
    if (!sink.open(why)) {
        if (sink.brokenPipe())
            return ExitOk; // gone before the header: nothing was wanted
        error(QStringLiteral("watch: ") + why);
        return ExitFailed;
    }

    EndSignals endSignals({SIGINT, SIGTERM, SIGHUP});
    if (!endSignals.isValid()) {
        error(QStringLiteral("watch: cannot set up signal handling"));
        return ExitFailed;
    }
    bool interrupted = false;
    QObject::connect(&endSignals, &EndSignals::received, &watcher, [&] {
        if (!std::exchange(interrupted, true))
            watcher.interrupt();
    });

    watcher.start(port);
    QCoreApplication::exec();
    return watcher.exitStatus();
}

} // namespace cli
