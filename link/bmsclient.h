#pragma once

// One BMS on one serial port: request/reply over a real QSerialPort at 115200 8N1, with a
// timeout per request. Replies are gathered by bms::ReplyAssembler, so an answer is taken the
// moment its last byte is in rather than after the line's quiet time.
//
// Asynchronous (start() and finished()) for programs that drive several packs from one event
// loop; exchange() waits in a local event loop for programs that ask one thing at a time.
//
// The protocol carries no sequence number, so a reply that comes after its request timed out
// looks exactly like the answer to the next request. After a timeout the next request is held
// back until the late reply has come (it is handed over as lateReply(), never as the answer to
// another request) or LateWindowTimeouts more timeouts have passed without one.

#include "bms/replyassembler.h"
#include "link/replypairing.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

namespace bmslink {

class BmsClient : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Reply, // a reply of the kind asked for arrived in time
        Timeout, // none did (nothing, or nothing that passed the tests)
        LinkLost, // the port failed or went away while waiting
        NotOpen, // the port is not open: nothing was sent
    };

    struct Result
    {
        Outcome outcome = Outcome::NotOpen;
        bms::Reply reply; // valid for Outcome::Reply
        qint64 elapsedMs = 0; // from the request's write to the reply, or to the failure
        // Bytes that came while waiting: a timeout with bytes means replies that failed the
        // tests (a bad CRC, a cut frame), without means silence.
        qint64 bytesReceived = 0;
        // Bytes of the request the system took for the line: 0 means the device cannot have
        // any of it.
        qint64 bytesSent = 0;
        // Wall-clock time (ms since the epoch) the reply's last byte was read, or of the failure.
        qint64 atMs = 0;
        bool ok() const { return outcome == Outcome::Reply; }
    };

    // How long after a timeout a late reply is still waited for, in timeouts of its request.
    static constexpr int LateWindowTimeouts = ReplyPairing::LateWindowTimeouts;

    explicit BmsClient(QObject *parent = nullptr);
    ~BmsClient() override;

    // Opens `location` (a device path or a port name) with the line settings. On failure the
    // port's error code and text are kept for the caller's diagnosis.
    bool open(const QString &location);
    void close();
    bool isOpen() const;
    QString location() const { return m_location; }
    QSerialPort::SerialPortError openError() const { return m_openError; }
    QString openErrorText() const { return m_openErrorText; }

    // Sends `request` and waits up to timeoutMs for a reply of kind `expected`; replies of other
    // kinds and stale bytes are dropped. One request at a time: false (and nothing sent) while
    // one is in flight or the port is not open. While a late reply may still come, the request
    // is accepted but written only once that wait is over; its timeout runs from the write.
    bool start(const QByteArray &request, bms::ReplyKind expected, int timeoutMs);
    bool busy() const { return m_expected != bms::ReplyKind::None; }
    // The last request timed out and its reply may still come.
    bool awaitingLateReply() const { return m_pairing.awaitingLateReply(); }
    // start() and wait for its outcome in a local event loop.
    Result exchange(const QByteArray &request, bms::ReplyKind expected, int timeoutMs);

    Result readStatus(int timeoutMs);
    Result readConfig(int timeoutMs);
    Result writeConfig(const QByteArray &writeFrame, int timeoutMs);

signals:
    void finished(const bmslink::BmsClient::Result &result);
    // The reply to a request that had timed out came after all (outcome Reply, elapsedMs from
    // that request's write). It answers no other request.
    void lateReply(const bmslink::BmsClient::Result &result);
    // The port failed or went away; it has been closed. Emitted once per loss.
    void linkLost(const QString &reason);

private:
    void onReadyRead();
    void onError(QSerialPort::SerialPortError error);
    void onQuiet();
    void onTimeout();
    void deliverReplies();
    void send();
    void endLateWait();
    void finish(Outcome outcome, const bms::Reply &reply = {});

    QSerialPort *m_port = nullptr;
    QString m_location;
    QSerialPort::SerialPortError m_openError = QSerialPort::NoError;
    QString m_openErrorText;
    bms::ReplyAssembler m_assembler;
    QTimer m_quietTimer;
    QTimer m_timeoutTimer;
    QTimer m_lateTimer;
    QElapsedTimer m_requestClock;
    bms::ReplyKind m_expected = bms::ReplyKind::None;
    bool m_sent = false; // the request in flight has been written
    QByteArray m_request;
    int m_timeoutMs = 0;
    // The request on the line, and after its timeout whether its reply may still come.
    ReplyPairing m_pairing;
    QElapsedTimer m_clock; // the pairing's times
    qint64 m_bytesReceived = 0;
    qint64 m_bytesSent = 0;
};

} // namespace bmslink

Q_DECLARE_METATYPE(bmslink::BmsClient::Result)
