/*
 * Checks how the screen and centring helpers behave when Qt reports no screen. main starts the
 * test with an empty screen list, so the queries must fall back to index 0 and null rectangles,
 * while centring needs a base form to have any effect. The base form pointer is static state
 * shared by the tests, so each one that centres a form sets it first.
 */
#include "tests/support/offscreenscreens.h"
#include "core_helper/qthelper.h"

#include <QApplication>
#include <QTest>

// A desktop that reports no screen at all, as a headless session or a
// moment during a display change can.
class tst_NoScreen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void geometryWithoutScreens();
    void centringWithoutScreensLeavesFormInPlace();
    void centringOnBaseFormStillWorks();
};

void tst_NoScreen::geometryWithoutScreens()
{
    QVERIFY(QGuiApplication::screens().isEmpty());
    for (bool useRatio : {false, true}) {
        QtHelper::useRatio = useRatio;
        QCOMPARE(QtHelper::getScreenRects(true, false), QList<QRect>());
        QCOMPARE(QtHelper::getScreenIndex(), 0);
        QCOMPARE(QtHelper::getScreenRect(true, false), QRect());
        QCOMPARE(QtHelper::getScreenRect(false, true), QRect());
    }
}

void tst_NoScreen::centringWithoutScreensLeavesFormInPlace()
{
    QtHelper::centerBaseForm = nullptr;
    QWidget form;
    form.resize(800, 600);
    form.move(30, 40);
    QtHelper::setFormInCenter(&form);
    QCOMPARE(form.pos(), QPoint(30, 40));
    QCOMPARE(form.size(), QSize(800, 600));
}

void tst_NoScreen::centringOnBaseFormStillWorks()
{
    QWidget base;
    base.setGeometry(0, 0, 1000, 700);
    QtHelper::centerBaseForm = &base;
    QWidget form;
    form.resize(800, 600);
    QtHelper::setFormInCenter(&form);
    // Cleared before the check, since a failed QCOMPARE returns at once and would leave a pointer
    // to the dead local base.
    QtHelper::centerBaseForm = nullptr;
    // 1000 / 2 - 800 / 2 = 100 and 700 / 2 - 600 / 2 = 50.
    QCOMPARE(form.pos(), QPoint(100, 50));
}

int main(int argc, char **argv)
{
    return runOnOffscreenScreens<tst_NoScreen>(argc, argv, QByteArray(R"({"screens": []})"));
}

#include "tst_noscreen.moc"
