// The window in Chinese and in English: which language the desktop gives, every text of every
// page through the catalogue, English that fits the fixed layout wherever the Chinese does, and
// the worked status and parameter flows against the simulated BMS in both languages.

#include "bms/protocol.h"
#include "core_helper/qthelper.h"
#include "frmmainprobe.h"
#include "link/portlist.h"
#include "tests/support/offscreenscreens.h"
#include "tools/bms-sim/simulatedbms.h"

#include <QComboBox>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Blank lines are dropped, so the tests can compare a log line for line however the browser spaces
// its paragraphs. The callers that take last() need at least one line to be there.
QStringList lines(const QTextBrowser *browser)
{
    return browser->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Every text a person can see or hear (tool tips, window title, combo box items) on the window.
QStringList shownTexts(const frmMain &w)
{
    // findChildren() returns descendants only, so the window's own title has to be put in by hand.
    QStringList texts{w.windowTitle()};
    const QList<QWidget *> widgets = w.findChildren<QWidget *>();
    for (const QWidget *widget : widgets) {
        texts << widget->toolTip();
        if (auto *label = qobject_cast<const QLabel *>(widget))
            texts << label->text();
        else if (auto *button = qobject_cast<const QAbstractButton *>(widget))
            texts << button->text();
        else if (auto *box = qobject_cast<const QComboBox *>(widget))
            for (int i = 0; i < box->count(); ++i)
                texts << box->itemText(i);
    }
    // Widgets without a tool tip or caption have each added an empty string.
    texts.removeAll(QString());
    return texts;
}

bool hasChinese(const QString &text)
{
    // Static, so the pattern is built once. It matches ideographs, not the full-width punctuation
    // that Chinese text shares with other scripts: "：" alone does not count as Chinese.
    static const QRegularExpression han(QStringLiteral("\\p{Han}"));
    return text.contains(han);
}

// The widgets of `area` whose text does not show whole on `page`: object name, and what of
// the text is cut off. A centred label's text overflows on both sides, a left-aligned one's on
// the right; and anything beyond the page's edge is not seen.
QMap<QString, QString> clippedTexts(QWidget *area, QWidget *page)
{
    // Keyed by object name, so that the Chinese and English results of one page can be compared;
    // two widgets of the same name share one entry.
    QMap<QString, QString> clipped;
    const QList<QWidget *> widgets = area->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        // Asks whether the widget would show if `area` did, so a label hidden on purpose is not
        // reported.
        if (!widget->isVisibleTo(area))
            continue;
        // Page coordinates, so that a widget in a nested container is measured against the page's
        // edge. mapTo() requires `page` to be an ancestor of the widget.
        const QRect box(widget->mapTo(page, QPoint(0, 0)), widget->size());
        const int pageRight = page->width();
        int left = box.left();
        int right = 0;
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            // Wrapped text grows downwards, so a one-line width says nothing about it; the adapter
            // hint's height is checked in englishFitsWhereChineseFits() instead.
            if (label->wordWrap() || label->text().isEmpty())
                continue;
            const int needed = QFontMetrics(label->font()).horizontalAdvance(label->text())
                + 2 * label->margin();
            // A centred text 120 wide in a label 100 wide at x 50 starts at 50 + (100 - 120) / 2 =
            // 40 and ends at 160, while the label shows 50 to 150: cut on both sides.
            if (label->alignment() & Qt::AlignHCenter)
                left = box.left() + (box.width() - needed) / 2;
            right = left + needed;
        } else if (qobject_cast<QAbstractButton *>(widget) || qobject_cast<QComboBox *>(widget)) {
            // the text with the style's padding (and a combo box's arrow), from the left edge
            right = box.left() + widget->sizeHint().width();
        } else {
            continue;
        }
        // Left plus width, not QRect::right(), which is one pixel less. `right` is counted the
        // same way, so a text ending exactly on the edge still fits.
        const int visibleRight = qMin(box.left() + box.width(), pageRight);
        if (left < box.left() || right > visibleRight)
            clipped.insert(widget->objectName(),
                           QStringLiteral("needs x %1 to %2, shows %3 to %4")
                               .arg(left)
                               .arg(right)
                               .arg(box.left())
                               .arg(visibleRight));
    }
    return clipped;
}

