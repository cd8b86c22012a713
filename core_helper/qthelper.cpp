/*
 * Sets process-wide Qt options, places windows on screens and applies themes and fonts. initMain()
 * comes first, before the application object exists; the screen, style and font functions need
 * that object. To place a window, setFormInCenter() gets an area from getScreenRect(), which
 * combines getScreenIndex() with getScreenRects(), and getCenterPos() turns it into a corner.
 * useRatio, written by initMain(), changes the sizes in that chain, and a non-null centerBaseForm
 * bypasses the screens.
 */
#include "qthelper.h"

bool QtHelper::useRatio = true;
QWidget *QtHelper::centerBaseForm = nullptr;

void QtHelper::initMain(bool desktopSettingsAware, bool use96Dpi, bool logCritical)
{
    QGuiApplication::setDesktopSettingsAware(desktopSettingsAware);

    useRatio = use96Dpi;
    if (use96Dpi) {
        qputenv("QT_FONT_DPI", "96");
        QCoreApplication::setAttribute(Qt::AA_Use96Dpi, true);
    }

    // PassThrough keeps a fractional factor such as 1.5 instead of rounding it; the policy must be
    // set before the application object is created.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    if (!logCritical) {
        QLoggingCategory::setFilterRules(QStringLiteral("*.critical=false\n*.warning=false"));
    }

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
}

void QtHelper::setCode(bool utf8)
{
    Q_UNUSED(utf8)
}

void QtHelper::setFramelessForm(QWidget *widgetMain, bool tool, bool top, bool menu)
{
    widgetMain->setProperty("form", true);
    widgetMain->setProperty("canMove", true);

    // The flags are gathered first and set once: every setWindowFlags()
    // re-parents the widget and re-resolves the style of all its children.
    Qt::WindowFlags flags = Qt::FramelessWindowHint;
    if (tool) {
        flags |= Qt::Tool;
    }
    if (top) {
        flags |= Qt::WindowStaysOnTopHint;
    }
    if (menu) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint;
    }
    // This replaces all earlier flags and hides a visible widget, so call it before show().
    widgetMain->setWindowFlags(flags);
}

QList<QRect> QtHelper::getScreenRects(bool available, bool full)
{
    QList<QRect> rects;
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (QScreen *screen : screens) {
        QRect rect;
        if (full) {
            rect = available ? screen->availableVirtualGeometry() : screen->virtualGeometry();
        } else {
            rect = available ? screen->availableGeometry() : screen->geometry();
        }

        // Only the size is scaled: the corner stays where the desktop puts it.
        const qreal ratio = useRatio ? screen->devicePixelRatio() : 1.0;
        // With a ratio of 1.25, a 1536 x 864 screen becomes 1920 x 1080; int() drops any fraction.
        rect.setWidth(int(rect.width() * ratio));
        rect.setHeight(int(rect.height() * ratio));
        rects << rect;
    }
    return rects;
}

int QtHelper::getScreenIndex()
{
    // Full geometry is used so that a cursor over the taskbar still finds its screen.
    const QList<QRect> rects = getScreenRects(false, false);
    const QPoint cursor = QCursor::pos();
    for (int i = 0; i < rects.size(); ++i) {
        if (rects.at(i).contains(cursor)) {
            return i;
        }
    }
    // Also the answer for an empty list, so a caller must check the index against its own list, as
    // getScreenRect() does.
    return 0;
}

QRect QtHelper::getScreenRect(bool available, bool full)
{
    const int index = getScreenIndex();
    const QList<QRect> rects = getScreenRects(available, full);
    return index < rects.size() ? rects.at(index) : QRect();
}

QPoint QtHelper::getCenterPos(const QRect &base, const QSize &formSize)
{
    // Halved separately, as integers, so odd sizes truncate on both sides.
    const int x = base.width() / 2 - formSize.width() / 2 + base.x();
    // A form taller than base starts above it: 800 against 600 gives 300 - 400 = -100, plus
    // base.y().
    const int y = base.height() / 2 - formSize.height() / 2 + base.y();
    return QPoint(x, y);
}

void QtHelper::setFormInCenter(QWidget *form)
{
    // Without a screen there is nothing to centre on: leave the form where it is.
    if (!centerBaseForm && QGuiApplication::screens().isEmpty()) {
        return;
    }
    const QRect base = centerBaseForm ? centerBaseForm->geometry() : getScreenRect(true, false);
    form->move(getCenterPos(base, QSize(form->width(), form->height())));
}

QString QtHelper::getStyle(const QString &qssFile)
{
    QStringList words;
    QFile file(qssFile);
    if (file.open(QFile::ReadOnly)) {
        // Word extraction rather than lines: every run of white space, blank
        // lines included, becomes one separator.
        QTextStream in(&file);
        while (!in.atEnd()) {
            QString word;
            in >> word;
            words << word;
        }
        file.close();
    }
    return words.join(QStringLiteral("\n")).trimmed();
}

void QtHelper::setStyle(const QString &qssFile)
{
    const QString qss = getStyle(qssFile);
    if (qss.isEmpty()) {
        return;
    }

    // The sheet carries its palette colour right after "QPalette{background:".
    const QString paletteColor = qss.mid(20, 7);
    // getStyle() has trimmed the sheet, so the prefix fills characters 0 to 19 and a value like
    // "#F0F0F0" sits at 20 to 26. A space inside the prefix would shift the cut.
    qApp->setPalette(QPalette(QColor(paletteColor)));
    qApp->setStyleSheet(qss);
}

void QtHelper::setStyle()
{
    qApp->setStyle(QStringLiteral("Fusion"));
    QPalette palette;
    palette.setBrush(QPalette::Window, QColor(QStringLiteral("#F0F0F0")));
    qApp->setPalette(palette);
}

void QtHelper::setFont(int fontSize)
{
    QFont font;
    font.setFamily(QStringLiteral("MicroSoft Yahei"));
    font.setPixelSize(fontSize);
    qApp->setFont(font);
}

QFont QtHelper::addFont(const QString &fontFile, const QString &fontName)
{
    // A family that is already known is not loaded again. fontName must be the family name stored
    // in the font, not the file name.
    if (!QFontDatabase::families().contains(fontName)) {
        const int fontId = QFontDatabase::addApplicationFont(fontFile);
        if (QFontDatabase::applicationFontFamilies(fontId).isEmpty()) {
            qDebug().noquote() << QStringLiteral("load %1 error").arg(fontName);
        }
    }

    QFont font;
    // Looked up again because loading can fail or the file may carry another family; the caller
    // then gets the default font.
    if (QFontDatabase::families().contains(fontName)) {
        font = QFont(fontName);
        font.setHintingPreference(QFont::PreferNoHinting);
    }
    return font;
}
