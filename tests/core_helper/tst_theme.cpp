#include "core_helper/qthelper.h"

#include <QApplication>
#include <QFontDatabase>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#ifndef BMSTOOL_THEME_FILE
#error "BMSTOOL_THEME_FILE must name the theme file of the source tree"
#endif

namespace {

QStringList *capturedMessages = nullptr;

void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (capturedMessages) {
        capturedMessages->append(message);
    }
}

} // namespace

static const char themeHead[] = "QPalette{background:#444444;}*{outline:0px;color:#DCDCDC;}";

class tst_Theme : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void getStyleFoldsWhiteSpace_data();
    void getStyleFoldsWhiteSpace();
    void getStyleOfMissingFileIsEmpty();

    void setStyleAppliesPaletteAndSheet_data();
    void setStyleAppliesPaletteAndSheet();
    void setStyleWithEmptySheetChangesNothing_data();
    void setStyleWithEmptySheetChangesNothing();

    void themeFileHasHeadAndColourComments();
    void themeFileParsesWithoutWarnings();
    void themeFileSelectsWindowChrome();
    void bundledThemeMatchesSourceTree();

    void lightStyleIsFusionWithLightWindow();
    void applicationFont();
    void addFontLoadsFileOnce_data();
    void addFontLoadsFileOnce();
    void addFontOfUnknownFamilyFallsBack();

private:
    QString writeFile(const QByteArray &content);

    QTemporaryDir dir;
    int fileCount = 0;
};

void tst_Theme::init()
{
    QVERIFY(dir.isValid());
}

void tst_Theme::cleanup()
{
    qApp->setStyleSheet(QString());
    qApp->setPalette(QPalette());
}

QString tst_Theme::writeFile(const QByteArray &content)
{
    const QString path = dir.filePath(QStringLiteral("sheet%1.css").arg(++fileCount));
    QFile file(path);
    if (!file.open(QFile::WriteOnly) || file.write(content) != content.size()) {
        return QString();
    }
    return path;
}

void tst_Theme::getStyleFoldsWhiteSpace_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");

    QTest::newRow("spaces") << QByteArray("a{color:red;}  b{ x:1; }")
                            << QStringLiteral("a{color:red;}\nb{\nx:1;\n}");
    QTest::newRow("tabs and line ends") << QByteArray("a{\tcolor:red;\r\n}\n\tb{x:1;}")
                                        << QStringLiteral("a{\ncolor:red;\n}\nb{x:1;}");
    QTest::newRow("blank lines") << QByteArray("a{\n\n\n   \ncolor:red;}\n\n")
                                 << QStringLiteral("a{\ncolor:red;}");
    QTest::newRow("leading and trailing white space")
        << QByteArray(" \n\t a{x:1;} \n ") << QStringLiteral("a{x:1;}");
    QTest::newRow("no white space at all") << QByteArray("a{x:1;}") << QStringLiteral("a{x:1;}");
    QTest::newRow("white space only") << QByteArray(" \t\n\r\n  \n") << QString();
    QTest::newRow("empty file") << QByteArray() << QString();
    QTest::newRow("utf-8 text") << QByteArray("a{font-family:\"\xe9\xbb\x91\xe4\xbd\x93\";}")
                                << QString::fromUtf8("a{font-family:\"黑体\";}");
}

void tst_Theme::getStyleFoldsWhiteSpace()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);

    const QString path = writeFile(content);
    QVERIFY(!path.isEmpty());
    QCOMPARE(QtHelper::getStyle(path), expected);
}

void tst_Theme::getStyleOfMissingFileIsEmpty()
{
    QCOMPARE(QtHelper::getStyle(dir.filePath(QStringLiteral("missing.css"))), QString());
    QCOMPARE(QtHelper::getStyle(QStringLiteral(":/qss/missing.css")), QString());
}

void tst_Theme::setStyleAppliesPaletteAndSheet_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QColor>("expectedColor");
    QTest::addColumn<QString>("expectedSheet");

    QTest::newRow("theme head") << QByteArray("QPalette{background:#123456;}\n*{color:#DCDCDC;}\n")
                                << QColor(0x12, 0x34, 0x56)
                                << QStringLiteral(
                                       "QPalette{background:#123456;}\n*{color:#DCDCDC;}");
    // The loader does not look at the head: index 20 of the joined text is
    // where the colour is read, whatever stands there.
    QTest::newRow("short first word")
        << QByteArray("a{x:1;}\nQDial{color:#00ff00;}") << QColor(0x00, 0xff, 0x00)
        << QStringLiteral("a{x:1;}\nQDial{color:#00ff00;}");
}

