#include "frmmain.h"

#include "bms/protocol.h"
#include "core_helper/iconhelper.h"
#include "core_helper/qthelper.h"
#include "form/adapterhint.h"
#include "form/ui_frmmain.h"
#include "link/adapter.h"
#include "link/diagnostics.h"
#include "link/portlist.h"

#include <optional>
#include <utility>

#include <QDebug>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>

namespace {

constexpr int ScanIntervalMs = 1000;
constexpr int QuietTimeMs = 100;
constexpr int AutoReadIntervalMs = 2000;
// Periodic reading logs two lines every two seconds, and a pack is watched
// for days: the logs keep their newest lines only (older ones leave at the
// top), which holds their memory to a few hundred kilobytes.
constexpr int LogLinesKept = 1000;

// Everything received since the last dispatch.
QByteArray recv_UserBuffer;
// The block under decoding; zero-filled before every dispatch, so positions
// past the received length read as zero.
quint8 analysisBuf[bms::AnalysisBufSize];

void showWarning(const QString &text)
{
    QMessageBox::warning(nullptr, frmMain::tr("提示"), text, QMessageBox::Ok);
}

// The range failures come from bms in Chinese, the language bmsctl and its tests keep; the
// window translates them by their text. Listed here for the catalogue, as bms has them.
[[maybe_unused]] const char *const rangeFailureTexts[] = {
    QT_TRANSLATE_NOOP("WriteRange", "错误：电池类型未知"),
    QT_TRANSLATE_NOOP("WriteRange", "错误：串数设置超限"),
    QT_TRANSLATE_NOOP("WriteRange", "错误：循环次数设置超限"),
    QT_TRANSLATE_NOOP("WriteRange", "错误：温度上限设置超限"),
    QT_TRANSLATE_NOOP("WriteRange", "错误：温度下限设置超限"),
    QT_TRANSLATE_NOOP("WriteRange", "错误：设计容量范围设置超限"),
    QT_TRANSLATE_NOOP("WriteRange", "错误：充电最大电流设置超限"),
    QT_TRANSLATE_NOOP("WriteRange", "错误：放电最大电流设置超限"),
    QT_TRANSLATE_NOOP("WriteRange", "错误：充电截止电流设置超限"),
    QT_TRANSLATE_NOOP("WriteRange", "错误：欠压保护值设置超限"),
    QT_TRANSLATE_NOOP("WriteRange", "错误：三元锂过压保护值设置超限"),
    QT_TRANSLATE_NOOP("WriteRange", "错误：磷酸铁锂过压保护值设置超限"),
};

// Another program holding the adapter makes this fail; so does a device node the user may
// not open. NoError when the port opened (and was closed again).
QSerialPort::SerialPortError testOpen(const SerialPortEntry &port, QString &errorText)
{
    QSerialPort probe;
    probe.setPortName(port.openName());
    if (!probe.open(QIODevice::ReadWrite)) {
        errorText = probe.errorString();
        // An open that failed always says why; a port that reports none still failed.
        return probe.error() == QSerialPort::NoError ? QSerialPort::UnknownError : probe.error();
    }
    probe.close();
    return QSerialPort::NoError;
}

// Sizes of the small control parts that the theme leaves to the window.
QString sizeStyleSheet()
{
    const int addWidth = 20;
    const int addHeight = 10;
    const int rbtnWidth = 15;
    const int ckWidth = 13;
    const int scrWidth = 12;
    const int borderWidth = 3;

    QStringList qss;
    qss << QString::fromLatin1("QComboBox::drop-down,QDateEdit::drop-down,QTimeEdit::drop-down,"
                               "QDateTimeEdit::drop-down{width:%1px;}")
               .arg(addWidth);
    qss << QString::fromLatin1(
               "QComboBox::down-arrow,QDateEdit[calendarPopup=\"true\"]::down-arrow,"
               "QTimeEdit[calendarPopup=\"true\"]::down-arrow,"
               "QDateTimeEdit[calendarPopup=\"true\"]::down-arrow"
               "{width:%1px;height:%1px;right:2px;}")
               .arg(addHeight);
    qss << QString::fromLatin1("QRadioButton::indicator{width:%1px;height:%1px;}").arg(rbtnWidth);
    qss << QString::fromLatin1("QCheckBox::indicator,QGroupBox::indicator,QTreeWidget::indicator,"
                               "QListWidget::indicator{width:%1px;height:%1px;}")
               .arg(ckWidth);
    qss << QString::fromLatin1("QScrollBar:horizontal{min-height:%1px;border-radius:%2px;}"
                               "QScrollBar::handle:horizontal{border-radius:%2px;}"
                               "QScrollBar:vertical{min-width:%1px;border-radius:%2px;}"
                               "QScrollBar::handle:vertical{border-radius:%2px;}")
               .arg(scrWidth)
               .arg(scrWidth / 2);
    qss << QString::fromLatin1("QWidget#widget_top>QToolButton:pressed,"
                               "QWidget#widget_top>QToolButton:hover,"
                               "QWidget#widget_top>QToolButton:checked,"
                               "QWidget#widget_top>QLabel:hover"
                               "{border-width:0px 0px %1px 0px;}")
               .arg(borderWidth);
    qss << QString::fromLatin1("QWidget#widgetleft>QPushButton:checked,"
                               "QWidget#widgetleft>QToolButton:checked,"
                               "QWidget#widgetleft>QPushButton:pressed,"
                               "QWidget#widgetleft>QToolButton:pressed"
                               "{border-width:0px 0px 0px %1px;}")
               .arg(borderWidth);
    return qss.join(QString());
}

} // namespace

