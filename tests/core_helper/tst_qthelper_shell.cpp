/*
 * Checks the window flag, centring, screen and set-up helpers against a fixed layout of three
 * offscreen screens that main hands over. The table slots supply inputs and expected values; the
 * matching test slot sets the cursor or QtHelper's static settings, calls the helper and compares.
 * Those settings outlive a slot, so they are put back before each row. The expected positions are
 * worked out from the coordinates in screenConfig, so a change to a screen there means changing
 * the rows as well.
 */
#include "tests/support/offscreenscreens.h"
#include "core_helper/qthelper.h"

#include <QApplication>
#include <QCursor>
#include <QLocale>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QTest>

// Three offscreen screens side by side: two of 1920 x 1040 and a smaller one
// at scale 1.5, so that there is a gap below the small one.
static const char screenConfig[] = R"({"screens": [
    {"name": "primary", "x": 0, "y": 0, "width": 1920, "height": 1040,
     "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
    {"name": "second", "x": 1920, "y": 0, "width": 1920, "height": 1040,
     "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
    {"name": "scaled", "x": 3840, "y": 0, "width": 1280, "height": 720,
     "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1.5}
]})";

using RectsByScreen = QMap<QString, QRect>;

class tst_QtHelperShell : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void framelessFlags_data();
    void framelessFlags();

    void centerPos_data();
    void centerPos();
    void formInCenterFollowsCursor_data();
    void formInCenterFollowsCursor();
    void formInCenterOnBaseForm();

    void screenRects_data();
    void screenRects();
    void screenIndex_data();
    void screenIndex();
    void screenRectUnderCursor();

    void setCodeChangesNothing_data();
    void setCodeChangesNothing();
};

// Runs once before the tests. The rows rely on all three screens being present, so a platform that
// ignored the configuration fails here and not in every row.
void tst_QtHelperShell::initTestCase()
{
    QCOMPARE(QGuiApplication::screens().size(), 3);
    // The fallback index 0 must be the primary screen.
    QCOMPARE(QGuiApplication::screens().first()->name(), QStringLiteral("primary"));
}

// Qt Test calls this before each row, so a ratio or base form set by one row cannot leak into the
// next. formInCenterOnBaseForm() relies on it, as it leaves centerBaseForm pointing at a local
// widget.
void tst_QtHelperShell::init()
{
    QtHelper::useRatio = false;
    QtHelper::centerBaseForm = nullptr;
}

void tst_QtHelperShell::framelessFlags_data()
{
    QTest::addColumn<bool>("tool");
    QTest::addColumn<bool>("top");
    QTest::addColumn<bool>("menu");
    QTest::addColumn<int>("expectedType");
    QTest::addColumn<int>("expectedHints");

    // A widget without parent is always some kind of window, so Qt keeps a
    // window type beside the hints.
    const int window = Qt::Window;
    const Qt::WindowFlags frameless = Qt::FramelessWindowHint;
    // The columns are tool, top and menu, followed by the window type and the remaining hint bits
    // that must come out.
    QTest::newRow("main window: frameless with system menu and min/max")
        << false << false << true << window
        << int(frameless | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint);
    QTest::newRow("nothing asked: only frameless")
        << false << false << false << window << int(frameless);
    // Qt::Tool is itself a window type, so it takes the place of Qt::Window and adds nothing to
    // the expected hints.
    QTest::newRow("tool window") << true << false << false << int(Qt::Tool) << int(frameless);
    QTest::newRow("stays on top") << false << true << false << window
                                  << int(frameless | Qt::WindowStaysOnTopHint);
    QTest::newRow("everything") << true << true << true << int(Qt::Tool)
                                << int(frameless | Qt::WindowStaysOnTopHint
                                       | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint);
}

