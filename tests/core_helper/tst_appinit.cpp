/*
 * Checks that AppInit hands every racing thread the same instance, and that its event filter makes
 * a window follow the mouse when the window's canMove property is true. The first test creates the
 * instance and starts it; the later ones send events and then look at the widget's position, at
 * the events that still reach it, or at whether the property was read. Qt Test runs the slots in
 * declaration order, and the drag tests depend on that. Drag state outlives a single widget, so a
 * press left open in one test would carry over into the next.
 */
#include "core_helper/appinit.h"

#include <atomic>
#include <memory>
#include <vector>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QWidget>

namespace {

// Counts the mouse events that get past the application filter.
class MouseProbe : public QWidget
{
public:
    int presses = 0;
    int moves = 0;
    int releases = 0;

protected:
    // None of the handlers calls the base class, whose versions ignore the event, so a counted
    // event stays accepted.
    void mousePressEvent(QMouseEvent *) override { ++presses; }
    void mouseMoveEvent(QMouseEvent *) override { ++moves; }
    void mouseReleaseEvent(QMouseEvent *) override { ++releases; }
};

// Notes whether anyone asked for its canMove property. It never lets itself be
// dragged, so the only trace the filter leaves is the look-up.
class PropertyProbe : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(bool canMove READ canMove)

public:
    bool asked = false;

    // Not const because the read itself is recorded. A look-up with QObject::property() lands here
    // through the READ accessor, so no dynamic property is involved.
    bool canMove()
    {
        asked = true;
        return false;
    }
};

// Sends a mouse event through the application, as the window system would,
// so that application-wide filters see it first.
void sendMouse(QWidget *widget, QEvent::Type type, const QPoint &global, Qt::MouseButton button,
               Qt::MouseButtons buttons)
{
    // The local position is derived from the widget's current position, so it stays right after an
    // earlier move has shifted the widget. With the widget at (100, 200), global (140, 215) gives
    // local (40, 15). This holds for top-level widgets, whose pos() is in screen coordinates.
    QMouseEvent event(type, QPointF(global - widget->pos()), QPointF(global), button, buttons,
                      Qt::NoModifier);
    // sendEvent() delivers before it returns, so the event can live on the stack and callers can
    // check the result at once.
    QApplication::sendEvent(widget, &event);
}

enum Step { PressLeft, PressRight, PressMiddle, ReleaseLeft, ReleaseRight, Move };

struct Action
{
    Step step;
    QPoint global;
};

} // namespace

// Lets QTest carry the action list as a data column. The macro specialises a Qt template and so
// has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<Action>)

class tst_AppInit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs first: the singleton must not exist yet.
    void instanceIsCreatedOnceAcrossThreads();
    void drag_data();
    void drag();
    void moveWhileDraggingIsConsumed();
    void dragThroughChildren_data();
    void dragThroughChildren();
    void propertyIsReadForMouseEventsOnly_data();
    void propertyIsReadForMouseEventsOnly();
};

void tst_AppInit::instanceIsCreatedOnceAcrossThreads()
{
    constexpr int threadCount = 8;
    std::atomic<bool> go{false};
    // Sized before any thread starts: the vector never reallocates, and each thread writes only
    // its own element, so the slots need no lock.
    std::vector<AppInit *> seen(threadCount, nullptr);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back(QThread::create([&go, &seen, i] {
            // Holds the threads here until all of them have been started, so that their first
            // calls to Instance() overlap as closely as possible.
            while (!go.load()) {
                QThread::yieldCurrentThread();
            }
            seen[size_t(i)] = AppInit::Instance();
        }));
        threads.back()->start();
    }
    go = true;
    for (auto &thread : threads) {
        // Waiting for the thread to finish also makes its write to seen visible here, so the
        // comparisons below read settled values.
        QVERIFY(thread->wait(30000));
    }

    AppInit *instance = AppInit::Instance();
    QVERIFY(instance);
    for (AppInit *other : seen) {
        QCOMPARE(other, instance);
    }
    QCOMPARE(instance->parent(), nullptr);
    // Without its own Q_OBJECT the class would report the name of its base here.
    QCOMPARE(instance->metaObject()->className(), "AppInit");
    // Created on a worker thread, yet it must be able to filter the
    // application's events.
    QCOMPARE(instance->thread(), qApp->thread());

    // The later tests expect their events to be filtered and none of them calls start(), so this
    // call has to come before them.
    instance->start();
}

