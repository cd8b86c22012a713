// The window's form, chrome and navigation, without any serial port.

#include "core_helper/qthelper.h"
#include "link/portlist.h"
#include "frmmainprobe.h"
#include "tests/support/offscreenscreens.h"

#include <QtTest>

class tst_FrmMainUi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void constructedWindow();
    void setupKeepsAnExistingObjectName();
    void pagesHoldTheirWidgetsInCreationOrder_data();
    void pagesHoldTheirWidgetsInCreationOrder();
    void widgetsSitWhereTheFormPutsThem_data();
    void widgetsSitWhereTheFormPutsThem();
    void initialTextsAndStates();
    void sizeStyleSheetIsExact();
    void glyphsOnTheTitleBar();
    void navigation_data();
    void navigation();
    void clickingTheCheckedButtonKeepsIt();
    void doubleClickMaximisesAndRestores();
    void windowButtonsNeverTakeFocus();
    void closeButtonClosesTheWindow();
};

void tst_FrmMainUi::initTestCase()
{
    // No port may show up while these tests run.
    setSerialPortLister([] { return QList<SerialPortEntry>(); });
}

void tst_FrmMainUi::constructedWindow()
{
    frmMain w;
    FrmMainProbe probe(w);
    Ui_frmMain *ui = probe.ui();

    QCOMPARE(w.objectName(), QStringLiteral("frmMain"));
    QCOMPARE(w.size(), QSize(820, 600));
    QCOMPARE(w.windowTitle(), QString::fromUtf8("电池模块管理工具"));
    QCOMPARE(ui->labTitle->text(), w.windowTitle());
    QCOMPARE(ui->labTitle->font().pixelSize(), 25);

    QCOMPARE(ui->stackedWidget->count(), 3);
    QCOMPARE(ui->stackedWidget->widget(0), ui->page1);
    QCOMPARE(ui->stackedWidget->widget(1), ui->page2);
    QCOMPARE(ui->stackedWidget->widget(2), ui->page3);
    QCOMPARE(ui->stackedWidget->currentIndex(), 0);

    QVERIFY(ui->btnData->isChecked());
    QVERIFY(!ui->btnHelp->isChecked());
    QVERIFY(!ui->btnConfig->isChecked());
    for (QToolButton *btn : {ui->btnData, ui->btnHelp, ui->btnConfig}) {
        QVERIFY(btn->isCheckable());
        QCOMPARE(btn->iconSize(), QSize(32, 32));
        QCOMPARE(btn->minimumWidth(), 85);
        QCOMPARE(btn->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    }

    const Qt::WindowFlags expected
        = Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint;
    QCOMPARE(w.windowFlags() & ~Qt::Window, expected);
    QCOMPARE(w.property("canMove").toBool(), true);
    QCOMPARE(w.property("form").toBool(), true);
    QCOMPARE(ui->widgetTitle->property("form").toString(), QStringLiteral("title"));
    QCOMPARE(ui->widgetTop->property("nav").toString(), QStringLiteral("top"));

    // Start-up's size holds although the status line is as wide as the window.
    w.resize(800, 600);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.size(), QSize(800, 600));
    QCOMPARE(ui->stackedWidget->width(), 798);

    QVERIFY(probe.scanTimer());
    QVERIFY(probe.scanTimer()->isActive());
    QCOMPARE(probe.scanTimer()->interval(), 1000);
    QVERIFY(!probe.port());
    QVERIFY(!probe.quietTimer());
    QVERIFY(!probe.autoTaskTimer());
}

void tst_FrmMainUi::setupKeepsAnExistingObjectName()
{
    QDialog dialog;
    dialog.setObjectName(QStringLiteral("named"));
    Ui_frmMain ui;
    ui.setupUi(&dialog);
    QCOMPARE(dialog.objectName(), QStringLiteral("named"));
    // Until the window selects a page, the form leaves the parameter page up.
    QCOMPARE(ui.stackedWidget->currentIndex(), 2);
}

static QStringList childNames(const QWidget *page)
{
    QStringList names;
    for (QObject *child : page->children())
        if (child->isWidgetType())
            names << child->objectName();
    return names;
}

