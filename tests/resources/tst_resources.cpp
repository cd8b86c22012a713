// The compiled-in bundles: every file the window and the theme ask for is
// there, in the form the code expects, and nothing else answers to the paths
// that must stay empty.

#include <cmath>

#include <QColor>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QPainterPath>
#include <QRawFont>
#include <QResource>
#include <QSet>
#include <QTest>
#include <QTranslator>

// The bundles register themselves before main; these are the registration
// functions rcc generated for them, named after the bundles.
#define DECLARE_BUNDLE(name) \
    int QT_MANGLE_NAMESPACE(qInitResources_##name)(); \
    int QT_MANGLE_NAMESPACE(qCleanupResources_##name)();
DECLARE_BUNDLE(main)
DECLARE_BUNDLE(res)
DECLARE_BUNDLE(qss)
DECLARE_BUNDLE(image)
DECLARE_BUNDLE(qm)
DECLARE_BUNDLE(font)

using RegistrationFunction = int (*)();
Q_DECLARE_METATYPE(RegistrationFunction)

namespace {

// Rough colour family of a picture: the mean of its opaque pixels.
QString tintOf(const QImage &image)
{
    double r = 0, g = 0, b = 0;
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb px = image.pixel(x, y);
            if (qAlpha(px) != 255)
                continue;
            r += qRed(px);
            g += qGreen(px);
            b += qBlue(px);
            ++n;
        }
    }
    if (n == 0)
        return QStringLiteral("none");
    const QColor mean
        = QColor::fromRgbF(float(r / n / 255), float(g / n / 255), float(b / n / 255));
    if (mean.hsvSaturationF() < 0.2f) {
        if (mean.valueF() > 0.7f)
            return QStringLiteral("light");
        if (mean.valueF() < 0.3f)
            return QStringLiteral("dark");
        return QStringLiteral("grey");
    }
    const int hue = mean.hsvHue();
    if (hue < 15 || hue >= 340)
        return QStringLiteral("red");
    if (hue < 45)
        return QStringLiteral("orange");
    if (hue >= 80 && hue < 170)
        return QStringLiteral("green");
    if (hue >= 190 && hue < 260)
        return QStringLiteral("blue");
    return QStringLiteral("hue %1").arg(hue);
}

QByteArray outlineSignature(const QPainterPath &path)
{
    QByteArray sig;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        sig += QByteArray::number(int(e.type)) + ':' + QByteArray::number(qRound(e.x * 4)) + ','
            + QByteArray::number(qRound(e.y * 4)) + ';';
    }
    return sig;
}

QRawFont rawFont(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QRawFont();
    return QRawFont(file.readAll(), 32);
}

struct CodeRange
{
    uint first;
    uint last;
};

} // namespace

Q_DECLARE_METATYPE(QList<CodeRange>)

class tst_Resources : public QObject
{
    Q_OBJECT

private slots:
    void picturesAreDrawnAsListed_data();
    void picturesAreDrawnAsListed();
    void themeSheetIsStoredCompressedAndReadsBackAsText();
    void iconFontsCoverTheirCodePointsWithDistinctOutlines_data();
    void iconFontsCoverTheirCodePointsWithDistinctOutlines();
    void fontAwesomeIsThePublishedFileWithTheWindowGlyphs();
    void widgetsCatalogueTranslatesTheTextControlMenu_data();
    void widgetsCatalogueTranslatesTheTextControlMenu();
    void toolkitCatalogueIsTheRealOneNotThePointer();
    void binaryFilesAreStoredUncompressed_data();
    void binaryFilesAreStoredUncompressed();
    void pathsWithoutAFileAreNotFound_data();
    void pathsWithoutAFileAreNotFound();
    void bundlesRegisterUnderTheirOwnNames_data();
    void bundlesRegisterUnderTheirOwnNames();
};