void tst_AppInit::drag_data()
{
    QTest::addColumn<QVariant>("canMove");
    QTest::addColumn<QList<Action>>("actions");
    QTest::addColumn<QPoint>("expectedPos");

    const QPoint start(100, 200);
    const QPoint grab = start + QPoint(40, 15);
    // Works out to (170, 205) from a grab at (140, 215), so a window at (100, 200) should end at
    // (130, 190).
    const QPoint dragged = grab + QPoint(30, -10);

    QTest::newRow("left drag moves by the mouse delta")
        << QVariant(true)
        << QList<Action>{{PressLeft, grab}, {Move, dragged}, {ReleaseLeft, dragged}}
        << start + QPoint(30, -10);
    // The second move is measured from the grab point, not from the first move: the window passes
    // (105, 205) and ends at (30, 320). Adding up both offsets would give (35, 325) instead.
    QTest::newRow("every move of a drag follows the mouse")
        << QVariant(true)
        << QList<Action>{{PressLeft, grab},
                         {Move, grab + QPoint(5, 5)},
                         {Move, grab + QPoint(-70, 120)},
                         {ReleaseLeft, grab + QPoint(-70, 120)}}
        << start + QPoint(-70, 120);
    QTest::newRow("right press starts no drag")
        << QVariant(true) << QList<Action>{{PressRight, grab}, {Move, dragged}} << start;
    QTest::newRow("middle press starts no drag")
        << QVariant(true) << QList<Action>{{PressMiddle, grab}, {Move, dragged}} << start;
    // The left button starts the drag but the right one is released, and the move after it must
    // leave the window where it was.
    QTest::newRow("any release ends the drag")
        << QVariant(true) << QList<Action>{{PressLeft, grab}, {ReleaseRight, grab}, {Move, dragged}}
        << start;
    QTest::newRow("move without press does nothing")
        << QVariant(true) << QList<Action>{{Move, dragged}} << start;
    // An invalid QVariant stands for a property that is not set at all, as opposed to the next
    // row, where it is set to false.
    QTest::newRow("widget without the property is never moved")
        << QVariant() << QList<Action>{{PressLeft, grab}, {Move, dragged}} << start;
    QTest::newRow("canMove false is never moved")
        << QVariant(false) << QList<Action>{{PressLeft, grab}, {Move, dragged}} << start;
}

void tst_AppInit::drag()
{
    QFETCH(QVariant, canMove);
    QFETCH(QList<Action>, actions);
    QFETCH(QPoint, expectedPos);

    MouseProbe widget;
    widget.resize(300, 200);
    widget.move(100, 200);
    if (canMove.isValid()) {
        widget.setProperty("canMove", canMove);
    }

    for (const Action &action : actions) {
        switch (action.step) {
        case PressLeft:
            sendMouse(&widget, QEvent::MouseButtonPress, action.global, Qt::LeftButton,
                      Qt::LeftButton);
            break;
        case PressRight:
            sendMouse(&widget, QEvent::MouseButtonPress, action.global, Qt::RightButton,
                      Qt::RightButton);
            break;
        case PressMiddle:
            sendMouse(&widget, QEvent::MouseButtonPress, action.global, Qt::MiddleButton,
                      Qt::MiddleButton);
            break;
        case ReleaseLeft:
            sendMouse(&widget, QEvent::MouseButtonRelease, action.global, Qt::LeftButton,
                      Qt::NoButton);
            break;
        case ReleaseRight:
            sendMouse(&widget, QEvent::MouseButtonRelease, action.global, Qt::RightButton,
                      Qt::NoButton);
            break;
        case Move:
            // A move has no button of its own, only the held ones. Left is reported as held in
            // every row, even after a right press or no press, so the filter cannot pass by
            // looking at the held buttons alone.
            sendMouse(&widget, QEvent::MouseMove, action.global, Qt::NoButton, Qt::LeftButton);
            break;
        }
    }
    QCOMPARE(widget.pos(), expectedPos);

    // The drag state is shared by the whole process: leave it idle.
    sendMouse(&widget, QEvent::MouseButtonRelease, QPoint(), Qt::LeftButton, Qt::NoButton);
    // The row may have left the property unset or false, so the release is repeated with it set to
    // true, in case the filter passes over widgets that cannot be moved.
    widget.setProperty("canMove", true);
    sendMouse(&widget, QEvent::MouseButtonRelease, QPoint(), Qt::LeftButton, Qt::NoButton);
}

