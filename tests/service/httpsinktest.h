#pragma once

// The HTTP sink's tests share this fixture: a pack, readings and alarms to feed, requests
// over a real socket and the stream's events read back. The tests are in tst_httpsink.cpp
// (metrics, the API, history), tst_httpsink_stream.cpp and tst_httpsink_server.cpp (requests
// refused, connections, compression, the login).

#include "service/httpsink.h"
#include "service/log.h"
#include "service/reader.h"
#include "service/storehistory.h"
#include "store/writer.h"

#include <crypt.h>

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace httpsinktest {

const qint64 t0 = 1798200000000; // 2026-12-25, UTC ms

inline service::PackInfo packInfo(const QString &id = QStringLiteral("bms_A1"))
{
    service::PackInfo pack;
    pack.id = id;
    pack.port.portName = QStringLiteral("ttyUSB0");
    pack.port.serialNumber = id.mid(4);
    return pack;
}

inline service::PackReading reading(qint64 timeMs, quint16 cell1 = 3301, qint32 currentMa = -1500)
{
    service::PackReading r;
    r.timeMs = timeMs;
    r.record.cellCount = 4;
    r.record.cellsCarried = 4;
    const quint16 cells[] = {cell1, 3302, 3310, 3290};
    std::copy(cells, cells + 4, r.record.cellMillivolts);
    r.record.totalMillivolts = 13203;
    r.record.packMillivolts = 13200;
    r.record.currentMilliamps = currentMa;
    r.record.actualCapacityMah = 20000;
    r.record.remainingCapacityMah = 17400;
    r.record.cycleCount = 12;
    r.record.stateOfCharge = 87;
    r.record.temperatureDeci = -53;
    return r;
}

inline monitor::AlarmEvent spreadAlarm(qint64 timeMs, bool raised)
{
    monitor::AlarmEvent event;
    event.timeMs = timeMs;
    event.ruleId = QStringLiteral("cell_spread");
    event.raised = raised;
    event.quantity = monitor::Quantity::CellSpread;
    event.value = raised ? 0.061 : 0.02;
    event.limit = raised ? 0.05 : 0.03;
    event.cell = 4;
    return event;
}

struct Answer
{
    int status = 0;
    QByteArray body;
    QByteArray type;
    QByteArray allow;
    QByteArray length;
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

// What arrives on a raw connection until the server closes it or `doneWhen` holds.
inline QByteArray rawExchange(quint16 port, const QByteArray &request,
                       const std::function<bool(const QByteArray &)> &doneWhen = {},
                       bool *closedByServer = nullptr)
{
    if (closedByServer)
        *closedByServer = false;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(request);
    QByteArray received;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        QCoreApplication::processEvents();
        if (socket.bytesAvailable() || socket.waitForReadyRead(50))
            received += socket.readAll();
        if (socket.state() == QAbstractSocket::UnconnectedState) {
            if (closedByServer)
                *closedByServer = true;
            break;
        }
        if (doneWhen && doneWhen(received))
            break;
    }
    return received + socket.readAll();
}

// The events of a stream, in order: (name, data as JSON).
inline QVector<QPair<QByteArray, QJsonObject>> streamEvents(const QByteArray &received)
{
    QVector<QPair<QByteArray, QJsonObject>> events;
    const int body = received.indexOf("\r\n\r\n");
    QByteArray name;
    for (const QByteArray &line : received.mid(body + 4).split('\n')) {
        if (line.startsWith("event: "))
            name = line.mid(7);
        else if (line.startsWith("data: ") && (name == "pack" || name == "delta"))
            events.append({name, QJsonDocument::fromJson(line.mid(6)).object()});
    }
    return events;
}

// A client's copy of a pack after a change: objects merged member by member, the rest replaced.
inline void mergeChange(QJsonObject &pack, const QJsonObject &change)
{
    for (auto it = change.begin(); it != change.end(); ++it) {
        QJsonValue mine = pack.value(it.key());
        if (it.value().isObject() && mine.isObject()) {
            QJsonObject merged = mine.toObject();
            mergeChange(merged, it.value().toObject());
            pack.insert(it.key(), merged);
        } else if (it.value().isNull() && !mine.isObject()) {
            pack.remove(it.key());
        } else {
            pack.insert(it.key(), it.value());
        }
    }
}

// The pack as a stream client has it after the events received so far.
inline QJsonObject streamCopy(const QByteArray &received)
{
    QJsonObject pack;
    for (const auto &event : streamEvents(received)) {
        if (event.first == "pack")
            pack = event.second;
        else
            mergeChange(pack, event.second);
    }
    return pack;
}

// The copy equals the server's pack, but for its energy counters, which may lag by less than
// what is shown of them (0.05 Wh, 0.005 Ah). Empty when it does, else what differs.
inline QString offFrom(QJsonObject copy, QJsonObject now)
{
    const QJsonObject mine = copy.take(QStringLiteral("energy")).toObject();
    const QJsonObject real = now.take(QStringLiteral("energy")).toObject();
    if (copy != now)
        return QString::fromUtf8(QJsonDocument(copy).toJson() + " != " + QJsonDocument(now).toJson());
    if (mine.keys() != real.keys())
        return QStringLiteral("energy members: %1").arg(mine.keys().join(','));
    for (const QString &key : real.keys()) {
        const double within = key.endsWith(QLatin1String("_wh")) ? 0.05
            : key.endsWith(QLatin1String("_ah"))                ? 0.005
                                                                : 0;
        const double off = std::abs(mine.value(key).toDouble() - real.value(key).toDouble());
        if (within == 0 ? off != 0 : off >= within)
            return QStringLiteral("%1 off by %2").arg(key).arg(off);
    }
    return {};
}

} // namespace httpsinktest