void tst_Theme::setStyleAppliesPaletteAndSheet()
{
    QFETCH(QByteArray, content);
    QFETCH(QColor, expectedColor);
    QFETCH(QString, expectedSheet);

    const QString path = writeFile(content);
    QVERIFY(!path.isEmpty());
    QtHelper::setStyle(path);

    QCOMPARE(qApp->palette().color(QPalette::Button), expectedColor);
    QCOMPARE(qApp->palette().color(QPalette::Window), expectedColor);
    QCOMPARE(qApp->styleSheet(), expectedSheet);
}

void tst_Theme::setStyleWithEmptySheetChangesNothing_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("white space only") << QByteArray("  \n\t\n");
    QTest::newRow("empty") << QByteArray();
}

void tst_Theme::setStyleWithEmptySheetChangesNothing()
{
    QFETCH(QByteArray, content);

    const QString before = QStringLiteral("QLabel{color:#010203;}");
    qApp->setStyleSheet(before);
    QPalette palette;
    palette.setColor(QPalette::Button, QColor(0x0a, 0x0b, 0x0c));
    qApp->setPalette(palette);

    const QString path = writeFile(content);
    QVERIFY(!path.isEmpty());
    QtHelper::setStyle(path);
    QtHelper::setStyle(dir.filePath(QStringLiteral("missing.css")));

    QCOMPARE(qApp->styleSheet(), before);
    QCOMPARE(qApp->palette().color(QPalette::Button), QColor(0x0a, 0x0b, 0x0c));
}

void tst_Theme::themeFileHasHeadAndColourComments()
{
    QFile file(QStringLiteral(BMSTOOL_THEME_FILE));
    QVERIFY2(file.open(QFile::ReadOnly), qPrintable(file.fileName()));
    const QString text = QString::fromUtf8(file.readAll());

    QCOMPARE(text.section(QLatin1Char('\n'), 0, 0), QString::fromLatin1(themeHead));

    const QStringList lines = text.trimmed().split(QLatin1Char('\n'));
    QVERIFY(lines.size() > 8);
    const QStringList expectedTail{QStringLiteral("/*TextColor:#DCDCDC*/"),
                                   QStringLiteral("/*PanelColor:#444444*/"),
                                   QStringLiteral("/*BorderColor:#242424*/"),
                                   QStringLiteral("/*NormalColorStart:#484848*/"),
                                   QStringLiteral("/*NormalColorEnd:#383838*/"),
                                   QStringLiteral("/*DarkColorStart:#646464*/"),
                                   QStringLiteral("/*DarkColorEnd:#525252*/"),
                                   QStringLiteral("/*HighColor:#AAAAAA*/")};
    QCOMPARE(lines.mid(lines.size() - 8), expectedTail);

    // Every picture the sheet names lives in the theme's own folder.
    const QRegularExpression url(QStringLiteral("url\\(([^)]*)\\)"));
    auto it = url.globalMatch(text);
    int pictures = 0;
    while (it.hasNext()) {
        const QString path = it.next().captured(1);
        QVERIFY2(QRegularExpression(QStringLiteral("^:/qss/blacksoft/[a-z_]+\\.png$"))
                     .match(path)
                     .hasMatch(),
                 qPrintable(path));
        ++pictures;
    }
    QVERIFY(pictures > 0);
}

void tst_Theme::themeFileParsesWithoutWarnings()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral("Could not parse")));
    QtHelper::setStyle(QStringLiteral(BMSTOOL_THEME_FILE));

    QCOMPARE(qApp->palette().color(QPalette::Button), QColor(0x44, 0x44, 0x44));
    QCOMPARE(qApp->palette().color(QPalette::Window), QColor(0x44, 0x44, 0x44));
    QVERIFY(qApp->styleSheet().startsWith(QStringLiteral("QPalette{background:#444444;}")));
    QVERIFY(qApp->styleSheet().startsWith(QString::fromLatin1(themeHead)));

    // The sheet is parsed when the first widget is polished: build one of
    // each kind it styles and draw them.
    QDialog dialog;
    auto *layout = new QVBoxLayout(&dialog);
    const QList<QWidget *> widgets{new QPushButton(QStringLiteral("button")),
                                   new QToolButton,
                                   new QLineEdit,
                                   new QTextBrowser,
                                   new QComboBox,
                                   new QSpinBox,
                                   new QDateEdit,
                                   new QCheckBox(QStringLiteral("check")),
                                   new QRadioButton(QStringLiteral("radio")),
                                   new QProgressBar,
                                   new QSlider(Qt::Horizontal),
                                   new QScrollBar(Qt::Vertical),
                                   new QTabWidget,
                                   new QTreeView,
                                   new QTableView,
                                   new QGroupBox(QStringLiteral("group")),
                                   new QLabel(QStringLiteral("label")),
                                   new QCalendarWidget};
    for (QWidget *widget : widgets) {
        layout->addWidget(widget);
    }
    static_cast<QTabWidget *>(widgets.at(12))->addTab(new QWidget, QStringLiteral("tab"));
    QVERIFY(!dialog.grab().isNull());
}

