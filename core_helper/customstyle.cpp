/*
 * Turns a few pixel sizes and the current palette into one style sheet for the whole application.
 * Sizes are worked out with integer arithmetic, rules are gathered in a list, and a lambda adds
 * the same five slider rules for horizontal and then for vertical sliders. The joined text is set
 * in a single call at the end, which needs an existing QApplication.
 */
#include "customstyle.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QStringList>

void CustomStyle::initStyle(int fontSize, int radioButtonSize, int checkBoxSize, int sliderHeight)
{
    if (fontSize <= 0) {
        return;
    }

    QStringList list;
    list << QStringLiteral("*{font-size:%1px;}").arg(fontSize);
    list << QStringLiteral("QRadioButton::indicator{width:%1px;height:%1px;}").arg(radioButtonSize);
    list << QStringLiteral("QCheckBox::indicator,QGroupBox::indicator,QTreeWidget::indicator,"
                           "QListWidget::indicator{width:%1px;height:%1px;}")
                .arg(checkBoxSize);

    // Colours are copied into the sheet as text, so a later palette change shows in the sliders
    // only after another call.
    const QPalette palette = QGuiApplication::palette();
    const QString normalColor = palette.color(QPalette::Midlight).name();
    const QString grooveColor = palette.color(QPalette::Highlight).name();
    const QString handleColor = palette.color(QPalette::Light).name();
    const QString borderColor = palette.color(QPalette::Shadow).name();

    // A sliderHeight of 8 gives radius 4, handle width 12 + 1 = 13, handle corner 13 / 2 + 1 = 7
    // and offset 7 / 2 = 3, each division dropping its remainder.
    const int sliderRadius = sliderHeight / 2;
    const int handleWidth = sliderHeight * 3 / 2 + sliderHeight / 5;
    const int handleRadius = handleWidth / 2 + 1;
    const int handleOffset = handleRadius / 2;

    const QString thickness = QString::number(sliderHeight);
    const QString radius = QString::number(sliderRadius);
    // Twice the thickness leaves room for the handle, which stands out past the groove: 16 px hold
    // a handle 8 + 3 + 3 = 14 px across.
    const QString minimum = QString::number(sliderHeight * 2);
    const QString handleLength = QString::number(handleWidth);
    const QString offset = QString::number(handleOffset);
    const QString handleCorner = QString::number(handleRadius);

    // Both orientations share one layout: the groove's thickness runs across
    // the slider, the handle's length along it. The filled part is the
    // sub-page of a horizontal slider but the add-page of a vertical one.
    const auto addSlider = [&](QLatin1String side, QLatin1String across, QLatin1String along,
                               QLatin1String margin1, QLatin1String margin2,
                               const QString &addColor, const QString &subColor) {
        list << QStringLiteral("QSlider::%1{min-%2:%3px;}").arg(side, across, minimum);
        list << QStringLiteral("QSlider::groove:%1{background:%2;%3:%4px;border-radius:%5px;}")
                    .arg(side, normalColor, across, thickness, radius);
        list << QStringLiteral("QSlider::add-page:%1{background:%2;%3:%4px;border-radius:%5px;}")
                    .arg(side, addColor, across, thickness, radius);
        list << QStringLiteral("QSlider::sub-page:%1{background:%2;%3:%4px;border-radius:%5px;}")
                    .arg(side, subColor, across, thickness, radius);
        // The negative margins push the handle past the groove's edges; with zero margins it would
        // be no thicker than the groove. The multi-argument arg() fills all nine places in one
        // pass.
        list << QStringLiteral("QSlider::handle:%1{border:1px solid %2;%3:%4px;"
                               "margin-%5:-%6px;margin-%7:-%6px;border-radius:%8px;"
                               "background:qradialgradient(spread:pad,cx:0.5,cy:0.5,radius:0.5,"
                               "fx:0.5,fy:0.5,stop:0.6 #FFFFFF,stop:0.8 %9);}")
                    .arg(side, borderColor, along, handleLength, margin1, offset, margin2,
                         handleCorner, handleColor);
    };
    addSlider(QLatin1String("horizontal"), QLatin1String("height"), QLatin1String("width"),
              QLatin1String("top"), QLatin1String("bottom"), normalColor, grooveColor);
    addSlider(QLatin1String("vertical"), QLatin1String("width"), QLatin1String("height"),
              QLatin1String("left"), QLatin1String("right"), grooveColor, normalColor);

    qApp->setStyleSheet(list.join(QString()));
}