namespace httpsinktest {

// A client on a raw connection, for what QNetworkAccessManager would hide or mend.
struct RawClient
{
    explicit RawClient(quint16 port, const QHostAddress &from = {})
    {
        if (!from.isNull())
            socket.bind(from);
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.waitForConnected(5000);
    }
    void send(const QByteArray &data) { socket.write(data); }
    // Reads until `done` holds of what came, or the server closes, or 10 s pass.
    QByteArray until(const std::function<bool(const QByteArray &)> &done)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000 && !(done && done(received))) {
            QCoreApplication::processEvents();
            if (socket.bytesAvailable() || socket.waitForReadyRead(20))
                received += socket.readAll();
            if (socket.state() == QAbstractSocket::UnconnectedState)
                break;
        }
        return received;
    }
    QByteArray answers(int count)
    {
        return until([count](const QByteArray &got) { return got.count("HTTP/1.1 ") >= count
                                                              && got.endsWith("\n"); });
    }
    bool closedByServer()
    {
        until([this](const QByteArray &) { return socket.state() == QAbstractSocket::UnconnectedState; });
        return socket.state() == QAbstractSocket::UnconnectedState;
    }
    QTcpSocket socket;
    QByteArray received;
};

inline QByteArray get(const QByteArray &path, const QByteArray &fields = "Host: 127.0.0.1\r\n")
{
    return "GET " + path + " HTTP/1.1\r\n" + fields + "\r\n";
}

inline QByteArray fieldOf(const QByteArray &answer, const QByteArray &name)
{
    for (const QByteArray &line : answer.left(answer.indexOf("\r\n\r\n")).split('\n')) {
        if (line.toLower().startsWith(name.toLower() + ':'))
            return line.mid(name.size() + 1).trimmed();
    }
    return {};
}

inline QByteArray bodyOf(const QByteArray &answer)
{
    return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

} // namespace httpsinktest

using namespace httpsinktest;

class tst_HttpSink : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void listenAddress_data();
    void listenAddress();

    void metricsFollowThePack_data();
    void metricsFollowThePack();
    void rulesOffForWantOfSettingsAreSeries();
    void metricsPassPromtool();

    void packsCarryTheLastReading();
    void aDevicesSerialIsFoundAndShownSafely();
    void aNamedPackCarriesItsName();
    void spreadLimitFollowsTheRules_data();
    void spreadLimitFollowsTheRules();
    void historyIsDownsampledWithGapsAsNulls_data();
    void historyIsDownsampledWithGapsAsNulls();
    void historyStepsAreOnesTheTablesHold_data();
    void historyStepsAreOnesTheTablesHold();
    void alarmsListActiveAndPast();
    void restoredAlarmShowsItsValueNow();
    void storeGivesTheSameHistory_data();
    void storeGivesTheSameHistory();
    void energyPerLocalDayComesFromTheStore();
    void historyIsOnlyForKnownPacks_data();
    void historyIsOnlyForKnownPacks();
    void streamDeliversEveryNewReading();
    void streamSendsWhatChangedAndClientsStayExact();
    void streamHoldsBackEnergyBelowWhatIsShown();
    void dashboardFilesAreCompiledIn_data();
    void dashboardFilesAreCompiledIn();

    void badRequestsGetAClearAnswer_data();
    void badRequestsGetAClearAnswer();
    void hostileRequestsNeverReachAFile_data();
    void hostileRequestsNeverReachAFile();
    void oversizedRequestIsRefused_data();
    void oversizedRequestIsRefused();
    void connectionsAreBounded();
    void idleConnectionsAreClosedButStreamsStay();

    void hostMustNameThisServer_data();
    void hostMustNameThisServer();
    void connectionLastsAsTheClientAsks_data();
    void connectionLastsAsTheClientAsks();
    void brokenHeadIsAnsweredAndClosed_data();
    void brokenHeadIsAnsweredAndClosed();
    void slowHeadIsCutOff();
    void slowlorisLeavesOthersServed_data();
    void slowlorisLeavesOthersServed();
    void streamClientThatStopsReadingIsDropped();
    void streamResumesAfterTheLastEventSeen_data();
    void streamResumesAfterTheLastEventSeen();
    void streamsBeyondTheCapAreToldWhenToRetry();
    void answersAreCompressedWhenAccepted_data();
    void answersAreCompressedWhenAccepted();
    void unchangedAnswersAreRevalidated_data();
    void unchangedAnswersAreRevalidated();
    void loginGuardsEveryPath_data();
    void loginGuardsEveryPath();
    void failedLoginsAreLimitedAndLoggedWithoutThePassword();
    void loginsAreCheckedOffTheReadersThread();

private:
    Answer request(const QString &path, const QByteArray &method = "GET");
    void feed(const QString &scenario);

    std::unique_ptr<service::HttpSink> sink;
    QVector<monitor::AlarmEvent> readerActive; // what the reader holds active
    QStringList readerRulesOff; // what the reader keeps off for want of settings
    QNetworkAccessManager network;
    qint64 clockMs = t0;
};