void tst_Resources::picturesAreDrawnAsListed_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("tint");

    const QSize tile(256, 256);
    const QSize icon(64, 64);
    const QSize indicator(40, 40);

    // navigation icons and the unused application tiles
    QTest::newRow("nav data") << ":/image/main_data.png" << tile << "grey";
    QTest::newRow("nav help") << ":/image/main_help.png" << tile << "blue";
    QTest::newRow("nav config") << ":/image/main_config.png" << tile << "grey";
    QTest::newRow("tile about") << ":/image/main_about.png" << tile << "blue";
    QTest::newRow("tile company") << ":/image/main_company.png" << tile << "red";
    QTest::newRow("tile exit") << ":/image/main_exit.png" << tile << "red";
    QTest::newRow("tile main") << ":/image/main_main.png" << tile << "green";
    QTest::newRow("tile person") << ":/image/main_person.png" << tile << "blue";
    QTest::newRow("no video caption") << ":/image/bg_novideo.png" << QSize(120, 40) << "blue";

    // connection page
    QTest::newRow("disconnected") << ":/mypic/disconnect.png" << tile << "red";
    QTest::newRow("connected") << ":/mypic/connect.png" << tile << "green";

    // status page: orange
    const char *status[] = {"voltage",
                            "pack",
                            "batVol",
                            "totalCapcity",
                            "remainCapcity",
                            "cycleCnt",
                            "batPercent",
                            "batTemperature",
                            "cellnum",
                            "V1",
                            "V2",
                            "V3",
                            "V4",
                            "1",
                            "vol"};
    for (const char *name : status) {
        const QString path = QStringLiteral(":/mypic/%1.png").arg(QLatin1String(name));
        QTest::newRow(qPrintable("status " + path)) << path << icon << "orange";
    }

    // parameter page: green
    const char *param[] = {"cellnum2",     "setCycle", "tempRange", "designCapcity", "chargeMax",
                           "dischargeMax", "batType",  "overVol",   "blowVol"};
    for (const char *name : param) {
        const QString path = QStringLiteral(":/mypic/%1.png").arg(QLatin1String(name));
        QTest::newRow(qPrintable("parameter " + path)) << path << icon << "green";
    }
    QTest::newRow("parameter shutdown current is wider")
        << ":/mypic/shudownMax.png" << QSize(68, 64) << "green";

    // theme: light for enabled looks, near-black for the spin arrows and disabled ones
    const char *dark[] = {"add_top",
                          "add_bottom",
                          "add_left",
                          "add_right",
                          "checkbox_unchecked_disable",
                          "checkbox_checked_disable",
                          "checkbox_parcial_disable",
                          "radiobutton_unchecked_disable",
                          "radiobutton_checked_disable"};
    const char *light[]
        = {"arrow_right",         "arrow_top",        "arrow_bottom",       "arrow_left",
           "branch_open",         "branch_close",     "calendar_prevmonth", "calendar_nextmonth",
           "checkbox_unchecked",  "checkbox_checked", "checkbox_parcial",   "radiobutton_unchecked",
           "radiobutton_checked", "menu_checked"};
    for (const char *name : dark) {
        const QString path = QStringLiteral(":/qss/blacksoft/%1.png").arg(QLatin1String(name));
        QTest::newRow(qPrintable("theme " + path)) << path << indicator << "dark";
    }
    for (const char *name : light) {
        const QString path = QStringLiteral(":/qss/blacksoft/%1.png").arg(QLatin1String(name));
        QTest::newRow(qPrintable("theme " + path)) << path << indicator << "light";
    }
}

void tst_Resources::picturesAreDrawnAsListed()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QFETCH(QString, tint);

    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    const QByteArray png = file.readAll();

    // PNG signature, then IHDR: bit depth at byte 24, colour type at byte 25
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
    QCOMPARE(int(uchar(png.at(24))), 8);
    QCOMPARE(int(uchar(png.at(25))), 6);

    QImage image;
    QVERIFY(image.loadFromData(png, "PNG"));
    QCOMPARE(image.size(), size);
    image = image.convertToFormat(QImage::Format_ARGB32);

    QSet<QRgb> colours;
    int transparent = 0;
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb px = image.pixel(x, y);
            colours.insert(px);
            if (qAlpha(px) == 0)
                ++transparent;
            else if (qAlpha(px) == 255)
                ++opaque;
        }
    }
    const int area = size.width() * size.height();
    // a drawing on a clear ground, with soft edges: neither blank nor a filled square
    QVERIFY2(colours.size() >= 4, qPrintable(QString::number(colours.size())));
    QVERIFY2(transparent >= area / 20, qPrintable(QString::number(transparent)));
    QVERIFY2(opaque >= area / 50, qPrintable(QString::number(opaque)));
    QCOMPARE(tintOf(image), tint);
}