// Indexed by the page number of englishFitsWhereChineseFits_data(), so the order matters: 0 opens
// the connection page, 1 the status page and 2 the parameter page, whatever the button names
// suggest.
const char *const Pages[] = {"btnData", "btnHelp", "btnConfig"};

} // namespace

// Each _data() slot supplies the rows of the test with the same name, and Qt Test runs init() and
// cleanup() around each row. The rows share this one object, so whatever a test leaves in `ports`
// has to be cleared before the next.
class tst_Language : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void languageFollowsTheDesktop_data();
    void languageFollowsTheDesktop();
    void environmentReachesTheChoice_data();
    void environmentReachesTheChoice();
    void languageOption_data();
    void languageOption();

    void everyPageSpeaksTheLanguage_data();
    void everyPageSpeaksTheLanguage();
    void englishFitsWhereChineseFits_data();
    void englishFitsWhereChineseFits();
    void everyRangeFailureHasItsEnglish();

    void workedStatusFlow_data();
    void workedStatusFlow();
    void workedParameterFlow_data();
    void workedParameterFlow();

private:
    // What the window finds when it asks for serial ports. Empty unless a test adds the simulated
    // adapter.
    QList<SerialPortEntry> ports;
};

void tst_Language::initTestCase()
{
    // As start-up dresses the window.
    QtHelper::setFont(12);
    // The font and the style sheet decide text widths and size hints, so the fit test measures
    // something real only with both in place.
    QtHelper::setStyle(QStringLiteral(":/qss/blacksoft.css"));
}

void tst_Language::init()
{
    // The object outlives the rows, so a port of the previous row's simulator would otherwise
    // still be listed.
    ports.clear();
    // The lambda reads `ports` when it is called, not now, so a test may append its port after
    // init() and the window still sees it.
    setSerialPortLister([this] { return ports; });
}

void tst_Language::cleanup()
{
    // The lister is global and the lambda holds `this`; replacing it here keeps it from reaching
    // past the test it was set for.
    setSerialPortLister({});
}

// The rows fix the rule: the first Chinese or English entry decides and other languages are passed
// over. {"de", "de-DE", "zh-CN", "zh"} therefore gives Chinese, while {"en-GB", "zh-CN"} stops at
// English. With neither in the list the answer is English, except for the C locale, which gives
// Chinese.
void tst_Language::languageFollowsTheDesktop_data()
{
    QTest::addColumn<QStringList>("uiLanguages");
    QTest::addColumn<UiLanguage>("expected");

    const auto zh = UiLanguage::Chinese;
    const auto en = UiLanguage::English;
    QTest::newRow("Chinese of China") << QStringList{"zh-CN", "zh-Hans-CN", "zh"} << zh;
    QTest::newRow("Chinese of Taiwan") << QStringList{"zh-TW", "zh-Hant-TW"} << zh;
    QTest::newRow("English") << QStringList{"en-US", "en-Latn-US", "en"} << en;
    QTest::newRow("German") << QStringList{"de-DE", "de-Latn-DE", "de"} << en;
    QTest::newRow("C or POSIX locale") << QStringList{"C"} << zh;
    QTest::newRow("German, then Chinese") << QStringList{"de", "de-DE", "zh-CN", "zh"} << zh;
    QTest::newRow("English before Chinese") << QStringList{"en-GB", "zh-CN"} << en;
    // "zha" is a language code of its own, so the whole code must be compared, not its first two
    // letters.
    QTest::newRow("a code that only starts like Chinese") << QStringList{"zha"} << en;
}

void tst_Language::languageFollowsTheDesktop()
{
    QFETCH(QStringList, uiLanguages);
    QFETCH(UiLanguage, expected);
    QCOMPARE(languageForUiLanguages(uiLanguages), expected);
}

