/*
 * Checks the size and position helpers of QtHelper and AppData against a fixed layout of three
 * simulated screens. The helpers choose their screen by the mouse cursor, so most screen tests
 * first move the cursor with putCursorOn() and then compare exact pixel results. The tests of
 * picture scaling use fixed rectangles and need no cursor. AppData keeps its sizes in static
 * members, so they are set again before each checkRatio() call.
 */
#include "tests/support/offscreenscreens.h"
#include "core_helper/appdata.h"
#include "core_helper/qthelper.h"

#include <QtTest>

// Three side-by-side offscreen screens: a laptop panel at 120 dpi (its base dpi set to
// match, so the toolkit does not scale it), and two that sit on either side of the
// wide-screen threshold of AppData::checkRatio().
static const char screensConfig[] = R"({
  "windowFrameMargins": false,
  "screens": [
    {"name": "laptop", "x": 0, "y": 0, "width": 1366, "height": 728,
     "logicalDpi": 120, "logicalBaseDpi": 120, "dpr": 1},
    {"name": "narrow", "x": 1366, "y": 0, "width": 1439, "height": 900,
     "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
    {"name": "wide", "x": 2805, "y": 0, "width": 1440, "height": 900,
     "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}
  ]
})";

// The values are positions in the "screens" array of the configuration and in
// QGuiApplication::screens(), so the order must match there.
enum Screen { Laptop, Narrow, Wide };

class TestGeometry : public QObject
{
    Q_OBJECT

private:
    // Also confirms that QtHelper sees the cursor on that screen. A failing QCOMPARE marks the
    // test as failed but returns from this helper only, so the calling test goes on.
    static void putCursorOn(Screen screen)
    {
        const QRect rect = QGuiApplication::screens().at(screen)->geometry();
        QCursor::setPos(rect.center());
        QCOMPARE(QtHelper::getScreenIndex(), int(screen));
    }

private slots:
    void initTestCase() { QCOMPARE(QGuiApplication::screens().size(), 3); }

    void screenRatio_data()
    {
        QTest::addColumn<int>("cursorScreen");
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("devicePixel");
        // The column type is qreal, so the values need a decimal point: Qt Test insists on
        // matching types, and a plain 1 would be an int.
        QTest::addColumn<qreal>("ratio");

        // Index -1 means the screen under the cursor. The ratio is the logical dpi divided by 96,
        // here 120 / 96 = 1.25.
        QTest::newRow("120 dpi screen under the cursor") << int(Laptop) << -1 << false << 1.25;
        QTest::newRow("96 dpi screen by index") << int(Laptop) << 1 << false << 1.0;
        QTest::newRow("device pixels ignore the logical dpi") << int(Laptop) << -1 << true << 1.0;
        // The last valid index is 2. An index beyond it gives 1.0 and does not fall back to the
        // cursor's screen, which would give 1.25.
        QTest::newRow("index past the last screen") << int(Laptop) << 3 << false << 1.0;
    }

    void screenRatio()
    {
        QFETCH(int, cursorScreen);
        QFETCH(int, index);
        QFETCH(bool, devicePixel);
        QFETCH(qreal, ratio);

        putCursorOn(Screen(cursorScreen));
        QCOMPARE(QtHelper::getScreenRatio(index, devicePixel), ratio);
    }

    void checkCenterRectCentresOnScreenUnderCursor()
    {
        putCursorOn(Narrow);
        QRect rect(5, 5, 801, 600);
        // The rectangle is moved in place and keeps its size, so its start at (5, 5) does not
        // matter. The return value is the area of the screen.
        const QRect screen = QtHelper::checkCenterRect(rect, true);

        QCOMPARE(screen, QRect(1366, 0, 1439, 900));
        // 1439 / 2 - 801 / 2 + 1366, each half truncated on its own.
        QCOMPARE(rect, QRect(719 - 400 + 1366, 150, 801, 600));
    }

    void showForm_data()
    {
        QTest::addColumn<QSize>("formSize");
        QTest::addColumn<bool>("maximized");

        // One tight dimension is enough to maximise. The laptop screen is 1366 x 728: widths 1350
        // and 1340 leave 16 and 26 pixels, heights 679 and 678 leave 49 and 50. In each row the
        // other dimension has ample room.
        QTest::newRow("width within 19 of the screen") << QSize(1350, 600) << true;
        QTest::newRow("width with room to spare") << QSize(1340, 600) << false;
        QTest::newRow("height exactly 49 short of the screen") << QSize(800, 679) << true;
        QTest::newRow("height 50 short of the screen") << QSize(800, 678) << false;
    }

    void showForm()
    {
        QFETCH(QSize, formSize);
        QFETCH(bool, maximized);

        putCursorOn(Laptop);
        QCOMPARE(QtHelper::deskSize(), QSize(1366, 728));

        QWidget form;
        form.resize(formSize);
        QtHelper::showForm(&form);

        QVERIFY(form.isVisible());
        // Half the screen minus half the form, each truncated: 1350 x 600 lands at (683 - 675, 364
        // - 300) = (8, 64).
        QCOMPARE(form.pos(), QPoint(683 - formSize.width() / 2, 364 - formSize.height() / 2));
        // The maximise request is queued; it has run once pending events are handled.
        QVERIFY(!form.isMaximized());
        QCoreApplication::processEvents();
        QCOMPARE(form.isMaximized(), maximized);
    }

