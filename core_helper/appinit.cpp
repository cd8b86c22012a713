#include "appinit.h"

#include <QAtomicPointer>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QMutex>
#include <QMutexLocker>
#include <QWidget>

QScopedPointer<AppInit> AppInit::self;

namespace {

// Published copy of AppInit::self. The scoped pointer owns the instance; this
// one lets Instance() skip the mutex once creation has finished.
QAtomicPointer<AppInit> publishedInstance;

QMutex &creationMutex()
{
    static QMutex mutex;
    return mutex;
}

// One drag at a time is all a mouse can do, so every movable widget shares
// this pair instead of carrying its own.
QPoint mousePoint;
bool mousePressed = false;

} // namespace

AppInit *AppInit::Instance()
{
    AppInit *instance = publishedInstance.loadAcquire();
    if (instance) {
        return instance;
    }

    QMutexLocker locker(&creationMutex());
    if (self.isNull()) {
        self.reset(new AppInit(nullptr));
        // The filter must live where the application object lives, or
        // installing it from start() is refused.
        if (QCoreApplication *app = QCoreApplication::instance()) {
            self->moveToThread(app->thread());
        }
        publishedInstance.storeRelease(self.data());
    }
    return self.data();
}

AppInit::AppInit(QObject *parent) : QObject(parent) { }

bool AppInit::eventFilter(QObject *watched, QEvent *event)
{
    // This runs for every event of every object: rule out the other event
    // types before the comparatively costly property look-up.
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease
        && type != QEvent::MouseMove) {
        return QObject::eventFilter(watched, event);
    }
    if (!watched->property("canMove").toBool()) {
        return QObject::eventFilter(watched, event);
    }

    QWidget *widget = qobject_cast<QWidget *>(watched);
    if (!widget) {
        return QObject::eventFilter(watched, event);
    }

    switch (type) {
    case QEvent::MouseButtonPress: {
        auto *mouseEvent = static_cast<QMouseEvent *>(event);
        if (mouseEvent->button() == Qt::LeftButton) {
            mousePressed = true;
            mousePoint = mouseEvent->globalPosition().toPoint() - widget->pos();
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        mousePressed = false;
        break;
    case QEvent::MouseMove:
        if (mousePressed) {
            auto *mouseEvent = static_cast<QMouseEvent *>(event);
            widget->move(mouseEvent->globalPosition().toPoint() - mousePoint);
            return true;
        }
        break;
    default:
        break;
    }

    return QObject::eventFilter(watched, event);
}

void AppInit::start()
{
    if (QCoreApplication *app = QCoreApplication::instance()) {
        app->installEventFilter(this);
    }
}
