#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QLabel>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>

// Puts glyphs of the bundled icon fonts on labels and buttons, and dresses
// groups of icon buttons. One helper per icon font; the static members pick
// the helper that holds a given code point.
class IconHelper : public QObject
{
    Q_OBJECT

private:
    QFont iconFont;
    QList<QAbstractButton *> btns;
    QList<QPixmap> pixNormal;
    QList<QPixmap> pixHover;
    QList<QPixmap> pixPressed;
    QList<QPixmap> pixChecked;

    static IconHelper *iconFontAliBaBa;
    static IconHelper *iconFontAwesome;
    static IconHelper *iconFontAwesome6;
    static IconHelper *iconFontWeather;
    // 0..3 forces one helper for every glyph; below 0 the code point decides.
    static int iconFontIndex;

public:
    // Colours and sizes for a group of icon buttons (see setStyle).
    struct StyleColor
    {
        // Side of the accent border, also the container's "flag" property.
        QString position;
        // Whether normal buttons already carry the side border.
        bool defaultBorder;

        quint32 btnWidth;
        quint32 btnHeight;

        quint32 iconSize;
        quint32 iconWidth;
        quint32 iconHeight;

        quint32 borderWidth;
        QString borderColor;

        QString normalBgColor;
        QString normalTextColor;
        QString hoverBgColor;
        QString hoverTextColor;
        QString pressedBgColor;
        QString pressedTextColor;
        QString checkedBgColor;
        QString checkedTextColor;

        StyleColor();
        // The normal pair, and one darker pair shared by hover, pressed and checked.
        void setColor(const QString &normalBgColor, const QString &normalTextColor,
                      const QString &darkBgColor, const QString &darkTextColor);
    };

    // Loads the icon fonts; needs the application object. Runs once.
    static void initFont();
    static void setIconFontIndex(int index);

    static QFont getIconFontAliBaBa();
    static QFont getIconFontAwesome();
    static QFont getIconFontAwesome6();
    static QFont getIconFontWeather();

    static IconHelper *getIconHelper(int icon);

    static void setIcon(QLabel *lab, int icon, quint32 size = 12);
    static void setIcon(QAbstractButton *btn, int icon, quint32 size = 12);

    static QPixmap getPixmap(const QColor &color, int icon, quint32 size = 12, quint32 width = 15,
                             quint32 height = 15, int flags = Qt::AlignCenter);
    static void setPixmap(QAbstractButton *btn, const QColor &color, int icon, quint32 size = 12,
                          quint32 width = 15, quint32 height = 15, int flags = Qt::AlignCenter);

    static void setStyle(QWidget *widget, QList<QPushButton *> btns, QList<int> icons,
                         const StyleColor &styleColor);
    static void setStyle(QWidget *widget, QList<QToolButton *> btns, QList<int> icons,
                         const StyleColor &styleColor);
    static void setStyle(QWidget *widget, QList<QAbstractButton *> btns, QList<int> icons,
                         const StyleColor &styleColor);

    explicit IconHelper(const QString &fontFile, const QString &fontName,
                        QObject *parent = nullptr);
    ~IconHelper() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private Q_SLOTS:
    void toggled(bool checked);

public:
    QFont getIconFont();

    void setIcon1(QLabel *lab, int icon, quint32 size = 12);
    void setIcon1(QAbstractButton *btn, int icon, quint32 size = 12);

    QPixmap getPixmap1(const QColor &color, int icon, quint32 size = 12, quint32 width = 15,
                       quint32 height = 15, int flags = Qt::AlignCenter);
    void setPixmap1(QAbstractButton *btn, const QColor &color, int icon, quint32 size = 12,
                    quint32 width = 15, quint32 height = 15, int flags = Qt::AlignCenter);

    void setStyle1(QWidget *widget, QList<QPushButton *> btns, QList<int> icons,
                   const StyleColor &styleColor);
    void setStyle1(QWidget *widget, QList<QToolButton *> btns, QList<int> icons,
                   const StyleColor &styleColor);
    void setStyle1(QWidget *widget, QList<QAbstractButton *> btns, QList<int> icons,
                   const StyleColor &styleColor);
};
