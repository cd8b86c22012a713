/*
 * Tests how IconHelper chooses an icon font for a glyph code, draws glyphs as pixmaps and styles
 * the buttons of a navigation widget. The choice depends on a static font index, so each test that
 * forces it sets it back to -1, which means routing by code. The styling tests call setStyle()
 * with parallel lists of buttons and icons, then read back the generated style sheet or send mouse
 * events and compare the button's icon with a freshly drawn glyph. Those comparisons rest on
 * getPixmap(), which has a test of its own.
 */
#include "core_helper/iconhelper.h"

#include <QApplication>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QTest>

namespace {

// The order matters: the values are passed as the font index, so AliBaBa is 0, Awesome 1, Awesome6
// 2 and Weather 3.
enum class Font { AliBaBa, Awesome, Awesome6, Weather };

// The helpers are private statics; forcing the index is the public way to
// name each of them.
IconHelper *helperOf(Font font)
{
    // A forced index makes the glyph code irrelevant, hence the 0 in the next call. The index is
    // static, so it goes back to -1 before returning. Callers that want another index must set it
    // after calling this function.
    IconHelper::setIconFontIndex(int(font));
    IconHelper *helper = IconHelper::getIconHelper(0);
    IconHelper::setIconFontIndex(-1);
    return helper;
}

// Exposes how many slots listen to the button's toggled signal.
class ProbeButton : public QPushButton
{
public:
    using QPushButton::QPushButton;
    // receivers() is protected in QObject, so a subclass is needed to call it.
    int toggledReceivers() const { return receivers(SIGNAL(toggled(bool))); }
};

// Renders the icon at the button's own icon size. The fixed format is needed because QImage treats
// images of different formats as unequal even if they look the same.
QImage iconImage(const QAbstractButton *btn)
{
    return btn->icon().pixmap(btn->iconSize()).toImage().convertToFormat(QImage::Format_ARGB32);
}

// The picture a button should show for this colour and glyph, drawn with the same sizes as the
// style and converted to the same format as in iconImage().
QImage glyph(const QString &color, int icon, const IconHelper::StyleColor &style)
{
    return IconHelper::getPixmap(QColor(color), icon, style.iconSize, style.iconWidth,
                                 style.iconHeight, Qt::AlignCenter)
        .toImage()
        .convertToFormat(QImage::Format_ARGB32);
}

// sendEvent() delivers at once and also passes through event filters, so the new icon can be
// checked on the next line without running an event loop. The same holds for the two functions
// below.
void sendEnter(QWidget *widget)
{
    QEnterEvent event(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(widget, &event);
}

void sendLeave(QWidget *widget)
{
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(widget, &event);
}

void sendPress(QWidget *widget, Qt::MouseButton button)
{
    QMouseEvent event(QEvent::MouseButtonPress, QPointF(1, 1), widget->mapToGlobal(QPointF(1, 1)),
                      button, button, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Glyphs that every system font draws, so the four state pictures differ in
// colour whatever icon fonts are installed.
constexpr int glyphA = 'A';
constexpr int glyphB = 'B';
constexpr int glyphC = 'C';

// Base style for the tests, which copy it and change single fields. Each state has its own text
// and background colour, so a picture or rule taken from the wrong state is noticed.
IconHelper::StyleColor testStyle()
{
    IconHelper::StyleColor style;
    style.position = QStringLiteral("left");
    style.defaultBorder = false;
    // A width or height of 0 leaves the matching min-width or min-height rule out of the sheet;
    // sheetRules_data() covers both cases.
    style.btnWidth = 0;
    style.btnHeight = 0;
    style.iconSize = 14;
    style.iconWidth = 18;
    style.iconHeight = 18;
    style.borderWidth = 3;
    style.borderColor = QStringLiteral("#AAAAAA");
    style.normalBgColor = QStringLiteral("#444444");
    style.normalTextColor = QStringLiteral("#101010");
    style.hoverBgColor = QStringLiteral("#555555");
    style.hoverTextColor = QStringLiteral("#20FF20");
    style.pressedBgColor = QStringLiteral("#666666");
    style.pressedTextColor = QStringLiteral("#2020FF");
    style.checkedBgColor = QStringLiteral("#777777");
    style.checkedTextColor = QStringLiteral("#FF2020");
    return style;
}

} // namespace

// Lets Font be used as a column type in the data tables. The macro has to stand at global scope,
// outside the unnamed namespace above.
Q_DECLARE_METATYPE(Font)

class tst_IconHelper : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs the slots in the order of declaration, so this one comes before every test that
    // relies on the helpers.
    void initFontCreatesHelpersOnce();
    void routing_data();
    void routing();
    void bundledFontsAreLoaded_data();
    void bundledFontsAreLoaded();
    void setIconPutsGlyphInIconFont();
    void missingFontHelperUsesDefaultFont();

    void pixmapDrawsGlyphInColour();
    void borderText_data();
    void borderText();
    void sheetRules_data();
    void sheetRules();
    void lastCheckedButtonShowsCheckedPicture();
    void stateFollowsMouse();
    void stylingTwiceRegistersOnce();
    void mismatchedListsStyleNothing();
};

void tst_IconHelper::initFontCreatesHelpersOnce()
{
    IconHelper::initFont();
    QList<IconHelper *> first;
    for (Font font : {Font::AliBaBa, Font::Awesome, Font::Awesome6, Font::Weather}) {
        first << helperOf(font);
    }
    // A second call must keep the existing helpers. Pointers handed out earlier stay valid, which
    // the loop checks by comparing them with a new lookup.
    IconHelper::initFont();
    for (int i = 0; i < 4; ++i) {
        QVERIFY(first.at(i));
        QCOMPARE(helperOf(Font(i)), first.at(i));
        QCOMPARE(first.at(i)->parent(), nullptr);
        QCOMPARE(first.at(i)->metaObject()->className(), "IconHelper");
    }
    // A set drops duplicates, so a size of 4 proves that no two fonts share a helper.
    QCOMPARE(QSet<IconHelper *>(first.begin(), first.end()).size(), 4);
}

void tst_IconHelper::routing_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("icon");
    QTest::addColumn<Font>("expected");

    // Probes the edges of the code ranges. 0xe501 to 0xe793, 0xe8d5 to 0xea5d and 0xeb00 to 0xec00
    // belong to AliBaBa; the codes just outside, such as 0xe500 and 0xe794, go to Awesome. Zero
    // and a negative code go there too.
    const struct
    {
        int icon;
        Font font;
    } byCode[] = {
        {0xe500, Font::Awesome}, {0xe501, Font::AliBaBa}, {0xe793, Font::AliBaBa},
        {0xe794, Font::Awesome}, {0xe8d4, Font::Awesome}, {0xe8d5, Font::AliBaBa},
        {0xea5d, Font::AliBaBa}, {0xea5e, Font::Awesome}, {0xeaff, Font::Awesome},
        {0xeb00, Font::AliBaBa}, {0xec00, Font::AliBaBa}, {0xec01, Font::Awesome},
        {0xe900, Font::AliBaBa}, {0xf240, Font::Awesome}, {0xf068, Font::Awesome},
        {0xf00d, Font::Awesome}, {0x0000, Font::Awesome}, {-1, Font::Awesome},
    };
    for (const auto &row : byCode) {
        QTest::addRow("index -1, code 0x%x", row.icon) << -1 << row.icon << row.font;
    }
    // With a forced index the code no longer counts. Index 3 picks Weather for every code in the
    // table, and index 5, which names no font, ends at Awesome.
    for (const auto &row : byCode) {
        QTest::addRow("index 5, code 0x%x", row.icon) << 5 << row.icon << Font::Awesome;
        QTest::addRow("index 3, code 0x%x", row.icon) << 3 << row.icon << Font::Weather;
    }
    QTest::newRow("index 0 forces iconfont") << 0 << 0xf240 << Font::AliBaBa;
    QTest::newRow("index 2 forces Font Awesome 6") << 2 << 0xe501 << Font::Awesome6;
    QTest::newRow("any negative index routes by code") << -7 << 0xe600 << Font::AliBaBa;
}

void tst_IconHelper::routing()
{
    QFETCH(int, index);
    QFETCH(int, icon);
    QFETCH(Font, expected);

    // Must come before the index is set, because helperOf() resets it to -1.
    IconHelper *expectedHelper = helperOf(expected);
    IconHelper::setIconFontIndex(index);
    IconHelper *actual = IconHelper::getIconHelper(icon);
    // Reset before the comparison: a failing QCOMPARE returns at once and would leave the forced
    // index in place for later rows and tests.
    IconHelper::setIconFontIndex(-1);
    QCOMPARE(actual, expectedHelper);
}

void tst_IconHelper::bundledFontsAreLoaded_data()
{
    QTest::addColumn<Font>("font");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("sampleGlyph");

    QTest::newRow("iconfont") << Font::AliBaBa << ":/font/iconfont.ttf"
                              << "iconfont" << 0xe501;
    QTest::newRow("FontAwesome") << Font::Awesome << ":/font/fontawesome-webfont.ttf"
                                 << "FontAwesome" << 0xf240;
    QTest::newRow("weather") << Font::Weather << ":/font/pe-icon-set-weather.ttf"
                             << "pe-icon-set-weather" << 0xe900;
}

void tst_IconHelper::bundledFontsAreLoaded()
{
    QFETCH(Font, font);
    QFETCH(QString, file);
    QFETCH(QString, family);
    QFETCH(int, sampleGlyph);

    // Checked first so that an absent font resource is reported by name, and not as a confusing
    // wrong family further down.
    QVERIFY2(QFile::exists(file), qPrintable(file + QStringLiteral(" is missing")));
    const QFont iconFont = helperOf(font)->getIconFont();
    QCOMPARE(iconFont.family(), family);
    QCOMPARE(iconFont.hintingPreference(), QFont::PreferNoHinting);
    // family() merely returns the name that was asked for, so looking up a glyph is the check that
    // the font really offers the icon.
    QVERIFY(QFontMetrics(iconFont).inFontUcs4(uint(sampleGlyph)));
}

void tst_IconHelper::setIconPutsGlyphInIconFont()
{
    QVERIFY(QFile::exists(QStringLiteral(":/font/fontawesome-webfont.ttf")));

    QLabel labIco;
    QPushButton btnMenu_Min;
    QPushButton btnMenu_Close;
    // All three go through the same font helper with different sizes, which the checks on the
    // label's own size below depend on.
    IconHelper::setIcon(&labIco, 0xf240, 35);
    IconHelper::setIcon(&btnMenu_Min, 0xf068, 12);
    IconHelper::setIcon(&btnMenu_Close, 0xf00d, 12);

    QCOMPARE(labIco.font().family(), QStringLiteral("FontAwesome"));
    QCOMPARE(labIco.font().pixelSize(), 35);
    QCOMPARE(labIco.font().hintingPreference(), QFont::PreferNoHinting);
    // The codes lie below 0x10000, so one QChar holds the whole glyph.
    QCOMPARE(labIco.text(), QString(QChar(0xf240)));
    QCOMPARE(btnMenu_Min.font().family(), QStringLiteral("FontAwesome"));
    QCOMPARE(btnMenu_Min.font().pixelSize(), 12);
    QCOMPARE(btnMenu_Min.text(), QString(QChar(0xf068)));
    QCOMPARE(btnMenu_Close.text(), QString(QChar(0xf00d)));

    // The helper keeps the last size; the label keeps its own copy.
    QCOMPARE(IconHelper::getIconFontAwesome().pixelSize(), 12);
    QCOMPARE(labIco.font().pixelSize(), 35);

    // The glyphs the window shows are really in the font.
    const QFontMetrics metrics(labIco.font());
    for (char16_t code : {u'\xf240', u'\xf068', u'\xf00d'}) {
        QVERIFY2(metrics.inFontUcs4(code), qPrintable(QString::number(code, 16)));
    }
}

void tst_IconHelper::missingFontHelperUsesDefaultFont()
{
    // With that font installed the helper would not fall back to the default font, and the checks
    // below would not apply.
    if (QFontDatabase::families().contains(QStringLiteral("Font Awesome 6 Pro Regular"))) {
        QSKIP("this system has Font Awesome 6 installed");
    }
    // Has to be read before setIcon(), since a helper keeps the last pixel size it was given and
    // would then differ from a plain QFont().
    QCOMPARE(IconHelper::getIconFontAwesome6(), QFont());

    QLabel label;
    IconHelper::setIconFontIndex(2);
    IconHelper::setIcon(&label, 0xf240, 20);
    // Put back before the checks, for the same reason as in routing(). Even without its font, the
    // helper must still apply the pixel size and the glyph text.
    IconHelper::setIconFontIndex(-1);
    QCOMPARE(label.font().family(), QFont().family());
    QCOMPARE(label.font().pixelSize(), 20);
    QCOMPARE(label.text(), QString(QChar(0xf240)));
}

void tst_IconHelper::pixmapDrawsGlyphInColour()
{
    // The size of the pixmap is 30 x 24 as requested; the 20 is the pixel size of the glyph drawn
    // inside it.
    const QPixmap pix = IconHelper::getPixmap(QColor(Qt::red), glyphA, 20, 30, 24, Qt::AlignCenter);
    QCOMPARE(pix.size(), QSize(30, 24));
    const QImage image = pix.toImage().convertToFormat(QImage::Format_ARGB32);

    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Skips the background. Pixels on smoothed edges are partly transparent, so the check
            // below asks for pure red of any strength and not for one exact colour.
            if (c.alpha() == 0) {
                continue;
            }
            ++inked;
            QVERIFY(c.red() > 0 && c.green() == 0 && c.blue() == 0);
        }
    }
    // Without this, an empty pixmap would pass the loop, as no pixel would have been tested.
    QVERIFY(inked > 0);
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);

    QPushButton btn;
    IconHelper::setPixmap(&btn, QColor(Qt::red), glyphA, 20, 30, 24, Qt::AlignCenter);
    // iconImage() renders at the button's icon size. It has to equal the pixmap's size, or scaling
    // would spoil the comparison.
    btn.setIconSize(QSize(30, 24));
    QCOMPARE(iconImage(&btn), image);
}

