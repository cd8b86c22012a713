#include "simulatedbms.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <QFile>
#include <QSocketNotifier>

namespace {

// A frame whose length byte announced more than has come stays this long before its first byte
// is given up as garbage; the host never pauses inside a frame.
constexpr int StaleFrameMs = 200;
constexpr int FrameOverhead = 5; // header, length byte, CRC
// Header, length byte, function code, register pair and CRC: the shortest request there is.
constexpr int MinRequestLength = 8;
// How far an altered write's over-voltage value is off what was sent.
constexpr int AlteredOverVoltageMv = 50;

bool makeRaw(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

void setCloseOnExec(int fd)
{
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

struct PtyPair
{
    int master = -1;
    int slave = -1;
    QString slavePath;
};

bool openPtyPair(PtyPair &pair)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return false;
    setCloseOnExec(master);
    char name[128] = {};
    if (grantpt(master) != 0 || unlockpt(master) != 0
        || ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return false;
    }
    // Held open for the whole plug: without it, the host's test-open and close would hang the
    // line up.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        ::close(master);
        return false;
    }
    if (!makeRaw(slave) || !makeRaw(master)
        || fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(slave);
        ::close(master);
        return false;
    }
    pair = {master, slave, QString::fromLocal8Bit(name)};
    return true;
}

// The lock file QSerialPort takes for /dev/pts/N is LCK..pts_N in the first writable one of the
// usual lock directories, with the holder's process id on its first line. The lock of a process
// that is gone (killed, say) stands in nobody's way: the next open removes it. On a machine where
// many runs were killed, counting those too would leave no pty number to hand out.
bool serialPortLockHeld(const QString &slavePath)
{
    QString name = slavePath;
    name.remove(0, int(qstrlen("/dev/")));
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const char *dir : {"/var/lock", "/run/lock", "/tmp", "/var/tmp"}) {
        QFile lock(QLatin1String(dir) + QLatin1String("/LCK..") + name);
        if (!lock.open(QIODevice::ReadOnly)) {
            if (lock.exists())
                return true; // unreadable: assume it is held
            continue;
        }
        bool ok = false;
        const qint64 pid = lock.readLine(64).trimmed().toLongLong(&ok);
        // A lock being written has no number yet: it is held.
        if (!ok || pid <= 0 || ::kill(pid_t(pid), 0) == 0 || errno == EPERM)
            return true;
    }
    return false;
}

} // namespace

SimulatedBms::SimulatedBms(QObject *parent)
    : QObject(parent), pack(defaultPack()), config(defaultConfig())
{
    m_clock.start();
    m_sendTimer.setSingleShot(true);
    m_sendTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_sendTimer, &QTimer::timeout, this, &SimulatedBms::sendDuePieces);
    m_staleTimer.setSingleShot(true);
    m_staleTimer.setInterval(StaleFrameMs);
    connect(&m_staleTimer, &QTimer::timeout, this, &SimulatedBms::dropStaleByte);
}

SimulatedBms::~SimulatedBms()
{
    unplug();
}

bms::StatusRecord SimulatedBms::defaultPack()
{
    bms::StatusRecord p;
    p.cellCount = 4;
    p.cellsCarried = 4;
    p.cellMillivolts[0] = 3301;
    p.cellMillivolts[1] = 3299;
    p.cellMillivolts[2] = 3305;
    p.cellMillivolts[3] = 3302;
    p.totalMillivolts = 13207;
    p.packMillivolts = 13150;
    p.currentMilliamps = -1500;
    p.actualCapacityMah = 20000;
    p.remainingCapacityMah = 15000;
    p.cycleCount = 12;
    p.stateOfCharge = 75;
    p.temperatureDeci = 253;
    return p;
}

bms::ConfigRecord SimulatedBms::defaultConfig()
{
    bms::ConfigRecord c;
    c.batteryType = 1;
    c.cellCount = 4;
    c.cycleCount = 1000;
    c.tempUpperDeci = 600;
    c.tempLowerDeci = -200;
    c.designCapacity2mAh = 10000;
    c.chargeMax2mA = 5000;
    c.dischargeMax2mA = 10000;
    c.chargeCutoff2mA = 250;
    c.underVoltageMv = 2800;
    c.overVoltageMv = 4200;
    return c;
}

bool SimulatedBms::plug()
{
    if (isPlugged())
        return true;

    // A pty number freed a moment ago can still carry the lock file of the serial port that had
    // it open: the port closes its descriptor before it drops the lock. Handing out such a
    // number would make the host's open fail, so those pairs are held aside until a clean one
    // turns up.
    std::vector<PtyPair> lockedAside;
    PtyPair pair;
    bool found = false;
    for (int attempt = 0; attempt < 16 && !found; ++attempt) {
        if (!openPtyPair(pair))
            break;
        if (serialPortLockHeld(pair.slavePath))
            lockedAside.push_back(pair);
        else
            found = true;
    }
    for (const PtyPair &aside : lockedAside) {
        ::close(aside.slave);
        ::close(aside.master);
    }
    if (!found)
        return false;

    m_master = pair.master;
    m_slave = pair.slave;
    m_slavePath = pair.slavePath;
    m_notifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SimulatedBms::readMaster);
    return true;
}

