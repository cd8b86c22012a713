#include "link/bmsclient.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>

#include <utility>

namespace bmslink {

BmsClient::BmsClient(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<bmslink::BmsClient::Result>();
    m_quietTimer.setSingleShot(true);
    // A coarse timer may fire early and judge a block whose last piece is still on its way.
    m_quietTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_quietTimer, &QTimer::timeout, this, &BmsClient::onQuiet);
    m_timeoutTimer.setSingleShot(true);
    m_timeoutTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_timeoutTimer, &QTimer::timeout, this, &BmsClient::onTimeout);
    m_lateTimer.setSingleShot(true);
    connect(&m_lateTimer, &QTimer::timeout, this, &BmsClient::endLateWait);
    m_clock.start();
}

BmsClient::~BmsClient()
{
    close();
}

bool BmsClient::open(const QString &location)
{
    close();
    m_location = location;
    m_port = new QSerialPort(this);
    // The port's lock file is named after the path it is opened by. Opened through a link
    // (/dev/serial/by-id/..., /dev/bms-...), it would not keep off a program that opens the
    // device by its own name, such as the window: open what the link points to.
    const QString device = QFileInfo(location).canonicalFilePath();
    m_port->setPortName(device.isEmpty() ? location : device);
    if (!m_port->open(QIODevice::ReadWrite)) {
        m_openError = m_port->error();
        m_openErrorText = m_port->errorString();
        delete m_port;
        m_port = nullptr;
        return false;
    }
    m_openError = QSerialPort::NoError;
    m_openErrorText.clear();
    m_port->setBaudRate(QSerialPort::Baud115200, QSerialPort::AllDirections);
    m_port->setDataBits(QSerialPort::Data8);
    m_port->setParity(QSerialPort::NoParity);
    m_port->setFlowControl(QSerialPort::NoFlowControl);
    m_port->setStopBits(QSerialPort::OneStop);
    connect(m_port, &QSerialPort::readyRead, this, &BmsClient::onReadyRead);
    connect(m_port, &QSerialPort::errorOccurred, this, &BmsClient::onError);
    connect(m_port, &QSerialPort::bytesWritten, this, [this](qint64 bytes) {
        if (busy())
            m_bytesSent += bytes;
    });
    m_assembler.clear();
    return true;
}

void BmsClient::close()
{
    m_quietTimer.stop();
    m_lateTimer.stop();
    m_pairing.clear();
    m_assembler.clear();
    if (!m_port)
        return;
    QSerialPort *port = m_port;
    m_port = nullptr;
    port->disconnect(this);
    if (port->isOpen())
        port->close();
    // Closing may happen from inside one of the port's own signals.
    port->deleteLater();
    if (busy())
        finish(Outcome::LinkLost);
}

bool BmsClient::isOpen() const
{
    return m_port && m_port->isOpen();
}

bool BmsClient::start(const QByteArray &request, bms::ReplyKind expected, int timeoutMs)
{
    if (busy() || !isOpen() || expected == bms::ReplyKind::None)
        return false;
    m_expected = expected;
    m_request = request;
    m_timeoutMs = timeoutMs;
    m_sent = false;
    if (!awaitingLateReply())
        send();
    return true;
}

void BmsClient::send()
{
    // Whatever came unasked belongs to no request of ours.
    m_assembler.clear();
    m_quietTimer.stop();
    m_port->readAll();
    m_bytesReceived = 0;
    m_bytesSent = 0;
    m_sent = true;
    m_requestClock.start();
    m_pairing.sent(m_expected, m_timeoutMs, m_clock.elapsed());
    m_timeoutTimer.start(m_timeoutMs);
    if (m_port->write(m_request) != m_request.size()) {
        const QString reason = m_port->errorString();
        close(); // finished(LinkLost)
        emit linkLost(reason);
    }
}

void BmsClient::endLateWait()
{
    m_lateTimer.stop();
    m_pairing.clear();
    if (busy() && !m_sent && isOpen())
        send();
}

BmsClient::Result BmsClient::exchange(const QByteArray &request, bms::ReplyKind expected,
                                      int timeoutMs)
{
    Result result;
    if (!isOpen())
        return result;
    if (busy())
        return result;
    QEventLoop loop;
    bool done = false;
    const QMetaObject::Connection connection
        = connect(this, &BmsClient::finished, &loop, [&](const Result &r) {
              result = r;
              done = true;
              loop.quit();
          });
    if (start(request, expected, timeoutMs) && !done)
        loop.exec();
    disconnect(connection);
    return result;
}

