// The status and parameter pages driven through the window, against the
// simulated BMS on a pseudo-terminal: what goes on the wire and what shows.

#include "bms/protocol.h"
#include "frmmainprobe.h"
#include "link/portlist.h"
#include "tests/support/latereplies.h"
#include "tools/bms-sim/simulatedbms.h"

#include <algorithm>

#include <QScrollBar>
#include <QtTest>

namespace {

const QByteArray InfoRequest = QByteArray::fromHex("FEEF03330102B008");
const QByteArray ParamRequest = QByteArray::fromHex("FEEF033303 04316A");
const QByteArray WorkedWrite
    = QByteArray::fromHex("FEEF17440506010403E80258FF38271013882710 00FA0AF01068DA07");

QStringList lines(const QTextBrowser *browser)
{
    return browser->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class tst_Pages : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    // status page
    void workedInfoReplyFillsTheLabels();
    void cellRowsFollowTheCellCount_data();
    void cellRowsFollowTheCellCount();
    void readTwiceSendsExactlyOneRequest();
    void periodicReadingPausesOffThePage_data();
    void periodicReadingPausesOffThePage();
    void notConnectedBoxes_data();
    void notConnectedBoxes();
    void logsKeepTheNewestLines_data();
    void logsKeepTheNewestLines();
    void escapeKeepsTheWindowAndTheLink_data();
    void escapeKeepsTheWindowAndTheLink();

    // reply intake through the window
    void replyInPiecesIsShownOnce_data();
    void replyInPiecesIsShownOnce();
    void badBlocksShowNothing_data();
    void badBlocksShowNothing();
    void infoLatency();
    void lateRepliesAreNeverShownAsFresh_data();
    void lateRepliesAreNeverShownAsFresh();
    void noiseBeforeTheReplyDoesNotLoseIt();

    // parameter page
    void readThenWriteRoundTripsTheWorkedFrame();
    void rangeEdgesThroughThePage_data();
    void rangeEdgesThroughThePage();
    void threeBadFieldsGiveThreeLinesAndOneBox();
    void acknowledgementIsReported_data();
    void acknowledgementIsReported();
    void unknownTypeAndCountLeaveTheBoxes();

private:
    void connectWindow();
    int countOf(const QByteArray &frame) const;

    QList<SerialPortEntry> ports;
    SimulatedBms *sim = nullptr;
    frmMain *window = nullptr;
    Ui_frmMain *ui = nullptr;
};

void tst_Pages::init()
{
    sim = new SimulatedBms;
    QVERIFY(sim->plug());
    ports = {adapterPort(sim->portPath())};
    setSerialPortLister([this] { return ports; });

    window = new frmMain;
    ui = FrmMainProbe(*window).ui();
}

void tst_Pages::cleanup()
{
    delete window;
    window = nullptr;
    delete sim;
    sim = nullptr;
    setSerialPortLister({});
}

void tst_Pages::connectWindow()
{
    QVERIFY(FrmMainProbe(*window).scanAndLink());
}

int tst_Pages::countOf(const QByteArray &frame) const
{
    const auto received = sim->received();
    return int(std::count(received.begin(), received.end(), frame));
}

void tst_Pages::workedInfoReplyFillsTheLabels()
{
    connectWindow();
    ui->btnHelp->click();
    ui->readButton->click();

    QTRY_COMPARE(ui->totalVollabel->text(), QStringLiteral("13.207V"));
    QCOMPARE(ui->cellNumlabel->text(), QStringLiteral("4"));
    QCOMPARE(ui->cellVol1label->text(), QStringLiteral("3.301V"));
    QCOMPARE(ui->cellVol2label->text(), QStringLiteral("3.299V"));
    QCOMPARE(ui->cellVol3label->text(), QStringLiteral("3.305V"));
    QCOMPARE(ui->cellVol4label->text(), QStringLiteral("3.302V"));
    QCOMPARE(ui->packVollabel->text(), QStringLiteral("13.150V"));
    QCOMPARE(ui->realCurlabel->text(), QStringLiteral("-1.500A"));
    QCOMPARE(ui->realCapcitylabel->text(), QStringLiteral("20.000Ah"));
    QCOMPARE(ui->remainCapcitylabel->text(), QStringLiteral("15.000Ah"));
    QCOMPARE(ui->cycleCntlabel->text(), QStringLiteral("12"));
    QCOMPARE(ui->powerPercentlabel->text(), QStringLiteral("75%"));
    QCOMPARE(ui->batTemplabel->text(), QString::fromUtf8("25.3°C"));

    QCOMPARE(ui->readButton->text(), QString::fromUtf8("停止"));
    QCOMPARE(FrmMainProbe(*window).autoTaskFlag(), 1);
    QCOMPARE(lines(ui->readPageBrowser),
             QString::fromUtf8("读取电池组信息中,请等待...|开始读取电池组信息...|读取成功")
                 .split(QLatin1Char('|')));
    QCOMPARE(sim->received().value(0), InfoRequest);
}

void tst_Pages::cellRowsFollowTheCellCount_data()
{
    QTest::addColumn<int>("cells");
    QTest::addColumn<int>("rowsShown");
    QTest::newRow("no cells") << 0 << 0;
    QTest::newRow("two cells") << 2 << 2;
    QTest::newRow("four cells") << 4 << 4;
    QTest::newRow("seven cells read as four") << 7 << 4;
}

void tst_Pages::cellRowsFollowTheCellCount()
{
    QFETCH(int, cells);
    QFETCH(int, rowsShown);

    sim->pack.cellCount = quint8(cells);
    sim->pack.totalMillivolts = 7777;
    connectWindow();
    ui->btnHelp->click();
    ui->readButton->click();
    QTRY_COMPARE(ui->totalVollabel->text(), QStringLiteral("7.777V"));
    QCOMPARE(ui->cellNumlabel->text(), QString::number(cells));

    const QList<QList<QLabel *>> rows
        = {{ui->cell1iconlabel, ui->cell1wordlabel, ui->cellVol1label},
           {ui->cell2iconlabel, ui->cell2wordlabel, ui->cellVol2label},
           {ui->cell3iconlabel, ui->cell3wordlabel, ui->cellVol3label},
           {ui->cell4iconlabel, ui->cell4wordlabel, ui->cellVol4label}};
    for (int row = 0; row < 4; ++row)
        for (QLabel *label : rows[row])
            QCOMPARE(!label->isHidden(), row < rowsShown);
    if (rowsShown >= 2)
        QCOMPARE(ui->cellVol2label->text(), QStringLiteral("3.299V"));
    if (rowsShown == 2) // hidden rows keep their old text
        QCOMPARE(ui->cellVol3label->text(), QStringLiteral("0"));
}

void tst_Pages::readTwiceSendsExactlyOneRequest()
{
    connectWindow();
    ui->btnHelp->click();
    ui->readButton->click();
    ui->readButton->click();

    FrmMainProbe probe(*window);
    QCOMPARE(ui->readButton->text(), QString::fromUtf8("读取"));
    QCOMPARE(probe.autoTaskFlag(), 0);
    QVERIFY(!probe.autoTaskTimer()->isActive());
    QTest::qWait(2600); // longer than one period: no periodic request follows
    QCOMPARE(countOf(InfoRequest), 1);
    QCOMPARE(lines(ui->readPageBrowser).count(QString::fromUtf8("停止读取电池组信息...")), 1);
    QCOMPARE(lines(ui->readPageBrowser).count(QString::fromUtf8("开始读取电池组信息...")), 1);
}

void tst_Pages::periodicReadingPausesOffThePage_data()
{
    QTest::addColumn<QString>("away"); // the navigation button that leaves the status page
    QTest::newRow("parameter page") << "btnConfig";
    QTest::newRow("connection page") << "btnData";
}

void tst_Pages::periodicReadingPausesOffThePage()
{
    QFETCH(QString, away);
    QList<qint64> sentAt;
    QElapsedTimer clock;
    clock.start();
    connect(sim, &SimulatedBms::frameReceived, this, [&](const QByteArray &frame) {
        if (frame == InfoRequest)
            sentAt << clock.elapsed();
    });

    connectWindow();
    ui->btnHelp->click();
    ui->readButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(sentAt.size(), 3, 7000);
    // Once at the press, then every two seconds.
    QVERIFY2(sentAt[0] < 500, qPrintable(QString::number(sentAt[0])));
    QVERIFY(sentAt[1] - sentAt[0] >= 1800 && sentAt[1] - sentAt[0] <= 3000);
    QVERIFY(sentAt[2] - sentAt[1] >= 1800 && sentAt[2] - sentAt[1] <= 3000);

    window->findChild<QAbstractButton *>(away)->click();
    const int whileAway = int(sentAt.size());
    QTest::qWait(3000);
    QCOMPARE(int(sentAt.size()), whileAway);

    const qint64 back = clock.elapsed();
    ui->btnHelp->click();
    QTest::qWait(500);
    QCOMPARE(int(sentAt.size()), whileAway); // no immediate request on return
    QTRY_COMPARE_WITH_TIMEOUT(int(sentAt.size()), whileAway + 1, 4000);
    QVERIFY(sentAt.last() - back >= 1800);
}

void tst_Pages::notConnectedBoxes_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("text");
    QTest::newRow("status read") << "readButton" << QString::fromUtf8("串口未连接上，无法读取\r\n");
    QTest::newRow("parameter read")
        << "readParaButton" << QString::fromUtf8("串口未连接上，无法读取\r\n");
    QTest::newRow("parameter set")
        << "setParaButton" << QString::fromUtf8("串口未连接上，无法设置\r\n");
}

