/*
 * Draws icon-font glyphs onto labels, buttons and pixmaps, and styles rows of buttons whose
 * picture follows their hover, pressed and checked state. Static calls pick one of four helpers,
 * one per font, and forward to its methods ending in 1. setStyle1 sets the container's style
 * sheet, renders four pictures per button and registers the button; from then on eventFilter and
 * toggled swap those pictures by index. Each helper has a single iconFont, whose pixel size
 * changes with every icon it draws.
 */
#include "iconhelper.h"

#include <QDebug>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>

IconHelper *IconHelper::iconFontAliBaBa = nullptr;
IconHelper *IconHelper::iconFontAwesome = nullptr;
IconHelper *IconHelper::iconFontAwesome6 = nullptr;
IconHelper *IconHelper::iconFontWeather = nullptr;
int IconHelper::iconFontIndex = -1;

// A btnWidth or btnHeight of 0 means that no minimum size rule is written. The default glyph of 12
// px sits in a 15 by 15 px picture, which leaves a small margin.
IconHelper::StyleColor::StyleColor()
    : position(QStringLiteral("left")), defaultBorder(false), btnWidth(0), btnHeight(0),
      iconSize(12), iconWidth(15), iconHeight(15), borderWidth(3),
      borderColor(QStringLiteral("#AAAAAA")), normalBgColor(QStringLiteral("#444444")),
      normalTextColor(QStringLiteral("#DCDCDC")), hoverBgColor(QStringLiteral("#646464")),
      hoverTextColor(QStringLiteral("#FFFFFF")), pressedBgColor(QStringLiteral("#646464")),
      pressedTextColor(QStringLiteral("#FFFFFF")), checkedBgColor(QStringLiteral("#646464")),
      checkedTextColor(QStringLiteral("#FFFFFF"))
{
}

// The dark pair goes to hover, pressed and checked alike, so set single fields afterwards to tell
// those states apart. borderColor keeps its value.
void IconHelper::StyleColor::setColor(const QString &normalBgColor, const QString &normalTextColor,
                                      const QString &darkBgColor, const QString &darkTextColor)
{
    this->normalBgColor = normalBgColor;
    this->normalTextColor = normalTextColor;
    hoverBgColor = darkBgColor;
    hoverTextColor = darkTextColor;
    pressedBgColor = darkBgColor;
    pressedTextColor = darkTextColor;
    checkedBgColor = darkBgColor;
    checkedTextColor = darkTextColor;
}

// Creates all helpers on the first request for any of them, which must come after the application
// object exists because QFontDatabase needs it. isInit stays set, so a font that failed to load is
// not tried again.
void IconHelper::initFont()
{
    static bool isInit = false;
    if (isInit) {
        return;
    }
    isInit = true;

    if (!iconFontAliBaBa) {
        iconFontAliBaBa
            = new IconHelper(QStringLiteral(":/font/iconfont.ttf"), QStringLiteral("iconfont"));
    }
    if (!iconFontAwesome) {
        iconFontAwesome = new IconHelper(QStringLiteral(":/font/fontawesome-webfont.ttf"),
                                         QStringLiteral("FontAwesome"));
    }
    if (!iconFontAwesome6) {
        iconFontAwesome6 = new IconHelper(QStringLiteral(":/font/fa-regular-400.ttf"),
                                          QStringLiteral("Font Awesome 6 Pro Regular"));
    }
    if (!iconFontWeather) {
        iconFontWeather = new IconHelper(QStringLiteral(":/font/pe-icon-set-weather.ttf"),
                                         QStringLiteral("pe-icon-set-weather"));
    }
}

void IconHelper::setIconFontIndex(int index)
{
    iconFontIndex = index;
}

// The returned font carries the pixel size left by the last icon drawn with this helper, so
// callers should set their own size. The same goes for the three getters below.
QFont IconHelper::getIconFontAliBaBa()
{
    initFont();
    return iconFontAliBaBa->getIconFont();
}

QFont IconHelper::getIconFontAwesome()
{
    initFont();
    return iconFontAwesome->getIconFont();
}