void tst_FrmMainUi::pagesHoldTheirWidgetsInCreationOrder_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("status page") << "page2"
                                 << QStringList{
                                        "label",          "label_2",        "totalVollabel",
                                        "label_4",        "label_5",        "packVollabel",
                                        "label_7",        "label_8",        "realCurlabel",
                                        "label_10",       "label_11",       "realCapcitylabel",
                                        "label_13",       "label_14",       "remainCapcitylabel",
                                        "label_16",       "label_17",       "cycleCntlabel",
                                        "label_19",       "label_20",       "powerPercentlabel",
                                        "label_22",       "label_23",       "batTemplabel",
                                        "label_25",       "label_26",       "cellNumlabel",
                                        "cell1iconlabel", "cell1wordlabel", "cellVol1label",
                                        "cell2iconlabel", "cell2wordlabel", "cellVol2label",
                                        "cell3iconlabel", "cell3wordlabel", "cellVol3label",
                                        "cell4iconlabel", "cell4wordlabel", "cellVol4label",
                                        "readButton",     "readPageBrowser"};
    QTest::newRow("parameter page")
        << "page3" << QStringList{"label_3",          "label_6",
                                  "label_9",          "label_12",
                                  "label_15",         "label_18",
                                  "label_21",         "label_24",
                                  "label_27",         "label_28",
                                  "label_29",         "label_30",
                                  "label_31",         "label_32",
                                  "label_33",         "label_34",
                                  "cycleCntEdit",     "tempUpEdit",
                                  "designCapEdit",    "chargeMaxEdit",
                                  "disChargeMaxEdit", "chargeShutdownEdit",
                                  "writeBrowser",     "setParaButton",
                                  "readParaButton",   "label_35",
                                  "label_36",         "label_37",
                                  "label_38",         "label_39",
                                  "label_40",         "label_41",
                                  "cellNumBox",       "batTypeBox",
                                  "label_42",         "tempDownEdit",
                                  "label_43",         "label_44",
                                  "OverVoltageEdit",  "lowVoltageEdit",
                                  "label_45",         "label_46",
                                  "label_47",         "label_48",
                                  "label_49",         "label_50",
                                  "label_51"};
}

void tst_FrmMainUi::pagesHoldTheirWidgetsInCreationOrder()
{
    QFETCH(QString, page);
    QFETCH(QStringList, names);
    frmMain w;
    auto *widget = w.findChild<QWidget *>(page);
    QVERIFY(widget);
    // Creation order is also stacking order: later widgets lie above.
    QCOMPARE(childNames(widget), names);
}

void tst_FrmMainUi::widgetsSitWhereTheFormPutsThem_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<bool>("fixedSize");

    // A sample across both pages: every kind of widget, the misaligned third
    // cell row, and the widgets that reach past the page edge.
    QTest::newRow("first picture") << "label" << QRect(20, 20, 64, 64) << true;
    QTest::newRow("first caption") << "label_2" << QRect(90, 20, 120, 20) << true;
    QTest::newRow("rightmost value") << "realCapcitylabel" << QRect(690, 60, 120, 20) << true;
    QTest::newRow("third cell picture") << "cell3iconlabel" << QRect(410, 290, 64, 64) << true;
    QTest::newRow("third cell value") << "cellVol3label" << QRect(480, 340, 120, 20) << true;
    QTest::newRow("read button") << "readButton" << QRect(650, 440, 131, 61) << false;
    QTest::newRow("status log") << "readPageBrowser" << QRect(20, 400, 611, 121) << false;
    QTest::newRow("cycle edit") << "cycleCntEdit" << QRect(80, 60, 120, 32) << true;
    QTest::newRow("type box") << "batTypeBox" << QRect(650, 120, 160, 32) << true;
    QTest::newRow("cell box") << "cellNumBox" << QRect(680, 270, 120, 32) << true;
    QTest::newRow("wide hint") << "label_48" << QRect(290, 340, 1600, 20) << true;
    QTest::newRow("cut-off picture") << "label_31" << QRect(10, 290, 64, 64) << true;
    QTest::newRow("parameter log") << "writeBrowser" << QRect(20, 380, 601, 141) << false;
    QTest::newRow("set button") << "setParaButton" << QRect(660, 460, 131, 41) << false;
}