void tst_Pages::notConnectedBoxes()
{
    QFETCH(QString, button);
    QFETCH(QString, text);

    auto *b = window->findChild<QPushButton *>(button);
    QVERIFY(b);
    b->setEnabled(true); // the set button is normally disabled until a reply came
    SeenBox box;
    {
        BoxCloser closer(&box);
        b->click();
    }
    QVERIFY(box.seen);
    QCOMPARE(box.title, QString::fromUtf8("提示"));
    QCOMPARE(box.text, text);
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttonCount, 1);
    QVERIFY(!box.hasParent);
    QCOMPARE(ui->readButton->text(), QString::fromUtf8("读取"));
    QVERIFY(ui->readPageBrowser->toPlainText().isEmpty());
    QVERIFY(ui->writeBrowser->toPlainText().isEmpty());
    QVERIFY(sim->received().isEmpty());
}

void tst_Pages::logsKeepTheNewestLines_data()
{
    QTest::addColumn<bool>("statusPage"); // else the parameter page
    QTest::newRow("status log") << true;
    QTest::newRow("parameter log") << false;
}

// Five thousand replies shown, as periodic reading makes them, leave the
// newest thousand lines, the view scrolled to the last.
void tst_Pages::logsKeepTheNewestLines()
{
    QFETCH(bool, statusPage);
    const int replies = 5000;
    const int kept = 1000;

    connectWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    FrmMainProbe probe(*window);
    QTextBrowser *log = statusPage ? ui->readPageBrowser : ui->writeBrowser;
    (statusPage ? ui->btnHelp : ui->btnConfig)->click();

    if (statusPage) {
        ui->readButton->click(); // its lines are the oldest of all
        QTRY_COMPARE(ui->totalVollabel->text(), QStringLiteral("13.207V"));
        // Requests of the periodic reading may still go out while the lines are
        // added; no answer may come after the last line.
        sim->faults.silent = true;
    }
    for (int i = 0; i < replies; ++i) {
        if (statusPage)
            probe.showInfoReply();
        else
            probe.showParamReply();
        if (i % 500 == 0)
            QCoreApplication::processEvents();
    }

    // Lines of their own come last.
    QString newest;
    if (statusPage) {
        ui->readButton->click();
        newest = QString::fromUtf8("停止读取电池组信息...");
    } else {
        // The real configuration, then a write with one value out of range.
        ui->readParaButton->click();
        QTRY_COMPARE(ui->cycleCntEdit->text(), QStringLiteral("1000"));
        ui->cycleCntEdit->setText(QStringLiteral("5001"));
        SeenBox box;
        BoxCloser closer(&box);
        ui->setParaButton->click();
        QTRY_VERIFY(box.seen);
        newest = QString::fromUtf8("错误：循环次数设置超限");
    }
    QCoreApplication::processEvents();

    const QStringList shown = lines(log);
    QCOMPARE(int(shown.size()), kept);
    QCOMPARE(shown.last(), newest);
    const QString before = statusPage ? QString::fromUtf8("读取成功")
                                      : QString::fromUtf8("设置电池组参数中,请等待...");
    QCOMPARE(shown.at(kept - 2), before);
    if (statusPage)
        QVERIFY(!shown.contains(QString::fromUtf8("读取电池组信息中,请等待...")));
    QTRY_VERIFY(log->verticalScrollBar()->maximum() > 0);
    QTRY_COMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
}

