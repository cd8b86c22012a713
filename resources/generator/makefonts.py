#!/usr/bin/env python3
"""Build one of the two generated icon fonts.

    makefonts.py iconfont out.ttf
    makefonts.py pe-icon-set-weather out.ttf

Every glyph is a real TrueType outline put together from a few simple shapes,
so that each code point shows something distinct. The output depends on
nothing but this script: no clock, no random numbers, no system fonts.
"""

import math
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

UPEM = 1024
ASCENT = 896
DESCENT = -128
CX, CY = 512, 384  # middle of the drawing area
# 2020-01-01, so that two builds of the same script give the same bytes.
FIXED_TIMESTAMP = 3660595200

# Outlines: filled contours run clockwise, holes counter-clockwise, and the
# rasteriser fills by non-zero winding, so overlapping filled parts simply merge.


class Glyph:
    def __init__(self):
        self.contours = []  # each a list of (x, y) on-curve points, or ("circle", ...)

    def polygon(self, points, hole=False):
        pts = [(round(x), round(y)) for x, y in points]
        if _signed_area(pts) > 0:  # counter-clockwise in y-up coordinates
            pts.reverse()
        if hole:
            pts.reverse()
        self.contours.append(("poly", pts))

    def circle(self, x, y, r, hole=False):
        self.contours.append(("circle", (x, y, r, hole)))

    def ring(self, x, y, r_out, r_in):
        self.circle(x, y, r_out)
        self.circle(x, y, r_in, hole=True)

    def rect(self, x0, y0, x1, y1, hole=False):
        self.polygon([(x0, y0), (x1, y0), (x1, y1), (x0, y1)], hole)

    def rounded_rect(self, x0, y0, x1, y1, r, hole=False, steps=6):
        pts = []
        corners = [(x1 - r, y1 - r, 0), (x0 + r, y1 - r, 90), (x0 + r, y0 + r, 180), (x1 - r, y0 + r, 270)]
        for cx, cy, start in corners:
            for k in range(steps + 1):
                a = math.radians(start + 90 * k / steps)
                pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
        self.polygon(pts, hole)

    def bar(self, x0, y0, x1, y1, width, hole=False):
        """A straight stroke of the given width from (x0, y0) to (x1, y1)."""
        dx, dy = x1 - x0, y1 - y0
        length = math.hypot(dx, dy) or 1.0
        nx, ny = -dy / length * width / 2, dx / length * width / 2
        self.polygon([(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)], hole)

    def regular(self, x, y, r, n, rotation=90.0, hole=False):
        self.polygon([(x + r * math.cos(math.radians(rotation + 360 * k / n)),
                       y + r * math.sin(math.radians(rotation + 360 * k / n))) for k in range(n)], hole)

    def star(self, x, y, r_out, r_in, n, rotation=90.0, hole=False):
        pts = []
        for k in range(2 * n):
            r = r_out if k % 2 == 0 else r_in
            a = math.radians(rotation + 180 * k / n)
            pts.append((x + r * math.cos(a), y + r * math.sin(a)))
        self.polygon(pts, hole)

    def draw(self, pen):
        for kind, data in self.contours:
            if kind == "poly":
                pen.moveTo(data[0])
                for p in data[1:]:
                    pen.lineTo(p)
                pen.closePath()
            else:
                x, y, r, hole = data
                # Eight off-curve points on the circumscribed octagon give a
                # quadratic circle; clockwise unless it is a hole.
                k = r / math.cos(math.pi / 8)
                angles = [90 - 45 * i for i in range(8)]
                if hole:
                    angles.reverse()
                pts = [(round(x + k * math.cos(math.radians(a))), round(y + k * math.sin(math.radians(a))))
                       for a in angles]
                pen.qCurveTo(*pts, None)
                pen.closePath()


def _signed_area(pts):
    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1])) / 2