void tst_Language::environmentReachesTheChoice_data()
{
    QTest::addColumn<QStringList>("environment");
    // Exactly what main() prints for --print-language: the language, then " C" when isCLocale()
    // holds.
    QTest::addColumn<QString>("expected");

    // The window's language, and "C" where the toolkit keeps its built-in texts.
    QTest::newRow("LANG Chinese") << QStringList{"LANG=zh_CN.UTF-8"} << "zh";
    QTest::newRow("LANG English") << QStringList{"LANG=en_US.UTF-8"} << "en";
    QTest::newRow("LANG German") << QStringList{"LANG=de_DE.UTF-8"} << "en";
    QTest::newRow("LANG C") << QStringList{"LANG=C"} << "zh C";
    QTest::newRow("LANG C.UTF-8") << QStringList{"LANG=C.UTF-8"} << "zh C";
    QTest::newRow("LANG POSIX") << QStringList{"LANG=POSIX"} << "zh C";
    QTest::newRow("nothing set") << QStringList{} << "zh C";
    // The precedence rows set two variables that disagree, so the expected answer shows which one
    // won.
    QTest::newRow("LC_ALL over LANG")
        << QStringList{"LANG=zh_CN.UTF-8", "LC_ALL=en_GB.UTF-8"} << "en";
    QTest::newRow("LC_MESSAGES over LANG")
        << QStringList{"LANG=C", "LC_MESSAGES=en_US.UTF-8"} << "en";
    // LANGUAGE is a colon-separated list in order of preference: German is passed over and zh_CN
    // decides.
    QTest::newRow("LANGUAGE list with a Chinese fallback")
        << QStringList{"LANG=de_DE.UTF-8", "LANGUAGE=de:zh_CN"} << "zh";
}

// What the desktop's variables become through QLocale, in a process of their own.
void tst_Language::environmentReachesTheChoice()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, expected);

    // The marker variable added below matters most to the "nothing set" row, whose list is
    // otherwise empty and would let this process's own LANG through.
    QProcess child;
    // Nothing else of this process's environment: an empty list would inherit all of it.
    child.setEnvironment(environment << QStringLiteral("BMSTOOL_LANGUAGE_TEST=1"));
    // Runs this same test binary again. main() takes the --print-language branch only when that is
    // the sole argument, so adding another here would start the whole test run in the child.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--print-language")});
    // Also false when the child could not be started, so the checks below read the result of a
    // finished process.
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(QString::fromLatin1(child.readAllStandardOutput()).trimmed(), expected);
}

void tst_Language::languageOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    // 0 for help, 2 for each usage error.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // a piece of what it prints

    QTest::newRow("help names the option") << QStringList{"--help"} << 0 << "--language <zh|en>";
    QTest::newRow("unknown language")
        << QStringList{"--language", "fr"} << 2
        << "bmstool: unknown language 'fr' for --language: use zh or en";
    QTest::newRow("language without a value")
        << QStringList{"--language"} << 2 << "Missing value after '--language'";
    QTest::newRow("unknown option") << QStringList{"--colour"} << 2 << "Unknown option 'colour'";
}

