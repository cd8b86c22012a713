/*
 * Checks the application-wide style sheet that CustomStyle::initStyle builds from four sizes and
 * the application palette. The palette colours are fixed once for the whole run, while a foreign
 * QLabel sheet is installed before each test function and data row, so a replaced sheet can be
 * told from an untouched one. The tests call initStyle, read the sheet back from qApp and split it
 * into single rules, which makes a mismatch point at one rule.
 */
#include "core_helper/customstyle.h"

#include <QtTest>
#include <QtWidgets>

class TestCustomStyle : public QObject
{
    Q_OBJECT

private:
    static QStringList rules(const QString &sheet)
    {
        // Splitting drops the braces, so the loop below puts them back: "a{x}b{y}" gives "a{x",
        // "b{y" and an empty piece, then "a{x}" and "b{y}". This relies on rules having no nested
        // braces.
        QStringList list = sheet.split(QLatin1Char('}'));
        // The sheet ends in a closing brace, which leaves an empty last piece.
        if (list.last().isEmpty()) {
            list.removeLast();
        }
        for (QString &rule : list) {
            rule += QLatin1Char('}');
        }
        return list;
    }

private slots:
    void initTestCase()
    {
        QPalette palette;
        // The expected rules spell this colour as #a1b2c3, so the sheet has to write hex digits in
        // lower case. The other three colours hold no letters and cannot show that.
        palette.setColor(QPalette::Midlight, QColor("#A1B2C3"));
        palette.setColor(QPalette::Highlight, QColor("#112233"));
        palette.setColor(QPalette::Light, QColor("#445566"));
        palette.setColor(QPalette::Shadow, QColor("#778899"));
        QApplication::setPalette(palette);
    }

    void init() { qApp->setStyleSheet(QStringLiteral("QLabel{color:red;}")); }

    void sliderGeometry_data()
    {
        QTest::addColumn<int>("sliderHeight");
        QTest::addColumn<int>("sliderRadius");
        QTest::addColumn<int>("handleWidth");
        QTest::addColumn<int>("handleRadius");
        QTest::addColumn<int>("handleOffset");

        QTest::newRow("height 6") << 6 << 3 << 10 << 6 << 3;
        QTest::newRow("height 10") << 10 << 5 << 17 << 9 << 4;
    }

    void sliderGeometry()
    {
        QFETCH(int, sliderHeight);
        QFETCH(int, sliderRadius);
        QFETCH(int, handleWidth);
        QFETCH(int, handleRadius);
        QFETCH(int, handleOffset);

        // The first three sizes differ from each other, so swapped arguments would show up in the
        // font, radio button or check box rule.
        CustomStyle::initStyle(14, 20, 18, sliderHeight);

        const auto page
            = [&](const char *part, const char *side, const char *length, const char *color) {
                  return QStringLiteral("QSlider::%1:%2{background:%3;%4:%5px;border-radius:%6px;}")
                      .arg(QLatin1String(part), QLatin1String(side), QLatin1String(color),
                           QLatin1String(length), QString::number(sliderHeight),
                           QString::number(sliderRadius));
              };
        // %5 appears twice because one offset serves both margins. It is negative in the sheet,
        // which lets the handle stick out beyond the groove on both sides.
        const auto handle = [&](const char *side, const char *length, const char *margin1,
                                const char *margin2) {
            return QStringLiteral("QSlider::handle:%1{border:1px solid #778899;%2:%3px;"
                                  "margin-%4:-%5px;margin-%6:-%5px;border-radius:%7px;"
                                  "background:qradialgradient(spread:pad,cx:0.5,cy:0.5,"
                                  "radius:0.5,fx:0.5,fy:0.5,stop:0.6 #FFFFFF,stop:0.8 #445566);}")
                .arg(QLatin1String(side), QLatin1String(length), QString::number(handleWidth),
                     QLatin1String(margin1), QString::number(handleOffset), QLatin1String(margin2),
                     QString::number(handleRadius));
        };

        // Order counts, as the lists are compared by position. The highlight colour sits on
        // sub-page for the horizontal slider but on add-page for the vertical one.
        const QStringList expected = {
            QStringLiteral("*{font-size:14px;}"),
            QStringLiteral("QRadioButton::indicator{width:20px;height:20px;}"),
            QStringLiteral("QCheckBox::indicator,QGroupBox::indicator,QTreeWidget::indicator,"
                           "QListWidget::indicator{width:18px;height:18px;}"),
            QStringLiteral("QSlider::horizontal{min-height:%1px;}").arg(sliderHeight * 2),
            page("groove", "horizontal", "height", "#a1b2c3"),
            page("add-page", "horizontal", "height", "#a1b2c3"),
            page("sub-page", "horizontal", "height", "#112233"),
            handle("horizontal", "width", "top", "bottom"),
            QStringLiteral("QSlider::vertical{min-width:%1px;}").arg(sliderHeight * 2),
            page("groove", "vertical", "width", "#a1b2c3"),
            page("add-page", "vertical", "width", "#112233"),
            page("sub-page", "vertical", "width", "#a1b2c3"),
            handle("vertical", "height", "left", "right"),
        };
        QCOMPARE(rules(qApp->styleSheet()), expected);
        // rules() closes the last piece even if the sheet did not, so only this comparison of the
        // whole text notices an unclosed final rule.
        QCOMPARE(qApp->styleSheet(), expected.join(QString()));
    }

    void sheetHasThirteenRules()
    {
        CustomStyle::initStyle(12, 16, 14, 8);
        QCOMPARE(rules(qApp->styleSheet()).size(), 13);
        // The rule set by init() must be gone: initStyle replaces the sheet and does not append to
        // it.
        QVERIFY(!qApp->styleSheet().contains(QLatin1String("QLabel")));
    }

    void fontSizeZeroLeavesSheetAlone_data()
    {
        QTest::addColumn<int>("fontSize");

        QTest::newRow("zero") << 0;
        QTest::newRow("negative") << -3;
    }

    void fontSizeZeroLeavesSheetAlone()
    {
        QFETCH(int, fontSize);

        CustomStyle::initStyle(fontSize, 20, 18, 8);
        QCOMPARE(qApp->styleSheet(), QStringLiteral("QLabel{color:red;}"));
    }
};

QTEST_MAIN(TestCustomStyle)

#include "tst_customstyle.moc"