void tst_IconHelper::borderText_data()
{
    QTest::addColumn<QString>("position");
    QTest::addColumn<quint32>("borderWidth");
    QTest::addColumn<QString>("border");

    // The border widths are listed as top, right, bottom, left. The side with the border gets a
    // padding equal to its width and the opposite side twice that: 3 gives 3 and 6, 5 gives 5 and
    // 10.
    QTest::newRow("left, 3px")
        << QStringLiteral("left") << 3u
        << QStringLiteral("border-width:0px 0px 0px 3px;padding-left:3px;padding-right:6px;");
    QTest::newRow("top, 2px")
        << QStringLiteral("top") << 2u
        << QStringLiteral("border-width:2px 0px 0px 0px;padding-top:2px;padding-bottom:4px;");
    QTest::newRow("right, 5px")
        << QStringLiteral("right") << 5u
        << QStringLiteral("border-width:0px 5px 0px 0px;padding-right:5px;padding-left:10px;");
    QTest::newRow("bottom, 1px")
        << QStringLiteral("bottom") << 1u
        << QStringLiteral("border-width:0px 0px 1px 0px;padding-bottom:1px;padding-top:2px;");
    // An unknown position adds no border text at all, yet the word still appears in the flag
    // selector of the rule.
    QTest::newRow("no side") << QStringLiteral("middle") << 3u << QString();
}

