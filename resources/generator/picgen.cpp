// Paints every picture of the resource bundles, and the application icon.
//
//   bmstool_picgen <output folder> <relative path>...
//
// Each path names one picture of the table below; it is painted at its own
// pixel size and written as an 8-bit RGBA PNG under the output folder. All
// drawings are vector strokes and fills (no text, no system fonts), so the
// output depends on nothing but this file.
//
// The application icon is the one picture that is also wanted as SVG (the
// desktop's scalable icon), so it is described as a list of shapes that
// either a QPainter or a small SVG writer renders: "appicon/bmstool.png" and
// "appicon/bmstool.svg" come from the same description.

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>

namespace {

// The caption colours of the two data pages, so that picture and caption match.
const QColor statusOrange(255, 119, 0);
const QColor paramGreen(26, 250, 41);
const QColor linkRed(229, 57, 53);
const QColor linkGreen(46, 184, 75);
const QColor themeLight(0xDC, 0xDC, 0xDC);
const QColor themeDark(0x24, 0x24, 0x24);
const QColor captionBlue(64, 150, 255);

QPen strokePen(const QColor &color, qreal width)
{
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

QPainterPath polyline(std::initializer_list<QPointF> points)
{
    QPainterPath path;
    auto it = points.begin();
    path.moveTo(*it);
    for (++it; it != points.end(); ++it)
        path.lineTo(*it);
    return path;
}

QPolygonF polygon(std::initializer_list<QPointF> points)
{
    return QPolygonF(QVector<QPointF>(points));
}

void strokeLines(QPainter &p, const QColor &color, qreal width,
                 std::initializer_list<std::initializer_list<QPointF>> lines)
{
    p.setPen(strokePen(color, width));
    p.setBrush(Qt::NoBrush);
    for (const auto &line : lines)
        p.drawPath(polyline(line));
}

void fillPolygon(QPainter &p, const QColor &color, const QPolygonF &poly)
{
    p.setPen(strokePen(color, 1));
    p.setBrush(color);
    p.drawPolygon(poly);
}

// --- small line-art pieces of the two data pages (64 x 64 space) ---------------

// A lying battery: outlined body with the terminal nub on the right.
void batteryOutline(QPainter &p, const QColor &c, const QRectF &body = QRectF(6, 18, 46, 28))
{
    p.setPen(strokePen(c, 3.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(body, 4, 4);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    const qreal nubH = body.height() * 0.42;
    p.drawRoundedRect(QRectF(body.right() + 1.5, body.center().y() - nubH / 2, 5, nubH), 1.5, 1.5);
}

void flash(QPainter &p, const QColor &c, const QPointF &centre, qreal scale)
{
    auto at = [&](qreal x, qreal y) { return centre + QPointF(x, y) * scale; };
    fillPolygon(p, c,
                polygon({at(2, -10), at(-6, 1.5), at(-0.5, 1.5), at(-2.5, 10), at(6, -2.5),
                         at(0.5, -2.5)}));
}

void letterV(QPainter &p, const QColor &c, const QRectF &box, qreal width)
{
    strokeLines(p, c, width,
                {{box.topLeft(), QPointF(box.center().x(), box.bottom()), box.topRight()}});
}

void letterA(QPainter &p, const QColor &c, const QRectF &box, qreal width)
{
    const QPointF apex(box.center().x(), box.top());
    const qreal barY = box.top() + box.height() * 0.64;
    const qreal inset = box.width() * 0.5 * (barY - box.top()) / box.height();
    strokeLines(p, c, width,
                {{box.bottomLeft(), apex, box.bottomRight()},
                 {QPointF(apex.x() - inset, barY), QPointF(apex.x() + inset, barY)}});
}

// Digits for the cell subscripts, in a 10 x 16 box.
void digit(QPainter &p, const QColor &c, int d, const QPointF &o, qreal width)
{
    auto at = [&](qreal x, qreal y) { return o + QPointF(x, y); };
    QPainterPath path;
    switch (d) {
    case 1:
        path.moveTo(at(1.5, 3.5));
        path.lineTo(at(5.5, 0));
        path.lineTo(at(5.5, 16));
        path.moveTo(at(1.5, 16));
        path.lineTo(at(9.5, 16));
        break;
    case 2:
        path.moveTo(at(0.5, 4));
        path.cubicTo(at(0.5, -1.2), at(9.5, -1.2), at(9.5, 4.2));
        path.cubicTo(at(9.5, 8), at(1, 11.5), at(0, 16));
        path.lineTo(at(10, 16));
        break;
    case 3:
        path.moveTo(at(0.5, 0.5));
        path.lineTo(at(9.5, 0.5));
        path.lineTo(at(4.5, 6.5));
        path.cubicTo(at(11.5, 6), at(11.5, 16), at(5, 16));
        path.cubicTo(at(3, 16), at(1.2, 15.2), at(0, 14));
        break;
    default:
        path.moveTo(at(7.5, 16));
        path.lineTo(at(7.5, 0));
        path.lineTo(at(0, 11));
        path.lineTo(at(10.5, 11));
        break;
    }
    p.setPen(strokePen(c, width));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

// Two arrows chasing each other round a circle.
void circlingArrows(QPainter &p, const QColor &c, const QPointF &centre, qreal r, qreal width)
{
    const QRectF box(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
    for (int half = 0; half < 2; ++half) {
        p.setPen(strokePen(c, width));
        p.setBrush(Qt::NoBrush);
        const qreal start = 30 + 180 * half; // degrees, counter-clockwise from 3 o'clock
        const qreal span = 125;
        p.drawArc(box, int(start * 16), int(span * 16));
        // arrow head at the end of the arc, pointing along it
        const qreal end = qDegreesToRadians(start + span);
        const QPointF tip(centre.x() + r * qCos(end), centre.y() - r * qSin(end));
        const QPointF along(-qSin(end), -qCos(end)); // direction of travel on screen
        const QPointF across(qCos(end), -qSin(end));
        const qreal head = width * 2.4;
        fillPolygon(
            p, c,
            polygon({tip + along * head, tip + across * head * 0.9, tip - across * head * 0.9}));
    }
}

void rowOfCells(QPainter &p, const QColor &c)
{
    for (int k = 0; k < 4; ++k) {
        const qreal x = 5 + k * 14;
        p.setPen(strokePen(c, 3));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(x, 22, 10, 30), 2.5, 2.5);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRect(QRectF(x + 3, 16.5, 4, 4));
        p.drawRect(QRectF(x + 3, 40 - k * 5, 4, 9 + k * 5)); // each a little fuller
    }
}

void thermometer(QPainter &p, const QColor &c)
{
    QPainterPath tube;
    tube.addRoundedRect(QRectF(26, 6, 12, 40), 6, 6);
    QPainterPath bulb;
    bulb.addEllipse(QPointF(32, 49), 9.5, 9.5);
    p.setPen(strokePen(c, 3.2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tube.united(bulb));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(29.5, 20, 5, 28), 2.5, 2.5);
    p.drawEllipse(QPointF(32, 49), 5.5, 5.5);
    strokeLines(
        p, c, 2.5,
        {{{43, 12}, {49, 12}}, {{43, 20}, {47, 20}}, {{43, 28}, {49, 28}}, {{43, 36}, {47, 36}}});
}

void brackets(QPainter &p, const QColor &c, qreal left, qreal right)
{
    strokeLines(p, c, 3.5,
                {{{left + 7, 10}, {left, 10}, {left, 54}, {left + 7, 54}},
                 {{right - 7, 10}, {right, 10}, {right, 54}, {right - 7, 54}}});
}

QPainterPath shieldPath(const QRectF &r)
{
    const qreal cx = r.center().x();
    QPainterPath s;
    s.moveTo(cx, r.top());
    s.lineTo(r.right(), r.top() + r.height() * 0.14);
    s.lineTo(r.right(), r.top() + r.height() * 0.45);
    s.cubicTo(r.right(), r.top() + r.height() * 0.72, cx + r.width() * 0.25,
              r.bottom() - r.height() * 0.1, cx, r.bottom());
    s.cubicTo(cx - r.width() * 0.25, r.bottom() - r.height() * 0.1, r.left(),
              r.top() + r.height() * 0.72, r.left(), r.top() + r.height() * 0.45);
    s.lineTo(r.left(), r.top() + r.height() * 0.14);
    s.closeSubpath();
    return s;
}

void shieldWithV(QPainter &p, const QColor &c, bool over)
{
    p.setPen(strokePen(c, 3.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shieldPath(QRectF(11, 5, 42, 54)));
    letterV(p, c, QRectF(23, 23, 18, 16), 3.5);
    if (over)
        strokeLines(p, c, 3, {{{27, 18}, {32, 13}, {37, 18}}});
    else
        strokeLines(p, c, 3, {{{27, 44}, {32, 49}, {37, 44}}});
}

// --- the two connection pictures (256 x 256) --------------------------------

void drawDisconnect(QPainter &p)
{
    // Two links of a chain lying on the rising diagonal, pulled apart, with
    // sparks at the break.
    const QColor c = linkRed;
    const QPointF mid(128, 128);
    for (int side = -1; side <= 1; side += 2) {
        p.save();
        p.translate(mid + QPointF(side * 52, -side * 52));
        p.rotate(-45);
        p.setPen(strokePen(c, 22));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(-50, -29, 100, 58), 29, 29);
        p.restore();
    }
    p.save();
    p.translate(mid);
    p.rotate(-45);
    p.setPen(strokePen(c, 9));
    for (int side = -1; side <= 1; side += 2) {
        p.drawLine(QPointF(0, side * 22), QPointF(0, side * 52));
        p.drawLine(QPointF(-12, side * 22), QPointF(-22, side * 44));
        p.drawLine(QPointF(12, side * 22), QPointF(22, side * 44));
    }
    p.restore();
}

void drawConnect(QPainter &p)
{
    // The USB trident: a shaft with an arrow head, a round and a square branch end.
    const QColor c = linkGreen;
    strokeLines(p, c, 14,
                {{{128, 52}, {128, 200}},
                 {{128, 176}, {78, 140}, {78, 108}},
                 {{128, 150}, {178, 116}, {178, 92}}});
    fillPolygon(p, c, polygon({{128, 18}, {104, 60}, {152, 60}}));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(128, 210), 26, 26);
    p.drawEllipse(QPointF(78, 98), 17, 17);
    p.drawRect(QRectF(162, 64, 32, 32));
}

// --- the application-style tiles (256 x 256) --------------------------------

void tile(QPainter &p, const QColor &top, const QColor &bottom)
{
    const QRectF r(8, 8, 240, 240);
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(r, 52, 52);
    // a soft gloss over the upper half
    QLinearGradient gloss(r.topLeft(), QPointF(r.left(), r.center().y()));
    gloss.setColorAt(0, QColor(255, 255, 255, 70));
    gloss.setColorAt(1, QColor(255, 255, 255, 0));
    p.setBrush(gloss);
    p.drawRoundedRect(QRectF(12, 12, 232, 116), 48, 48);
}

const QColor tileGreyTop(150, 160, 172), tileGreyBottom(88, 98, 110);
const QColor tileBlueTop(86, 170, 250), tileBlueBottom(26, 108, 214);
const QColor tileRedTop(246, 112, 98), tileRedBottom(196, 44, 40);
const QColor tileGreenTop(98, 214, 122), tileGreenBottom(30, 150, 70);

void drawMainData(QPainter &p)
{
    tile(p, tileGreyTop, tileGreyBottom);
    strokeLines(p, QColor(232, 36, 36), 24, {{{46, 140}, {88, 184}, {166, 98}}});
    p.setPen(strokePen(Qt::white, 14));
    p.setBrush(QColor(255, 255, 255, 45));
    p.drawEllipse(QPointF(150, 100), 50, 50);
    p.setPen(strokePen(Qt::white, 24));
    p.drawLine(QPointF(187, 137), QPointF(214, 164));
}

void drawMainHelp(QPainter &p)
{
    tile(p, tileBlueTop, tileBlueBottom);
    strokeLines(p, Qt::white, 14, {{{98, 150}, {84, 204}}, {{158, 150}, {172, 204}}});
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(52, 58, 152, 98), 14, 14);
    strokeLines(p, tileBlueBottom, 9,
                {{{76, 84}, {180, 84}}, {{76, 106}, {160, 106}}, {{76, 128}, {140, 128}}});
}

QPainterPath gearPath(const QPointF &c, qreal r, int teeth, qreal hole)
{
    QPainterPath body;
    body.addEllipse(c, r, r);
    for (int k = 0; k < teeth; ++k) {
        QTransform t;
        t.translate(c.x(), c.y());
        t.rotate(360.0 * k / teeth);
        QPainterPath tooth;
        tooth.addRoundedRect(QRectF(-r * 0.2, -r * 1.32, r * 0.4, r * 0.6), 4, 4);
        body = body.united(t.map(tooth));
    }
    QPainterPath inner;
    inner.addEllipse(c, hole, hole);
    return body.subtracted(inner);
}

void drawMainConfig(QPainter &p)
{
    tile(p, tileGreyTop, tileGreyBottom);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(gearPath(QPointF(128, 128), 66, 8, 28));
}

QPainterPath cloudPath(const QPointF &base, qreal s)
{
    QPainterPath cloud;
    cloud.addEllipse(base + QPointF(-0.45 * s, -0.28 * s), 0.28 * s, 0.28 * s);
    QPainterPath puff;
    puff.addEllipse(base + QPointF(0.05 * s, -0.5 * s), 0.4 * s, 0.4 * s);
    cloud = cloud.united(puff);
    QPainterPath right;
    right.addEllipse(base + QPointF(0.5 * s, -0.3 * s), 0.3 * s, 0.3 * s);
    cloud = cloud.united(right);
    QPainterPath foot;
    foot.addRoundedRect(QRectF(base.x() - 0.73 * s, base.y() - 0.4 * s, 1.53 * s, 0.4 * s),
                        0.18 * s, 0.18 * s);
    return cloud.united(foot);
}

void drawMainAbout(QPainter &p)
{
    tile(p, tileBlueTop, tileBlueBottom);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(cloudPath(QPointF(124, 178), 118));
}

QPolygonF starPolygon(const QPointF &c, qreal outer, qreal inner, int points)
{
    QPolygonF star;
    for (int k = 0; k < 2 * points; ++k) {
        const qreal a = qDegreesToRadians(-90.0 + 180.0 * k / points);
        const qreal r = (k % 2) ? inner : outer;
        star << c + QPointF(r * qCos(a), r * qSin(a));
    }
    return star;
}

void drawMainCompany(QPainter &p)
{
    tile(p, tileRedTop, tileRedBottom);
    p.setPen(strokePen(Qt::white, 12));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(128, 128), 78, 78);
    fillPolygon(p, Qt::white, starPolygon(QPointF(128, 132), 56, 23, 5));
}

void drawMainExit(QPainter &p)
{
    tile(p, tileRedTop, tileRedBottom);
    p.setPen(strokePen(Qt::white, 22));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(60, 66, 136, 136), 120 * 16, 300 * 16);
    p.drawLine(QPointF(128, 52), QPointF(128, 124));
}

void drawMainMain(QPainter &p)
{
    tile(p, tileGreenTop, tileGreenBottom);
    const QPainterPath shield = shieldPath(QRectF(62, 46, 132, 168));
    QLinearGradient g(QPointF(0, 46), QPointF(0, 214));
    g.setColorAt(0, QColor(70, 200, 100));
    g.setColorAt(1, QColor(16, 120, 52));
    p.setPen(strokePen(Qt::white, 12));
    p.setBrush(g);
    p.drawPath(shield);
    strokeLines(p, Qt::white, 16, {{{98, 128}, {120, 152}, {160, 104}}});
}

void drawMainPerson(QPainter &p)
{
    tile(p, QColor(246, 248, 250), QColor(212, 218, 226));
    QRadialGradient g(QPointF(110, 100), 130);
    g.setColorAt(0, QColor(90, 170, 250));
    g.setColorAt(1, QColor(20, 96, 200));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    const QPointF c(128, 128);
    p.drawEllipse(c, 92, 92);
    QPainterPath disc;
    disc.addEllipse(c, 92, 92);
    QPainterPath body;
    body.addEllipse(QRectF(70, 150, 116, 120));
    p.setBrush(Qt::white);
    p.drawPath(body.intersected(disc));
    p.drawEllipse(QPointF(128, 108), 34, 34);
}

// --- the theme's indicators and arrows (40 x 40) ------------------------------

void triangle(QPainter &p, const QColor &c, int towards)
{
    // pointing right, then turned: 0 right, 1 down, 2 left, 3 up
    p.save();
    p.translate(20, 20);
    p.rotate(90 * towards);
    fillPolygon(p, c, polygon({{10, 0}, {-6, -11}, {-6, 11}}));
    p.restore();
}

void calendarArrow(QPainter &p, bool next)
{
    p.save();
    if (!next) {
        p.translate(40, 0);
        p.scale(-1, 1);
    }
    strokeLines(p, themeLight, 4.5, {{{8, 20}, {30, 20}}, {{21, 10}, {31, 20}, {21, 30}}});
    p.restore();
}

void checkbox(QPainter &p, const QColor &c, int state)
{
    p.setPen(strokePen(c, 3.2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(4, 4, 32, 32), 4, 4);
    if (state == 1) {
        strokeLines(p, c, 4.5, {{{10.5, 20.5}, {17.5, 27.5}, {30, 12.5}}});
    } else if (state == 2) {
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(QRectF(10, 10, 20, 20), 2, 2);
    }
}

void radio(QPainter &p, const QColor &c, bool checked)
{
    p.setPen(strokePen(c, 3.2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(20, 20), 16, 16);
    if (checked) {
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawEllipse(QPointF(20, 20), 8, 8);
    }
}

void plusMinus(QPainter &p, bool plus)
{
    strokeLines(p, themeLight, 6, {{{8, 20}, {32, 20}}});
    if (plus)
        strokeLines(p, themeLight, 6, {{{20, 8}, {20, 32}}});
}

// --- the "no video" caption (120 x 40) ------------------------------------------

// 无视频, stroke by stroke, each character in a 36 x 36 cell.
void drawNoVideo(QPainter &p)
{
    const QColor c = captionBlue;
    auto cell = [&](qreal left, std::initializer_list<std::initializer_list<QPointF>> strokes) {
        p.save();
        p.translate(left, 2);
        strokeLines(p, c, 3.2, strokes);
        p.restore();
    };
    cell(3,
         {{{6, 8}, {30, 8}},
          {{2, 17}, {34, 17}},
          {{17, 8}, {16, 21}, {5, 33}},
          {{21, 17}, {21, 30}, {23, 33}, {33, 33}, {33, 27}}});
    cell(42,
         {{{6, 2}, {9, 6}},
          {{2, 11}, {13, 11}, {4, 22}},
          {{9, 17}, {9, 34}},
          {{11, 20}, {14, 24}},
          {{18, 4}, {18, 22}},
          {{18, 4}, {32, 4}, {32, 22}},
          {{25, 9}, {24, 24}, {17, 34}},
          {{28, 11}, {28, 31}, {30, 34}, {35, 34}, {35, 29}}});
    cell(81,
         {{{8, 1}, {8, 11}},
          {{8, 6}, {13, 6}},
          {{2, 12}, {15, 12}},
          {{4, 17}, {5, 21}},
          {{13, 16}, {12, 20}},
          {{9, 12}, {9, 21}},
          {{14, 23}, {3, 35}},
          {{18, 3}, {35, 3}},
          {{27, 3}, {25, 8}},
          {{19, 8}, {19, 27}},
          {{19, 8}, {33, 8}, {33, 27}},
          {{26, 13}, {26, 25}},
          {{25, 28}, {18, 35}},
          {{28, 29}, {35, 35}}});
}

// --- the application icon: shapes that both a painter and SVG can draw -------

struct Shape
{
    QRectF rect; // a rounded rectangle when `points` is empty
    qreal radius = 0;
    QPolygonF points;
    QColor fill; // invalid: not filled
    QColor fillBottom; // valid: a top-to-bottom gradient from `fill` over the shape
    QColor stroke; // invalid: not stroked
    qreal strokeWidth = 0;
};

Shape roundedRect(const QRectF &r, qreal radius, const QColor &fill,
                  const QColor &fillBottom = QColor())
{
    Shape s;
    s.rect = r;
    s.radius = radius;
    s.fill = fill;
    s.fillBottom = fillBottom;
    return s;
}

// A battery standing upright on the dark tile of the other application pictures, its four
// cells (the most this BMS guards) three-quarters charged, with the orange flash of the
// status page across it.
std::vector<Shape> appIconShapes()
{
    std::vector<Shape> shapes;
    shapes.push_back(
        roundedRect(QRectF(8, 8, 240, 240), 52, QColor(64, 78, 98), QColor(24, 30, 40)));
    shapes.push_back(roundedRect(QRectF(12, 12, 232, 116), 48, QColor(255, 255, 255, 48),
                                 QColor(255, 255, 255, 0)));

    const QColor light(236, 240, 244);
    shapes.push_back(roundedRect(QRectF(104, 34, 48, 22), 6, light));
    Shape body = roundedRect(QRectF(74, 52, 108, 172), 18, QColor(16, 20, 28, 150));
    body.stroke = light;
    body.strokeWidth = 11;
    shapes.push_back(body);

    const qreal cellHeight = 30, gap = 8, top = 70;
    for (int cell = 0; cell < 4; ++cell) {
        const QRectF r(92, top + cell * (cellHeight + gap), 72, cellHeight);
        if (cell == 0)
            shapes.push_back(roundedRect(r, 6, QColor(46, 184, 75, 60)));
        else
            shapes.push_back(roundedRect(r, 6, QColor(98, 224, 122), linkGreen));
    }

    Shape bolt;
    const QPointF c(128, 140);
    const qreal k = 6.2;
    for (const QPointF &pt : {QPointF(2, -10), QPointF(-6, 1.5), QPointF(-0.5, 1.5),
                              QPointF(-2.5, 10), QPointF(6, -2.5), QPointF(0.5, -2.5)})
        bolt.points << c + pt * k;
    bolt.fill = statusOrange;
    bolt.stroke = QColor(24, 30, 40);
    bolt.strokeWidth = 6;
    shapes.push_back(bolt);
    return shapes;
}

void paintShapes(QPainter &p, const std::vector<Shape> &shapes)
{
    for (const Shape &s : shapes) {
        QPainterPath path;
        if (s.points.isEmpty()) {
            path.addRoundedRect(s.rect, s.radius, s.radius);
        } else {
            path.addPolygon(s.points);
            path.closeSubpath();
        }
        const QRectF box = path.boundingRect();
        if (s.fill.isValid()) {
            if (s.fillBottom.isValid()) {
                QLinearGradient g(box.topLeft(), box.bottomLeft());
                g.setColorAt(0, s.fill);
                g.setColorAt(1, s.fillBottom);
                p.fillPath(path, g);
            } else {
                p.fillPath(path, s.fill);
            }
        }
        if (s.stroke.isValid())
            p.strokePath(path, strokePen(s.stroke, s.strokeWidth));
    }
}

QString svgNumber(qreal v)
{
    return QString::number(v, 'g', 6);
}

// A colour as SVG attributes: the RGB value and, where it is not opaque, its opacity.
QString svgPaint(const char *colourAttribute, const char *opacityAttribute, const QColor &c)
{
    QString out
        = QStringLiteral(" %1=\"%2\"").arg(QLatin1String(colourAttribute), c.name(QColor::HexRgb));
    if (c.alpha() != 255) {
        out += QStringLiteral(" %1=\"%2\"")
                   .arg(QLatin1String(opacityAttribute), svgNumber(c.alphaF()));
    }
    return out;
}

QByteArray svgOf(const std::vector<Shape> &shapes, const QSize &size)
{
    QString defs, body;
    int gradients = 0;
    for (const Shape &s : shapes) {
        QString paint;
        if (!s.fill.isValid()) {
            paint = QStringLiteral(" fill=\"none\"");
        } else if (s.fillBottom.isValid()) {
            const QString id = QStringLiteral("g%1").arg(gradients++);
            QString stops;
            for (const auto &[offset, colour] :
                 {std::pair(0, s.fill), std::pair(1, s.fillBottom)}) {
                stops += QStringLiteral("<stop offset=\"%1\"%2/>")
                             .arg(offset)
                             .arg(svgPaint("stop-color", "stop-opacity", colour));
            }
            defs += QStringLiteral("<linearGradient id=\"%1\" x1=\"0\" y1=\"0\" x2=\"0\" "
                                   "y2=\"1\">%2</linearGradient>\n")
                        .arg(id, stops);
            paint = QStringLiteral(" fill=\"url(#%1)\"").arg(id);
        } else {
            paint = svgPaint("fill", "fill-opacity", s.fill);
        }
        if (s.stroke.isValid()) {
            paint += svgPaint("stroke", "stroke-opacity", s.stroke)
                + QStringLiteral(" stroke-width=\"%1\" stroke-linejoin=\"round\"")
                      .arg(svgNumber(s.strokeWidth));
        }
        if (s.points.isEmpty()) {
            body
                += QStringLiteral(
                       "<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" rx=\"%5\"%6/>\n")
                       .arg(svgNumber(s.rect.x()), svgNumber(s.rect.y()), svgNumber(s.rect.width()),
                            svgNumber(s.rect.height()), svgNumber(s.radius), paint);
        } else {
            QStringList points;
            for (const QPointF &pt : s.points)
                points << svgNumber(pt.x()) + QLatin1Char(',') + svgNumber(pt.y());
            body += QStringLiteral("<polygon points=\"%1\"%2/>\n")
                        .arg(points.join(QLatin1Char(' ')), paint);
        }
    }
    const QString svg
        = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" "
                         "height=\"%2\" viewBox=\"0 0 %1 %2\">\n<defs>\n%3</defs>\n%4</svg>\n")
              .arg(size.width())
              .arg(size.height())
              .arg(defs, body);
    return svg.toUtf8();
}

const QSize appIconSize(256, 256);

using Painter = std::function<void(QPainter &)>;

struct Picture
{
    QSize size;
    Painter paint;
};

std::map<std::string, Picture> pictureTable()
{
    const QColor o = statusOrange;
    const QColor g = paramGreen;
    const QSize icon(64, 64);
    const QSize tileSize(256, 256);
    const QSize indicator(40, 40);
    std::map<std::string, Picture> t;

    t["appicon/bmstool.png"] = {appIconSize, [](QPainter &p) { paintShapes(p, appIconShapes()); }};
    t["image/main_data.png"] = {tileSize, drawMainData};
    t["image/main_help.png"] = {tileSize, drawMainHelp};
    t["image/main_config.png"] = {tileSize, drawMainConfig};
    t["image/main_about.png"] = {tileSize, drawMainAbout};
    t["image/main_company.png"] = {tileSize, drawMainCompany};
    t["image/main_exit.png"] = {tileSize, drawMainExit};
    t["image/main_main.png"] = {tileSize, drawMainMain};
    t["image/main_person.png"] = {tileSize, drawMainPerson};
    t["image/bg_novideo.png"] = {QSize(120, 40), drawNoVideo};

    t["mypic/disconnect.png"] = {tileSize, drawDisconnect};
    t["mypic/connect.png"] = {tileSize, drawConnect};

    t["mypic/voltage.png"] = {icon, [o](QPainter &p) {
                                  batteryOutline(p, o);
                                  letterV(p, o, QRectF(21, 25, 16, 14), 3.5);
                              }};
    t["mypic/pack.png"]
        = {icon, [o](QPainter &p) {
               p.setPen(Qt::NoPen);
               p.setBrush(o);
               p.drawRoundedRect(QRectF(13, 13, 10, 8), 1.5, 1.5);
               p.drawRoundedRect(QRectF(41, 13, 10, 8), 1.5, 1.5);
               p.setPen(strokePen(o, 3.5));
               p.setBrush(Qt::NoBrush);
               p.drawRoundedRect(QRectF(7, 21, 50, 34), 4, 4);
               strokeLines(p, o, 2.5,
                           {{{14, 29}, {22, 29}}, {{18, 25}, {18, 33}}, {{42, 29}, {50, 29}}});
               flash(p, o, QPointF(32, 40), 1.2);
           }};
    t["mypic/batVol.png"] = {icon, [o](QPainter &p) {
                                 batteryOutline(p, o);
                                 letterA(p, o, QRectF(20, 24, 18, 16), 3.2);
                             }};
    t["mypic/totalCapcity.png"] = {icon, [o](QPainter &p) {
                                       batteryOutline(p, o);
                                       flash(p, o, QPointF(29, 32), 1.15);
                                   }};
    t["mypic/remainCapcity.png"] = {icon, [o](QPainter &p) {
                                        batteryOutline(p, o);
                                        p.setPen(Qt::NoPen);
                                        p.setBrush(o);
                                        p.drawRoundedRect(QRectF(11, 23, 20, 18), 2, 2);
                                    }};
    t["mypic/cycleCnt.png"]
        = {icon, [o](QPainter &p) { circlingArrows(p, o, QPointF(32, 32), 21, 4); }};
    t["mypic/batPercent.png"] = {icon, [o](QPainter &p) {
                                     batteryOutline(p, o);
                                     strokeLines(p, o, 3, {{{37, 24}, {21, 40}}});
                                     p.setPen(strokePen(o, 2.5));
                                     p.drawEllipse(QPointF(21.5, 26.5), 3, 3);
                                     p.drawEllipse(QPointF(36.5, 37.5), 3, 3);
                                 }};
    t["mypic/batTemperature.png"] = {icon, [o](QPainter &p) {
                                         batteryOutline(p, o, QRectF(6, 14, 46, 36));
                                         p.setPen(strokePen(o, 2.5));
                                         p.setBrush(Qt::NoBrush);
                                         p.drawEllipse(QPointF(17, 23), 3, 3);
                                         p.setPen(strokePen(o, 3.5));
                                         p.drawArc(QRectF(22, 21, 20, 22), 50 * 16, 260 * 16);
                                     }};
    t["mypic/cellnum.png"] = {icon, [o](QPainter &p) { rowOfCells(p, o); }};
    for (int cell = 1; cell <= 4; ++cell) {
        t["mypic/V" + std::to_string(cell) + ".png"]
            = {icon, [o, cell](QPainter &p) {
                   letterV(p, o, QRectF(8, 10, 30, 40), 5.5);
                   digit(p, o, cell, QPointF(43, 38), 3.2);
               }};
    }
    t["mypic/1.png"] = {icon, [o](QPainter &p) {
                            batteryOutline(p, o, QRectF(6, 8, 46, 20));
                            batteryOutline(p, o, QRectF(6, 36, 46, 20));
                        }};
    t["mypic/vol.png"]
        = {icon, [o](QPainter &p) {
               batteryOutline(p, o);
               strokeLines(p, o, 4,
                           {{{15, 25}, {15, 39}}, {{24, 25}, {24, 39}}, {{33, 25}, {33, 39}}});
           }};

    t["mypic/cellnum2.png"] = {icon, [g](QPainter &p) { rowOfCells(p, g); }};
    t["mypic/setCycle.png"]
        = {icon, [g](QPainter &p) { circlingArrows(p, g, QPointF(32, 32), 21, 4); }};
    t["mypic/tempRange.png"] = {icon, [g](QPainter &p) { thermometer(p, g); }};
    t["mypic/designCapcity.png"]
        = {icon, [g](QPainter &p) {
               p.setPen(Qt::NoPen);
               p.setBrush(g);
               for (int k = 0; k < 4; ++k)
                   p.drawRoundedRect(QRectF(10, 12 + k * 11, 44, 7.5), 3, 3);
           }};
    t["mypic/chargeMax.png"]
        = {icon, [g](QPainter &p) {
               brackets(p, g, 6, 58);
               letterA(p, g, QRectF(13, 18, 20, 28), 3.5);
               strokeLines(p, g, 3.5, {{{45, 46}, {45, 19}}, {{39, 26}, {45, 19}, {51, 26}}});
           }};
    t["mypic/dischargeMax.png"] = {icon, [g](QPainter &p) {
                                       brackets(p, g, 6, 58);
                                       letterA(p, g, QRectF(13, 18, 20, 28), 3.5);
                                       flash(p, g, QPointF(45, 32), 1.15);
                                   }};
    t["mypic/shudownMax.png"] = {QSize(68, 64), [g](QPainter &p) {
                                     brackets(p, g, 8, 60);
                                     flash(p, g, QPointF(34, 32), 1.9);
                                 }};
    t["mypic/batType.png"] = {icon, [g](QPainter &p) {
                                  p.setPen(Qt::NoPen);
                                  p.setBrush(g);
                                  p.drawRoundedRect(QRectF(26, 5, 12, 6), 1.5, 1.5);
                                  p.setPen(strokePen(g, 3.5));
                                  p.setBrush(Qt::NoBrush);
                                  p.drawRoundedRect(QRectF(19, 11, 26, 47), 6, 6);
                                  strokeLines(p, g, 2.5,
                                              {{{19, 20}, {45, 20}},
                                               {{27, 33}, {37, 33}},
                                               {{32, 28}, {32, 38}},
                                               {{27, 48}, {37, 48}}});
                              }};
    t["mypic/overVol.png"] = {icon, [g](QPainter &p) { shieldWithV(p, g, true); }};
    t["mypic/blowVol.png"] = {icon, [g](QPainter &p) { shieldWithV(p, g, false); }};

    const std::string qss = "qss/blacksoft/";
    // Triangles pointing right, down, left and up: "add_" for the disabled
    // look, "arrow_" for the normal one.
    const char *const directions[] = {"right", "bottom", "left", "top"};
    for (int d = 0; d < 4; ++d) {
        const std::string name = std::string(directions[d]) + ".png";
        t[qss + "add_" + name] = {indicator, [d](QPainter &p) { triangle(p, themeDark, d); }};
        t[qss + "arrow_" + name] = {indicator, [d](QPainter &p) { triangle(p, themeLight, d); }};
    }
    t[qss + "branch_open.png"] = {indicator, [](QPainter &p) { plusMinus(p, true); }};
    t[qss + "branch_close.png"] = {indicator, [](QPainter &p) { plusMinus(p, false); }};
    t[qss + "calendar_prevmonth.png"] = {indicator, [](QPainter &p) { calendarArrow(p, false); }};
    t[qss + "calendar_nextmonth.png"] = {indicator, [](QPainter &p) { calendarArrow(p, true); }};
    const char *checkStates[] = {"unchecked", "checked", "parcial"};
    for (int state = 0; state < 3; ++state) {
        const std::string base = qss + "checkbox_" + checkStates[state];
        t[base + ".png"] = {indicator, [state](QPainter &p) { checkbox(p, themeLight, state); }};
        t[base + "_disable.png"]
            = {indicator, [state](QPainter &p) { checkbox(p, themeDark, state); }};
    }
    for (bool checked : {false, true}) {
        const std::string base = qss + (checked ? "radiobutton_checked" : "radiobutton_unchecked");
        t[base + ".png"] = {indicator, [checked](QPainter &p) { radio(p, themeLight, checked); }};
        t[base + "_disable.png"]
            = {indicator, [checked](QPainter &p) { radio(p, themeDark, checked); }};
    }
    t[qss + "menu_checked.png"]
        = {indicator, [](QPainter &p) {
               strokeLines(p, themeLight, 4.5, {{{8, 21}, {16, 29}, {32, 11}}});
           }};
    return t;
}

quint32 crc32(const QByteArray &bytes)
{
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 c = 0xFFFFFFFFu;
    for (char byte : bytes)
        c = table[(c ^ quint8(byte)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void appendBigEndian(QByteArray &out, quint32 value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((value >> shift) & 0xFF));
}

void appendChunk(QByteArray &out, const char *type, const QByteArray &data)
{
    appendBigEndian(out, quint32(data.size()));
    const QByteArray typed = QByteArray(type, 4) + data;
    out.append(typed);
    appendBigEndian(out, crc32(typed));
}

// 8-bit RGBA (colour type 6), not interlaced, every row with the "sub" filter
// and maximum compression. That filter leaves these flat drawings the
// smallest stream to inflate: they decode about a third faster than with the
// adaptive filtering of the toolkit's writer, which the window feels at start.
QByteArray encodePng(const QImage &image)
{
    const int w = image.width();
    const int h = image.height();
    QByteArray rows;
    rows.reserve(h * (1 + 4 * w));
    for (int y = 0; y < h; ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        rows.append(char(1));
        quint8 left[4] = {0, 0, 0, 0};
        for (int x = 0; x < w; ++x) {
            const quint8 px[4] = {quint8(qRed(line[x])), quint8(qGreen(line[x])),
                                  quint8(qBlue(line[x])), quint8(qAlpha(line[x]))};
            for (int i = 0; i < 4; ++i) {
                rows.append(char(quint8(px[i] - left[i])));
                left[i] = px[i];
            }
        }
    }

    QByteArray header;
    appendBigEndian(header, quint32(w));
    appendBigEndian(header, quint32(h));
    header.append(char(8)); // bit depth
    header.append(char(6)); // colour type: RGBA
    header.append(char(0)); // deflate
    header.append(char(0)); // adaptive filtering (per-row filter bytes)
    header.append(char(0)); // no interlace

    QByteArray density; // pixels per metre, both axes
    appendBigEndian(density, quint32(image.dotsPerMeterX()));
    appendBigEndian(density, quint32(image.dotsPerMeterY()));
    density.append(char(1)); // unit: metre

    // qCompress puts the length in four bytes before a plain zlib stream.
    const QByteArray zlib = qCompress(rows, 9).mid(4);

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    appendChunk(png, "IHDR", header);
    appendChunk(png, "pHYs", density);
    appendChunk(png, "IDAT", zlib);
    appendChunk(png, "IEND", QByteArray());
    return png;
}

bool writePicture(const QString &file, const Picture &picture)
{
    QImage image(picture.size, QImage::Format_ARGB32);
    // A fixed 96 dpi, or the PNG would carry whatever the platform plugin reports.
    image.setDotsPerMeterX(3780);
    image.setDotsPerMeterY(3780);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        picture.paint(p);
    }
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        return false;
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray png = encodePng(image);
    return out.write(png) == png.size() && out.flush();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: bmstool_picgen <output folder> <relative path>...\n");
        return 2;
    }
    const auto table = pictureTable();
    const QDir out(args.at(1));
    for (int i = 2; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("appicon/bmstool.svg")) {
            const QString file = out.filePath(args.at(i));
            const QByteArray svg = svgOf(appIconShapes(), appIconSize);
            QFile f(file);
            if (!QDir().mkpath(QFileInfo(file).absolutePath()) || !f.open(QIODevice::WriteOnly)
                || f.write(svg) != svg.size() || !f.flush()) {
                std::fprintf(stderr, "bmstool_picgen: cannot write %s\n", qPrintable(file));
                return 1;
            }
            continue;
        }
        const auto found = table.find(args.at(i).toStdString());
        if (found == table.end()) {
            std::fprintf(stderr, "bmstool_picgen: no drawing for %s\n", qPrintable(args.at(i)));
            return 1;
        }
        const QString file = out.filePath(args.at(i));
        if (!writePicture(file, found->second)) {
            std::fprintf(stderr, "bmstool_picgen: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