QFont IconHelper::getIconFontAwesome6()
{
    initFont();
    return iconFontAwesome6->getIconFont();
}

QFont IconHelper::getIconFontWeather()
{
    initFont();
    return iconFontWeather->getIconFont();
}

// With a forced index, 1 and everything above 3 end at FontAwesome. Font Awesome 6 and the weather
// font are reached only by index, since the ranges below never choose them.
IconHelper *IconHelper::getIconHelper(int icon)
{
    initFont();

    if (iconFontIndex >= 0) {
        switch (iconFontIndex) {
        case 0:
            return iconFontAliBaBa;
        case 2:
            return iconFontAwesome6;
        case 3:
            return iconFontWeather;
        default:
            return iconFontAwesome;
        }
    }

    // The code point ranges that the iconfont file covers; everything else is
    // taken to be a FontAwesome glyph.
    if ((icon > 0xe500 && icon <= 0xe793) || (icon > 0xe8d4 && icon <= 0xea5d)
        || (icon > 0xeaff && icon <= 0xec00)) {
        // Lower bounds are exclusive and upper ones inclusive: 0xe501 and 0xe793 land here, while
        // 0xe500, 0xe794 and 0xf015 go to FontAwesome.
        return iconFontAliBaBa;
    }
    return iconFontAwesome;
}

void IconHelper::setIcon(QLabel *lab, int icon, quint32 size)
{
    getIconHelper(icon)->setIcon1(lab, icon, size);
}

void IconHelper::setIcon(QAbstractButton *btn, int icon, quint32 size)
{
    getIconHelper(icon)->setIcon1(btn, icon, size);
}

QPixmap IconHelper::getPixmap(const QColor &color, int icon, quint32 size, quint32 width,
                              quint32 height, int flags)
{
    return getIconHelper(icon)->getPixmap1(color, icon, size, width, height, flags);
}

void IconHelper::setPixmap(QAbstractButton *btn, const QColor &color, int icon, quint32 size,
                           quint32 width, quint32 height, int flags)
{
    getIconHelper(icon)->setPixmap1(btn, color, icon, size, width, height, flags);
}

// The first icon decides the font for the entire row, so all icons in one call should belong to
// the same font. An empty icon list returns early because first() needs an element.
void IconHelper::setStyle(QWidget *widget, QList<QPushButton *> btns, QList<int> icons,
                          const StyleColor &styleColor)
{
    if (icons.isEmpty()) {
        return;
    }
    getIconHelper(icons.first())->setStyle1(widget, btns, icons, styleColor);
}

void IconHelper::setStyle(QWidget *widget, QList<QToolButton *> btns, QList<int> icons,
                          const StyleColor &styleColor)
{
    if (icons.isEmpty()) {
        return;
    }
    getIconHelper(icons.first())->setStyle1(widget, btns, icons, styleColor);
}

void IconHelper::setStyle(QWidget *widget, QList<QAbstractButton *> btns, QList<int> icons,
                          const StyleColor &styleColor)
{
    if (icons.isEmpty()) {
        return;
    }
    getIconHelper(icons.first())->setStyle1(widget, btns, icons, styleColor);
}

IconHelper::IconHelper(const QString &fontFile, const QString &fontName, QObject *parent)
    : QObject(parent)
{
    // Unlike QtHelper::addFont, the bundled file is registered even when the
    // family is known already, so the compiled-in copy is there whatever
    // version the system carries. A file left out of the resources is
    // skipped quietly.
    if (QFile::exists(fontFile)) {
        // addApplicationFont returns -1 for a file it cannot load, and that id has no families, so
        // the empty list marks the failure.
        const int fontId = QFontDatabase::addApplicationFont(fontFile);
        if (QFontDatabase::applicationFontFamilies(fontId).isEmpty()) {
            qDebug().noquote() << QStringLiteral("load %1 error").arg(fontName);
        }
    }

    // The family may also come from the system, so look it up whether or not
    // the bundled file loaded.
    if (QFontDatabase::families().contains(fontName)) {
        // If the family is absent, iconFont stays a default QFont and the setters still run, but
        // with the default font's glyphs.
        iconFont = QFont(fontName);
        iconFont.setHintingPreference(QFont::PreferNoHinting);
    }
}

