#pragma once

// The main window's form, written by hand. The members stand in creation
// order; on the two data pages that order is also the stacking order of
// overlapping widgets and the keyboard focus order.

#include <QtCore/QCoreApplication>
#include <QtCore/QVariant>
#include <QtGui/QFont>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

namespace FormParts {

inline QFont heiti(int pointSize, bool bold)
{
    QFont font;
    font.setFamilies({QString::fromUtf8("黑体")});
    font.setPointSize(pointSize);
    font.setBold(bold);
    return font;
}

// A policy without stretch that keeps the widget's own height-for-width flag.
inline void setPolicy(QWidget *widget, QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical)
{
    QSizePolicy policy(horizontal, vertical);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(widget->sizePolicy().hasHeightForWidth());
    widget->setSizePolicy(policy);
}

inline void setFixedPolicy(QWidget *widget)
{
    setPolicy(widget, QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Places a widget of an absolute page: geometry first, then the fixed size.
template<typename W> W *placeFixed(QWidget *page, const char *name, int x, int y, int w, int h)
{
    W *widget = new W(page);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(QRect(x, y, w, h));
    setFixedPolicy(widget);
    widget->setMinimumSize(QSize(w, h));
    widget->setMaximumSize(QSize(w, h));
    return widget;
}

// A 64 x 64 picture shown as the label's background.
inline QLabel *pictureLabel(QWidget *page, const char *name, int x, int y, const char *picture,
                            int w = 64, int h = 64)
{
    QLabel *label = placeFixed<QLabel>(page, name, x, y, w, h);
    label->setStyleSheet(
        QString::fromLatin1("background-image:url(:/mypic/%1)").arg(QString::fromLatin1(picture)));
    return label;
}

inline QLabel *textLabel(QWidget *page, const char *name, int x, int y, int w, int h,
                         const QFont &font, const char *styleSheet, bool centred)
{
    QLabel *label = placeFixed<QLabel>(page, name, x, y, w, h);
    label->setFont(font);
    label->setStyleSheet(QString::fromLatin1(styleSheet));
    if (centred)
        label->setAlignment(Qt::AlignCenter);
    return label;
}

constexpr const char *Orange = "color:rgb(255, 119, 0)";
constexpr const char *White = "color:rgb(255, 255, 255)";
constexpr const char *Green = "color:rgb(26, 250, 41)";
constexpr const char *Red = "color:rgb(255, 0, 0)";

} // namespace FormParts

class Ui_frmMain
{
public:
    // window frame, title bar and connection page
    QVBoxLayout *verticalLayout;
    QWidget *widgetTitle;
    QHBoxLayout *horizontalLayout_2;
    QLabel *labIco;
    QLabel *labTitle;
    QWidget *widgetTop;
    QHBoxLayout *horizontalLayout_3;
    QToolButton *btnData;
    QToolButton *btnHelp;
    QToolButton *btnConfig;
    QSpacerItem *horizontalSpacer;
    QWidget *widgetMenu;
    QGridLayout *gridLayout_2;
    QSpacerItem *verticalSpacer;
    QPushButton *btnMenu_Min;
    QPushButton *btnMenu_Close;
    QStackedWidget *stackedWidget;
    QWidget *page1;
    QVBoxLayout *verticalLayout_2;
    QLabel *connect_icon_label;
    QLabel *connect_word_label;

    // status page
    QWidget *page2;
    QLabel *label;
    QLabel *label_2;
    QLabel *totalVollabel;
    QLabel *label_4;
    QLabel *label_5;
    QLabel *packVollabel;
    QLabel *label_7;
    QLabel *label_8;
    QLabel *realCurlabel;
    QLabel *label_10;
    QLabel *label_11;
    QLabel *realCapcitylabel;
    QLabel *label_13;
    QLabel *label_14;
    QLabel *remainCapcitylabel;
    QLabel *label_16;
    QLabel *label_17;
    QLabel *cycleCntlabel;
    QLabel *label_19;
    QLabel *label_20;
    QLabel *powerPercentlabel;
    QLabel *label_22;
    QLabel *label_23;
    QLabel *batTemplabel;
    QLabel *label_25;
    QLabel *label_26;
    QLabel *cellNumlabel;
    QLabel *cell1iconlabel;
    QLabel *cell1wordlabel;
    QLabel *cellVol1label;
    QLabel *cell2iconlabel;
    QLabel *cell2wordlabel;
    QLabel *cellVol2label;
    QLabel *cell3iconlabel;
    QLabel *cell3wordlabel;
    QLabel *cellVol3label;
    QLabel *cell4iconlabel;
    QLabel *cell4wordlabel;
    QLabel *cellVol4label;
    QPushButton *readButton;
    QTextBrowser *readPageBrowser;

    // parameter page
    QWidget *page3;
    QLabel *label_3;
    QLabel *label_6;
    QLabel *label_9;
    QLabel *label_12;
    QLabel *label_15;
    QLabel *label_18;
    QLabel *label_21;
    QLabel *label_24;
    QLabel *label_27;
    QLabel *label_28;
    QLabel *label_29;
    QLabel *label_30;
    QLabel *label_31;
    QLabel *label_32;
    QLabel *label_33;
    QLabel *label_34;
    QLineEdit *cycleCntEdit;
    QLineEdit *tempUpEdit;
    QLineEdit *designCapEdit;
    QLineEdit *chargeMaxEdit;
    QLineEdit *disChargeMaxEdit;
    QLineEdit *chargeShutdownEdit;
    QTextBrowser *writeBrowser;
    QPushButton *setParaButton;
    QPushButton *readParaButton;
    QLabel *label_35;
    QLabel *label_36;
    QLabel *label_37;
    QLabel *label_38;
    QLabel *label_39;
    QLabel *label_40;
    QLabel *label_41;
    QComboBox *cellNumBox;
    QComboBox *batTypeBox;
    QLabel *label_42;
    QLineEdit *tempDownEdit;
    QLabel *label_43;
    QLabel *label_44;
    QLineEdit *OverVoltageEdit;
    QLineEdit *lowVoltageEdit;
    QLabel *label_45;
    QLabel *label_46;
    QLabel *label_47;
    QLabel *label_48;
    QLabel *label_49;
    QLabel *label_50;
    QLabel *label_51;

    void setupUi(QDialog *frmMain)
    {
        if (frmMain->objectName().isEmpty())
            frmMain->setObjectName(QString::fromLatin1("frmMain"));
        frmMain->resize(820, 600);

        setupFrame(frmMain);

        stackedWidget = new QStackedWidget(frmMain);
        stackedWidget->setObjectName(QString::fromLatin1("stackedWidget"));
        stackedWidget->setStyleSheet(QString());
        // The pages are made children of the stacked widget from the start:
        // adopting a finished page later re-resolves the style of every
        // widget on it, the largest single cost of building the window.
        setupConnectionPage();
        setupStatusPage();
        setupParameterPage();
        verticalLayout->addWidget(stackedWidget);

        retranslateUi(frmMain);

        // The window selects the connection page right after, by clicking btnData.
        stackedWidget->setCurrentIndex(2);

        QMetaObject::connectSlotsByName(frmMain);
    }

    void retranslateUi(QDialog *frmMain)
    {
        frmMain->setWindowTitle(QCoreApplication::translate("frmMain", "Form"));
        labIco->setText(QString());
        labTitle->setText(QString());
        btnData->setText(QCoreApplication::translate("frmMain", "串口信息"));
        btnHelp->setText(QCoreApplication::translate("frmMain", "状态信息"));
        btnConfig->setText(QCoreApplication::translate("frmMain", "参数设置"));
#if QT_CONFIG(tooltip)
        btnMenu_Min->setToolTip(QCoreApplication::translate("frmMain", "最小化"));
#endif
        btnMenu_Min->setText(QString());
#if QT_CONFIG(tooltip)
        btnMenu_Close->setToolTip(QCoreApplication::translate("frmMain", "关闭"));
#endif
        btnMenu_Close->setText(QString());
        connect_icon_label->setText(QString());
        connect_word_label->setText(QCoreApplication::translate("frmMain", "等待连接..."));

        label->setText(QString());
        label_2->setText(QCoreApplication::translate("frmMain", "电池总电压"));
        totalVollabel->setText(QCoreApplication::translate("frmMain", "0"));
        label_4->setText(QString());
        label_5->setText(QCoreApplication::translate("frmMain", "PACK端电压"));
        packVollabel->setText(QCoreApplication::translate("frmMain", "0"));
        label_7->setText(QString());
        label_8->setText(QCoreApplication::translate("frmMain", "实际电流"));
        realCurlabel->setText(QCoreApplication::translate("frmMain", "0"));
        label_10->setText(QString());
        label_11->setText(QCoreApplication::translate("frmMain", "实际容量"));
        realCapcitylabel->setText(QCoreApplication::translate("frmMain", "0"));
        label_13->setText(QString());
        label_14->setText(QCoreApplication::translate("frmMain", "剩余容量"));
        remainCapcitylabel->setText(QCoreApplication::translate("frmMain", "0"));
        label_16->setText(QString());
        label_17->setText(QCoreApplication::translate("frmMain", "循环次数"));
        cycleCntlabel->setText(QCoreApplication::translate("frmMain", "0"));
        label_19->setText(QString());
        label_20->setText(QCoreApplication::translate("frmMain", "电量百分比"));
        powerPercentlabel->setText(QCoreApplication::translate("frmMain", "0"));
        label_22->setText(QString());
        label_23->setText(QCoreApplication::translate("frmMain", "电池温度"));
        batTemplabel->setText(QCoreApplication::translate("frmMain", "0"));
        label_25->setText(QString());
        label_26->setText(QCoreApplication::translate("frmMain", "串数"));
        cellNumlabel->setText(QCoreApplication::translate("frmMain", "0"));
        cell1iconlabel->setText(QString());
        cell1wordlabel->setText(QCoreApplication::translate("frmMain", "串1电压"));
        cellVol1label->setText(QCoreApplication::translate("frmMain", "0"));
        cell2iconlabel->setText(QString());
        cell2wordlabel->setText(QCoreApplication::translate("frmMain", "串2电压"));
        cellVol2label->setText(QCoreApplication::translate("frmMain", "0"));
        cell3iconlabel->setText(QString());
        cell3wordlabel->setText(QCoreApplication::translate("frmMain", "串3电压"));
        cellVol3label->setText(QCoreApplication::translate("frmMain", "0"));
        cell4iconlabel->setText(QString());
        cell4wordlabel->setText(QCoreApplication::translate("frmMain", "串4电压"));
        cellVol4label->setText(QCoreApplication::translate("frmMain", "0"));
        readButton->setText(QCoreApplication::translate("frmMain", "读取"));

        label_3->setText(QString());
        label_6->setText(QCoreApplication::translate("frmMain", "串数"));
        label_9->setText(QString());
        label_12->setText(QCoreApplication::translate("frmMain", "循环次数"));
        label_15->setText(QString());
        label_18->setText(QCoreApplication::translate("frmMain", "温度上限"));
        label_21->setText(QString());
        label_24->setText(QCoreApplication::translate("frmMain", "设计容量"));
        label_27->setText(QString());
        label_28->setText(QCoreApplication::translate("frmMain", "充电最大电流"));
        label_29->setText(QString());
        label_30->setText(QCoreApplication::translate("frmMain", "放电最大电流"));
        label_31->setText(QString());
        label_32->setText(QCoreApplication::translate("frmMain", "充电截止电流"));
        label_33->setText(QString());
        label_34->setText(QCoreApplication::translate("frmMain", "电池类型"));
        cycleCntEdit->setText(QCoreApplication::translate("frmMain", "0"));
        tempUpEdit->setText(QCoreApplication::translate("frmMain", "0"));
        designCapEdit->setText(QCoreApplication::translate("frmMain", "0"));
        chargeMaxEdit->setText(QCoreApplication::translate("frmMain", "0"));
        disChargeMaxEdit->setText(QCoreApplication::translate("frmMain", "0"));
        chargeShutdownEdit->setText(QCoreApplication::translate("frmMain", "0"));
        setParaButton->setText(QCoreApplication::translate("frmMain", "设置参数"));
        readParaButton->setText(QCoreApplication::translate("frmMain", "读取参数"));
        label_35->setText(QCoreApplication::translate("frmMain", "设置范围：（1-4串）"));
        label_36->setText(QCoreApplication::translate("frmMain", "设置范围：（0-5000）"));
        label_37->setText(QCoreApplication::translate("frmMain", "设置范围：（55-75）"));
        label_38->setText(QCoreApplication::translate("frmMain", "设置范围：（0-62000mAh）"));
        label_39->setText(QCoreApplication::translate("frmMain", "设置范围：（100-50000mA）"));
        label_40->setText(QCoreApplication::translate("frmMain", "设置范围：(100-50000mA）"));
        label_41->setText(QCoreApplication::translate("frmMain", "设置范围：（0-5000mA）"));
        cellNumBox->setItemText(0, QCoreApplication::translate("frmMain", "1串"));
        cellNumBox->setItemText(1, QCoreApplication::translate("frmMain", "2串"));
        cellNumBox->setItemText(2, QCoreApplication::translate("frmMain", "3串"));
        cellNumBox->setItemText(3, QCoreApplication::translate("frmMain", "4串"));
        batTypeBox->setItemText(0, QCoreApplication::translate("frmMain", "未知电池类型"));
        batTypeBox->setItemText(1, QCoreApplication::translate("frmMain", "三元锂电池"));
        batTypeBox->setItemText(2, QCoreApplication::translate("frmMain", "磷酸铁锂电池"));
        label_42->setText(QString());
        tempDownEdit->setText(QCoreApplication::translate("frmMain", "0"));
        label_43->setText(QCoreApplication::translate("frmMain", "温度下限"));
        label_44->setText(QCoreApplication::translate("frmMain", "设置范围：（-40-0）"));
        OverVoltageEdit->setText(QCoreApplication::translate("frmMain", "0"));
        lowVoltageEdit->setText(QCoreApplication::translate("frmMain", "0"));
        label_45->setText(QCoreApplication::translate("frmMain", "欠压保护值"));
        label_46->setText(QCoreApplication::translate("frmMain", "过压保护值"));
        label_47->setText(QCoreApplication::translate("frmMain", "设置范围：（2000-3200mv）"));
        label_48->setText(QCoreApplication::translate("frmMain", "三元锂：（4000-4450mv）"));
        label_49->setText(QCoreApplication::translate("frmMain", "磷酸铁锂：（3500-3750mv）"));
        label_50->setText(QString());
        label_51->setText(QString());
    }

private:
    void setupFrame(QDialog *frmMain)
    {
        verticalLayout = new QVBoxLayout(frmMain);
        verticalLayout->setSpacing(0);
        verticalLayout->setObjectName(QString::fromLatin1("verticalLayout"));
        verticalLayout->setContentsMargins(1, 1, 1, 1);
        // The connection page's status line is as wide as the window itself;
        // the window keeps its own size and lets the page clip that line.
        verticalLayout->setSizeConstraint(QLayout::SetNoConstraint);

        widgetTitle = new QWidget(frmMain);
        widgetTitle->setObjectName(QString::fromLatin1("widgetTitle"));
        FormParts::setPolicy(widgetTitle, QSizePolicy::Preferred, QSizePolicy::Fixed);
        horizontalLayout_2 = new QHBoxLayout(widgetTitle);
        horizontalLayout_2->setSpacing(10);
        horizontalLayout_2->setObjectName(QString::fromLatin1("horizontalLayout_2"));
        horizontalLayout_2->setContentsMargins(10, 0, 0, 0);

        labIco = new QLabel(widgetTitle);
        labIco->setObjectName(QString::fromLatin1("labIco"));
        labIco->setAlignment(Qt::AlignCenter);
        horizontalLayout_2->addWidget(labIco);

        labTitle = new QLabel(widgetTitle);
        labTitle->setObjectName(QString::fromLatin1("labTitle"));
        labTitle->setStyleSheet(QString());
        labTitle->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
        horizontalLayout_2->addWidget(labTitle);

        widgetTop = new QWidget(widgetTitle);
        widgetTop->setObjectName(QString::fromLatin1("widgetTop"));
        horizontalLayout_3 = new QHBoxLayout(widgetTop);
        horizontalLayout_3->setSpacing(0);
        horizontalLayout_3->setObjectName(QString::fromLatin1("horizontalLayout_3"));
        horizontalLayout_3->setContentsMargins(0, 0, 0, 0);

        btnData = navButton("btnData", ":/image/main_data.png", false);
        btnData->setChecked(false);
        horizontalLayout_3->addWidget(btnData);
        btnHelp = navButton("btnHelp", ":/image/main_help.png", true);
        horizontalLayout_3->addWidget(btnHelp);
        btnConfig = navButton("btnConfig", ":/image/main_config.png", false);
        horizontalLayout_3->addWidget(btnConfig);
        horizontalLayout_2->addWidget(widgetTop);

        horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        horizontalLayout_2->addItem(horizontalSpacer);

        widgetMenu = new QWidget(widgetTitle);
        widgetMenu->setObjectName(QString::fromLatin1("widgetMenu"));
        gridLayout_2 = new QGridLayout(widgetMenu);
        gridLayout_2->setSpacing(0);
        gridLayout_2->setObjectName(QString::fromLatin1("gridLayout_2"));
        gridLayout_2->setContentsMargins(0, 0, 0, 0);
        verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
        gridLayout_2->addItem(verticalSpacer, 1, 1, 1, 2);
        btnMenu_Min = windowButton("btnMenu_Min");
        gridLayout_2->addWidget(btnMenu_Min, 0, 1, 1, 1);
        btnMenu_Close = windowButton("btnMenu_Close");
        gridLayout_2->addWidget(btnMenu_Close, 0, 2, 1, 1);
        horizontalLayout_2->addWidget(widgetMenu);

        verticalLayout->addWidget(widgetTitle);
    }

    QToolButton *navButton(const char *name, const char *iconPath, bool emptyStyleSheet)
    {
        QToolButton *button = new QToolButton(widgetTop);
        button->setObjectName(QString::fromLatin1(name));
        FormParts::setPolicy(button, QSizePolicy::Fixed, QSizePolicy::Expanding);
        if (emptyStyleSheet)
            button->setStyleSheet(QString());
        QIcon icon;
        icon.addFile(QString::fromLatin1(iconPath), QSize(), QIcon::Normal, QIcon::Off);
        button->setIcon(icon);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        return button;
    }

    QPushButton *windowButton(const char *name)
    {
        QPushButton *button = new QPushButton(widgetMenu);
        button->setObjectName(QString::fromLatin1(name));
        FormParts::setPolicy(button, QSizePolicy::Minimum, QSizePolicy::Expanding);
        button->setMinimumSize(QSize(30, 30));
        button->setCursor(QCursor(Qt::ArrowCursor));
        button->setFocusPolicy(Qt::NoFocus);
        return button;
    }

    void setupConnectionPage()
    {
        page1 = new QWidget(stackedWidget);
        page1->setObjectName(QString::fromLatin1("page1"));
        verticalLayout_2 = new QVBoxLayout(page1);
        verticalLayout_2->setObjectName(QString::fromLatin1("verticalLayout_2"));

        connect_icon_label = new QLabel(page1);
        connect_icon_label->setObjectName(QString::fromLatin1("connect_icon_label"));
        FormParts::setFixedPolicy(connect_icon_label);
        connect_icon_label->setMinimumSize(QSize(256, 256));
        connect_icon_label->setMaximumSize(QSize(256, 256));
        connect_icon_label->setStyleSheet(
            QString::fromLatin1("background-image:url(:/mypic/disconnect.png)"));
        connect_icon_label->setAlignment(Qt::AlignCenter);
        verticalLayout_2->addWidget(connect_icon_label, 0, Qt::AlignHCenter);

        connect_word_label = new QLabel(page1);
        connect_word_label->setObjectName(QString::fromLatin1("connect_word_label"));
        FormParts::setFixedPolicy(connect_word_label);
        connect_word_label->setMinimumSize(QSize(800, 60));
        connect_word_label->setMaximumSize(QSize(800, 60));
        connect_word_label->setFont(FormParts::heiti(24, true));
        connect_word_label->setStyleSheet(QString::fromLatin1("color:rgb(255, 255, 255)"));
        connect_word_label->setAlignment(Qt::AlignCenter);
        verticalLayout_2->addWidget(connect_word_label);

        stackedWidget->addWidget(page1);
    }

    void setupStatusPage()
    {
        using namespace FormParts;
        page2 = new QWidget(stackedWidget);
        page2->setObjectName(QString::fromLatin1("page2"));
        const QFont captionFont = heiti(16, true);

        // Each value item: picture, orange caption, white value.
        auto item = [&](QLabel *&picture, const char *pictureName, int px, int py, const char *file,
                        QLabel *&caption, const char *captionName, int cx, int cy, QLabel *&value,
                        const char *valueName, int vx, int vy) {
            picture = pictureLabel(page2, pictureName, px, py, file);
            caption = textLabel(page2, captionName, cx, cy, 120, 20, captionFont, Orange, true);
            value = textLabel(page2, valueName, vx, vy, 120, 20, captionFont, White, true);
        };
        item(label, "label", 20, 20, "voltage.png", label_2, "label_2", 90, 20, totalVollabel,
             "totalVollabel", 90, 60);
        item(label_4, "label_4", 230, 20, "pack.png", label_5, "label_5", 300, 20, packVollabel,
             "packVollabel", 300, 60);
        item(label_7, "label_7", 440, 20, "batVol.png", label_8, "label_8", 510, 20, realCurlabel,
             "realCurlabel", 510, 60);
        item(label_10, "label_10", 620, 20, "totalCapcity.png", label_11, "label_11", 690, 20,
             realCapcitylabel, "realCapcitylabel", 690, 60);
        item(label_13, "label_13", 20, 110, "remainCapcity.png", label_14, "label_14", 90, 100,
             remainCapcitylabel, "remainCapcitylabel", 90, 140);
        item(label_16, "label_16", 230, 110, "cycleCnt.png", label_17, "label_17", 300, 100,
             cycleCntlabel, "cycleCntlabel", 300, 140);
        item(label_19, "label_19", 440, 100, "batPercent.png", label_20, "label_20", 510, 100,
             powerPercentlabel, "powerPercentlabel", 510, 140);
        item(label_22, "label_22", 620, 110, "batTemperature.png", label_23, "label_23", 690, 100,
             batTemplabel, "batTemplabel", 690, 140);
        item(label_25, "label_25", 330, 200, "cellnum.png", label_26, "label_26", 400, 200,
             cellNumlabel, "cellNumlabel", 400, 240);
        item(cell1iconlabel, "cell1iconlabel", 20, 310, "V1.png", cell1wordlabel, "cell1wordlabel",
             80, 300, cellVol1label, "cellVol1label", 80, 340);
        item(cell2iconlabel, "cell2iconlabel", 230, 300, "V2.png", cell2wordlabel, "cell2wordlabel",
             290, 300, cellVol2label, "cellVol2label", 290, 340);
        item(cell3iconlabel, "cell3iconlabel", 410, 290, "V3.png", cell3wordlabel, "cell3wordlabel",
             470, 300, cellVol3label, "cellVol3label", 480, 340);
        item(cell4iconlabel, "cell4iconlabel", 600, 300, "V4.png", cell4wordlabel, "cell4wordlabel",
             660, 300, cellVol4label, "cellVol4label", 660, 340);

        readButton = new QPushButton(page2);
        readButton->setObjectName(QString::fromLatin1("readButton"));
        readButton->setGeometry(QRect(650, 440, 131, 61));
        readButton->setFont(heiti(16, true));
        readButton->setStyleSheet(QString::fromLatin1(Orange));

        readPageBrowser = new QTextBrowser(page2);
        readPageBrowser->setObjectName(QString::fromLatin1("readPageBrowser"));
        readPageBrowser->setGeometry(QRect(20, 400, 611, 121));
        readPageBrowser->setFont(heiti(18, false));
        readPageBrowser->setStyleSheet(QString());

        stackedWidget->addWidget(page2);
    }

    void setupParameterPage()
    {
        using namespace FormParts;
        page3 = new QWidget(stackedWidget);
        page3->setObjectName(QString::fromLatin1("page3"));
        const QFont inputFont = heiti(16, true);
        const QFont hintFont = heiti(8, true);

        auto caption = [&](const char *name, int x, int y, int w) {
            return textLabel(page3, name, x, y, w, 20, inputFont, Green, true);
        };
        auto hint = [&](const char *name, int x, int y, int w) {
            return textLabel(page3, name, x, y, w, 20, hintFont, Red, false);
        };
        auto edit = [&](const char *name, int x, int y) {
            QLineEdit *lineEdit = placeFixed<QLineEdit>(page3, name, x, y, 120, 32);
            lineEdit->setFont(inputFont);
            lineEdit->setStyleSheet(QString::fromLatin1(Green));
            lineEdit->setAlignment(Qt::AlignCenter);
            return lineEdit;
        };
        auto combo = [&](const char *name, int x, int y, int w, int items) {
            QComboBox *box = placeFixed<QComboBox>(page3, name, x, y, w, 32);
            for (int i = 0; i < items; ++i)
                box->addItem(QString());
            box->setFont(inputFont);
            box->setStyleSheet(QString::fromLatin1(Green));
            box->setLayoutDirection(Qt::LeftToRight);
            return box;
        };
        auto button = [&](const char *name, int x, int y, const char *styleSheet) {
            QPushButton *pushButton = new QPushButton(page3);
            pushButton->setObjectName(QString::fromLatin1(name));
            pushButton->setGeometry(QRect(x, y, 131, 41));
            pushButton->setFont(inputFont);
            pushButton->setStyleSheet(QString::fromLatin1(styleSheet));
            return pushButton;
        };

        label_3 = pictureLabel(page3, "label_3", 700, 170, "cellnum2.png");
        label_6 = caption("label_6", 670, 240, 120);
        label_9 = pictureLabel(page3, "label_9", 10, 40, "setCycle.png");
        label_12 = caption("label_12", 80, 30, 120);
        label_15 = pictureLabel(page3, "label_15", 220, 40, "tempRange.png");
        label_18 = caption("label_18", 300, 30, 120);
        label_21 = pictureLabel(page3, "label_21", 0, 160, "designCapcity.png");
        label_24 = caption("label_24", 70, 150, 120);
        label_27 = pictureLabel(page3, "label_27", 220, 160, "chargeMax.png");
        label_28 = caption("label_28", 290, 150, 140);
        label_29 = pictureLabel(page3, "label_29", 430, 160, "dischargeMax.png");
        label_30 = caption("label_30", 500, 150, 140);
        label_31 = pictureLabel(page3, "label_31", 10, 290, "shudownMax.png");
        label_32 = caption("label_32", 80, 280, 140);
        label_33 = pictureLabel(page3, "label_33", 710, 20, "batType.png");
        label_34 = caption("label_34", 670, 80, 120);
        cycleCntEdit = edit("cycleCntEdit", 80, 60);
        tempUpEdit = edit("tempUpEdit", 300, 60);
        designCapEdit = edit("designCapEdit", 80, 180);
        chargeMaxEdit = edit("chargeMaxEdit", 290, 180);
        disChargeMaxEdit = edit("disChargeMaxEdit", 510, 180);
        chargeShutdownEdit = edit("chargeShutdownEdit", 80, 310);

        writeBrowser = new QTextBrowser(page3);
        writeBrowser->setObjectName(QString::fromLatin1("writeBrowser"));
        writeBrowser->setGeometry(QRect(20, 380, 601, 141));
        writeBrowser->setFont(heiti(18, true));
        writeBrowser->setStyleSheet(QString::fromLatin1(Green));

        setParaButton = button("setParaButton", 660, 460, Green);
        setParaButton->setEnabled(false);
        readParaButton = button("readParaButton", 660, 410, Orange);

        label_35 = hint("label_35", 680, 310, 120);
        label_36 = hint("label_36", 60, 100, 140);
        label_37 = hint("label_37", 290, 100, 140);
        label_38 = hint("label_38", 20, 230, 160);
        label_39 = hint("label_39", 270, 230, 160);
        label_40 = hint("label_40", 480, 230, 160);
        label_41 = hint("label_41", 50, 350, 140);
        cellNumBox = combo("cellNumBox", 680, 270, 120, 4);
        batTypeBox = combo("batTypeBox", 650, 120, 160, 3);
        batTypeBox->setEnabled(false);
        label_42 = pictureLabel(page3, "label_42", 430, 40, "tempRange.png");
        tempDownEdit = edit("tempDownEdit", 500, 60);
        label_43 = caption("label_43", 500, 30, 120);
        label_44 = hint("label_44", 500, 100, 140);
        OverVoltageEdit = edit("OverVoltageEdit", 290, 310);
        lowVoltageEdit = edit("lowVoltageEdit", 510, 310);
        label_45 = caption("label_45", 500, 270, 140);
        label_46 = caption("label_46", 290, 270, 140);
        label_47 = hint("label_47", 510, 350, 160);
        label_48 = hint("label_48", 290, 340, 1600);
        label_49 = hint("label_49", 290, 360, 160);
        label_50 = pictureLabel(page3, "label_50", 220, 280, "overVol.png");
        label_51 = pictureLabel(page3, "label_51", 440, 280, "blowVol.png");

        stackedWidget->addWidget(page3);
    }
};