void tst_IconHelper::borderText()
{
    QFETCH(QString, position);
    QFETCH(quint32, borderWidth);
    QFETCH(QString, border);

    IconHelper::StyleColor style = testStyle();
    style.position = position;
    style.borderWidth = borderWidth;

    QWidget nav;
    nav.setObjectName(QStringLiteral("widgetNav"));
    QPushButton btn(&nav);
    IconHelper::setStyle(&nav, QList<QPushButton *>{&btn}, QList<int>{glyphA}, style);

    // Both markers are filled by one arg() call, so text inserted for the first is not searched
    // for further markers.
    const QString expectedHover
        = QStringLiteral("QWidget[flag=\"%1\"] QAbstractButton:hover{border-style:solid;%2"
                         "border-color:#AAAAAA;color:#20FF20;background:#555555;}")
              .arg(position, border);
    QVERIFY2(nav.styleSheet().contains(expectedHover), qPrintable(nav.styleSheet()));
}

void tst_IconHelper::sheetRules_data()
{
    QTest::addColumn<bool>("defaultBorder");
    QTest::addColumn<quint32>("btnWidth");
    QTest::addColumn<quint32>("btnHeight");
    QTest::addColumn<QStringList>("expectedRules");

    const QString border
        = QStringLiteral("border-width:0px 0px 0px 3px;padding-left:3px;padding-right:6px;");
    // The eight rules that are the same in every row. The first rule of the sheet depends on
    // defaultBorder and stands before them; the optional size rules come after them.
    const QStringList common{
        QStringLiteral("QWidget[flag=\"left\"] QAbstractButton:hover{border-style:solid;%1"
                       "border-color:#AAAAAA;color:#20FF20;background:#555555;}")
            .arg(border),
        QStringLiteral("QWidget[flag=\"left\"] QAbstractButton:pressed{border-style:solid;%1"
                       "border-color:#AAAAAA;color:#2020FF;background:#666666;}")
            .arg(border),
        QStringLiteral("QWidget[flag=\"left\"] QAbstractButton:checked{border-style:solid;%1"
                       "border-color:#AAAAAA;color:#FF2020;background:#777777;}")
            .arg(border),
        QStringLiteral("QWidget#widgetNav{background:#444444;}"),
        QStringLiteral(
            "QWidget>QAbstractButton{border-width:0px;background-color:#444444;color:#101010;}"),
        QStringLiteral("QWidget>QAbstractButton:hover{background-color:#555555;color:#20FF20;}"),
        QStringLiteral("QWidget>QAbstractButton:pressed{background-color:#666666;color:#2020FF;}"),
        QStringLiteral("QWidget>QAbstractButton:checked{background-color:#777777;color:#FF2020;}"),
    };
    const QString plain = QStringLiteral("QWidget[flag=\"left\"] QAbstractButton{border-style:none;"
                                         "border-radius:0px;padding:5px;color:#101010;"
                                         "background:#444444;}");
    // The default border has the colour of the normal background, #444444, so it takes up room
    // without being visible. Its side paddings replace the 5px padding of the plain rule.
    const QString bordered
        = QStringLiteral("QWidget[flag=\"left\"] QAbstractButton{border-style:solid;"
                         "border-radius:0px;%1border-color:#444444;color:#101010;"
                         "background:#444444;}")
              .arg(border);

    // One leading rule and the eight common ones make nine. Width and height add one each, up to
    // eleven.
    QTest::newRow("no sizes: nine rules") << false << 0u << 0u << (QStringList{plain} + common);
    QTest::newRow("default border") << true << 0u << 0u << (QStringList{bordered} + common);
    QTest::newRow("width only") << false << 80u << 0u
                                << (QStringList{plain} + common
                                    + QStringList{QStringLiteral(
                                        "QWidget>QAbstractButton{min-width:80px;}")});
    QTest::newRow("width and height: eleven rules")
        << false << 80u << 40u
        << (QStringList{plain} + common
            + QStringList{QStringLiteral("QWidget>QAbstractButton{min-width:80px;}"),
                          QStringLiteral("QWidget>QAbstractButton{min-height:40px;}")});
}

