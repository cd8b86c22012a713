#pragma once

#include "link/replypairing.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QSerialPort>

class AdapterHint;
class QKeyEvent;
class QTimer;
class Ui_frmMain;

// The program's only window: frameless chrome with page navigation, the
// serial link to the BMS, the reply intake and the two data pages.
class frmMain : public QDialog
{
    Q_OBJECT

public:
    explicit frmMain(QWidget *parent = nullptr);
    ~frmMain() override;

    void cellVolShow(unsigned short val, unsigned char cell, bool flag);
    void readBMSInfo();
    void readBMSParam();
    void writeBMSParam();
    void foreach_valid_usart();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void initForm();
    void buttonClick();
    void TimerUpdate();
    void autoTaskTimerUpdate();
    void Usart_Read_Data();
    void Usart_TimerUpdate();
    void mySerialPortError(QSerialPort::SerialPortError error);
    void on_btnMenu_Min_clicked();
    void toggleMaximized();
    void on_btnMenu_Close_clicked();
    void on_readButton_clicked();
    void on_setParaButton_clicked();
    void on_readParaButton_clicked();

private:
    void showInfoReply();
    void takeInfoReply();
    void showParamReply();
    void handleWriteAck(quint8 status);
    void linkLost();
    void releaseLink();
    void setLinkLook(const char *picture, const QString &text);
    void forgetInfoRequests();
    void sendHeldInfoRequest();

    Ui_frmMain *ui;
    QSerialPort *m_serialPort;
    bool serial_Status;
    quint32 connect_count;
    quint8 batType;
    quint8 autoTaskFlag;
    QTimer *MyTimer;
    QTimer *UsartTimer;
    QTimer *autotaskTimer;

    // Set while a reply handler runs: a modal box there spins a nested event
    // loop in which the quiet timer must not dispatch the same block again.
    bool dispatching = false;
    // Why a plugged-in adapter is not used, under the connection page's waiting text.
    AdapterHint *adapterHint = nullptr;

    // Which info request a reply answers: one late for its request is dropped, never shown as
    // the answer to the next one. Times are on linkClock; lastInputAtMs is when the block in
    // gathering last grew, the time its reply came (the quiet time after it is ours).
    // An info reply later than this after its request is late; bmsctl waits as long by default.
    static constexpr int InfoTimeoutMs = 1000;
    bmslink::ReplyPairing infoPairing;
    QElapsedTimer linkClock;
    qint64 lastInputAtMs = 0;
    // A request due while the one before may still be answered late goes out when that reply
    // is in or lateWaitTimer ends the wait.
    bool infoHeldBack = false;
    QTimer *lateWaitTimer = nullptr;

    friend class FrmMainProbe; // read access for the window's tests
};