frmMain::frmMain(QWidget *parent)
    : QDialog(parent), ui(nullptr), m_serialPort(nullptr), serial_Status(false), connect_count(0),
      batType(0), autoTaskFlag(0), MyTimer(nullptr), UsartTimer(nullptr), autotaskTimer(nullptr)
{
    // The window's flags and its own style sheet go on before the form has
    // children. Changed afterwards, each of them re-resolves and re-polishes
    // the style of every widget already built: a third of the whole start-up.
    QtHelper::setFramelessForm(this, false, false, true);
    setStyleSheet(sizeStyleSheet());

    ui = new Ui_frmMain;
    ui->setupUi(this);
    adapterHint = new AdapterHint(ui->connect_word_label);
    initForm();
    ui->readPageBrowser->document()->setMaximumBlockCount(LogLinesKept);
    ui->writeBrowser->document()->setMaximumBlockCount(LogLinesKept);

    linkClock.start();
    lateWaitTimer = new QTimer(this);
    lateWaitTimer->setSingleShot(true);
    lateWaitTimer->setTimerType(Qt::PreciseTimer);
    connect(lateWaitTimer, &QTimer::timeout, this, &frmMain::sendHeldInfoRequest);

    MyTimer = new QTimer(this);
    connect(MyTimer, SIGNAL(timeout()), this, SLOT(TimerUpdate()));
    MyTimer->start(ScanIntervalMs);
}

frmMain::~frmMain()
{
    if (m_serialPort && m_serialPort->isOpen())
        m_serialPort->close();
    delete MyTimer;
    delete m_serialPort;
    delete ui;
    // Whatever was half gathered belonged to this window's link.
    recv_UserBuffer.clear();
}

// ---- chrome and navigation ------------------------------------------------

void frmMain::initForm()
{
    IconHelper::setIcon(ui->labIco, 0xf240, 35);
    IconHelper::setIcon(ui->btnMenu_Min, 0xf068, 12);
    IconHelper::setIcon(ui->btnMenu_Close, 0xf00d, 12);

    ui->widgetTitle->installEventFilter(this);
    ui->widgetTitle->setProperty("form", "title");
    ui->widgetTop->setProperty("nav", "top");

    QFont font;
    font.setPixelSize(25);
    ui->labTitle->setFont(font);
    ui->labTitle->setText(tr("电池模块管理工具"));
    setWindowTitle(ui->labTitle->text());

    const QList<QToolButton *> btns = ui->widgetTop->findChildren<QToolButton *>();
    for (QToolButton *btn : btns) {
        btn->setIconSize(QSize(32, 32));
        btn->setMinimumWidth(85);
        btn->setCheckable(true);
        connect(btn, SIGNAL(clicked()), this, SLOT(buttonClick()));
    }

    ui->btnData->click();
}