    void centerRect_data()
    {
        QTest::addColumn<QSize>("imageSize");
        QTest::addColumn<int>("scaleMode");
        QTest::addColumn<QRect>("expected");

        // All rows draw into a widget at (0, 0) of 201 x 101 with a border of 1, so the
        // target is 200 x 100 around the centre (100, 50).
        QTest::newRow("mode 0 shrinks a larger picture, corner made odd")
            << QSize(400, 300) << 0 << QRect(35, 1, 133, 100);
        // The corner is the centre minus half the picture, and an even coordinate goes up by one.
        // Here 100 - 25 = 75 stays and 50 - 20 = 30 becomes 31. In the row above, 100 - 66 = 34
        // becomes 35 and 50 - 50 = 0 becomes 1.
        QTest::newRow("mode 0 keeps a smaller picture")
            << QSize(50, 40) << 0 << QRect(75, 31, 50, 40);
        QTest::newRow("mode 1 enlarges a smaller picture")
            << QSize(50, 40) << 1 << QRect(39, 1, 125, 100);
        QTest::newRow("mode 2 stretches a larger picture")
            << QSize(400, 300) << 2 << QRect(1, 1, 200, 100);
        QTest::newRow("mode 2 stretches a smaller picture")
            << QSize(10, 10) << 2 << QRect(1, 1, 200, 100);
        QTest::newRow("unknown mode stretches") << QSize(10, 10) << 9 << QRect(1, 1, 200, 100);
    }

    void centerRect()
    {
        QFETCH(QSize, imageSize);
        QFETCH(int, scaleMode);
        QFETCH(QRect, expected);

        QCOMPARE(QtHelper::getCenterRect(imageSize, QRect(0, 0, 201, 101), 1, scaleMode), expected);
    }

    void scaledImage_data()
    {
        QTest::addColumn<QSize>("imageSize");
        QTest::addColumn<int>("scaleMode");
        QTest::addColumn<QSize>("expected");

        // The height limits the scale: 100 / 300 turns a width of 400 into 133. For the 50 x 40
        // image in mode 1, the factor 100 / 40 = 2.5 gives 125 x 100.
        QTest::newRow("mode 0 shrinks a larger image") << QSize(400, 300) << 0 << QSize(133, 100);
        QTest::newRow("mode 0 leaves a smaller image") << QSize(50, 40) << 0 << QSize(50, 40);
        QTest::newRow("mode 1 enlarges a smaller image") << QSize(50, 40) << 1 << QSize(125, 100);
        QTest::newRow("mode 2 stretches") << QSize(50, 40) << 2 << QSize(200, 100);
    }

    void scaledImage()
    {
        QFETCH(QSize, imageSize);
        QFETCH(int, scaleMode);
        QFETCH(QSize, expected);

        // The fast flag must not change the resulting size. The image is scaled in place, so each
        // pass starts from a new one.
        for (const bool fast : {true, false}) {
            QImage image(imageSize, QImage::Format_RGB32);
            image.fill(Qt::red);
            QtHelper::getScaledImage(image, QSize(200, 100), scaleMode, fast);
            QCOMPARE(image.size(), expected);
        }
    }

    void checkRatio_data()
    {
        QTest::addColumn<int>("cursorScreen");
        QTest::addColumn<int>("rightWidth");
        QTest::addColumn<int>("expectedRightWidth");
        QTest::addColumn<int>("expectedFormHeight");

        // On a wide screen, RightWidth and FormHeight are raised to at least 220 and 800. A value
        // already above the minimum, such as 300, is kept.
        QTest::newRow("1439 wide changes nothing") << int(Narrow) << 180 << 180 << 750;
        QTest::newRow("1440 wide raises the values") << int(Wide) << 180 << 220 << 800;
        QTest::newRow("1440 wide keeps a larger value") << int(Wide) << 300 << 300 << 800;
    }

    void checkRatio()
    {
        QFETCH(int, cursorScreen);
        QFETCH(int, rightWidth);
        QFETCH(int, expectedRightWidth);
        QFETCH(int, expectedFormHeight);

        AppData::RowHeight = 25;
        AppData::RightWidth = rightWidth;
        AppData::FormWidth = 1200;
        AppData::FormHeight = 750;

        putCursorOn(Screen(cursorScreen));
        AppData::checkRatio();

        QCOMPARE(AppData::RowHeight, 25);
        QCOMPARE(AppData::RightWidth, expectedRightWidth);
        QCOMPARE(AppData::FormWidth, 1200);
        QCOMPARE(AppData::FormHeight, expectedFormHeight);
    }
};

int main(int argc, char **argv)
{
    // Qt sets up its screens when the application object is created, so the layout is passed in
    // here and the usual QTEST_MAIN is not used.
    return runOnOffscreenScreens<TestGeometry>(argc, argv, QByteArray(screensConfig));
}

#include "tst_geometry.moc"