void tst_QtHelperShell::framelessFlags()
{
    QFETCH(bool, tool);
    QFETCH(bool, top);
    QFETCH(bool, menu);
    QFETCH(int, expectedType);
    QFETCH(int, expectedHints);

    // Earlier flags must be replaced, not extended.
    QWidget widget(nullptr,
                   Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                       | Qt::WindowContextHelpButtonHint | Qt::WindowShadeButtonHint);
    // The widget starts as a dialog with title, close, help and shade hints. If the helper only
    // added flags, these would show up in the type and hint checks below.
    QtHelper::setFramelessForm(&widget, tool, top, menu);

    QCOMPARE(int(widget.windowType()), expectedType);
    // The type shares one integer with the hints, so its bits are masked out and the two halves
    // are compared separately.
    QCOMPARE(int(widget.windowFlags() & ~Qt::WindowType_Mask), expectedHints);
    // The helper also has to mark the widget with these two dynamic properties, whatever flags
    // were asked for.
    QCOMPARE(widget.property("form"), QVariant(true));
    QCOMPARE(widget.property("canMove"), QVariant(true));
}

void tst_QtHelperShell::centerPos_data()
{
    QTest::addColumn<QRect>("base");
    QTest::addColumn<QSize>("formSize");
    QTest::addColumn<QPoint>("expected");

    // Half the base minus half the form, added to the base's corner: 960 - 400 = 560 and 520 - 300
    // = 220.
    QTest::newRow("800x600 on 1920x1040")
        << QRect(0, 0, 1920, 1040) << QSize(800, 600) << QPoint(560, 220);
    QTest::newRow("second screen to the right")
        << QRect(1920, 0, 1920, 1040) << QSize(800, 600) << QPoint(2480, 220);
    // Base and form are halved separately with integer division: 683 - 400 = 283 across, while
    // halving the difference, 565 / 2, would give 282. Downwards it is 384 - 300 = 84 against 83.
    QTest::newRow("even base, odd form: not half of the difference")
        << QRect(0, 0, 1366, 768) << QSize(801, 601) << QPoint(683 - 400, 384 - 300);
    QTest::newRow("odd sizes halve separately")
        << QRect(0, 0, 1365, 767) << QSize(801, 601) << QPoint(682 - 400, 383 - 300);
    // The corner is negative, but the offset is still added to it: 640 - 400 = 240 and 512 - 300 =
    // 212.
    QTest::newRow("screen above and left of the primary")
        << QRect(-1280, -1024, 1280, 1024) << QSize(800, 600) << QPoint(-1280 + 240, -1024 + 212);
    // The result is not clamped to the base: 320 - 400 = -80 and 240 - 300 = -60, so the form
    // sticks out equally on both sides.
    QTest::newRow("form larger than the base goes negative")
        << QRect(0, 0, 640, 480) << QSize(800, 600) << QPoint(-80, -60);
}

void tst_QtHelperShell::centerPos()
{
    QFETCH(QRect, base);
    QFETCH(QSize, formSize);
    QFETCH(QPoint, expected);

    QCOMPARE(QtHelper::getCenterPos(base, formSize), expected);
}

void tst_QtHelperShell::formInCenterFollowsCursor_data()
{
    QTest::addColumn<QPoint>("cursor");
    QTest::addColumn<QPoint>("expected");

    QTest::newRow("cursor on the primary") << QPoint(10, 10) << QPoint(560, 220);
    QTest::newRow("cursor on the second screen") << QPoint(2500, 500) << QPoint(2480, 220);
    // x = 4000 lies within the small screen's columns, but that screen ends at y = 719, so no
    // screen holds the point.
    QTest::newRow("cursor in the gap uses the primary") << QPoint(4000, 900) << QPoint(560, 220);
}

void tst_QtHelperShell::formInCenterFollowsCursor()
{
    QFETCH(QPoint, cursor);
    QFETCH(QPoint, expected);

    QCursor::setPos(cursor);
    // Makes sure the platform really moved the cursor; otherwise the wrong screen would be blamed
    // on the centring.
    QCOMPARE(QCursor::pos(), cursor);

    QWidget form;
    form.resize(800, 600);
    QtHelper::setFormInCenter(&form);
    QCOMPARE(form.pos(), expected);
    // Centring may move the form but must not resize it.
    QCOMPARE(form.size(), QSize(800, 600));
}

