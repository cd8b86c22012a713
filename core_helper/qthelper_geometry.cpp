/*
 * Computes screen scale, desktop size and the placement of forms and pictures. The desktop
 * functions rely on getScreenRect(), so their results follow the screen under the cursor and can
 * change between two calls. getCenterRect() only calculates where a picture goes, using fitSize(),
 * while getScaledImage() resizes the pixels under the same scaleMode numbers.
 */
#include "qthelper.h"

qreal QtHelper::getScreenRatio(int index, bool devicePixel)
{
    if (index == -1) {
        index = getScreenIndex();
    }

    const QList<QScreen *> screens = QGuiApplication::screens();
    if (index < 0 || index >= screens.size()) {
        // No such screen: answer as if it were a plain 96 dpi one.
        return 1.0;
    }

    const QScreen *screen = screens.at(index);
    // A logical 120 dpi gives 1.25; with devicePixel, a ratio of 1.5 becomes 144 and comes back as
    // 1.5.
    const qreal dpi = devicePixel ? screen->devicePixelRatio() * 96 : screen->logicalDotsPerInch();
    return dpi / 96;
}

QRect QtHelper::checkCenterRect(QRect &rect, bool available)
{
    const QRect screenRect = getScreenRect(available, false);
    // Only the size of rect is used: 400 x 300 on a 1920 x 1040 area at (0, 0) moves to (760,
    // 370).
    rect = QRect(getCenterPos(screenRect, rect.size()), rect.size());
    return screenRect;
}

int QtHelper::deskWidth()
{
    return getScreenRect(true, false).width();
}

int QtHelper::deskHeight()
{
    return getScreenRect(true, false).height();
}

QSize QtHelper::deskSize()
{
    return getScreenRect(true, false).size();
}

void QtHelper::showForm(QWidget *form)
{
    setFormInCenter(form);
    form->show();

    // Leave room for a system frame: a form this large would not fit unmaximised anyway.
    if (form->width() + 19 >= deskWidth() || form->height() + 49 >= deskHeight()) {
        // Queued, so it runs after show(), once the event loop regains control. On a desktop 1920
        // wide this starts at a form width of 1901.
        QMetaObject::invokeMethod(form, "showMaximized", Qt::QueuedConnection);
    }
}

static QSize fitSize(const QSize &size, const QSize &target, int scaleMode)
{
    if (scaleMode == 0) {
        if (size.width() > target.width() || size.height() > target.height()) {
            return size.scaled(target, Qt::KeepAspectRatio);
        }
        return size;
    }
    if (scaleMode == 1) {
        return size.scaled(target, Qt::KeepAspectRatio);
    }
    return target;
}

QRect QtHelper::getCenterRect(const QSize &imageSize, const QRect &widgetRect, int borderWidth,
                              int scaleMode)
{
    const QSize target(widgetRect.width() - borderWidth, widgetRect.height() - borderWidth);
    const QSize size = fitSize(imageSize, target, scaleMode);

    int x = widgetRect.center().x() - size.width() / 2;
    int y = widgetRect.center().y() - size.height() / 2;
    // Odd corners keep the picture clear of a border drawn on even pixels.
    if (x % 2 == 0) {
        // An 800 x 600 widget at (0, 0) has its centre at (399, 299), so a picture 402 wide starts
        // at 198, which becomes 199.
        x++;
    }
    if (y % 2 == 0) {
        y++;
    }
    return QRect(x, y, size.width(), size.height());
}

void QtHelper::getScaledImage(QImage &image, const QSize &widgetSize, int scaleMode, bool fast)
{
    const Qt::TransformationMode mode = fast ? Qt::FastTransformation : Qt::SmoothTransformation;
    if (scaleMode == 0) {
        if (image.width() > widgetSize.width() || image.height() > widgetSize.height()) {
            // A 4000 x 3000 picture in 800 x 450 becomes 600 x 450; one that already fits is left
            // untouched.
            image = image.scaled(widgetSize, Qt::KeepAspectRatio, mode);
        }
    } else if (scaleMode == 1) {
        image = image.scaled(widgetSize, Qt::KeepAspectRatio, mode);
    } else {
        image = image.scaled(widgetSize, Qt::IgnoreAspectRatio, mode);
    }
}