void tst_IconHelper::sheetRules()
{
    QFETCH(bool, defaultBorder);
    QFETCH(quint32, btnWidth);
    QFETCH(quint32, btnHeight);
    QFETCH(QStringList, expectedRules);

    IconHelper::StyleColor style = testStyle();
    style.defaultBorder = defaultBorder;
    style.btnWidth = btnWidth;
    style.btnHeight = btnHeight;

    QWidget nav;
    // The object name becomes part of the "QWidget#widgetNav" selector, so it must be set before
    // setStyle() is called.
    nav.setObjectName(QStringLiteral("widgetNav"));
    // This older sheet must vanish completely, because the comparison below covers every rule of
    // the result.
    nav.setStyleSheet(QStringLiteral("QWidget{color:red;}"));
    QPushButton btn(&nav);
    IconHelper::setStyle(&nav, QList<QPushButton *>{&btn}, QList<int>{glyphA}, style);

    // One '}' closes each rule, so splitting on it gives the rules back.
    QStringList rules = nav.styleSheet().split(QLatin1Char('}'), Qt::SkipEmptyParts);
    for (QString &rule : rules) {
        rule += QLatin1Char('}');
    }
    // Compares positions too. Later rules of equal weight win in a style sheet, so their order is
    // part of the result.
    QCOMPARE(rules, expectedRules);
}

