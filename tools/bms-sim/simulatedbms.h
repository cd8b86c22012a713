#pragma once

// A BMS on the far side of a pseudo-terminal: it answers the info request, the parameter request
// and the parameter write from the state it holds, and can be told to misbehave the ways real
// adapters and devices do.

#include "bms/protocol.h"

#include <deque>

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;

struct SimFaults
{
    bool refuseWrites = false; // acknowledge parameter writes with status 1 and keep the config
    bool silent = false; // receive and record frames, answer none and change nothing
    bool corruptCrc = false; // spoil the last CRC byte of every reply
    bool doubleReply = false; // send every reply twice, back to back
    // Send info replies without their last field (the temperature), with a CRC that matches
    // what is sent: two bytes shorter than the cell count asks for.
    bool shortInfo = false;
    int splitPieces = 1; // write each reply in this many pieces...
    int splitGapMs = 0; // ...this far apart
    QByteArray strayPrefix; // bytes written ahead of every reply
    int replyDelayMs = 0; // wait this long before the first byte of a reply
    bool ignoreWrites = false; // neither acknowledge nor store parameter writes; reads still work
    bool silentFromWrite = false; // on a parameter write turn silent (before storing it)
    bool alterWrites = false; // acknowledge writes, but store the over-voltage value 50 mV lower
    // Each info reply carries the number of the info request it answers (1, 2, ...) as its cycle
    // count, so that a test can tell which request a reading came from.
    bool numberReplies = false;
};

class SimulatedBms : public QObject
{
    Q_OBJECT
public:
    explicit SimulatedBms(QObject *parent = nullptr);
    ~SimulatedBms() override;

    bool plug(); // opens a new pty pair; false on failure. Already plugged: keeps the line.
    void unplug(); // closes master and slave: the line goes away
    bool isPlugged() const;
    QString portPath() const; // the slave's path, e.g. /dev/pts/7; empty while unplugged

    bms::StatusRecord pack; // answered to info requests
    bms::ConfigRecord config; // answered to parameter requests; replaced by accepted writes
    SimFaults faults;

    QList<QByteArray> received() const; // every frame received, in order
    void clearReceived();
    void sendRaw(const QByteArray &bytes); // write bytes to the line as they are (for tests)

    static bms::StatusRecord defaultPack();
    static bms::ConfigRecord defaultConfig();

signals:
    void frameReceived(const QByteArray &frame);
    // Emitted once the last byte of a reply (stray prefix and second copy included) is written.
    void replySent(const QByteArray &reply);

private:
    struct Piece
    {
        qint64 dueMs;
        QByteArray bytes;
        QByteArray wholeReply; // set on the last piece of a reply only
    };

    void readMaster();
    void splitFrames();
    void dropStaleByte();
    void answer(const QByteArray &frame);
    void queueReply(QByteArray reply);
    void sendDuePieces();
    bool writeMaster(const QByteArray &bytes);

    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_incoming;
    QList<QByteArray> m_received;
    quint16 m_infoRequests = 0;
    std::deque<Piece> m_outgoing;
    QElapsedTimer m_clock;
    QTimer m_sendTimer;
    QTimer m_staleTimer;
};