IconHelper::~IconHelper() = default;

// Swaps the picture of registered buttons and passes the event on, so the button still reacts to
// it. A checked button gets its checked picture in all three cases, which keeps it marked under
// the pointer.
bool IconHelper::eventFilter(QObject *watched, QEvent *event)
{
    if (watched->inherits("QAbstractButton")) {
        auto *btn = static_cast<QAbstractButton *>(watched);
        const int index = btns.indexOf(btn);
        if (index >= 0) {
            const bool checked = btn->isChecked();
            switch (event->type()) {
            case QEvent::MouseButtonPress:
                if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
                    btn->setIcon(QIcon(checked ? pixChecked.at(index) : pixPressed.at(index)));
                }
                break;
            case QEvent::Enter:
                btn->setIcon(QIcon(checked ? pixChecked.at(index) : pixHover.at(index)));
                break;
            case QEvent::Leave:
                btn->setIcon(QIcon(checked ? pixChecked.at(index) : pixNormal.at(index)));
                break;
            default:
                break;
            }
        }
    }

    return QObject::eventFilter(watched, event);
}

// Connected to each registered button's toggled(bool) signal, so a change made by code or by a
// button group updates the picture without any mouse event.
void IconHelper::toggled(bool checked)
{
    auto *btn = qobject_cast<QAbstractButton *>(sender());
    const int index = btns.indexOf(btn);
    // Only buttons registered by setStyle1 are connected, but a direct call
    // has no sender at all.
    if (index < 0) {
        return;
    }
    btn->setIcon(QIcon(checked ? pixChecked.at(index) : pixNormal.at(index)));
}

QFont IconHelper::getIconFont()
{
    return iconFont;
}

// The label keeps its own copy of the font, so resizing the shared iconFont for later icons leaves
// it alone. size must be above 0, and icon must fit one QChar, at most 0xffff.
void IconHelper::setIcon1(QLabel *lab, int icon, quint32 size)
{
    iconFont.setPixelSize(int(size));
    lab->setFont(iconFont);
    lab->setText(QString(QChar(icon)));
}

void IconHelper::setIcon1(QAbstractButton *btn, int icon, quint32 size)
{
    iconFont.setPixelSize(int(size));
    btn->setFont(iconFont);
    btn->setText(QString(QChar(icon)));
}

QPixmap IconHelper::getPixmap1(const QColor &color, int icon, quint32 size, quint32 width,
                               quint32 height, int flags)
{
    QPixmap pix(static_cast<int>(width), static_cast<int>(height));
    // A new QPixmap has undefined contents, so it is cleared before the glyph is drawn.
    pix.fill(Qt::transparent);

    QPainter painter;
    painter.begin(&pix);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    painter.setPen(color);

    iconFont.setPixelSize(int(size));
    painter.setFont(iconFont);
    // A glyph larger than width by height is cut off at the picture's edge, so size should
    // normally not exceed them.
    painter.drawText(pix.rect(), flags, QString(QChar(icon)));
    painter.end();

    return pix;
}

void IconHelper::setPixmap1(QAbstractButton *btn, const QColor &color, int icon, quint32 size,
                            quint32 width, quint32 height, int flags)
{
    btn->setIcon(QIcon(getPixmap1(color, icon, size, width, height, flags)));
}

void IconHelper::setStyle1(QWidget *widget, QList<QPushButton *> btns, QList<int> icons,
                           const StyleColor &styleColor)
{
    // A list of QPushButton pointers does not convert to a list of QAbstractButton pointers, so it
    // is copied. The static setStyle then picks the helper again from the first icon, and that
    // helper registers the buttons.
    QList<QAbstractButton *> list;
    for (QPushButton *btn : btns) {
        list << btn;
    }
    IconHelper::setStyle(widget, list, icons, styleColor);
}