void tst_Pages::escapeKeepsTheWindowAndTheLink_data()
{
    QTest::addColumn<QString>("page"); // the navigation button that shows it
    QTest::addColumn<QString>("focus"); // where the user was typing
    QTest::newRow("connection page") << "btnData"
                                     << "btnData";
    QTest::newRow("status page log") << "btnHelp"
                                     << "readPageBrowser";
    QTest::newRow("parameter page edit") << "btnConfig"
                                         << "OverVoltageEdit";
    QTest::newRow("parameter page combo box") << "btnConfig"
                                              << "batTypeBox";
}

void tst_Pages::escapeKeepsTheWindowAndTheLink()
{
    QFETCH(QString, page);
    QFETCH(QString, focus);

    connectWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    window->findChild<QAbstractButton *>(page)->click();
    auto *target = window->findChild<QWidget *>(focus);
    QVERIFY(target);
    target->setFocus();
    QSignalSpy finished(window, &QDialog::finished);

    QTest::keyClick(target, Qt::Key_Escape);
    QTest::keyClick(window, Qt::Key_Escape);
    QCoreApplication::processEvents();

    QVERIFY(window->isVisible());
    QCOMPARE(finished.size(), 0);
    QVERIFY(FrmMainProbe(*window).linkUp());
    QVERIFY(FrmMainProbe(*window).port()->isOpen());
    // The link still carries traffic.
    window->readBMSInfo();
    QTRY_COMPARE(ui->totalVollabel->text(), QStringLiteral("13.207V"));
}