void tst_IconHelper::lastCheckedButtonShowsCheckedPicture()
{
    const IconHelper::StyleColor style = testStyle();
    QWidget nav;
    nav.setObjectName(QStringLiteral("widgetNav"));
    QList<QPushButton *> btns;
    for (int i = 0; i < 3; ++i) {
        auto *btn = new QPushButton(&nav);
        btn->setCheckable(true);
        btns << btn;
    }
    // Two checked buttons at once are possible because plain push buttons do not exclude each
    // other. Both are checked before styling, so setStyle() has to find the state itself and
    // cannot rely on a toggled signal.
    btns.at(1)->setChecked(true);
    btns.at(2)->setChecked(true);

    const QList<int> icons{glyphA, glyphB, glyphC};
    IconHelper::setStyle(&nav, btns, icons, style);

    // The icon size comes from iconWidth and iconHeight, both 18, not from iconSize, which is the
    // glyph's pixel size of 14.
    QCOMPARE(btns.at(0)->iconSize(), QSize(18, 18));
    QCOMPARE(iconImage(btns.at(0)), glyph(style.normalTextColor, glyphA, style));
    // This button is checked, but setStyle() gives the checked picture to the last checked button
    // alone, so it starts with the normal one.
    QCOMPARE(iconImage(btns.at(1)), glyph(style.normalTextColor, glyphB, style));
    QCOMPARE(iconImage(btns.at(2)), glyph(style.checkedTextColor, glyphC, style));
    // Guards the checks above: if both colours gave the same picture, they would pass whatever the
    // state.
    QVERIFY(glyph(style.normalTextColor, glyphC, style)
            != glyph(style.checkedTextColor, glyphC, style));

    // Passing over the second one reveals that it is checked too.
    sendEnter(btns.at(1));
    QCOMPARE(iconImage(btns.at(1)), glyph(style.checkedTextColor, glyphB, style));
}