BmsClient::Result BmsClient::readStatus(int timeoutMs)
{
    return exchange(bms::infoRequest(), bms::ReplyKind::InfoReply, timeoutMs);
}

BmsClient::Result BmsClient::readConfig(int timeoutMs)
{
    return exchange(bms::paramRequest(), bms::ReplyKind::ParamReply, timeoutMs);
}

BmsClient::Result BmsClient::writeConfig(const QByteArray &writeFrame, int timeoutMs)
{
    return exchange(writeFrame, bms::ReplyKind::WriteAck, timeoutMs);
}

void BmsClient::onReadyRead()
{
    if (!m_port)
        return;
    const QByteArray bytes = m_port->readAll();
    m_bytesReceived += bytes.size();
    m_assembler.append(bytes);
    deliverReplies();
    if (m_assembler.awaitingQuietTime())
        m_quietTimer.start(bms::ReplyAssembler::QuietTimeMs);
}

void BmsClient::onQuiet()
{
    m_assembler.quietTimeout();
    deliverReplies();
}

void BmsClient::deliverReplies()
{
    while (m_assembler.hasReply()) {
        const bms::Reply reply = m_assembler.takeReply();
        // Its timeout has not passed: the answer.
        if (busy() && m_sent && reply.kind == m_expected) {
            m_pairing.clear();
            finish(Outcome::Reply, reply);
            return;
        }
        if (!awaitingLateReply())
            continue;
        const qint64 nowMs = m_clock.elapsed();
        const qint64 sentAtMs = m_pairing.sentAtMs();
        if (m_pairing.match(reply.kind, nowMs) == ReplyPairing::Match::Late) {
            Result late;
            late.outcome = Outcome::Reply;
            late.reply = reply;
            late.elapsedMs = nowMs - sentAtMs;
            late.atMs = QDateTime::currentMSecsSinceEpoch();
            // The request held back goes out now, with the line free of the old answer.
            m_assembler.clear();
            const QPointer<BmsClient> self(this);
            emit lateReply(late);
            if (self && isOpen())
                endLateWait();
            return;
        }
    }
}

void BmsClient::onTimeout()
{
    if (!busy())
        return;
    // A reply still on its way (nothing came, or a frame was cut off) may come after all. Bytes
    // that came and were judged and dropped were the pack's answer: nothing more will come.
    const bool mayStillCome = m_bytesReceived == 0 || m_assembler.pendingBytes() > 0
        || m_assembler.awaitingQuietTime();
    m_pairing.timedOut(mayStillCome);
    if (mayStillCome)
        m_lateTimer.start(LateWindowTimeouts * m_timeoutMs);
    finish(Outcome::Timeout);
}

void BmsClient::onError(QSerialPort::SerialPortError error)
{
    // Qt reports NoError too, e.g. while a port opens; a timeout of a blocking call is not ours.
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError)
        return;
    if (!m_port)
        return;
    // Qt's text is the last system error, which for a hung-up line often names another call.
    QString what;
    switch (error) {
    case QSerialPort::ReadError:
        what = QStringLiteral("read failed: the adapter was unplugged or the line hung up");
        break;
    case QSerialPort::ResourceError:
        what = QStringLiteral("the device went away");
        break;
    case QSerialPort::WriteError:
        what = QStringLiteral("write failed");
        break;
    default:
        what = QStringLiteral("port error");
        break;
    }
    const QString reason = QStringLiteral("%1; %2").arg(what, m_port->errorString());
    close();
    emit linkLost(reason);
}

void BmsClient::finish(Outcome outcome, const bms::Reply &reply)
{
    m_timeoutTimer.stop();
    m_expected = bms::ReplyKind::None;
    const bool sent = std::exchange(m_sent, false);
    Result result;
    result.outcome = outcome;
    result.reply = reply;
    result.elapsedMs = sent && m_requestClock.isValid() ? m_requestClock.elapsed() : 0;
    result.bytesReceived = m_bytesReceived;
    result.bytesSent = m_bytesSent;
    result.atMs = QDateTime::currentMSecsSinceEpoch();
    emit finished(result);
}

} // namespace bmslink