void tst_FrmMainUi::widgetsSitWhereTheFormPutsThem()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(bool, fixedSize);

    frmMain w;
    w.resize(800, 600);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto *widget = w.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), geometry);
    if (fixedSize) {
        QCOMPARE(widget->minimumSize(), geometry.size());
        QCOMPARE(widget->maximumSize(), geometry.size());
        QCOMPARE(widget->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(widget->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    }

    // Maximising does not rearrange the absolute pages.
    w.resize(1200, 900);
    QCoreApplication::processEvents();
    QCOMPARE(widget->geometry(), geometry);
}

void tst_FrmMainUi::initialTextsAndStates()
{
    frmMain w;
    Ui_frmMain *ui = FrmMainProbe(w).ui();

    QCOMPARE(ui->btnData->text(), QString::fromUtf8("串口信息"));
    QCOMPARE(ui->btnHelp->text(), QString::fromUtf8("状态信息"));
    QCOMPARE(ui->btnConfig->text(), QString::fromUtf8("参数设置"));
    QCOMPARE(ui->btnMenu_Min->toolTip(), QString::fromUtf8("最小化"));
    QCOMPARE(ui->btnMenu_Close->toolTip(), QString::fromUtf8("关闭"));
    QCOMPARE(ui->connect_word_label->text(), QString::fromUtf8("等待连接..."));
    QCOMPARE(ui->connect_word_label->font().family(), QString::fromUtf8("黑体"));
    QCOMPARE(ui->connect_word_label->font().pointSize(), 24);
    QVERIFY(ui->connect_word_label->font().bold());
    QCOMPARE(ui->connect_icon_label->styleSheet(),
             QStringLiteral("background-image:url(:/mypic/disconnect.png)"));

    for (QLabel *value : {ui->totalVollabel, ui->cellNumlabel, ui->cellVol4label})
        QCOMPARE(value->text(), QStringLiteral("0"));
    QCOMPARE(ui->readButton->text(), QString::fromUtf8("读取"));
    QVERIFY(ui->readPageBrowser->toPlainText().isEmpty());
    QCOMPARE(ui->readPageBrowser->font().pointSize(), 18);
    QVERIFY(!ui->readPageBrowser->font().bold());

    QStringList cellItems, typeItems;
    for (int i = 0; i < ui->cellNumBox->count(); ++i)
        cellItems << ui->cellNumBox->itemText(i);
    for (int i = 0; i < ui->batTypeBox->count(); ++i)
        typeItems << ui->batTypeBox->itemText(i);
    QCOMPARE(cellItems, QString::fromUtf8("1串,2串,3串,4串").split(QLatin1Char(',')));
    QCOMPARE(typeItems,
             QString::fromUtf8("未知电池类型,三元锂电池,磷酸铁锂电池").split(QLatin1Char(',')));
    QCOMPARE(ui->cellNumBox->currentIndex(), 0);
    QCOMPARE(ui->batTypeBox->currentIndex(), 0);
    QCOMPARE(ui->cellNumBox->layoutDirection(), Qt::LeftToRight);

    QVERIFY(!ui->setParaButton->isEnabled());
    QVERIFY(!ui->batTypeBox->isEnabled());
    QVERIFY(ui->readParaButton->isEnabled());
    QVERIFY(ui->readButton->isEnabled());
    QCOMPARE(ui->label_40->text(), QString::fromUtf8("设置范围：(100-50000mA）"));
    QCOMPARE(ui->label_48->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    QCOMPARE(ui->tempDownEdit->alignment(), Qt::AlignCenter);
}

void tst_FrmMainUi::sizeStyleSheetIsExact()
{
    frmMain w;
    const QString expected
        = QStringLiteral("QComboBox::drop-down,QDateEdit::drop-down,QTimeEdit::drop-down,"
                         "QDateTimeEdit::drop-down{width:20px;}"
                         "QComboBox::down-arrow,QDateEdit[calendarPopup=\"true\"]::down-arrow,"
                         "QTimeEdit[calendarPopup=\"true\"]::down-arrow,QDateTimeEdit["
                         "calendarPopup=\"true\"]::down-arrow{width:10px;height:10px;right:2px;}"
                         "QRadioButton::indicator{width:15px;height:15px;}"
                         "QCheckBox::indicator,QGroupBox::indicator,QTreeWidget::indicator,"
                         "QListWidget::indicator{width:13px;height:13px;}"
                         "QScrollBar:horizontal{min-height:12px;border-radius:6px;}QScrollBar::"
                         "handle:horizontal{border-radius:6px;}QScrollBar:vertical{min-width:12px;"
                         "border-radius:6px;}QScrollBar::handle:vertical{border-radius:6px;}"
                         "QWidget#widget_top>QToolButton:pressed,QWidget#widget_top>QToolButton:"
                         "hover,QWidget#widget_top>QToolButton:checked,QWidget#widget_top>QLabel:"
                         "hover{border-width:0px 0px 3px 0px;}"
                         "QWidget#widgetleft>QPushButton:checked,QWidget#widgetleft>QToolButton:"
                         "checked,QWidget#widgetleft>QPushButton:pressed,QWidget#widgetleft>"
                         "QToolButton:pressed{border-width:0px 0px 0px 3px;}");
    QCOMPARE(w.styleSheet(), expected);
}

void tst_FrmMainUi::glyphsOnTheTitleBar()
{
    frmMain w;
    Ui_frmMain *ui = FrmMainProbe(w).ui();
    QCOMPARE(ui->labIco->text(), QString(QChar(0xf240)));
    QCOMPARE(ui->labIco->font().pixelSize(), 35);
    QCOMPARE(ui->btnMenu_Min->text(), QString(QChar(0xf068)));
    QCOMPARE(ui->btnMenu_Min->font().pixelSize(), 12);
    QCOMPARE(ui->btnMenu_Close->text(), QString(QChar(0xf00d)));
    QCOMPARE(ui->btnMenu_Close->font().pixelSize(), 12);
    QCOMPARE(ui->labIco->font().family(), QStringLiteral("FontAwesome"));
}

void tst_FrmMainUi::navigation_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("page");
    QTest::newRow("status") << "btnHelp" << 1;
    QTest::newRow("parameters") << "btnConfig" << 2;
    QTest::newRow("connection") << "btnData" << 0;
}

void tst_FrmMainUi::navigation()
{
    QFETCH(QString, button);
    QFETCH(int, page);

    frmMain w;
    Ui_frmMain *ui = FrmMainProbe(w).ui();
    auto *clicked = w.findChild<QToolButton *>(button);
    QVERIFY(clicked);
    // Start elsewhere, so that every row really changes the page.
    (page == 1 ? ui->btnConfig : ui->btnHelp)->click();

    clicked->click();
    QCOMPARE(ui->stackedWidget->currentIndex(), page);
    for (QToolButton *btn : {ui->btnData, ui->btnHelp, ui->btnConfig})
        QCOMPARE(btn->isChecked(), btn == clicked);
}

void tst_FrmMainUi::clickingTheCheckedButtonKeepsIt()
{
    frmMain w;
    Ui_frmMain *ui = FrmMainProbe(w).ui();
    ui->btnConfig->click();
    ui->btnConfig->click(); // toggles it off, then the handler checks it again
    QVERIFY(ui->btnConfig->isChecked());
    QCOMPARE(ui->stackedWidget->currentIndex(), 2);
}

void tst_FrmMainUi::doubleClickMaximisesAndRestores()
{
    frmMain w;
    Ui_frmMain *ui = FrmMainProbe(w).ui();
    w.resize(800, 600);
    w.move(40, 30);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QRect before = w.geometry();

    QTest::mouseDClick(ui->labTitle, Qt::LeftButton);
    QTRY_COMPARE(w.geometry(), QtHelper::getScreenRect(true, false));
    QCOMPARE(w.property("canMove").toBool(), false);
    QVERIFY(!w.isMaximized());

    QTest::mouseDClick(ui->widgetTitle, Qt::LeftButton);
    QTRY_COMPARE(w.geometry(), before);
    QCOMPARE(w.property("canMove").toBool(), true);
}

void tst_FrmMainUi::windowButtonsNeverTakeFocus()
{
    frmMain w;
    Ui_frmMain *ui = FrmMainProbe(w).ui();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    ui->btnConfig->click();
    ui->cycleCntEdit->setFocus();
    QTRY_VERIFY(ui->cycleCntEdit->hasFocus());
    QCOMPARE(ui->btnMenu_Min->focusPolicy(), Qt::NoFocus);
    QCOMPARE(ui->btnMenu_Close->focusPolicy(), Qt::NoFocus);
    QTest::mouseClick(ui->btnMenu_Min, Qt::LeftButton);
    QVERIFY(w.isMinimized());
    // The press left the focus where it was: the edit keeps it within the
    // window, and has it again once the window is back.
    QCOMPARE(w.focusWidget(), ui->cycleCntEdit);
    w.showNormal();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QVERIFY(ui->cycleCntEdit->hasFocus());
}

void tst_FrmMainUi::closeButtonClosesTheWindow()
{
    frmMain w;
    Ui_frmMain *ui = FrmMainProbe(w).ui();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QSignalSpy finished(&w, &QDialog::finished);
    ui->btnMenu_Close->click();
    QVERIFY(!w.isVisible());
    QCOMPARE(finished.count(), 1);
}

int main(int argc, char **argv)
{
    // A desktop-sized screen: the default offscreen screen is smaller than
    // the narrowest the window can be.
    static const char screens[] = R"({"screens": [{"name": "desk", "x": 0, "y": 0,
        "width": 1920, "height": 1040, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    return runOnOffscreenScreens<tst_FrmMainUi>(argc, argv, QByteArray(screens));
}

#include "tst_frmmain_ui.moc"