void tst_Pages::replyInPiecesIsShownOnce_data()
{
    QTest::addColumn<int>("gapMs");
    QTest::newRow("3 pieces 40 ms apart") << 40;
    // Longer than the quiet time in all: it counts from the last piece.
    QTest::newRow("3 pieces 70 ms apart, 140 ms in all") << 70;
}

void tst_Pages::replyInPiecesIsShownOnce()
{
    QFETCH(int, gapMs);
    sim->faults.splitPieces = 3;
    sim->faults.splitGapMs = gapMs;
    connectWindow();
    window->readBMSInfo();
    QTRY_COMPARE(ui->totalVollabel->text(), QStringLiteral("13.207V"));
    QTest::qWait(300);
    QCOMPARE(lines(ui->readPageBrowser).count(QString::fromUtf8("读取成功")), 1);
}

void tst_Pages::badBlocksShowNothing_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("two replies inside the quiet time") << "double";
    QTest::newRow("stray bytes before the header") << "stray";
    QTest::newRow("corrupt check code") << "crc";
    QTest::newRow("gaps longer than the quiet time") << "slow pieces";
    QTest::newRow("info reply shorter than its cell count") << "short";
}

void tst_Pages::badBlocksShowNothing()
{
    QFETCH(QString, fault);
    if (fault == QLatin1String("double"))
        sim->faults.doubleReply = true;
    else if (fault == QLatin1String("stray"))
        sim->faults.strayPrefix = QByteArray::fromHex("0055");
    else if (fault == QLatin1String("crc"))
        sim->faults.corruptCrc = true;
    else if (fault == QLatin1String("short"))
        sim->faults.shortInfo = true;
    else {
        sim->faults.splitPieces = 2;
        sim->faults.splitGapMs = 250;
    }

    QSignalSpy sent(sim, &SimulatedBms::replySent);
    connectWindow();
    window->readBMSInfo();
    QTRY_VERIFY(!sent.isEmpty());
    QTest::qWait(600);
    QCOMPARE(ui->totalVollabel->text(), QStringLiteral("0"));
    QVERIFY(!lines(ui->readPageBrowser).contains(QString::fromUtf8("读取成功")));

    // The buffer was emptied: a good reply afterwards shows.
    sim->faults = SimFaults();
    window->readBMSInfo();
    QTRY_COMPARE(ui->totalVollabel->text(), QStringLiteral("13.207V"));
}