void tst_QtHelperShell::formInCenterOnBaseForm()
{
    QWidget base;
    base.setGeometry(100, 50, 401, 301);
    QtHelper::centerBaseForm = &base;

    // The cursor is put on the second screen, so a helper that ignored the base form would give a
    // position far to the right of the expected one.
    QCursor::setPos(2500, 500);
    QWidget form;
    form.resize(101, 51);
    QtHelper::setFormInCenter(&form);
    // Odd sizes again halve separately: 401 / 2 = 200 and 101 / 2 = 50 give x = 250, while 301 / 2
    // = 150 and 51 / 2 = 25 give y = 175.
    QCOMPARE(form.pos(), QPoint(100 + 200 - 50, 50 + 150 - 25));
}

void tst_QtHelperShell::screenRects_data()
{
    QTest::addColumn<bool>("useRatio");
    QTest::addColumn<bool>("available");
    QTest::addColumn<bool>("full");
    QTest::addColumn<RectsByScreen>("expected");

    const RectsByScreen logical{{"primary", QRect(0, 0, 1920, 1040)},
                                {"second", QRect(1920, 0, 1920, 1040)},
                                {"scaled", QRect(3840, 0, 1280, 720)}};
    RectsByScreen scaled = logical;
    // Only the size is multiplied by 1.5: 1280 becomes 1920 and 720 becomes 1080. The corner stays
    // at 3840, and the two screens with ratio 1 do not change.
    scaled["scaled"] = QRect(3840, 0, 1920, 1080);

    QTest::newRow("program setting: device-independent") << false << false << false << logical;
    QTest::newRow("available area, device-independent") << false << true << false << logical;
    QTest::newRow("ratio scales size, keeps corner") << true << false << false << scaled;

    // The bounding rectangle of all three screens: 3840 + 1280 = 5120 wide and as high as the
    // tallest, 1040.
    const QRect desktop(0, 0, 5120, 1040);
    const RectsByScreen virtualDesktop{
        {"primary", desktop}, {"second", desktop}, {"scaled", desktop}};
    QTest::newRow("virtual desktop") << false << false << true << virtualDesktop;
    RectsByScreen virtualScaled = virtualDesktop;
    // Each screen reports the same desktop but applies its own ratio, so only this entry grows:
    // 5120 * 1.5 = 7680 and 1040 * 1.5 = 1560.
    virtualScaled["scaled"] = QRect(0, 0, 7680, 1560);
    // With available and full both set, the whole desktop is expected, so full takes precedence.
    QTest::newRow("virtual desktop scaled by each screen's ratio")
        << true << true << true << virtualScaled;
}

void tst_QtHelperShell::screenRects()
{
    QFETCH(bool, useRatio);
    QFETCH(bool, available);
    QFETCH(bool, full);
    QFETCH(RectsByScreen, expected);

    // One rectangle per screen, in the application's screen order.
    QList<QRect> inScreenOrder;
    // The table is keyed by screen name, so the rows do not depend on the order in which Qt lists
    // the screens.
    for (const QScreen *screen : QGuiApplication::screens()) {
        inScreenOrder << expected.value(screen->name());
    }
    QtHelper::useRatio = useRatio;
    QCOMPARE(QtHelper::getScreenRects(available, full), inScreenOrder);
}

void tst_QtHelperShell::screenIndex_data()
{
    QTest::addColumn<bool>("useRatio");
    QTest::addColumn<QPoint>("cursor");
    QTest::addColumn<QString>("expected");

    QTest::newRow("primary") << false << QPoint(100, 100) << "primary";
    QTest::newRow("second") << false << QPoint(2000, 100) << "second";
    // The primary covers x from 0 to 1919, so 1920 is the first column of its neighbour.
    QTest::newRow("left edge of the second belongs to it") << false << QPoint(1920, 0) << "second";
    QTest::newRow("last pixel of the primary") << false << QPoint(1919, 1039) << "primary";
    QTest::newRow("scaled screen") << false << QPoint(4000, 100) << "scaled";
    QTest::newRow("gap below the small screen falls back to the primary")
        << false << QPoint(4000, 900) << "primary";
    QTest::newRow("below every screen falls back to the primary")
        << false << QPoint(100, 1500) << "primary";
    // With the ratio applied the small screen's rectangle reaches down to y = 1079, so the point
    // that lay in the gap now falls inside it.
    QTest::newRow("scaled rectangle covers the gap") << true << QPoint(4000, 900) << "scaled";
}