def crescent(g, x, y, r, offset, hole=False):
    """A moon: the disc (x, y, r) without a disc of the same size moved by offset."""
    ox, oy = x + offset[0], y + offset[1]
    d = math.hypot(offset[0], offset[1])
    base = math.atan2(offset[1], offset[0])
    half = math.acos(min(1.0, d / (2 * r)))  # both circles cross at base +/- half
    pts = []
    steps = 24
    # the outer arc, the long way round, away from the cut
    for k in range(steps + 1):
        a = base + half + (2 * math.pi - 2 * half) * k / steps
        pts.append((x + r * math.cos(a), y + r * math.sin(a)))
    # the cutting arc back, the short way, inside the disc
    start = base + math.pi - half
    for k in range(1, steps):
        a = start + 2 * half * k / steps
        pts.append((ox + r * math.cos(a), oy + r * math.sin(a)))
    g.polygon(pts, hole)


def arrow(g, x, y, size, direction, hole=False):
    """A solid arrow pointing right rotated to direction (degrees, 0 = right)."""
    shape = [(-1.0, -0.22), (0.15, -0.22), (0.15, -0.55), (1.0, 0.0), (0.15, 0.55), (0.15, 0.22), (-1.0, 0.22)]
    a = math.radians(direction)
    g.polygon([(x + size * (px * math.cos(a) - py * math.sin(a)), y + size * (px * math.sin(a) + py * math.cos(a)))
               for px, py in shape], hole)


def check_mark(g, x, y, s, hole=False):
    g.polygon([(x - s, y), (x - s * 0.62, y + s * 0.36), (x - s * 0.25, y - s * 0.02), (x + s * 0.62, y + s * 0.85),
               (x + s, y + s * 0.5), (x - s * 0.25, y - s * 0.75)], hole)


def heart(g, x, y, s, hole=False):
    pts = []
    for k in range(48):
        t = 2 * math.pi * k / 48
        hx = 16 * math.sin(t) ** 3
        hy = 13 * math.cos(t) - 5 * math.cos(2 * t) - 2 * math.cos(3 * t) - math.cos(4 * t)
        pts.append((x + s * hx / 17, y + s * hy / 17 + s * 0.1))
    g.polygon(pts, hole)


# --- iconfont --------------------------------------------------------------

# Each glyph is a frame, a motif in the middle and up to four small marks at
# its sides. Together they give more than a thousand different pictures.


def motif(g, index, hole):
    r = 210
    m = [
        lambda: g.regular(CX, CY, r, 3, hole=hole),
        lambda: g.rect(CX - r * 0.75, CY - r * 0.75, CX + r * 0.75, CY + r * 0.75, hole=hole),
        lambda: g.circle(CX, CY, r * 0.85, hole=hole),
        lambda: g.star(CX, CY, r, r * 0.42, 5, hole=hole),
        lambda: g.star(CX, CY, r, r * 0.55, 6, hole=hole),
        lambda: (g.rect(CX - r, CY - 55, CX + r, CY + 55, hole=hole),
                 g.rect(CX - 55, CY - r, CX + 55, CY - 55, hole=hole),
                 g.rect(CX - 55, CY + 55, CX + 55, CY + r, hole=hole)),
        lambda: arrow(g, CX, CY, r, 90, hole=hole),
        lambda: arrow(g, CX, CY, r, 270, hole=hole),
        lambda: arrow(g, CX, CY, r, 180, hole=hole),
        lambda: arrow(g, CX, CY, r, 0, hole=hole),
        lambda: g.regular(CX, CY, r, 4, rotation=0, hole=hole),
        lambda: g.regular(CX, CY, r, 6, rotation=0, hole=hole),
        lambda: g.regular(CX, CY, r * 0.95, 5, hole=hole),
        lambda: g.rect(CX - r, CY - 50, CX + r, CY + 50, hole=hole),
        lambda: check_mark(g, CX, CY, r, hole=hole),
        lambda: heart(g, CX, CY, r, hole=hole),
        lambda: [g.rect(CX - r + k * 150, CY - r, CX - r + k * 150 + 100, CY - r + 130 + 95 * k, hole=hole)
                 for k in range(3)],
        lambda: g.star(CX, CY, r, r * 0.3, 4, rotation=45, hole=hole),
    ]
    m[index]()


MOTIFS = 18
FRAMES = 4