// From the last byte of a reply on the wire to the labels showing it; the
// floor is the 100 ms quiet time.
void tst_Pages::infoLatency()
{
    connectWindow();
    QElapsedTimer clock;
    qint64 lastByteAt = 0;
    connect(sim, &SimulatedBms::replySent, this, [&] { lastByteAt = clock.nsecsElapsed(); });
    clock.start();

    QList<double> latencies;
    for (int i = 0; i < 50; ++i) {
        sim->pack.cycleCount = quint16(100 + i);
        const QString expected = QString::number(100 + i);
        window->readBMSInfo();
        // Poll tightly: QTRY_* would add its own 50 ms steps to the figure.
        QDeadlineTimer deadline(5000);
        while (ui->cycleCntlabel->text() != expected && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QCOMPARE(ui->cycleCntlabel->text(), expected);
        latencies << (clock.nsecsElapsed() - lastByteAt) / 1e6;
    }
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    const double worst = latencies.last();
    qInfo("info reply to labels: median %.1f ms, worst %.1f ms over 50 replies", median, worst);
    QVERIFY(median >= 99.0); // never before the line has been quiet
    QVERIFY2(worst < 400.0, "labels lag far behind the reply");
}

void tst_Pages::lateRepliesAreNeverShownAsFresh_data()
{
    addReplyDelayRows();
}

// Periodic reading against a pack whose replies say which request they answer (their cycle
// count). In time, each is shown as its own request's answer. Late, none is shown: each is
// dropped with a line saying how late it came, the labels keep what they had, and no request
// goes on the line while the one before may still be answered.
void tst_Pages::lateRepliesAreNeverShownAsFresh()
{
    QFETCH(double, delayInTimeouts);
    const int timeoutMs = FrmMainProbe::infoTimeoutMs();
    const int delayMs = int(delayInTimeouts * timeoutMs);
    sim->faults.replyDelayMs = delayMs;
    sim->faults.numberReplies = true;
    QString wire; // Q for a request the pack got, R for a reply it sent
    connect(sim, &SimulatedBms::frameReceived, this, [&](const QByteArray &frame) {
        if (frame == InfoRequest)
            wire += QLatin1Char('Q');
    });
    connect(sim, &SimulatedBms::replySent, this, [&] { wire += QLatin1Char('R'); });
    const QString lateLine = QString::fromUtf8("晚于 %1 毫秒的等待时间，已丢弃").arg(timeoutMs);
    const auto judged = [&] {
        const QStringList log = lines(ui->readPageBrowser);
        return log.count(QString::fromUtf8("读取成功")) + log.filter(lateLine).size();
    };
    connectWindow();
    ui->btnHelp->click();
    ui->readButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(wire.count(QLatin1Char('Q')) >= 3, 20000);
    ui->readButton->click(); // stop: the last request's reply is still judged
    const int requests = int(wire.count(QLatin1Char('Q')));
    QTRY_COMPARE_WITH_TIMEOUT(judged(), requests, 2 * delayMs + 5000);
    QTest::qWait(300); // nothing more comes

    QCOMPARE(wire, QStringLiteral("QR").repeated(requests));
    const QStringList log = lines(ui->readPageBrowser);
    if (delayInTimeouts < 1) {
        QCOMPARE(int(log.count(QString::fromUtf8("读取成功"))), requests);
        QCOMPARE(ui->cycleCntlabel->text(), QString::number(requests));
        QCOMPARE(log.filter(lateLine), QStringList());
        return;
    }
    QCOMPARE(int(log.count(QString::fromUtf8("读取成功"))), 0);
    QCOMPARE(ui->cycleCntlabel->text(), QStringLiteral("0"));
    QCOMPARE(ui->totalVollabel->text(), QStringLiteral("0"));
    const QStringList late = log.filter(lateLine);
    QCOMPARE(int(late.size()), requests);
    for (const QString &line : late) {
        const int after = line.section(QString::fromUtf8("请求后 "), 1).section(' ', 0, 0).toInt();
        QVERIFY2(after >= delayMs && after < delayMs + timeoutMs, qPrintable(line));
    }
}

// Bytes that fail the tests end the wait for a late reply, not for the reply in time.
void tst_Pages::noiseBeforeTheReplyDoesNotLoseIt()
{
    sim->faults.replyDelayMs = FrmMainProbe::infoTimeoutMs() / 2;
    connectWindow();
    window->readBMSInfo();
    QTRY_COMPARE(sim->received().size(), 1);
    sim->sendRaw(QByteArray::fromHex("0055AA"));
    QTRY_COMPARE(ui->totalVollabel->text(), QStringLiteral("13.207V"));
    QCOMPARE(lines(ui->readPageBrowser).count(QString::fromUtf8("读取成功")), 1);
}

void tst_Pages::readThenWriteRoundTripsTheWorkedFrame()
{
    connectWindow();
    ui->btnConfig->click();
    ui->readParaButton->click();
    QTRY_VERIFY(ui->setParaButton->isEnabled());

    QCOMPARE(ui->batTypeBox->currentIndex(), 1);
    QCOMPARE(ui->cellNumBox->currentIndex(), 3);
    QCOMPARE(ui->cycleCntEdit->text(), QStringLiteral("1000"));
    QCOMPARE(ui->tempUpEdit->text(), QStringLiteral("60"));
    QCOMPARE(ui->tempDownEdit->text(), QStringLiteral("-20"));
    QCOMPARE(ui->designCapEdit->text(), QStringLiteral("20000"));
    QCOMPARE(ui->chargeMaxEdit->text(), QStringLiteral("10000"));
    QCOMPARE(ui->disChargeMaxEdit->text(), QStringLiteral("20000"));
    QCOMPARE(ui->chargeShutdownEdit->text(), QStringLiteral("500"));
    QCOMPARE(ui->lowVoltageEdit->text(), QStringLiteral("2800"));
    QCOMPARE(ui->OverVoltageEdit->text(), QStringLiteral("4200"));
    QCOMPARE(FrmMainProbe(*window).batType(), 1);
    QCOMPARE(sim->received().value(0), ParamRequest);

    SeenBox box;
    {
        BoxCloser closer(&box);
        ui->setParaButton->click();
        QTRY_VERIFY(box.seen);
    }
    QCOMPARE(sim->received().last(), WorkedWrite);
    QCOMPARE(box.text, QString::fromUtf8("参数设置成功！\r\n"));
    QCOMPARE(lines(ui->writeBrowser),
             QString::fromUtf8(
                 "读取电池组参数中,请等待...|配置读取成功|设置电池组参数中,请等待...|参数设置成功")
                 .split(QLatin1Char('|')));
}

void tst_Pages::rangeEdgesThroughThePage_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("failure"); // empty: the write goes out

    QTest::newRow("upper limit 55 passes") << "tempUpEdit"
                                           << "55"
                                           << "";
    QTest::newRow("upper limit 54 fails") << "tempUpEdit"
                                          << "54" << QString::fromUtf8("错误：温度上限设置超限");
    QTest::newRow("upper limit 60.5 is no integer")
        << "tempUpEdit"
        << "60.5" << QString::fromUtf8("错误：温度上限设置超限");
    QTest::newRow("cycle count typo is not sent as 0")
        << "cycleCntEdit"
        << "5OO" << QString::fromUtf8("错误：循环次数设置超限");
    QTest::newRow("empty cycle count counts as 0") << "cycleCntEdit"
                                                   << ""
                                                   << "";
    QTest::newRow("over-voltage 4200 fails for LiFePO4 type")
        << "lifepo4:OverVoltageEdit"
        << "4200" << QString::fromUtf8("错误：磷酸铁锂过压保护值设置超限");
}