void tst_Resources::themeSheetIsStoredCompressedAndReadsBackAsText()
{
    QFile file(":/qss/blacksoft.css");
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QByteArray text = file.readAll();
    QVERIFY2(text.startsWith("QPalette{background:"), text.left(40).constData());
    QResource stored(":/qss/blacksoft.css");
    QCOMPARE(stored.compressionAlgorithm(), QResource::ZlibCompression);
    QVERIFY(stored.size() < stored.uncompressedSize());
    QCOMPARE(stored.uncompressedSize(), qint64(QFile(":/qss/blacksoft.css").size()));
    QVERIFY(QString::fromUtf8(text).toUtf8() == text); // plain text, round-trips as UTF-8
}

void tst_Resources::iconFontsCoverTheirCodePointsWithDistinctOutlines_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("family");
    QTest::addColumn<QList<CodeRange>>("ranges");

    // the ranges that IconHelper routes to the iconfont helper, up to the font's last glyph
    QTest::newRow("iconfont") << ":/font/iconfont.ttf"
                              << "iconfont"
                              << QList<CodeRange>{
                                     {0xE501, 0xE793}, {0xE8D5, 0xEA5D}, {0xEB00, 0xEB24}};
    QTest::newRow("weather") << ":/font/pe-icon-set-weather.ttf"
                             << "pe-icon-set-weather" << QList<CodeRange>{{0xE900, 0xE9CF}};
}

void tst_Resources::iconFontsCoverTheirCodePointsWithDistinctOutlines()
{
    QFETCH(QString, path);
    QFETCH(QString, family);
    QFETCH(QList<CodeRange>, ranges);

    const int id = QFontDatabase::addApplicationFont(path);
    QVERIFY2(id >= 0, qPrintable(path));
    QCOMPARE(QFontDatabase::applicationFontFamilies(id), QStringList{family});
    QVERIFY(QFontDatabase::families().contains(family));

    const QRawFont font = rawFont(path);
    QVERIFY(font.isValid());
    QCOMPARE(font.familyName(), family);

    QSet<QByteArray> outlines;
    int glyphs = 0;
    for (const CodeRange &range : ranges) {
        for (uint code = range.first; code <= range.last; ++code) {
            const QChar ch{char16_t(code)};
            QVERIFY2(font.supportsCharacter(ch), qPrintable(QString::number(code, 16)));
            const QList<quint32> index = font.glyphIndexesForString(QString(ch));
            QCOMPARE(index.size(), 1);
            const QPainterPath outline = font.pathForGlyph(index.first());
            QVERIFY2(!outline.isEmpty(), qPrintable(QString::number(code, 16)));
            outlines.insert(outlineSignature(outline));
            ++glyphs;
        }
    }
    // every code point draws something of its own
    QCOMPARE(outlines.size(), glyphs);

    // just outside the ranges there is nothing
    QVERIFY(!font.supportsCharacter(QChar(char16_t(ranges.first().first - 1))));
    QVERIFY(!font.supportsCharacter(QChar(char16_t(ranges.last().last + 1))));
}

void tst_Resources::fontAwesomeIsThePublishedFileWithTheWindowGlyphs()
{
    const QString path = ":/font/fontawesome-webfont.ttf";
    QCOMPARE(QFile(path).size(), qint64(165548));

    const int id = QFontDatabase::addApplicationFont(path);
    QVERIFY(id >= 0);
    QCOMPARE(QFontDatabase::applicationFontFamilies(id), QStringList{"FontAwesome"});

    const QRawFont font = rawFont(path);
    QVERIFY(font.isValid());
    // battery, minimise bar and close cross of the title bar
    for (uint code : {0xF240u, 0xF068u, 0xF00Du}) {
        const QChar ch{char16_t(code)};
        QVERIFY2(font.supportsCharacter(ch), qPrintable(QString::number(code, 16)));
        QVERIFY(!font.pathForGlyph(font.glyphIndexesForString(QString(ch)).first()).isEmpty());
    }
}

void tst_Resources::widgetsCatalogueTranslatesTheTextControlMenu_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("chinese");

    QTest::newRow("undo") << "QWidgetTextControl"
                          << "&Undo"
                          << "撤销(&U)";
    QTest::newRow("redo") << "QWidgetTextControl"
                          << "&Redo"
                          << "重做(&R)";
    QTest::newRow("cut") << "QWidgetTextControl"
                         << "Cu&t"
                         << "剪切(&T)";
    QTest::newRow("copy") << "QWidgetTextControl"
                          << "&Copy"
                          << "复制(&C)";
    QTest::newRow("copy link") << "QWidgetTextControl"
                               << "Copy &Link Location"
                               << "复制链接地址(&L)";
    QTest::newRow("paste") << "QWidgetTextControl"
                           << "&Paste"
                           << "粘贴(&P)";
    QTest::newRow("delete") << "QWidgetTextControl"
                            << "Delete"
                            << "删除";
    QTest::newRow("select all") << "QWidgetTextControl"
                                << "Select All"
                                << "全选";
    QTest::newRow("widget title mark") << "QWidget"
                                       << "*"
                                       << "*";
}