void SimulatedBms::unplug()
{
    if (m_notifier) {
        // unplug() may run inside the notifier's own signal, through a slot of ours.
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    m_sendTimer.stop();
    m_staleTimer.stop();
    m_outgoing.clear();
    m_incoming.clear();
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
    m_slave = -1;
    m_master = -1;
    m_slavePath.clear();
}

bool SimulatedBms::isPlugged() const
{
    return m_master >= 0;
}

QString SimulatedBms::portPath() const
{
    return m_slavePath;
}

QList<QByteArray> SimulatedBms::received() const
{
    return m_received;
}

void SimulatedBms::clearReceived()
{
    m_received.clear();
}

void SimulatedBms::sendRaw(const QByteArray &bytes)
{
    if (isPlugged())
        writeMaster(bytes);
}

void SimulatedBms::readMaster()
{
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(m_master, chunk, sizeof chunk);
        if (n > 0) {
            m_incoming.append(chunk, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The line is gone from under us; stop listening rather than spin on the error.
        if (m_notifier)
            m_notifier->setEnabled(false);
        break;
    }
    splitFrames();
}

void SimulatedBms::splitFrames()
{
    const QByteArray header = QByteArray(1, char(bms::Header0)) + char(bms::Header1);
    for (;;) {
        const qsizetype start = m_incoming.indexOf(header);
        if (start < 0) {
            // Keep a trailing first header byte: its partner may be on its way.
            const bool keep = m_incoming.endsWith(char(bms::Header0));
            m_incoming = keep ? QByteArray(1, char(bms::Header0)) : QByteArray();
            break;
        }
        m_incoming.remove(0, start);
        if (m_incoming.size() < 3)
            break;
        const int total = quint8(m_incoming[2]) + FrameOverhead;
        if (m_incoming.size() < total)
            break;
        const QByteArray frame = m_incoming.left(total);
        if (!bms::crcMatches(reinterpret_cast<const quint8 *>(frame.constData()), total)) {
            m_incoming.remove(0, 1); // a header inside garbage: look for the next one
            continue;
        }
        m_incoming.remove(0, total);
        m_received.append(frame);
        emit frameReceived(frame);
        answer(frame);
    }
    if (m_incoming.isEmpty())
        m_staleTimer.stop();
    else
        m_staleTimer.start();
}

void SimulatedBms::dropStaleByte()
{
    if (m_incoming.isEmpty())
        return;
    m_incoming.remove(0, 1);
    splitFrames();
}

void SimulatedBms::answer(const QByteArray &frame)
{
    if (faults.silent)
        return;
    // A frame can pass its CRC with no room for a function code and register pair.
    if (frame.size() < MinRequestLength)
        return;
    const auto *bytes = reinterpret_cast<const quint8 *>(frame.constData());
    const quint8 function = bytes[3];
    const quint16 registers = quint16(bytes[4] << 8 | bytes[5]);

    if (function == bms::FunctionRead && registers == bms::RegisterInfo) {
        bms::StatusRecord answered = pack;
        ++m_infoRequests;
        if (faults.numberReplies)
            answered.cycleCount = m_infoRequests;
        QByteArray reply = bms::buildInfoReply(answered);
        if (faults.shortInfo) {
            reply.chop(4); // the CRC and the temperature before it
            bms::appendCrc(reply);
        }
        queueReply(reply);
    } else if (function == bms::FunctionRead && registers == bms::RegisterParam) {
        queueReply(bms::buildConfigFrame(config, bms::FunctionRead, bms::RegisterParam));
    } else if (function == bms::FunctionWrite && registers == bms::RegisterWrite
               && frame.size() == bms::ParamWriteLength) {
        if (faults.silentFromWrite) {
            faults.silent = true;
        } else if (faults.ignoreWrites) {
            return;
        } else if (faults.refuseWrites) {
            queueReply(bms::buildWriteAck(1));
        } else {
            config = bms::decodeConfig(bytes);
            if (faults.alterWrites)
                config.overVoltageMv = quint16(config.overVoltageMv - AlteredOverVoltageMv);
            queueReply(bms::buildWriteAck(0));
        }
    }
}

void SimulatedBms::queueReply(QByteArray reply)
{
    if (faults.corruptCrc)
        reply.back() = char(reply.back() ^ 0xFF);
    QByteArray wire = faults.strayPrefix + reply;
    if (faults.doubleReply)
        wire += reply;

    const int pieces = qBound(1, faults.splitPieces, int(wire.size()));
    const qint64 start = m_clock.elapsed() + qMax(0, faults.replyDelayMs);
    const int gap = qMax(0, faults.splitGapMs);
    qsizetype offset = 0;
    for (int i = 0; i < pieces; ++i) {
        const qsizetype end = wire.size() * (i + 1) / pieces;
        Piece piece{start + qint64(i) * gap, wire.mid(offset, end - offset), {}};
        if (i == pieces - 1)
            piece.wholeReply = wire;
        m_outgoing.push_back(piece);
        offset = end;
    }
    sendDuePieces();
}

void SimulatedBms::sendDuePieces()
{
    while (!m_outgoing.empty() && m_outgoing.front().dueMs <= m_clock.elapsed()) {
        const Piece piece = m_outgoing.front();
        m_outgoing.pop_front();
        if (!writeMaster(piece.bytes))
            continue;
        if (!piece.wholeReply.isEmpty())
            emit replySent(piece.wholeReply);
        if (!isPlugged()) // a slot may have pulled the plug
            return;
    }
    if (!m_outgoing.empty())
        m_sendTimer.start(int(qMax<qint64>(0, m_outgoing.front().dueMs - m_clock.elapsed())));
}

bool SimulatedBms::writeMaster(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0 && m_master >= 0) {
        const ssize_t n = ::write(m_master, data, size_t(left));
        if (n > 0) {
            data += n;
            left -= n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Nobody drains the line: give it a moment, then give up rather than hang.
            pollfd pfd{m_master, POLLOUT, 0};
            if (::poll(&pfd, 1, 1000) <= 0)
                return false;
        } else {
            return false;
        }
    }
    return left == 0;
}