void tst_Pages::rangeEdgesThroughThePage()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(QString, failure);

    connectWindow();
    ui->readParaButton->click();
    QTRY_VERIFY(ui->setParaButton->isEnabled());
    if (field.startsWith(QLatin1String("lifepo4:"))) {
        ui->batTypeBox->setCurrentIndex(2);
        field = field.mid(8);
    }
    auto *edit = window->findChild<QLineEdit *>(field);
    QVERIFY(edit);
    edit->setText(text);
    const int framesBefore = int(sim->received().size());

    SeenBox box;
    {
        BoxCloser closer(&box);
        ui->setParaButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(box.seen, 5000);
    }
    if (failure.isEmpty()) {
        QCOMPARE(int(sim->received().size()), framesBefore + 1);
        QCOMPARE(box.text, QString::fromUtf8("参数设置成功！\r\n"));
    } else {
        QCOMPARE(box.text, QString::fromUtf8("存在参数设置超出范围，请重新设置\r\n"));
        QCOMPARE(lines(ui->writeBrowser).last(), failure);
        QTest::qWait(200);
        QCOMPARE(int(sim->received().size()), framesBefore);
    }
}

void tst_Pages::threeBadFieldsGiveThreeLinesAndOneBox()
{
    connectWindow();
    ui->readParaButton->click();
    QTRY_VERIFY(ui->setParaButton->isEnabled());
    ui->lowVoltageEdit->setText(QStringLiteral("1999"));
    ui->cycleCntEdit->setText(QStringLiteral("5001"));
    ui->chargeMaxEdit->setText(QStringLiteral("99"));
    const int framesBefore = int(sim->received().size());

    int boxes = 0;
    SeenBox box;
    QTimer counter;
    connect(&counter, &QTimer::timeout, this, [&] {
        if (auto *mb = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            ++boxes;
            box.text = mb->text();
            mb->button(QMessageBox::Ok)->click();
        }
    });
    counter.start(20);
    ui->setParaButton->click();
    QTRY_COMPARE(boxes, 1);
    QTest::qWait(300);
    QCOMPARE(boxes, 1);
    QCOMPARE(box.text, QString::fromUtf8("存在参数设置超出范围，请重新设置\r\n"));
    QCOMPARE(lines(ui->writeBrowser).mid(3),
             QString::fromUtf8(
                 "错误：循环次数设置超限|错误：充电最大电流设置超限|错误：欠压保护值设置超限")
                 .split(QLatin1Char('|')));
    QCOMPARE(int(sim->received().size()), framesBefore);
}

