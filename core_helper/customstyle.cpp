#include "customstyle.h"

#include <QApplication>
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

    // A default palette carries the application palette's colours.
    const QPalette palette;
    const QString normalColor = palette.color(QPalette::Midlight).name();
    const QString grooveColor = palette.color(QPalette::Highlight).name();
    const QString handleColor = palette.color(QPalette::Light).name();
    const QString borderColor = palette.color(QPalette::Shadow).name();

    const int sliderRadius = sliderHeight / 2;
    const int handleWidth = sliderHeight * 3 / 2 + sliderHeight / 5;
    const int handleRadius = handleWidth / 2 + 1;
    const int handleOffset = handleRadius / 2;

    const QString width = QString::number(sliderHeight);
    const QString radius = QString::number(sliderRadius);
    const QString handleArgs[]
        = {handleColor, QString::number(handleWidth), QString::number(handleOffset),
           QString::number(handleRadius), borderColor};

    list << QStringLiteral("QSlider::horizontal{min-height:%1px;}").arg(sliderHeight * 2);
    list << QStringLiteral("QSlider::groove:horizontal{background:%1;height:%2px;"
                           "border-radius:%3px;}")
                .arg(normalColor, width, radius);
    list << QStringLiteral("QSlider::add-page:horizontal{background:%1;height:%2px;"
                           "border-radius:%3px;}")
                .arg(normalColor, width, radius);
    list << QStringLiteral("QSlider::sub-page:horizontal{background:%1;height:%2px;"
                           "border-radius:%3px;}")
                .arg(grooveColor, width, radius);
    list << QStringLiteral("QSlider::handle:horizontal{border:1px solid %5;width:%2px;"
                           "margin-top:-%3px;margin-bottom:-%3px;border-radius:%4px;"
                           "background:qradialgradient(spread:pad,cx:0.5,cy:0.5,radius:0.5,"
                           "fx:0.5,fy:0.5,stop:0.6 #FFFFFF,stop:0.8 %1);}")
                .arg(handleArgs[0], handleArgs[1], handleArgs[2], handleArgs[3], handleArgs[4]);

    list << QStringLiteral("QSlider::vertical{min-width:%1px;}").arg(sliderHeight * 2);
    list << QStringLiteral("QSlider::groove:vertical{background:%1;width:%2px;"
                           "border-radius:%3px;}")
                .arg(normalColor, width, radius);
    list << QStringLiteral("QSlider::add-page:vertical{background:%1;width:%2px;"
                           "border-radius:%3px;}")
                .arg(grooveColor, width, radius);
    list << QStringLiteral("QSlider::sub-page:vertical{background:%1;width:%2px;"
                           "border-radius:%3px;}")
                .arg(normalColor, width, radius);
    list << QStringLiteral("QSlider::handle:vertical{border:1px solid %5;height:%2px;"
                           "margin-left:-%3px;margin-right:-%3px;border-radius:%4px;"
                           "background:qradialgradient(spread:pad,cx:0.5,cy:0.5,radius:0.5,"
                           "fx:0.5,fy:0.5,stop:0.6 #FFFFFF,stop:0.8 %1);}")
                .arg(handleArgs[0], handleArgs[1], handleArgs[2], handleArgs[3], handleArgs[4]);

    qApp->setStyleSheet(list.join(QString()));
}