void tst_Theme::themeFileSelectsWindowChrome()
{
    QtHelper::setStyle(QStringLiteral(BMSTOOL_THEME_FILE));

    QDialog dialog;
    dialog.resize(300, 200);
    auto *title = new QWidget(&dialog);
    title->setProperty("form", "title");
    title->setGeometry(0, 0, 300, 40);
    auto *close = new QPushButton(QStringLiteral("x"), title);
    close->setObjectName(QStringLiteral("btnMenu_Close"));
    close->setGeometry(260, 0, 40, 40);
    dialog.ensurePolished();
    title->ensurePolished();

    // The dialog's own background, the title strip's gradient and the flat
    // close button are all the theme's doing.
    const QImage image = dialog.grab().toImage();
    QCOMPARE(QColor(image.pixel(150, 150)), QColor(0x44, 0x44, 0x44));
    const QColor stripTop(image.pixel(100, 1));
    const QColor stripBottom(image.pixel(100, 38));
    QVERIFY2(stripTop.red() > stripBottom.red(), qPrintable(stripTop.name() + stripBottom.name()));
    QVERIFY(stripTop.red() >= 0x44 && stripBottom.red() <= 0x3c);
}

void tst_Theme::bundledThemeMatchesSourceTree()
{
    const QString bundled = QStringLiteral(":/qss/blacksoft.css");
    QVERIFY2(QFile::exists(bundled), "the theme is missing from the resources");
    QCOMPARE(QtHelper::getStyle(bundled), QtHelper::getStyle(QStringLiteral(BMSTOOL_THEME_FILE)));

    QtHelper::setStyle(bundled);
    QCOMPARE(qApp->palette().color(QPalette::Button), QColor(0x44, 0x44, 0x44));
    QVERIFY(qApp->styleSheet().startsWith(QStringLiteral("QPalette{background:#444444;}")));
}

void tst_Theme::lightStyleIsFusionWithLightWindow()
{
    const QString before = qApp->style()->name();
    QtHelper::setStyle();
    QCOMPARE(qApp->style()->name().toLower(), QStringLiteral("fusion"));
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        QCOMPARE(qApp->palette().color(group, QPalette::Window), QColor(0xf0, 0xf0, 0xf0));
    }
    qApp->setStyle(before);
}

void tst_Theme::applicationFont()
{
    const QFont before = qApp->font();
    QtHelper::setFont(12);
    QCOMPARE(qApp->font().family(), QStringLiteral("MicroSoft Yahei"));
    QCOMPARE(qApp->font().pixelSize(), 12);
    QCOMPARE(QLabel().font().pixelSize(), 12);
    QCOMPARE(qApp->font().weight(), QFont().weight());
    QCOMPARE(qApp->font().italic(), false);
    qApp->setFont(before);
}

void tst_Theme::addFontLoadsFileOnce_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("family");

    QTest::newRow("FontAwesome") << ":/font/fontawesome-webfont.ttf"
                                 << "FontAwesome";
    QTest::newRow("iconfont") << ":/font/iconfont.ttf"
                              << "iconfont";
    QTest::newRow("weather") << ":/font/pe-icon-set-weather.ttf"
                             << "pe-icon-set-weather";
}

void tst_Theme::addFontLoadsFileOnce()
{
    QFETCH(QString, file);
    QFETCH(QString, family);

    QVERIFY(QFile::exists(file));
    const QFont font = QtHelper::addFont(file, family);
    QCOMPARE(font.family(), family);
    QCOMPARE(font.hintingPreference(), QFont::PreferNoHinting);
    QVERIFY(QFontDatabase::families().contains(family));

    // Known now: the file is not even looked at again, so one that holds no
    // font at all goes unnoticed.
    const QString bogus = writeFile("not a font");
    QStringList messages;
    capturedMessages = &messages;
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    const QFont again = QtHelper::addFont(bogus, family);
    qInstallMessageHandler(previous);
    capturedMessages = nullptr;
    QCOMPARE(messages, QStringList());
    QCOMPARE(again, font);
}

void tst_Theme::addFontOfUnknownFamilyFallsBack()
{
    const QString bogus = writeFile("not a font");
    QTest::ignoreMessage(QtDebugMsg, "load No Such Family error");
    const QFont fallback = QtHelper::addFont(bogus, QStringLiteral("No Such Family"));
    QCOMPARE(fallback, QFont());
}

QTEST_MAIN(tst_Theme)
#include "tst_theme.moc"