void tst_Pages::acknowledgementIsReported_data()
{
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("text");
    QTest::newRow("accepted") << false << QString::fromUtf8("参数设置成功")
                              << QString::fromUtf8("参数设置成功！\r\n");
    QTest::newRow("refused") << true << QString::fromUtf8("参数设置失败")
                             << QString::fromUtf8("参数设置失败,请重新设置！\r\n");
}

void tst_Pages::acknowledgementIsReported()
{
    QFETCH(bool, refuse);
    QFETCH(QString, line);
    QFETCH(QString, text);

    sim->faults.refuseWrites = refuse;
    connectWindow();
    ui->readParaButton->click();
    QTRY_VERIFY(ui->setParaButton->isEnabled());
    ui->cycleCntEdit->setText(QStringLiteral("4321"));

    SeenBox box;
    {
        BoxCloser closer(&box);
        ui->setParaButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(box.seen, 5000);
    }
    QCOMPARE(box.title, QString::fromUtf8("提示"));
    QCOMPARE(box.text, text);
    QCOMPARE(lines(ui->writeBrowser).last(), line);
    QCOMPARE(sim->config.cycleCount, refuse ? quint16(1000) : quint16(4321));
}

void tst_Pages::unknownTypeAndCountLeaveTheBoxes()
{
    sim->config.batteryType = 3;
    sim->config.cellCount = 0;
    sim->config.tempUpperDeci = 605;
    sim->config.tempLowerDeci = -205;
    connectWindow();
    ui->cellNumBox->setCurrentIndex(2);
    ui->readParaButton->click();
    QTRY_VERIFY(ui->setParaButton->isEnabled());
    QCOMPARE(ui->batTypeBox->currentIndex(), 0);
    QCOMPARE(ui->cellNumBox->currentIndex(), 2);
    QCOMPARE(FrmMainProbe(*window).batType(), 0);
    QCOMPARE(ui->tempUpEdit->text(), QStringLiteral("60"));
    QCOMPARE(ui->tempDownEdit->text(), QStringLiteral("-20"));
    QCOMPARE(ui->cycleCntEdit->text(), QStringLiteral("1000"));

    // With no known type every write stops at its first test.
    SeenBox box;
    {
        BoxCloser closer(&box);
        ui->setParaButton->click();
        QTRY_VERIFY(box.seen);
    }
    QCOMPARE(lines(ui->writeBrowser).last(), QString::fromUtf8("错误：电池类型未知"));
}

QTEST_MAIN(tst_Pages)
#include "tst_pages.moc"