void tst_QtHelperShell::screenIndex()
{
    QFETCH(bool, useRatio);
    QFETCH(QPoint, cursor);
    QFETCH(QString, expected);

    QtHelper::useRatio = useRatio;
    QCursor::setPos(cursor);
    const int index = QtHelper::getScreenIndex();
    // Checked before at() below, which requires a valid index.
    QVERIFY(index >= 0 && index < QGuiApplication::screens().size());
    QCOMPARE(QGuiApplication::screens().at(index)->name(), expected);
}

void tst_QtHelperShell::screenRectUnderCursor()
{
    // The cursor is on the scaled screen, and init() has left useRatio off. The first result is
    // therefore 1280 x 720, and the second, after switching the ratio on, is 1.5 times that with
    // the same corner.
    QCursor::setPos(4000, 100);
    QCOMPARE(QtHelper::getScreenRect(true, false), QRect(3840, 0, 1280, 720));
    QtHelper::useRatio = true;
    QCOMPARE(QtHelper::getScreenRect(false, false), QRect(3840, 0, 1920, 1080));
}

namespace {

// What the application shows of its set-up: whatever setCode() might touch.
struct AppState
{
    QString local8BitText;
    QString locale;
    QString font;
    QPalette palette;
    QString styleSheet;
    QString styleName;
    Qt::LayoutDirection layoutDirection = Qt::LeftToRight;
    QList<int> attributes;

    static AppState capture()
    {
        AppState state;
        // The literal's bytes are decoded with the current local codec, so a changed codec would
        // show as different text in the second snapshot.
        state.local8BitText = QString::fromLocal8Bit(QByteArray("电池模块管理工具"));
        state.locale = QLocale().bcp47Name();
        state.font = qApp->font().toString();
        state.palette = qApp->palette();
        state.styleSheet = qApp->styleSheet();
        state.styleName = qApp->style()->name();
        state.layoutDirection = QGuiApplication::layoutDirection();
        // Collects the numbers of the attributes that are set, so a difference names the attribute
        // that was switched.
        for (int attribute = 0; attribute < Qt::AA_AttributeCount; ++attribute) {
            if (QCoreApplication::testAttribute(Qt::ApplicationAttribute(attribute))) {
                state.attributes << attribute;
            }
        }
        return state;
    }
};

} // namespace

void tst_QtHelperShell::setCodeChangesNothing_data()
{
    // Each row is a sequence of calls, so the last one can also check that switching from one
    // setting to the other leaves no trace.
    QTest::addColumn<QList<bool>>("calls");

    QTest::newRow("utf8") << QList<bool>{true};
    QTest::newRow("locale codec") << QList<bool>{false};
    QTest::newRow("utf8, then locale codec") << QList<bool>{true, false};
}

void tst_QtHelperShell::setCodeChangesNothing()
{
    QFETCH(QList<bool>, calls);

    // The toolkit has no codec left to choose, so the call must leave the
    // application as it was.
    const AppState before = AppState::capture();
    for (bool utf8 : calls) {
        QtHelper::setCode(utf8);
    }
    const AppState after = AppState::capture();

    QCOMPARE(after.local8BitText, before.local8BitText);
    QCOMPARE(after.locale, before.locale);
    QCOMPARE(after.font, before.font);
    QVERIFY(after.palette == before.palette);
    QCOMPARE(after.styleSheet, before.styleSheet);
    QCOMPARE(after.styleName, before.styleName);
    QCOMPARE(after.layoutDirection, before.layoutDirection);
    QCOMPARE(after.attributes, before.attributes);
}

int main(int argc, char **argv)
{
    return runOnOffscreenScreens<tst_QtHelperShell>(argc, argv, QByteArray(screenConfig));
}

#include "tst_qthelper_shell.moc"