void tst_Resources::widgetsCatalogueTranslatesTheTextControlMenu()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, chinese);

    QTranslator translator;
    QVERIFY(translator.load(":/qm/widgets.qm"));
    QCOMPARE(translator.language(), QString("zh_CN"));
    QCOMPARE(translator.translate(qPrintable(context), qPrintable(source)), chinese);
}

void tst_Resources::toolkitCatalogueIsTheRealOneNotThePointer()
{
    // A catalogue that only points at qtbase_zh_CN.qm would find nothing to
    // load inside the bundle.
    QTranslator translator;
    QVERIFY(translator.load(":/qm/qt_zh_CN.qm"));
    QCOMPARE(translator.translate("QPlatformTheme", "OK"), QString("确定"));
    QCOMPARE(translator.translate("QWidgetTextControl", "Select All"), QString("全选"));
}

void tst_Resources::binaryFilesAreStoredUncompressed_data()
{
    QTest::addColumn<QString>("path");
    for (const char *path :
         {":/font/iconfont.ttf", ":/font/fontawesome-webfont.ttf", ":/font/pe-icon-set-weather.ttf",
          ":/qm/qt_zh_CN.qm", ":/qm/widgets.qm", ":/image/main_data.png", ":/image/bg_novideo.png",
          ":/mypic/connect.png", ":/mypic/shudownMax.png", ":/qss/blacksoft/add_top.png"})
        QTest::newRow(path) << QString(path);
}

void tst_Resources::binaryFilesAreStoredUncompressed()
{
    QFETCH(QString, path);
    QResource stored(path);
    QVERIFY2(stored.isValid(), qPrintable(path));
    QCOMPARE(stored.compressionAlgorithm(), QResource::NoCompression);
    QCOMPARE(stored.size(), stored.uncompressedSize());
    // format version 2 and later keep a modification time per file
    QVERIFY(stored.lastModified().isValid());
}

void tst_Resources::pathsWithoutAFileAreNotFound_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("Font Awesome 6") << ":/font/fa-regular-400.ttf";
    QTest::newRow("designer catalogue") << ":/qm/designer_zh_CN.qm";
}

void tst_Resources::pathsWithoutAFileAreNotFound()
{
    QFETCH(QString, path);
    QVERIFY(!QFile::exists(path));
    QFile file(path);
    QVERIFY(!file.open(QIODevice::ReadOnly));
    // the folder itself is there, so it is the file that is missing
    QVERIFY(QFile::exists(path.section('/', 0, -2)));
}

void tst_Resources::bundlesRegisterUnderTheirOwnNames_data()
{
    QTest::addColumn<RegistrationFunction>("init");
    QTest::addColumn<RegistrationFunction>("cleanup");
    QTest::addColumn<QString>("probe");

#define BUNDLE_ROW(name, probe) \
    QTest::newRow(#name) << RegistrationFunction(&QT_MANGLE_NAMESPACE(qInitResources_##name)) \
                         << RegistrationFunction(&QT_MANGLE_NAMESPACE(qCleanupResources_##name)) \
                         << QString(probe)
    BUNDLE_ROW(main, ":/image/main_help.png");
    BUNDLE_ROW(res, ":/mypic/disconnect.png");
    BUNDLE_ROW(qss, ":/qss/blacksoft/menu_checked.png");
    BUNDLE_ROW(image, ":/image/bg_novideo.png");
    BUNDLE_ROW(qm, ":/qm/widgets.qm");
    BUNDLE_ROW(font, ":/font/iconfont.ttf");
#undef BUNDLE_ROW
}

void tst_Resources::bundlesRegisterUnderTheirOwnNames()
{
    QFETCH(RegistrationFunction, init);
    QFETCH(RegistrationFunction, cleanup);
    QFETCH(QString, probe);

    QVERIFY(QFile::exists(probe)); // registered before main ran
    cleanup();
    const bool goneWithItsBundle = !QFile::exists(probe);
    init();
    QVERIFY(goneWithItsBundle);
    QVERIFY(QFile::exists(probe));
}

QTEST_MAIN(tst_Resources)
#include "tst_resources.moc"