void frmMain::buttonClick()
{
    QAbstractButton *b = qobject_cast<QAbstractButton *>(sender());
    if (!b)
        return;

    const QList<QToolButton *> btns = ui->widgetTop->findChildren<QToolButton *>();
    for (QToolButton *btn : btns)
        btn->setChecked(btn == b);

    const bool periodicReading = autoTaskFlag == 1 && serial_Status && autotaskTimer;
    // By the button, not by its caption, which depends on the language.
    if (b == ui->btnData) {
        ui->stackedWidget->setCurrentIndex(0);
        if (periodicReading) {
            autotaskTimer->stop();
            infoHeldBack = false;
        }
    } else if (b == ui->btnHelp) {
        ui->stackedWidget->setCurrentIndex(1);
        if (periodicReading)
            autotaskTimer->start(AutoReadIntervalMs);
    } else if (b == ui->btnConfig) {
        ui->stackedWidget->setCurrentIndex(2);
        if (periodicReading) {
            autotaskTimer->stop();
            infoHeldBack = false;
        }
    }
}

// A dialog rejects itself on Esc; this one is the whole program, and a
// user who presses Esc while typing a parameter would lose the tool and the
// link. Only the close button and the window manager end it.
void frmMain::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool frmMain::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonDblClick && watched == ui->widgetTitle) {
        toggleMaximized();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void frmMain::toggleMaximized()
{
    static bool max = false;
    static QRect location;

    if (max) {
        this->setGeometry(location);
    } else {
        location = this->geometry();
        this->setGeometry(QtHelper::getScreenRect(true, false));
    }

    this->setProperty("canMove", max);
    max = !max;
}

void frmMain::on_btnMenu_Min_clicked()
{
    showMinimized();
}

void frmMain::on_btnMenu_Close_clicked()
{
    close();
}

// ---- serial link ------------------------------------------------------------

void frmMain::TimerUpdate()
{
    foreach_valid_usart();
}

void frmMain::setLinkLook(const char *picture, const QString &text)
{
    ui->connect_icon_label->setStyleSheet(
        QString::fromLatin1("background-image:url(:/mypic/%1)").arg(QLatin1String(picture)));
    ui->connect_word_label->setText(text);
}

void frmMain::foreach_valid_usart()
{
    bool connectedNow = false;
    // The first BMS adapter of this scan that would not open, and why.
    std::optional<AdapterOpenFailure> failed;

    const QList<SerialPortEntry> ports = availableSerialPorts();
    for (const SerialPortEntry &info : ports) {
        ++connect_count;
        if (!bmslink::isBmsAdapter(info))
            continue;
        QString errorText;
        const QSerialPort::SerialPortError error = testOpen(info, errorText);
        if (error != QSerialPort::NoError) {
            if (!failed)
                failed = AdapterOpenFailure{info, error, errorText};
            continue;
        }

        auto *port = new QSerialPort(this);
        port->setPortName(info.openName());
        if (!port->open(QIODevice::ReadWrite)) {
            // Taken between the test-open and now. An unopened port must not
            // become the link: its errors would then be the link's, and the
            // open link's own errors would be taken for a stranger's.
            if (!failed)
                failed = AdapterOpenFailure{info, port->error(), port->errorString()};
            delete port;
            continue;
        }

        // Two adapters in one scan: the later one takes the link, as it
        // always did. The earlier one is let go, or it would stay open for
        // good and fail every later test-open, so that it could never be
        // found again once the later one is lost.
        releaseLink();
        forgetInfoRequests();
        m_serialPort = port;

        m_serialPort->setBaudRate(QSerialPort::Baud115200, QSerialPort::AllDirections);
        m_serialPort->setDataBits(QSerialPort::Data8);
        m_serialPort->setParity(QSerialPort::NoParity);
        m_serialPort->setFlowControl(QSerialPort::NoFlowControl);
        m_serialPort->setStopBits(QSerialPort::OneStop);

        connectedNow = true;
        serial_Status = true;
        connect_count = 0;
        MyTimer->stop();

        setLinkLook("connect.png", tr("设备已经连接成功"));
        adapterHint->clear();

        UsartTimer = new QTimer(this);
        // A coarse timer may fire a few milliseconds early and cut a reply
        // whose pieces are just under the quiet time apart.
        UsartTimer->setTimerType(Qt::PreciseTimer);
        connect(m_serialPort, SIGNAL(readyRead()), this, SLOT(Usart_Read_Data()));
        connect(UsartTimer, SIGNAL(timeout()), this, SLOT(Usart_TimerUpdate()));
        connect(m_serialPort, SIGNAL(errorOccurred(QSerialPort::SerialPortError)), this,
                SLOT(mySerialPortError(QSerialPort::SerialPortError)));

        autotaskTimer = new QTimer(this);
        connect(autotaskTimer, SIGNAL(timeout()), this, SLOT(autoTaskTimerUpdate()));
    }

    if (!connectedNow && !serial_Status)
        ui->connect_word_label->setText(tr("等待连接...%1").arg(connect_count));

    if (serial_Status || !failed)
        adapterHint->clear();
    else
        adapterHint->explain(*failed);
}

// Closes the open port of a link made earlier in the same scan and drops
// its timers, none of which has run yet.
void frmMain::releaseLink()
{
    if (!m_serialPort)
        return;
    m_serialPort->close();
    m_serialPort->disconnect(this);
    delete m_serialPort;
    m_serialPort = nullptr;
    delete UsartTimer;
    UsartTimer = nullptr;
    delete autotaskTimer;
    autotaskTimer = nullptr;
}

void frmMain::mySerialPortError(QSerialPort::SerialPortError error)
{
    // Qt also reports NoError, e.g. while a port opens: nothing went wrong.
    if (error == QSerialPort::NoError)
        return;

    QSerialPort *port = qobject_cast<QSerialPort *>(sender());
    if (!port)
        port = m_serialPort;
    // A port that has gone away keeps reporting until it is closed; the
    // first report closes it, later ones find it closed and change nothing.
    if (!port || !port->isOpen())
        return;

    port->close();
    port->disconnect(this);
    port->deleteLater();

    if (port != m_serialPort)
        return; // not the link's port: the link is not lost

    m_serialPort = nullptr;
    linkLost();
}

void frmMain::linkLost()
{
    forgetInfoRequests();
    connect_count = 0;
    if (autoTaskFlag == 1 && serial_Status && autotaskTimer) {
        autotaskTimer->stop();
        autotaskTimer->deleteLater();
        autotaskTimer = nullptr;
    }
    serial_Status = false;

    setLinkLook("disconnect.png", tr("连接断开..."));
    ui->setParaButton->setEnabled(false);
    ui->btnData->click();

    MyTimer->start(ScanIntervalMs);
}

// ---- reply intake -----------------------------------------------------------

void frmMain::Usart_Read_Data()
{
    QSerialPort *port = qobject_cast<QSerialPort *>(sender());
    if (!port)
        port = m_serialPort;
    if (UsartTimer)
        UsartTimer->start(QuietTimeMs);
    lastInputAtMs = linkClock.elapsed();
    if (port)
        recv_UserBuffer.append(port->readAll());
}

void frmMain::Usart_TimerUpdate()
{
    QTimer *timer = qobject_cast<QTimer *>(sender());
    if (!timer)
        timer = UsartTimer;
    if (timer)
        timer->stop();
    if (dispatching)
        return; // the block in hand is emptied once its handler returns

    const bms::Analysis analysis = bms::analyseBlock(recv_UserBuffer, analysisBuf);
    if (analysis.kind == bms::ReplyKind::ParamReply && analysis.crcCompared)
        qDebug() << analysis.checkCrc << analysis.recvCrc;

    if (analysis.accepted) {
        dispatching = true;
        switch (analysis.kind) {
        case bms::ReplyKind::InfoReply:
            takeInfoReply();
            break;
        case bms::ReplyKind::ParamReply:
            showParamReply();
            break;
        case bms::ReplyKind::WriteAck:
            handleWriteAck(analysis.status);
            break;
        case bms::ReplyKind::None:
            break;
        }
        dispatching = false;
    } else {
        // Bytes that failed the tests were the pack's answer: a good one may follow in time,
        // but no late one is waited for.
        infoPairing.answeredBadly();
    }

    recv_UserBuffer.clear();
    sendHeldInfoRequest();
}

void frmMain::takeInfoReply()
{
    const qint64 afterMs = lastInputAtMs - infoPairing.sentAtMs();
    switch (infoPairing.match(bms::ReplyKind::InfoReply, lastInputAtMs)) {
    case bmslink::ReplyPairing::Match::Answer:
        showInfoReply();
        break;
    case bmslink::ReplyPairing::Match::Late:
        // Its request has been given up; the values are no longer the pack's now.
        ui->readPageBrowser->append(
            tr("回复在请求后 %1 毫秒才到，晚于 %2 毫秒的等待时间，已丢弃")
                .arg(afterMs)
                .arg(InfoTimeoutMs));
        break;
    case bmslink::ReplyPairing::Match::Unasked:
        break; // answers no request of this link
    }
}

// ---- status page ------------------------------------------------------------

void frmMain::readBMSInfo()
{
    const QByteArray sendCmd = bms::infoRequest();
    if (!serial_Status || !m_serialPort)
        return;
    // The protocol has no sequence number: a request written while the one before may still
    // be answered would be paired with that answer.
    const qint64 nowMs = linkClock.elapsed();
    if (infoPairing.holdsBack(nowMs)) {
        infoHeldBack = true;
        lateWaitTimer->start(int(infoPairing.holdsBackUntilMs() - nowMs));
        return;
    }
    ui->readPageBrowser->append(tr("开始读取电池组信息..."));
    m_serialPort->write(sendCmd);
    infoPairing.sent(bms::ReplyKind::InfoReply, InfoTimeoutMs, nowMs);
}

void frmMain::sendHeldInfoRequest()
{
    if (!std::exchange(infoHeldBack, false))
        return;
    lateWaitTimer->stop();
    readBMSInfo();
}

void frmMain::forgetInfoRequests()
{
    infoPairing.clear();
    infoHeldBack = false;
    lateWaitTimer->stop();
}

void frmMain::autoTaskTimerUpdate()
{
    readBMSInfo();
}

void frmMain::on_readButton_clicked()
{
    if (!serial_Status) {
        showWarning(tr("串口未连接上，无法读取\r\n"));
        return;
    }

    // The caption follows the flag; the flag decides, whatever the language.
    if (autoTaskFlag == 0) {
        ui->readPageBrowser->append(tr("读取电池组信息中,请等待..."));
        readBMSInfo();
        if (autotaskTimer)
            autotaskTimer->start(AutoReadIntervalMs);
        ui->readButton->setText(tr("停止"));
        autoTaskFlag = 1;
    } else {
        ui->readPageBrowser->append(tr("停止读取电池组信息..."));
        if (autotaskTimer)
            autotaskTimer->stop();
        infoHeldBack = false;
        ui->readButton->setText(tr("读取"));
        autoTaskFlag = 0;
    }
}

void frmMain::cellVolShow(unsigned short val, unsigned char cell, bool flag)
{
    QLabel *icon = nullptr;
    QLabel *word = nullptr;
    QLabel *value = nullptr;
    switch (cell) {
    case 1:
        icon = ui->cell1iconlabel, word = ui->cell1wordlabel, value = ui->cellVol1label;
        break;
    case 2:
        icon = ui->cell2iconlabel, word = ui->cell2wordlabel, value = ui->cellVol2label;
        break;
    case 3:
        icon = ui->cell3iconlabel, word = ui->cell3wordlabel, value = ui->cellVol3label;
        break;
    case 4:
        icon = ui->cell4iconlabel, word = ui->cell4wordlabel, value = ui->cellVol4label;
        break;
    default:
        return;
    }

    if (flag) {
        icon->setVisible(true);
        word->setVisible(true);
        value->setText(bms::formatVolts(val));
        value->setVisible(true);
    } else {
        icon->setVisible(false);
        word->setVisible(false);
        value->setVisible(false);
    }
}

void frmMain::showInfoReply()
{
    ui->readPageBrowser->append(tr("读取成功"));

    const bms::StatusRecord record = bms::decodeStatus(analysisBuf);
    ui->cellNumlabel->setText(bms::formatCount(record.cellCount));
    for (int i = 1; i <= bms::MaxCells; ++i) {
        if (record.cellCount < i)
            cellVolShow(0, static_cast<unsigned char>(i), false);
        else
            cellVolShow(record.cellMillivolts[i - 1], static_cast<unsigned char>(i), true);
    }

    ui->totalVollabel->setText(bms::formatVolts(record.totalMillivolts));
    ui->packVollabel->setText(bms::formatVolts(record.packMillivolts));
    ui->realCurlabel->setText(bms::formatAmps(record.currentMilliamps));
    ui->realCapcitylabel->setText(bms::formatAmpHours(record.actualCapacityMah));
    ui->remainCapcitylabel->setText(bms::formatAmpHours(record.remainingCapacityMah));
    ui->cycleCntlabel->setText(bms::formatCount(record.cycleCount));
    ui->powerPercentlabel->setText(bms::formatPercent(record.stateOfCharge));
    ui->batTemplabel->setText(bms::formatCelsius(record.temperatureDeci));
}

// ---- parameter page -----------------------------------------------------------

void frmMain::on_readParaButton_clicked()
{
    if (!serial_Status) {
        showWarning(tr("串口未连接上，无法读取\r\n"));
        return;
    }
    ui->writeBrowser->append(tr("读取电池组参数中,请等待..."));
    readBMSParam();
}

void frmMain::readBMSParam()
{
    const QByteArray sendCmd = bms::paramRequest();
    if (serial_Status && m_serialPort)
        m_serialPort->write(sendCmd);
}

void frmMain::on_setParaButton_clicked()
{
    if (!serial_Status) {
        showWarning(tr("串口未连接上，无法设置\r\n"));
        return;
    }
    ui->writeBrowser->append(tr("设置电池组参数中,请等待..."));
    writeBMSParam();
}

void frmMain::writeBMSParam()
{
    bms::ParamPageInput input;
    input.batTypeIndex = ui->batTypeBox->currentIndex();
    input.cellNumIndex = ui->cellNumBox->currentIndex();
    input.cycleCnt = ui->cycleCntEdit->text();
    input.tempUp = ui->tempUpEdit->text();
    input.tempDown = ui->tempDownEdit->text();
    input.designCap = ui->designCapEdit->text();
    input.chargeMax = ui->chargeMaxEdit->text();
    input.disChargeMax = ui->disChargeMaxEdit->text();
    input.chargeShutdown = ui->chargeShutdownEdit->text();
    input.lowVoltage = ui->lowVoltageEdit->text();
    input.overVoltage = ui->OverVoltageEdit->text();

    const bms::ParamWrite write = bms::buildParamWrite(input, batType);
    for (const QString &line : write.failures)
        ui->writeBrowser->append(
            QCoreApplication::translate("WriteRange", line.toUtf8().constData()));

    if (!write.ok()) {
        showWarning(tr("存在参数设置超出范围，请重新设置\r\n"));
        return;
    }
    if (serial_Status && m_serialPort)
        m_serialPort->write(write.frame);
}

void frmMain::showParamReply()
{
    ui->writeBrowser->append(tr("配置读取成功"));

    const bms::ParamPageValues values = bms::pageValuesFromConfig(bms::decodeConfig(analysisBuf));
    if (values.batTypeIndex >= 0) {
        ui->batTypeBox->setCurrentIndex(values.batTypeIndex);
        batType = static_cast<quint8>(values.batTypeIndex);
    }
    if (values.cellNumIndex >= 0)
        ui->cellNumBox->setCurrentIndex(values.cellNumIndex);

    ui->cycleCntEdit->setText(values.cycleCnt);
    ui->tempUpEdit->setText(values.tempUp);
    ui->tempDownEdit->setText(values.tempDown);
    ui->designCapEdit->setText(values.designCap);
    ui->chargeMaxEdit->setText(values.chargeMax);
    ui->disChargeMaxEdit->setText(values.disChargeMax);
    ui->chargeShutdownEdit->setText(values.chargeShutdown);
    ui->lowVoltageEdit->setText(values.lowVoltage);
    ui->OverVoltageEdit->setText(values.overVoltage);

    ui->setParaButton->setEnabled(true);
}

void frmMain::handleWriteAck(quint8 status)
{
    if (status == 0) {
        ui->writeBrowser->append(tr("参数设置成功"));
        showWarning(tr("参数设置成功！\r\n"));
    } else {
        ui->writeBrowser->append(tr("参数设置失败"));
        showWarning(tr("参数设置失败,请重新设置！\r\n"));
    }
}
