// bms-sim: the simulated BMS on a pseudo-terminal, driven from its command line and from
// commands on standard input (see usage below).

#include "cellpack.h"
#include "livepack.h"
#include "simulatedbms.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

QByteArray hexBytes(const QByteArray &bytes)
{
    return bytes.toHex(' ').toUpper();
}

bool parseHex(const QString &text, QByteArray &bytes)
{
    QString digits = text;
    digits.remove(QRegularExpression(QStringLiteral("\\s")));
    static const QRegularExpression hexOnly(QStringLiteral("^([0-9A-Fa-f]{2})*$"));
    if (!hexOnly.match(digits).hasMatch())
        return false;
    bytes = QByteArray::fromHex(digits.toLatin1());
    return true;
}

bool parseSplit(const QString &text, int &pieces, int &gapMs)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 2)
        return false;
    bool okPieces = false, okGap = false;
    pieces = parts[0].toInt(&okPieces);
    gapMs = parts[1].toInt(&okGap);
    return okPieces && okGap && pieces >= 1 && gapMs >= 0;
}

bool parseInteger(const QString &text, qint64 low, qint64 high, qint64 &value)
{
    bool ok = false;
    value = text.toLongLong(&ok, 10);
    return ok && value >= low && value <= high;
}

void printLine(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printError(const QString &text)
{
    std::fprintf(stderr, "bms-sim: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

class Simulator : public QObject
{
public:
    Simulator(const QString &linkPath, const QString &logPath) : m_linkPath(linkPath)
    {
        m_clock.start();
        if (!logPath.isEmpty()) {
            m_log.setFileName(logPath);
            if (!m_log.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
                printError(
                    QStringLiteral("cannot open log %1: %2").arg(logPath, m_log.errorString()));
        }
        connect(&m_bms, &SimulatedBms::frameReceived, this,
                [this](const QByteArray &frame) { log("RX", hexBytes(frame)); });
        connect(&m_bms, &SimulatedBms::replySent, this,
                [this](const QByteArray &reply) { log("TX", hexBytes(reply)); });
        m_liveTimer.setInterval(1000);
        connect(&m_liveTimer, &QTimer::timeout, this, [this] { m_live.advance(m_bms.pack, 1.0); });
    }

    SimulatedBms &bms() { return m_bms; }

    // The pack from here on follows the cell model (see cellpack.h).
    void setModel(std::unique_ptr<CellPack> model)
    {
        m_model = std::move(model);
        const bms::ConfigRecord modelled = m_model->settings();
        m_bms.config.batteryType = modelled.batteryType;
        m_bms.config.cellCount = modelled.cellCount;
        m_bms.config.designCapacity2mAh = modelled.designCapacity2mAh;
        m_bms.config.underVoltageMv = modelled.underVoltageMv;
        m_bms.config.overVoltageMv = modelled.overVoltageMv;
        m_model->update(m_bms.pack);
        connect(&m_bms, &SimulatedBms::frameReceived, this,
                [this](const QByteArray &) { m_model->update(m_bms.pack); });
    }

    void setLive(bool on)
    {
        if (on) {
            m_live.reset(m_bms.pack);
            m_liveTimer.start();
        } else {
            m_liveTimer.stop();
        }
    }

    bool plug()
    {
        if (!m_bms.plug()) {
            printError(QStringLiteral("cannot open a pseudo-terminal"));
            return false;
        }
        updateLink();
        log("EV", "plug " + m_bms.portPath().toLocal8Bit());
        printLine("PTY " + m_bms.portPath().toLocal8Bit());
        return true;
    }

    void unplug()
    {
        // As udev takes a /dev/serial/by-id link away with its device: a link left behind would
        // name whatever pty gets the number next.
        removeLink();
        m_bms.unplug();
        log("EV", "unplug");
        printLine("UNPLUGGED");
    }

    void shutDown()
    {
        log("EV", "quit");
        m_bms.unplug();
        removeLink();
        QCoreApplication::quit();
    }

    void command(const QString &line)
    {
        const QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty())
            return;
        const QString &verb = words[0];
        const int args = int(words.size()) - 1;
        if (m_model) {
            bool handled = false;
            QString why;
            if (m_model->command(words, handled, why)) {
                log("EV", line.simplified().toLatin1());
                return;
            }
            if (handled) {
                printError(why);
                return;
            }
            if (verb == "truth" && args == 0) {
                m_model->update(m_bms.pack);
                printLine("TRUTH " + m_model->truthJson());
                return;
            }
        }
        if (verb == "quit" && args == 0)
            shutDown();
        else if (verb == "unplug" && args == 0)
            unplug();
        else if (verb == "plug" && args == 0)
            plug();
        else if (verb == "set" && args == 2)
            setField(words[1], words[2]);
        else if (verb == "fault" && args == 2)
            setFault(words[1], words[2]);
        else if (verb == "split" && args == 1)
            setSplit(words[1]);
        else if (verb == "stray" && args == 1)
            setStray(words[1]);
        else if (verb == "delay" && args == 1)
            setDelay(words[1]);
        else
            printError(QStringLiteral("unknown command: %1").arg(line.trimmed()));
    }

private:
    void log(const char *kind, const QByteArray &text)
    {
        if (!m_log.isOpen())
            return;
        m_log.write(QByteArray::number(m_clock.elapsed()) + ' ' + kind + ' ' + text + '\n');
        m_log.flush();
    }

    // Replaced through a rename so that a reader never finds the link missing or half made;
    // anything at the path that is not a symlink is left alone.
    void updateLink()
    {
        if (m_linkPath.isEmpty())
            return;
        const QFileInfo existing(m_linkPath);
        if (existing.exists() && !existing.isSymLink()) {
            printError(
                QStringLiteral("%1 exists and is not a symlink; not replacing it").arg(m_linkPath));
            return;
        }
        const QByteArray target = QFile::encodeName(m_bms.portPath());
        const QByteArray link = QFile::encodeName(m_linkPath);
        const QByteArray temporary = link + ".new." + QByteArray::number(::getpid());
        ::unlink(temporary.constData());
        if (::symlink(target.constData(), temporary.constData()) != 0
            || ::rename(temporary.constData(), link.constData()) != 0) {
            ::unlink(temporary.constData());
            printError(QStringLiteral("cannot create the link %1").arg(m_linkPath));
        }
    }

    void removeLink()
    {
        if (!m_linkPath.isEmpty() && QFileInfo(m_linkPath).isSymLink())
            ::unlink(QFile::encodeName(m_linkPath).constData());
    }

    void setField(const QString &field, const QString &text)
    {
        bms::StatusRecord &p = m_bms.pack;
        bms::ConfigRecord &c = m_bms.config;
        const qint64 u8 = 0xFF, u16 = 0xFFFF;
        const qint64 s16lo = -32768, s16hi = 32767;
        const qint64 s32lo = -2147483647LL - 1, s32hi = 2147483647LL;
        struct Field
        {
            const char *name;
            qint64 low, high;
            std::function<void(qint64)> apply;
        };
        const Field fields[] = {
            {"cells", 0, u8,
             [&](qint64 v) {
                 p.cellCount = quint8(v);
                 p.cellsCarried = qMin(int(v), bms::MaxCells);
             }},
            {"cell1", 0, u16, [&](qint64 v) { p.cellMillivolts[0] = quint16(v); }},
            {"cell2", 0, u16, [&](qint64 v) { p.cellMillivolts[1] = quint16(v); }},
            {"cell3", 0, u16, [&](qint64 v) { p.cellMillivolts[2] = quint16(v); }},
            {"cell4", 0, u16, [&](qint64 v) { p.cellMillivolts[3] = quint16(v); }},
            {"total", 0, u16, [&](qint64 v) { p.totalMillivolts = quint16(v); }},
            {"pack", 0, u16, [&](qint64 v) { p.packMillivolts = quint16(v); }},
            {"current", s32lo, s32hi, [&](qint64 v) { p.currentMilliamps = qint32(v); }},
            {"actual", 0, u16, [&](qint64 v) { p.actualCapacityMah = quint16(v); }},
            {"remaining", 0, u16, [&](qint64 v) { p.remainingCapacityMah = quint16(v); }},
            {"cycles", 0, u16, [&](qint64 v) { p.cycleCount = quint16(v); }},
            {"soc", 0, u16, [&](qint64 v) { p.stateOfCharge = quint16(v); }},
            {"temp", s16lo, s16hi, [&](qint64 v) { p.temperatureDeci = qint16(v); }},
            {"cfg.type", 0, u8, [&](qint64 v) { c.batteryType = quint8(v); }},
            {"cfg.cells", 0, u8, [&](qint64 v) { c.cellCount = quint8(v); }},
            {"cfg.cycles", 0, u16, [&](qint64 v) { c.cycleCount = quint16(v); }},
            {"cfg.tempup", s16lo, s16hi, [&](qint64 v) { c.tempUpperDeci = qint16(v); }},
            {"cfg.tempdown", s16lo, s16hi, [&](qint64 v) { c.tempLowerDeci = qint16(v); }},
            {"cfg.cap", 0, u16, [&](qint64 v) { c.designCapacity2mAh = quint16(v); }},
            {"cfg.chgmax", 0, u16, [&](qint64 v) { c.chargeMax2mA = quint16(v); }},
            {"cfg.dischgmax", 0, u16, [&](qint64 v) { c.dischargeMax2mA = quint16(v); }},
            {"cfg.cutoff", 0, u16, [&](qint64 v) { c.chargeCutoff2mA = quint16(v); }},
            {"cfg.under", 0, u16, [&](qint64 v) { c.underVoltageMv = quint16(v); }},
            {"cfg.over", 0, u16, [&](qint64 v) { c.overVoltageMv = quint16(v); }},
        };
        for (const Field &f : fields) {
            if (field != QLatin1String(f.name))
                continue;
            qint64 value = 0;
            if (!parseInteger(text, f.low, f.high, value)) {
                printError(QStringLiteral("%1 takes an integer from %2 to %3")
                               .arg(field)
                               .arg(f.low)
                               .arg(f.high));
                return;
            }
            f.apply(value);
            if (m_liveTimer.isActive())
                m_live.reset(p);
            log("EV", QStringLiteral("set %1 %2").arg(field).arg(value).toLatin1());
            return;
        }
        printError(QStringLiteral("unknown field: %1").arg(field));
    }

    void setFault(const QString &name, const QString &state)
    {
        if (state != "on" && state != "off") {
            printError(QStringLiteral("fault %1 takes on or off").arg(name));
            return;
        }
        const bool on = state == "on";
        SimFaults &f = m_bms.faults;
        if (name == "refuse-writes")
            f.refuseWrites = on;
        else if (name == "silent")
            f.silent = on;
        else if (name == "corrupt-crc")
            f.corruptCrc = on;
        else if (name == "double")
            f.doubleReply = on;
        else if (name == "ignore-writes")
            f.ignoreWrites = on;
        else if (name == "silent-from-write")
            f.silentFromWrite = on;
        else if (name == "alter-writes")
            f.alterWrites = on;
        else if (name == "short-info")
            f.shortInfo = on;
        else if (name == "number-replies")
            f.numberReplies = on;
        else {
            printError(QStringLiteral("unknown fault: %1").arg(name));
            return;
        }
        log("EV", QStringLiteral("fault %1 %2").arg(name, state).toLatin1());
    }

    void setSplit(const QString &text)
    {
        int pieces = 1, gap = 0;
        if (text != "off" && !parseSplit(text, pieces, gap)) {
            printError(QStringLiteral("split takes PIECES:GAPMS or off"));
            return;
        }
        m_bms.faults.splitPieces = pieces;
        m_bms.faults.splitGapMs = gap;
        log("EV", QStringLiteral("split %1:%2").arg(pieces).arg(gap).toLatin1());
    }

    void setStray(const QString &text)
    {
        QByteArray bytes;
        if (text != "off" && !parseHex(text, bytes)) {
            printError(QStringLiteral("stray takes hex bytes or off"));
            return;
        }
        m_bms.faults.strayPrefix = bytes;
        log("EV", "stray " + (bytes.isEmpty() ? QByteArray("off") : hexBytes(bytes)));
    }

    void setDelay(const QString &text)
    {
        qint64 ms = 0;
        if (!parseInteger(text, 0, 3600000, ms)) {
            printError(QStringLiteral("delay takes milliseconds"));
            return;
        }
        m_bms.faults.replyDelayMs = int(ms);
        log("EV", "delay " + QByteArray::number(ms));
    }

    SimulatedBms m_bms;
    std::unique_ptr<CellPack> m_model;
    LivePack m_live;
    QTimer m_liveTimer;
    QString m_linkPath;
    QFile m_log;
    QElapsedTimer m_clock;
};

// Standard input may be a terminal, a pipe or /dev/null: its end stops the reading, not the
// simulator.
class CommandReader : public QObject
{
public:
    explicit CommandReader(Simulator &sim)
        : m_sim(sim), m_notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, &CommandReader::readInput);
    }

private:
    void readInput()
    {
        char chunk[1024];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (n <= 0) {
            m_notifier.setEnabled(false);
            if (!m_pending.isEmpty())
                m_sim.command(QString::fromLocal8Bit(m_pending));
            m_pending.clear();
            return;
        }
        m_pending.append(chunk, n);
        qsizetype newline;
        while ((newline = m_pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_pending.left(newline);
            m_pending.remove(0, newline + 1);
            m_sim.command(QString::fromLocal8Bit(line));
        }
    }

    Simulator &m_sim;
    QSocketNotifier m_notifier;
    QByteArray m_pending;
};

} // namespace

int main(int argc, char *argv[])
{
    // With standard input closed, the pseudo-terminal could be handed descriptor 0 and be read
    // as commands.
    if (::fcntl(STDIN_FILENO, F_GETFD) < 0)
        ::open("/dev/null", O_RDONLY);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bms-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulated BMS on a pseudo-terminal. Prints \"PTY <slave path>\" once the line is up.\n"
        "Commands on standard input: unplug, plug, set <field> <value>, "
        "fault <refuse-writes|silent|corrupt-crc|double|ignore-writes|silent-from-write|"
        "alter-writes|short-info|number-replies> <on|off>, split <P:G|off>, "
        "stray <HEX|off>, delay <MS>, quit.\n"
        "With --model also: set cellN <r0|r1 MOHM|tau S|capacity AH|soc PERCENT|"
        "selfdischarge FRACTION>, set <drift FRACTION|offset MA|noise MV|believed AH|"
        "celsius C>, profile <NAME>, scale <N>, truth (prints TRUTH <json>)."));
    parser.addHelpOption();
    const QCommandLineOption link(QStringLiteral("link"),
                                  QStringLiteral("Keep a symlink PATH to the slave while plugged "
                                                 "in."),
                                  QStringLiteral("PATH"));
    const QCommandLineOption logFile(QStringLiteral("log"),
                                     QStringLiteral("Append frames and events to FILE."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption cells(QStringLiteral("cells"),
                                   QStringLiteral("Cell count reported (default 4)."),
                                   QStringLiteral("N"));
    const QCommandLineOption live(QStringLiteral("live"),
                                  QStringLiteral("Let the pack change once a second."));
    const QCommandLineOption refuse(QStringLiteral("refuse-writes"),
                                    QStringLiteral("Refuse parameter writes."));
    const QCommandLineOption silent(QStringLiteral("silent"), QStringLiteral("Answer nothing."));
    const QCommandLineOption corrupt(QStringLiteral("corrupt-crc"),
                                     QStringLiteral("Spoil the CRC of every reply."));
    const QCommandLineOption twice(QStringLiteral("double"),
                                   QStringLiteral("Send every reply twice."));
    const QCommandLineOption split(QStringLiteral("split"),
                                   QStringLiteral("Write replies in PIECES pieces GAPMS apart."),
                                   QStringLiteral("PIECES:GAPMS"));
    const QCommandLineOption stray(QStringLiteral("stray"),
                                   QStringLiteral("Write these bytes ahead of every reply."),
                                   QStringLiteral("HEX"));
    const QCommandLineOption ignoreWrites(
        QStringLiteral("ignore-writes"),
        QStringLiteral("Neither acknowledge nor store parameter writes."));
    const QCommandLineOption silentFromWrite(
        QStringLiteral("silent-from-write"),
        QStringLiteral("Answer nothing from the first parameter write on."));
    const QCommandLineOption alterWrites(
        QStringLiteral("alter-writes"),
        QStringLiteral("Acknowledge writes but store the over-voltage value 50 mV lower."));
    const QCommandLineOption delay(QStringLiteral("reply-delay"),
                                   QStringLiteral("Wait MS before every reply."),
                                   QStringLiteral("MS"));
    const QCommandLineOption numberReplies(
        QStringLiteral("number-replies"),
        QStringLiteral("Put the number of the info request answered (1, 2, ...) in the cycle "
                       "count of its reply."));
    const QCommandLineOption model(
        QStringLiteral("model"),
        QStringLiteral("Cells that behave like cells, of this chemistry (nmc or lfp): the pack "
                       "follows a load profile and the BMS measures it with noise and drift."),
        QStringLiteral("CHEMISTRY"));
    const QCommandLineOption capacity(QStringLiteral("capacity"),
                                      QStringLiteral("With --model: each cell's capacity "
                                                     "(default 16 Ah)."),
                                      QStringLiteral("AH"));
    const QCommandLineOption profile(QStringLiteral("profile"),
                                     QStringLiteral("With --model: the load (rest, steps, home, "
                                                    "bike, cycle or constant:AMPS)."),
                                     QStringLiteral("NAME"));
    const QCommandLineOption timeScale(QStringLiteral("time-scale"),
                                       QStringLiteral("With --model: simulated seconds per "
                                                      "second, 1 to 3600 (default 1)."),
                                       QStringLiteral("N"));
    const QCommandLineOption truth(QStringLiteral("truth"),
                                   QStringLiteral("With --model: keep FILE holding the simulated "
                                                  "truth (JSON), rewritten at every request."),
                                   QStringLiteral("FILE"));
    parser.addOptions({link, logFile, cells, live, refuse, silent, corrupt, twice, split, stray,
                       delay, ignoreWrites, silentFromWrite, alterWrites, model, capacity,
                       profile, timeScale, truth, numberReplies});
    parser.process(app);

    Simulator sim(parser.value(link), parser.value(logFile));
    SimFaults &faults = sim.bms().faults;
    faults.refuseWrites = parser.isSet(refuse);
    faults.silent = parser.isSet(silent);
    faults.corruptCrc = parser.isSet(corrupt);
    faults.doubleReply = parser.isSet(twice);
    faults.ignoreWrites = parser.isSet(ignoreWrites);
    faults.silentFromWrite = parser.isSet(silentFromWrite);
    faults.alterWrites = parser.isSet(alterWrites);
    faults.numberReplies = parser.isSet(numberReplies);
    const auto fail = [](const QString &text) {
        printError(text);
        return 2;
    };
    if (parser.isSet(cells)) {
        qint64 n = 0;
        if (!parseInteger(parser.value(cells), 0, 255, n))
            return fail(QStringLiteral("--cells takes a count from 0 to 255"));
        sim.bms().pack.cellCount = quint8(n);
        sim.bms().pack.cellsCarried = qMin(int(n), bms::MaxCells);
    }
    if (parser.isSet(split)
        && !parseSplit(parser.value(split), faults.splitPieces, faults.splitGapMs))
        return fail(QStringLiteral("--split takes PIECES:GAPMS"));
    if (parser.isSet(stray) && !parseHex(parser.value(stray), faults.strayPrefix))
        return fail(QStringLiteral("--stray takes hex bytes"));
    if (parser.isSet(delay)) {
        qint64 ms = 0;
        if (!parseInteger(parser.value(delay), 0, 3600000, ms))
            return fail(QStringLiteral("--reply-delay takes milliseconds"));
        faults.replyDelayMs = int(ms);
    }

    if (parser.isSet(model)) {
        cellmodel::Chemistry chemistry;
        if (!cellmodel::parseChemistry(parser.value(model), chemistry))
            return fail(QStringLiteral("--model takes nmc or lfp"));
        bool ok = true;
        const double ah
            = parser.isSet(capacity) ? parser.value(capacity).toDouble(&ok) : 16.0;
        if (!ok || !(ah > 0 && ah <= 65))
            return fail(QStringLiteral("--capacity takes ampere-hours, above 0 and up to 65"));
        const int count = qBound(1, int(sim.bms().pack.cellsCarried), bms::MaxCells);
        auto pack = std::make_unique<CellPack>(chemistry, count, ah);
        QString why;
        if (parser.isSet(profile) && !pack->setProfile(parser.value(profile), why))
            return fail(QStringLiteral("--") + why);
        const double scale
            = parser.isSet(timeScale) ? parser.value(timeScale).toDouble(&ok) : 1.0;
        if (!ok || !pack->setTimeScale(scale, why))
            return fail(QStringLiteral("--") + why);
        pack->setTruthPath(parser.value(truth));
        sim.setModel(std::move(pack));
    }

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(QStringLiteral("cannot set up signal handling"));
    struct sigaction action
    {
    };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A launcher that stops reading our output must not take the device down with it.
    std::signal(SIGPIPE, SIG_IGN);
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &sim, [&sim, &signalNotifier] {
        signalNotifier.setEnabled(false);
        sim.shutDown();
    });

    if (!sim.plug())
        return 1;
    sim.setLive(parser.isSet(live));
    CommandReader reader(sim);
    return app.exec();
}