void tst_AppInit::moveWhileDraggingIsConsumed()
{
    MouseProbe widget;
    widget.move(10, 10);
    widget.setMouseTracking(true);
    widget.setProperty("canMove", true);

    // No drag is active yet, so this move must reach the widget although canMove is true.
    sendMouse(&widget, QEvent::MouseMove, QPoint(50, 50), Qt::NoButton, Qt::NoButton);
    QCOMPARE(widget.moves, 1);

    sendMouse(&widget, QEvent::MouseButtonPress, QPoint(20, 20), Qt::LeftButton, Qt::LeftButton);
    sendMouse(&widget, QEvent::MouseMove, QPoint(25, 20), Qt::NoButton, Qt::LeftButton);
    sendMouse(&widget, QEvent::MouseButtonRelease, QPoint(25, 20), Qt::LeftButton, Qt::NoButton);

    QCOMPARE(widget.presses, 1);
    // Still 1 from the move before the press: the one during the drag was swallowed, while press
    // and release came through.
    QCOMPARE(widget.moves, 1);
    QCOMPARE(widget.releases, 1);
    // The mouse went from x 20 to x 25, which shifts the window from (10, 10) to (15, 10).
    QCOMPARE(widget.pos(), QPoint(15, 10));
}

void tst_AppInit::dragThroughChildren_data()
{
    QTest::addColumn<QString>("child");
    QTest::addColumn<QPoint>("expectedMove");

    // QLabel ignores the press, so Qt passes it on to the parent window, which has the property.
    // QPushButton accepts it, and the window never sees a press.
    QTest::newRow("a label leaves the press to the window") << "label" << QPoint(30, -10);
    QTest::newRow("a button keeps its press: no drag") << "button" << QPoint(0, 0);
}

void tst_AppInit::dragThroughChildren()
{
    QFETCH(QString, child);
    QFETCH(QPoint, expectedMove);

    QWidget window;
    window.setProperty("canMove", true);
    window.setGeometry(200, 150, 400, 300);
    auto *label = new QLabel(QStringLiteral("title"), &window);
    label->setObjectName(QStringLiteral("label"));
    label->setGeometry(10, 10, 200, 40);
    auto *button = new QPushButton(QStringLiteral("x"), &window);
    button->setObjectName(QStringLiteral("button"));
    button->setGeometry(300, 10, 60, 40);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QWidget *target = window.findChild<QWidget *>(child);
    QVERIFY(target);
    // Read only after the window is exposed, since the window manager may have placed it somewhere
    // other than the requested position.
    const QPoint start = window.pos();
    // In the child's coordinates. Both this point and the end point (50, 10) lie inside the label
    // and inside the 60 by 40 button.
    const QPoint grab(20, 20);

    QTest::mousePress(target, Qt::LeftButton, Qt::NoModifier, grab);
    QTest::mouseMove(target, grab + QPoint(30, -10));
    QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, grab + QPoint(30, -10));

    // A shown window may report its new position with a delay, hence the retry for up to five
    // seconds.
    QTRY_COMPARE_WITH_TIMEOUT(window.pos(), start + expectedMove, 5000);
}

void tst_AppInit::propertyIsReadForMouseEventsOnly_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("readsProperty");

    QTest::newRow("press") << int(QEvent::MouseButtonPress) << true;
    QTest::newRow("move") << int(QEvent::MouseMove) << true;
    QTest::newRow("release") << int(QEvent::MouseButtonRelease) << true;
    // Goes through the same branch as a press below, with the same button and position, so only
    // the event type can make the difference.
    QTest::newRow("double click") << int(QEvent::MouseButtonDblClick) << false;
    QTest::newRow("key press") << int(QEvent::KeyPress) << false;
    QTest::newRow("timer") << int(QEvent::Timer) << false;
    QTest::newRow("user event") << int(QEvent::User) << false;
}

// The filter sees every event of the application; the property look-up is
// kept for the events a drag is made of.
void tst_AppInit::propertyIsReadForMouseEventsOnly()
{
    QFETCH(int, type);
    QFETCH(bool, readsProperty);

    PropertyProbe widget;
    widget.move(100, 200);
    const auto eventType = QEvent::Type(type);
    switch (eventType) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        sendMouse(&widget, eventType, QPoint(120, 210), Qt::LeftButton, Qt::LeftButton);
        break;
    case QEvent::MouseMove:
        sendMouse(&widget, eventType, QPoint(120, 210), Qt::NoButton, Qt::LeftButton);
        break;
    case QEvent::MouseButtonRelease:
        sendMouse(&widget, eventType, QPoint(120, 210), Qt::LeftButton, Qt::NoButton);
        break;
    case QEvent::KeyPress: {
        QKeyEvent event(eventType, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QApplication::sendEvent(&widget, &event);
        break;
    }
    case QEvent::Timer: {
        QTimerEvent event(1);
        QApplication::sendEvent(&widget, &event);
        break;
    }
    default: {
        QEvent event(eventType);
        QApplication::sendEvent(&widget, &event);
        break;
    }
    }

    // The probe is fresh for each row, so asked can only have been set by the event just sent.
    QCOMPARE(widget.asked, readsProperty);
    QCOMPARE(widget.pos(), QPoint(100, 200));
}

QTEST_MAIN(tst_AppInit)
#include "tst_appinit.moc"