// The real program's command line: it never opens its window on a usage error.
void tst_Language::languageOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);

    QProcess bmstool;
    // Unlike the child above, the program keeps this process's environment, and only the platform
    // plugin is replaced so that no display is needed.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    bmstool.setProcessEnvironment(environment);
    bmstool.start(QStringLiteral(BMSTOOL_PATH), arguments);
    // This is also what catches a window opened by mistake: the program would sit in its event
    // loop and the wait would run out after ten seconds.
    QVERIFY(bmstool.waitForFinished(10000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(bmstool.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bmstool.exitCode(), exitCode);
    // Both channels are joined, so a row need not say whether its text goes to standard output or
    // standard error.
    const QString printed = QString::fromUtf8(bmstool.readAllStandardOutput())
        + QString::fromUtf8(bmstool.readAllStandardError());
    QVERIFY2(printed.contains(output), qPrintable(printed));
}

void tst_Language::everyPageSpeaksTheLanguage_data()
{
    QTest::addColumn<UiLanguage>("language");
    QTest::addColumn<QString>("page");
    // The button names do not match the pages they open: btnHelp leads to the status page and
    // btnData to the connection page.
    QTest::addColumn<QString>("pageButton");
    QTest::addColumn<QStringList>("samples"); // object name, then its text

    const auto zh = UiLanguage::Chinese;
    const auto en = UiLanguage::English;
    QTest::newRow("connection page, Chinese")
        << zh << "page1"
        << "btnData" << QStringList{"labTitle", "电池模块管理工具",   "btnData",
                                    "串口信息", "connect_word_label", "等待连接..."};
    QTest::newRow("connection page, English")
        << en << "page1"
        << "btnData" << QStringList{"labTitle",
                                    "BMS Tool",
                                    "btnData",
                                    "Connection",
                                    "btnHelp",
                                    "Status",
                                    "btnConfig",
                                    "Settings",
                                    "connect_word_label",
                                    "Waiting for connection..."};
    QTest::newRow("status page, Chinese")
        << zh << "page2"
        << "btnHelp"
        << QStringList{"label_2", "电池总电压", "cell3wordlabel", "串3电压", "readButton", "读取"};
    QTest::newRow("status page, English")
        << en << "page2"
        << "btnHelp"
        << QStringList{"label_2", "Total V", "cell3wordlabel", "Cell 3", "readButton", "Read"};
    QTest::newRow("parameter page, Chinese")
        << zh << "page3"
        << "btnConfig"
        << QStringList{"label_30",      "放电最大电流", "label_49", "磷酸铁锂：（3500-3750mv）",
                       "setParaButton", "设置参数"};
    QTest::newRow("parameter page, English")
        << en << "page3"
        << "btnConfig"
        << QStringList{"label_30",      "Max disch.", "label_49",       "LiFePO4: 3500-3750 mV",
                       "setParaButton", "Write",      "readParaButton", "Read"};
}

// The samples show that the catalogue reached the page; under English, not one Chinese
// character is left anywhere on the window.
void tst_Language::everyPageSpeaksTheLanguage()
{
    QFETCH(UiLanguage, language);
    QFETCH(QString, page);
    QFETCH(QString, pageButton);
    QFETCH(QStringList, samples);

    // Declared before the window so that the window is built under this language and is destroyed
    // before the scope ends. The other tests keep the same order.
    LanguageScope scope(language);
    QVERIFY(scope.installed);
    frmMain w;
    Ui_frmMain *ui = FrmMainProbe(w).ui();
    w.findChild<QAbstractButton *>(pageButton)->click();
    QCOMPARE(ui->stackedWidget->currentWidget()->objectName(), page);
    // Names and texts alternate, so the step is two: six strings give the pairs at 0, 2 and 4.
    for (int i = 0; i + 1 < samples.size(); i += 2) {
        QWidget *widget = w.findChild<QWidget *>(samples[i]);
        QVERIFY2(widget, qPrintable(samples[i]));
        // A sample has to name a label or a button; anything that is not a label is read as a
        // button.
        const QString text = qobject_cast<QLabel *>(widget)
            ? qobject_cast<QLabel *>(widget)->text()
            : qobject_cast<QAbstractButton *>(widget)->text();
        QCOMPARE(text, samples[i + 1]);
    }
    QCOMPARE(w.windowTitle(), ui->labTitle->text());

    if (language == UiLanguage::English) {
        // findChildren() does not care what is visible, so this covers the pages that are not open
        // as well.
        QStringList left = shownTexts(w);
        left.erase(std::remove_if(left.begin(), left.end(),
                                  [](const QString &text) { return !hasChinese(text); }),
                   left.end());
        QCOMPARE(left, QStringList());
    }
}

void tst_Language::englishFitsWhereChineseFits_data()
{
    QTest::addColumn<int>("page");
    QTest::newRow("connection page") << 0;
    QTest::newRow("status page") << 1;
    QTest::newRow("parameter page") << 2;
}

// At start-up's 800 x 600, with its font and theme. BMSTOOL_RENDER_DIR, when set, receives a
// picture of the page in each language to look at.
void tst_Language::englishFitsWhereChineseFits()
{
    QFETCH(int, page);
    // By language, then by object name. Both languages are collected before anything is compared.
    QMap<UiLanguage, QMap<QString, QString>> clipped;
    // A fresh window for each language, so no text or layout is carried over from the other.
    for (const UiLanguage language : {UiLanguage::Chinese, UiLanguage::English}) {
        LanguageScope scope(language);
        frmMain w;
        Ui_frmMain *ui = FrmMainProbe(w).ui();
        w.resize(800, 600);
        w.show();
        // Geometry is settled only once the window is shown; measured earlier, the widgets could
        // still have their default sizes.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.findChild<QAbstractButton *>(Pages[page])->click();
        if (page == 0) // the longest line the connection page can get
            FrmMainProbe(w).adapterHint()->showText(
                AdapterHint::tr("没有打开 %1 的权限（属于 %2 组）。解决：sudo usermod -aG %2 "
                                "$USER 后重新登录；或安装 bmstool 软件包，其 udev 规则让桌面用户"
                                "直接使用适配器")
                    .arg(QStringLiteral("/dev/ttyUSB0"), QStringLiteral("dialout"))
                + QLatin1Char('\n')
                + AdapterHint::tr("ModemManager 正在运行，可能会探测适配器：sudo systemctl stop "
                                  "ModemManager"));
        // Lets the layout requests posted by the click and the new hint text run before anything
        // is drawn or measured.
        QCoreApplication::processEvents();
        const QString folder = qEnvironmentVariable("BMSTOOL_RENDER_DIR");
        if (!folder.isEmpty()) {
            // The connection page in Chinese becomes page1-zh.png. The folder must already exist,
            // since save() does not create it, and a failed save fails the test.
            const QString name = QStringLiteral("%1/page%2-%3.png")
                                     .arg(folder)
                                     .arg(page + 1)
                                     .arg(language == UiLanguage::English ? "en" : "zh");
            QVERIFY(w.grab().save(name));
        }

        QWidget *shown = ui->stackedWidget->currentWidget();
        clipped[language] = clippedTexts(shown, shown);
        // The title area is measured against the whole window, not against the page.
        clipped[language].insert(clippedTexts(ui->widgetTitle, &w));
        if (page == 0) {
            const QLabel *hint = FrmMainProbe(w).adapterHint()->label();
            QVERIFY(hint->isVisible());
            QCOMPARE(hint->height(), hint->heightForWidth(hint->width())); // not cut off below
            // QRect::bottom() is the last row inside, so touching is allowed: a label at 300 with
            // height 20 ends at 319, and a hint starting at 320 passes.
            QVERIFY(hint->geometry().top() > ui->connect_word_label->geometry().bottom());
            // and follows the waiting text when the window is maximised
            w.resize(1200, 900);
            QCoreApplication::processEvents();
            QVERIFY(hint->geometry().top() > ui->connect_word_label->geometry().bottom());
            QCOMPARE(hint->geometry().center().x(), ui->page1->rect().center().x());
        }
    }
    // Only names are compared, not amounts: a text cut off in both languages passes, even when the
    // English one loses more.
    const QMap<QString, QString> english = clipped[UiLanguage::English];
    for (auto it = english.cbegin(); it != english.cend(); ++it)
        QVERIFY2(
            clipped[UiLanguage::Chinese].contains(it.key()),
            qPrintable(
                QStringLiteral("%1 is clipped in English only: %2").arg(it.key(), it.value())));
}

// bms keeps its failure lines in Chinese for bmsctl; the window finds their English by the
// Chinese text, so a line that bms adds or rewords must reach the catalogue too.
void tst_Language::everyRangeFailureHasItsEnglish()
{
    // Without the English catalogue translate() would hand back the Chinese source for every line.
    LanguageScope scope(UiLanguage::English);
    int tested = 0;
    // Steps through the enumerators as integers, both ends included. A field added outside
    // BatteryType to OverVoltage is not tested unless these bounds move too.
    for (int field = int(bms::ConfigField::BatteryType);
         field <= int(bms::ConfigField::OverVoltage); ++field) {
        // The limits may depend on the battery type, and so may the failure line, so each field is
        // tried with each type.
        for (const quint8 type : {quint8(0), quint8(1), quint8(2)}) {
            bms::WriteRange range;
            // False means there is no range for this field and type, and so no failure line to
            // translate.
            if (!bms::writeRange(bms::ConfigField(field), type, range))
                continue;
            // translate() returns its source when the catalogue has no entry, so a missing
            // translation shows up as Chinese characters left in the result.
            const QString english = QCoreApplication::translate("WriteRange", range.failure);
            QVERIFY2(!hasChinese(english), range.failure);
            ++tested;
        }
    }
    // Keeps the test from passing on nothing, should writeRange() turn every combination down.
    QVERIFY(tested > 0);
}

void tst_Language::workedStatusFlow_data()
{
    QTest::addColumn<UiLanguage>("language");
    QTest::addColumn<QString>("stopCaption");
    // The whole log, not a part of it: one extra or repeated line fails the comparison.
    QTest::addColumn<QStringList>("log");

    QTest::newRow("Chinese") << UiLanguage::Chinese << "停止"
                             << QStringList{"读取电池组信息中,请等待...", "开始读取电池组信息...",
                                            "读取成功"};
    QTest::newRow("English") << UiLanguage::English << "Stop"
                             << QStringList{"Reading the pack status, please wait...",
                                            "Requesting the pack status...", "Status read"};
}

void tst_Language::workedStatusFlow()
{
    QFETCH(UiLanguage, language);
    QFETCH(QString, stopCaption);
    QFETCH(QStringList, log);

    LanguageScope scope(language);
    SimulatedBms sim;
    QVERIFY(sim.plug());
    // The port must be listed before scanAndLink() looks for it, and its path is known only once
    // the simulator is plugged in.
    ports << adapterPort(sim.portPath());
    frmMain w;
    FrmMainProbe probe(w);
    Ui_frmMain *ui = probe.ui();
    QVERIFY(probe.scanAndLink());
    QCOMPARE(ui->connect_word_label->text(),
             language == UiLanguage::English ? QStringLiteral("Device connected")
                                             : QString::fromUtf8("设备已经连接成功"));

    ui->btnHelp->click();
    ui->readButton->click();
    // Waits for the reply to come through the event loop. The values after it are compared at
    // once, so they must be filled in by the time the total voltage shows.
    QTRY_COMPARE(ui->totalVollabel->text(), QStringLiteral("13.207V"));
    QCOMPARE(ui->cellVol3label->text(), QStringLiteral("3.305V"));
    QCOMPARE(ui->realCurlabel->text(), QStringLiteral("-1.500A"));
    QCOMPARE(ui->batTemplabel->text(), QString::fromUtf8("25.3°C"));
    // While periodic reading is on, the read button carries the stop caption; the second press
    // below relies on that state.
    QCOMPARE(ui->readButton->text(), stopCaption);
    QCOMPARE(lines(ui->readPageBrowser), log);

    // The caption does not decide: the second press stops in either language.
    ui->readButton->click();
    QCOMPARE(probe.autoTaskFlag(), 0);
    QVERIFY(!probe.autoTaskTimer()->isActive());

    // Nor does it on the navigation: periodic reading pauses off the page and resumes on it.
    ui->readButton->click();
    // Leaving the page stops the timer without another press of the read button, and coming back
    // starts it again, so the wish to read outlives the pause.
    ui->btnConfig->click();
    QVERIFY(!probe.autoTaskTimer()->isActive());
    ui->btnHelp->click();
    QVERIFY(probe.autoTaskTimer()->isActive());
}

void tst_Language::workedParameterFlow_data()
{
    QTest::addColumn<UiLanguage>("language");
    QTest::addColumn<bool>("toolkitTexts"); // false: the C locale's
    QTest::addColumn<QStringList>("texts"); // read line, range error, range box, box title,
                                            // OK caption, success line, success box

    QTest::newRow("Chinese") << UiLanguage::Chinese << true
                             << QStringList{"配置读取成功",
                                            "错误：磷酸铁锂过压保护值设置超限",
                                            "存在参数设置超出范围，请重新设置\r\n",
                                            "提示",
                                            "确定",
                                            "参数设置成功",
                                            "参数设置成功！\r\n"};
    // Differs from the row above in one text only: the window stays Chinese, but the toolkit's own
    // button says "OK" instead of "确定".
    QTest::newRow("C locale: Chinese, the toolkit as built")
        << UiLanguage::Chinese << false
        << QStringList{"配置读取成功",
                       "错误：磷酸铁锂过压保护值设置超限",
                       "存在参数设置超出范围，请重新设置\r\n",
                       "提示",
                       "OK",
                       "参数设置成功",
                       "参数设置成功！\r\n"};
    QTest::newRow("English") << UiLanguage::English << true
                             << QStringList{"Settings read",
                                            "Error: over-voltage protection (LiFePO4) out of range",
                                            "Some values are out of range: please correct them\r\n",
                                            "Notice",
                                            "OK",
                                            "Settings written",
                                            "Settings written!\r\n"};
}

void tst_Language::workedParameterFlow()
{
    QFETCH(UiLanguage, language);
    QFETCH(bool, toolkitTexts);
    QFETCH(QStringList, texts);

    // With `toolkitTexts` false only the window's texts follow the language, which shows in the
    // caption of the box's OK button.
    LanguageScope scope(language, toolkitTexts);
    SimulatedBms sim;
    QVERIFY(sim.plug());
    ports << adapterPort(sim.portPath());
    frmMain w;
    Ui_frmMain *ui = FrmMainProbe(w).ui();
    QVERIFY(FrmMainProbe(w).scanAndLink());
    ui->btnConfig->click();
    ui->readParaButton->click();
    // The write button becomes enabled once the settings have been read, so this is the wait for
    // the reply.
    QTRY_VERIFY(ui->setParaButton->isEnabled());
    QCOMPARE(lines(ui->writeBrowser).last(), texts[0]);
    // The simulator's own value, which both write attempts below send unchanged; only the battery
    // type differs between them.
    QCOMPARE(ui->OverVoltageEdit->text(), QStringLiteral("4200"));

    // 4200 mV is out of range for a LiFePO4 pack.
    ui->batTypeBox->setCurrentIndex(2);
    // Declared outside the block, because it is read after the closer that fills it has gone.
    SeenBox refused;
    {
        // Must be in place before the click: a modal box would hold click() until something closes
        // it.
        BoxCloser closer(&refused);
        ui->setParaButton->click();
        QTRY_VERIFY(refused.seen);
    }
    QCOMPARE(lines(ui->writeBrowser).last(), texts[1]);
    QCOMPARE(refused.text, texts[2]);
    QCOMPARE(refused.title, texts[3]);
    QCOMPARE(refused.okText, texts[4]);

    // The same 4200 mV is within range for this type, so the refusal came from the pairing of
    // value and type.
    ui->batTypeBox->setCurrentIndex(1);
    SeenBox accepted;
    {
        BoxCloser closer(&accepted);
        ui->setParaButton->click();
        // This box appears only after the settings have gone to the simulator and been answered,
        // hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(accepted.seen, 5000);
    }
    QCOMPARE(lines(ui->writeBrowser).last(), texts[5]);
    QCOMPARE(accepted.text, texts[6]);
    QCOMPARE(accepted.title, texts[3]);
}

// The binary plays two parts: the test run itself, and the small child process that
// environmentReachesTheChoice() starts.
int main(int argc, char **argv)
{
    // Handled before Qt Test sees the arguments, since it would reject an option it does not know.
    if (argc == 2 && qstrcmp(argv[1], "--print-language") == 0) {
        // A core application is enough to ask for the locale, so the child needs neither a display
        // nor a platform plugin in its bare environment.
        QCoreApplication app(argc, argv);
        const QStringList uiLanguages = QLocale::system().uiLanguages();
        const UiLanguage language = languageForUiLanguages(uiLanguages);
        std::printf("%s%s\n", language == UiLanguage::English ? "en" : "zh",
                    isCLocale(uiLanguages) ? " C" : "");
        return 0;
    }
    // One fixed screen at 96 dpi and a scale of 1, so that the pixel measurements do not depend on
    // the machine's display. It is large enough for the 1200 x 900 window of the fit test.
    static const char screens[] = R"({"screens": [{"name": "desk", "x": 0, "y": 0,
        "width": 1920, "height": 1040, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    return runOnOffscreenScreens<tst_Language>(argc, argv, QByteArray(screens));
}

#include "tst_language.moc"