def iconfont_glyph(index):
    g = Glyph()
    kind = index % MOTIFS
    frame = (index // MOTIFS) % FRAMES
    marks = (index // (MOTIFS * FRAMES)) % 16
    knock_out = frame == 3  # a filled tile with the motif cut out of it
    if frame == 1:
        g.ring(CX, CY, 470, 400)
    elif frame == 2:
        g.rounded_rect(CX - 460, CY - 460, CX + 460, CY + 460, 90)
        g.rounded_rect(CX - 395, CY - 395, CX + 395, CY + 395, 40, hole=True)
    elif frame == 3:
        g.rounded_rect(CX - 460, CY - 460, CX + 460, CY + 460, 140)
    for side in range(4):
        if marks & (1 << side):
            a = math.radians(90 - 90 * side)
            g.circle(CX + 305 * math.cos(a), CY + 305 * math.sin(a), 42, hole=knock_out)
    motif(g, kind, knock_out)
    return g


ICONFONT_RANGES = [(0xE501, 0xE793), (0xE8D5, 0xEA5D), (0xEB00, 0xEB24)]


# --- pe-icon-set-weather ----------------------------------------------------


def sun(g, x, y, r, rays=8, hole=False):
    g.circle(x, y, r, hole=hole)
    for k in range(rays):
        a = math.radians(90 + 360 * k / rays)
        g.bar(x + (r + 45) * math.cos(a), y + (r + 45) * math.sin(a),
              x + (r + 125) * math.cos(a), y + (r + 125) * math.sin(a), 48, hole=hole)


def cloud(g, x, y, s):
    """A cloud of three puffs on a flat base; (x, y) is the middle of its base."""
    g.circle(x - 0.45 * s, y + 0.28 * s, 0.28 * s)
    g.circle(x + 0.05 * s, y + 0.5 * s, 0.4 * s)
    g.circle(x + 0.5 * s, y + 0.3 * s, 0.3 * s)
    g.rounded_rect(x - 0.73 * s, y, x + 0.8 * s, y + 0.4 * s, 0.18 * s)


def drop(g, x, y, s):
    g.circle(x, y, s)
    g.polygon([(x - s * 0.97, y + s * 0.25), (x, y + s * 2.2), (x + s * 0.97, y + s * 0.25)])


def flake(g, x, y, s):
    for k in range(3):
        a = math.radians(90 + 60 * k)
        g.bar(x - s * math.cos(a), y - s * math.sin(a), x + s * math.cos(a), y + s * math.sin(a), s * 0.32)


def bolt(g, x, y, s):
    g.polygon([(x + 0.15 * s, y + s), (x - 0.55 * s, y - 0.1 * s), (x - 0.05 * s, y - 0.1 * s),
               (x - 0.3 * s, y - s), (x + 0.55 * s, y + 0.2 * s), (x + 0.05 * s, y + 0.2 * s)])


def thermometer(g, x, y, s):
    g.circle(x, y - 0.55 * s, 0.4 * s)
    g.rounded_rect(x - 0.2 * s, y - 0.55 * s, x + 0.2 * s, y + s, 0.2 * s)


def wind(g, x, y, s, lines):
    for k in range(lines):
        yy = y + (k - (lines - 1) / 2) * 0.42 * s
        width = s * (1.6 - 0.35 * (k % 2))
        g.rounded_rect(x - s, yy - 0.09 * s, x - s + width, yy + 0.09 * s, 0.09 * s)


def precipitation(g, kind, count, x, y):
    xs = [x + (k - (count - 1) / 2) * 170 for k in range(count)]
    for k, px in enumerate(xs):
        py = y - (60 if k % 2 else 0)
        if kind == "rain":
            drop(g, px, py - 70, 42)
        elif kind == "snow":
            flake(g, px, py - 40, 70)
        elif kind == "hail":
            g.circle(px, py - 40, 48)
        elif kind == "drizzle":
            g.bar(px + 30, py, px - 30, py - 120, 38)


def weather_glyph(index):
    g = Glyph()
    scene = index // 16
    variant = index % 16
    count = 1 + variant % 4
    extra = variant // 4  # 0 plain, 1 horizon line, 2 small thermometer, 3 wind streak
    top = CY + 60  # clouds sit higher when something falls from them
    if scene == 0:
        sun(g, CX, CY + 60, 140 + 20 * count, rays=4 + 2 * count)
    elif scene == 1:
        crescent(g, CX, CY + 60, 250, (110 + 25 * count, 70))
    elif scene == 2:
        sun(g, CX - 150, CY + 250, 90, rays=4 + 2 * count)
        cloud(g, CX + 60, CY - 120, 330)
    elif scene == 3:
        crescent(g, CX - 170, CY + 270, 150, (70 + 15 * count, 50))
        cloud(g, CX + 60, CY - 120, 330)
    elif scene == 4:
        cloud(g, CX, CY - 90 + 20 * count, 300 + 30 * count)
    elif scene in (5, 6, 7, 8):
        cloud(g, CX, top, 330)
        precipitation(g, ["rain", "snow", "hail", "drizzle"][scene - 5], count, CX, top - 60)
    elif scene == 9:
        cloud(g, CX, top, 330)
        bolt(g, CX - 40 + 40 * (count - 1), top - 180, 150)
        if count > 2:
            drop(g, CX - 250, top - 170, 36)
    elif scene == 10:
        flake(g, CX, CY + 50, 230 + 30 * count)
        g.circle(CX, CY + 50, 60)
    elif scene == 11:
        drop(g, CX, CY - 120, 150 + 25 * count)
    elif scene == 12:
        wind(g, CX + 60, CY + 60, 300, count + 1)
    if extra == 1:
        g.rect(CX - 420, -40, CX + 420, 10)
    elif extra == 2:
        thermometer(g, CX + 400, CY + 340, 110)
    elif extra == 3:
        g.rounded_rect(CX - 460, CY + 600, CX - 120, CY + 650, 25)
    return g


WEATHER_RANGES = [(0xE900, 0xE9CF)]


# --- font assembly ----------------------------------------------------------


def build(family, ranges, make_glyph, out_path):
    codes = [c for lo, hi in ranges for c in range(lo, hi + 1)]
    order = [".notdef"] + ["uni%04X" % c for c in codes]
    glyphs = {}
    advance = {}
    seen = {}

    notdef = Glyph()
    notdef.rect(100, 0, 924, 768)
    notdef.rect(170, 70, 854, 698, hole=True)
    for name, g in [(".notdef", notdef)] + [("uni%04X" % c, make_glyph(i)) for i, c in enumerate(codes)]:
        pen = TTGlyphPen(None)
        g.draw(pen)
        glyph = pen.glyph()
        key = repr(g.contours)
        if key in seen:
            raise SystemExit("%s: %s draws the same as %s" % (family, name, seen[key]))
        seen[key] = name
        glyphs[name] = glyph

    fb = FontBuilder(UPEM, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({c: "uni%04X" % c for c in codes})
    fb.setupGlyf(glyphs)
    for name in order:
        glyph = fb.font["glyf"][name]
        glyph.recalcBounds(fb.font["glyf"])
        advance[name] = (UPEM, getattr(glyph, "xMin", 0))
    fb.setupHorizontalMetrics(advance)
    fb.setupHorizontalHeader(ascent=ASCENT, descent=DESCENT)
    fb.setupNameTable({
        "familyName": family,
        "styleName": "Regular",
        "uniqueFontIdentifier": family + " Regular 1.0",
        "fullName": family,
        "psName": family.replace(" ", ""),
        "version": "Version 1.0",
    })
    fb.setupOS2(sTypoAscender=ASCENT, sTypoDescender=DESCENT, sTypoLineGap=0,
                usWinAscent=ASCENT, usWinDescent=-DESCENT, achVendID="BMST",
                fsType=0, usFirstCharIndex=min(codes), usLastCharIndex=max(codes))
    fb.setupPost()
    fb.setupHead(unitsPerEm=UPEM, created=FIXED_TIMESTAMP, modified=FIXED_TIMESTAMP)
    fb.font.recalcTimestamp = False
    fb.save(out_path)


FONTS = {
    "iconfont": (ICONFONT_RANGES, iconfont_glyph),
    "pe-icon-set-weather": (WEATHER_RANGES, weather_glyph),
}


def main(argv):
    if len(argv) != 3 or argv[1] not in FONTS:
        sys.stderr.write("usage: makefonts.py {%s} out.ttf\n" % "|".join(FONTS))
        return 2
    ranges, make_glyph = FONTS[argv[1]]
    build(argv[1], ranges, make_glyph, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