void tst_IconHelper::stateFollowsMouse()
{
    const IconHelper::StyleColor style = testStyle();
    QWidget nav;
    nav.setObjectName(QStringLiteral("widgetNav"));
    // A tool button this time, so the list type differs from the push button lists used in the
    // other tests.
    auto *btn = new QToolButton(&nav);
    btn->setCheckable(true);
    IconHelper::setStyle(&nav, QList<QToolButton *>{btn}, QList<int>{glyphA}, style);

    sendEnter(btn);
    QCOMPARE(iconImage(btn), glyph(style.hoverTextColor, glyphA, style));
    // Presses of other buttons must be ignored, so the hover picture stays until the left button
    // goes down.
    sendPress(btn, Qt::RightButton);
    QCOMPARE(iconImage(btn), glyph(style.hoverTextColor, glyphA, style));
    sendPress(btn, Qt::LeftButton);
    QCOMPARE(iconImage(btn), glyph(style.pressedTextColor, glyphA, style));
    sendLeave(btn);
    QCOMPARE(iconImage(btn), glyph(style.normalTextColor, glyphA, style));

    // No mouse event is involved: the toggled signal alone has to change the picture, in both
    // directions.
    btn->setChecked(true);
    QCOMPARE(iconImage(btn), glyph(style.checkedTextColor, glyphA, style));
    // Leaving a checked button brings back the checked picture, whereas the unchecked button above
    // returned to the normal one.
    sendLeave(btn);
    QCOMPARE(iconImage(btn), glyph(style.checkedTextColor, glyphA, style));
    btn->setChecked(false);
    QCOMPARE(iconImage(btn), glyph(style.normalTextColor, glyphA, style));
}