void IconHelper::setStyle1(QWidget *widget, QList<QToolButton *> btns, QList<int> icons,
                           const StyleColor &styleColor)
{
    QList<QAbstractButton *> list;
    for (QToolButton *btn : btns) {
        list << btn;
    }
    IconHelper::setStyle(widget, list, icons, styleColor);
}

void IconHelper::setStyle1(QWidget *widget, QList<QAbstractButton *> btns, QList<int> icons,
                           const StyleColor &styleColor)
{
    const int btnCount = btns.size();
    const int iconCount = icons.size();
    // Buttons and icons are paired by index, so unequal counts leave the container and its buttons
    // untouched.
    if (btnCount == 0 || iconCount == 0 || btnCount != iconCount) {
        return;
    }

    const QString position = styleColor.position;
    const quint32 borderWidth = styleColor.borderWidth;
    const quint32 borderWidthTwice = borderWidth * 2;

    // The bordered side gets the border plus equal padding and the opposite side twice that
    // padding, which keeps the content centred. For "left" and width 3 that is 3 + 3 px on the
    // left and 6 px on the right. An unknown position leaves strBorder empty.
    QString strBorder;
    if (position == QLatin1String("top")) {
        strBorder
            = QStringLiteral("border-width:%1px 0px 0px 0px;padding-top:%1px;padding-bottom:%2px;")
                  .arg(borderWidth)
                  .arg(borderWidthTwice);
    } else if (position == QLatin1String("right")) {
        strBorder
            = QStringLiteral("border-width:0px %1px 0px 0px;padding-right:%1px;padding-left:%2px;")
                  .arg(borderWidth)
                  .arg(borderWidthTwice);
    } else if (position == QLatin1String("bottom")) {
        strBorder
            = QStringLiteral("border-width:0px 0px %1px 0px;padding-bottom:%1px;padding-top:%2px;")
                  .arg(borderWidth)
                  .arg(borderWidthTwice);
    } else if (position == QLatin1String("left")) {
        strBorder
            = QStringLiteral("border-width:0px 0px 0px %1px;padding-left:%1px;padding-right:%2px;")
                  .arg(borderWidth)
                  .arg(borderWidthTwice);
    }

    // Rules with [flag] match only under a widget whose flag property equals position. Set that
    // property before this call, because Qt does not re-evaluate property selectors by itself.
    QStringList qss;
    // With defaultBorder the border is there from the start in the background's colour, so
    // hovering only recolours it and the content does not shift.
    if (styleColor.defaultBorder) {
        qss << QStringLiteral("QWidget[flag=\"%1\"] QAbstractButton{border-style:solid;"
                              "border-radius:0px;%2border-color:%3;color:%4;background:%5;}")
                   .arg(position, strBorder, styleColor.normalBgColor, styleColor.normalTextColor,
                        styleColor.normalBgColor);
    } else {
        qss << QStringLiteral("QWidget[flag=\"%1\"] QAbstractButton{border-style:none;"
                              "border-radius:0px;padding:5px;color:%2;background:%3;}")
                   .arg(position, styleColor.normalTextColor, styleColor.normalBgColor);
    }

    qss << QStringLiteral("QWidget[flag=\"%1\"] QAbstractButton:hover{border-style:solid;"
                          "%2border-color:%3;color:%4;background:%5;}")
               .arg(position, strBorder, styleColor.borderColor, styleColor.hoverTextColor,
                    styleColor.hoverBgColor);
    qss << QStringLiteral("QWidget[flag=\"%1\"] QAbstractButton:pressed{border-style:solid;"
                          "%2border-color:%3;color:%4;background:%5;}")
               .arg(position, strBorder, styleColor.borderColor, styleColor.pressedTextColor,
                    styleColor.pressedBgColor);
    qss << QStringLiteral("QWidget[flag=\"%1\"] QAbstractButton:checked{border-style:solid;"
                          "%2border-color:%3;color:%4;background:%5;}")
               .arg(position, strBorder, styleColor.borderColor, styleColor.checkedTextColor,
                    styleColor.checkedBgColor);

    // The container is matched by the objectName it has now, so the name must be set first and
    // kept.
    qss << QStringLiteral("QWidget#%1{background:%2;}")
               .arg(widget->objectName(), styleColor.normalBgColor);

    // These rules serve direct child buttons in containers without the flag. Where both kinds
    // match in the same state, the [flag] rules win by higher specificity, so the zero width here
    // does not remove their border.
    qss << QStringLiteral("QWidget>QAbstractButton{border-width:0px;background-color:%1;color:%2;}")
               .arg(styleColor.normalBgColor, styleColor.normalTextColor);
    qss << QStringLiteral("QWidget>QAbstractButton:hover{background-color:%1;color:%2;}")
               .arg(styleColor.hoverBgColor, styleColor.hoverTextColor);
    qss << QStringLiteral("QWidget>QAbstractButton:pressed{background-color:%1;color:%2;}")
               .arg(styleColor.pressedBgColor, styleColor.pressedTextColor);
    qss << QStringLiteral("QWidget>QAbstractButton:checked{background-color:%1;color:%2;}")
               .arg(styleColor.checkedBgColor, styleColor.checkedTextColor);

    if (styleColor.btnWidth > 0) {
        qss << QStringLiteral("QWidget>QAbstractButton{min-width:%1px;}").arg(styleColor.btnWidth);
    }
    if (styleColor.btnHeight > 0) {
        qss << QStringLiteral("QWidget>QAbstractButton{min-height:%1px;}")
                   .arg(styleColor.btnHeight);
    }

    // Replaces whatever sheet the container had, so the last call decides the look of all its
    // buttons, including those from an earlier call.
    widget->setStyleSheet(qss.join(QString()));

    // A button styled again drops its old pictures, connection and filter
    // before it is registered anew.
    for (QAbstractButton *btn : btns) {
        const int index = this->btns.indexOf(btn);
        if (index >= 0) {
            disconnect(btn, SIGNAL(toggled(bool)), this, SLOT(toggled(bool)));
            btn->removeEventFilter(this);
            // The same index must leave all five lists together, or later buttons would show
            // another button's pictures.
            this->btns.removeAt(index);
            pixNormal.removeAt(index);
            pixHover.removeAt(index);
            pixPressed.removeAt(index);
            pixChecked.removeAt(index);
        }
    }

    QAbstractButton *checkedBtn = nullptr;
    for (int i = 0; i < btnCount; ++i) {
        QAbstractButton *btn = btns.at(i);
        const int icon = icons.at(i);
        const quint32 size = styleColor.iconSize;
        const quint32 width = styleColor.iconWidth;
        const quint32 height = styleColor.iconHeight;
        const int flags = Qt::AlignCenter;

        // The four pictures are drawn once here and the event handlers only swap them, so later
        // changes to styleColor need another setStyle call.
        const QPixmap normal
            = getPixmap1(QColor(styleColor.normalTextColor), icon, size, width, height, flags);
        const QPixmap hover
            = getPixmap1(QColor(styleColor.hoverTextColor), icon, size, width, height, flags);
        const QPixmap pressed
            = getPixmap1(QColor(styleColor.pressedTextColor), icon, size, width, height, flags);
        const QPixmap checked
            = getPixmap1(QColor(styleColor.checkedTextColor), icon, size, width, height, flags);

        if (btn->isChecked()) {
            checkedBtn = btn;
        }

        btn->setIcon(QIcon(normal));
        // Without a matching icon size, a picture larger than the style's default would be scaled
        // down.
        btn->setIconSize(QSize(int(width), int(height)));
        btn->installEventFilter(this);
        connect(btn, SIGNAL(toggled(bool)), this, SLOT(toggled(bool)));

        this->btns << btn;
        pixNormal << normal;
        pixHover << hover;
        pixPressed << pressed;
        pixChecked << checked;
    }

    // Tell every receiver, this helper included, which button starts checked.
    if (checkedBtn) {
        // Emits the signal without changing the button's state. It comes after the loop because
        // the slot looks the button up in btns and reads pixChecked.
        QMetaObject::invokeMethod(checkedBtn, "toggled", Q_ARG(bool, true));
    }
}