void tst_IconHelper::stylingTwiceRegistersOnce()
{
    IconHelper::StyleColor first = testStyle();
    IconHelper::StyleColor second = testStyle();
    // The second style changes two text colours, and the second call also uses another glyph, so
    // every picture tells which call it came from.
    second.normalTextColor = QStringLiteral("#C0C000");
    second.checkedTextColor = QStringLiteral("#00C0C0");

    QWidget nav;
    nav.setObjectName(QStringLiteral("widgetNav"));
    auto *btn = new ProbeButton(&nav);
    btn->setCheckable(true);
    const QList<QAbstractButton *> btns{btn};

    IconHelper::setStyle(&nav, btns, QList<int>{glyphA}, first);
    QCOMPARE(btn->toggledReceivers(), 1);
    IconHelper::setStyle(&nav, btns, QList<int>{glyphB}, second);
    // Still one listener: styling the same button again must replace its registration, or each
    // toggle would be handled twice.
    QCOMPARE(btn->toggledReceivers(), 1);
    QCOMPARE(iconImage(btn), glyph(second.normalTextColor, glyphB, second));

    // A stale first registration would answer with the first call's pictures.
    btn->setChecked(true);
    QCOMPARE(iconImage(btn), glyph(second.checkedTextColor, glyphB, second));
    sendLeave(btn);
    QCOMPARE(iconImage(btn), glyph(second.checkedTextColor, glyphB, second));
    btn->setChecked(false);
    sendEnter(btn);
    // The hover colour is the same in both styles, so here it is the glyph, B and not A, that
    // proves the second call is in effect.
    QCOMPARE(iconImage(btn), glyph(second.hoverTextColor, glyphB, second));
}

void tst_IconHelper::mismatchedListsStyleNothing()
{
    const IconHelper::StyleColor style = testStyle();
    QWidget nav;
    const QString sheet = QStringLiteral("QWidget{color:red;}");
    nav.setStyleSheet(sheet);
    auto *a = new ProbeButton(&nav);
    auto *b = new ProbeButton(&nav);

    // Covers more buttons than icons, no icons at all, and icons without buttons. In each case
    // setStyle() must give up before it changes the sheet, an icon or a connection.
    IconHelper::setStyle(&nav, QList<QAbstractButton *>{a, b}, QList<int>{glyphA}, style);
    IconHelper::setStyle(&nav, QList<QAbstractButton *>{a}, QList<int>{}, style);
    IconHelper::setStyle(&nav, QList<QAbstractButton *>{}, QList<int>{glyphA}, style);

    QCOMPARE(nav.styleSheet(), sheet);
    QVERIFY(a->icon().isNull());
    QCOMPARE(a->toggledReceivers(), 0);
    QCOMPARE(b->toggledReceivers(), 0);
}

QTEST_MAIN(tst_IconHelper)
#include "tst_iconhelper.moc"
