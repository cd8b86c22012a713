#!/usr/bin/python3
"""Time to draw 100,000 points of four series in headless Chromium, per chart library:
Debian's libjs-dygraphs and libjs-chart.js, and uPlot when a copy is named (npm: uplot).

    chart-bench.py [--uplot node_modules/uplot/dist/uPlot.iife.min.js] [--points 100000]

Each library draws once into an 800 x 300 canvas from data made in the page; the figure is the
median of five runs, each in a fresh page, from the call to the end of the library's draw.
"""

import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "service"))
from http_e2e import chromium  # noqa: E402

DATA = """
const N = %(points)d, t0 = Date.now() - N * 2000;
const xs = new Array(N), s = [[], [], [], []];
for (let i = 0; i < N; i++) {
  xs[i] = t0 + i * 2000;
  for (let c = 0; c < 4; c++) s[c].push(3.3 + 0.05 * Math.sin(i / 500 + c) + c * 0.003);
}
"""

DRAW = {
    "dygraphs": """
const rows = xs.map((x, i) => [new Date(x), s[0][i], s[1][i], s[2][i], s[3][i]]);
const start = performance.now();
new Dygraph(document.getElementById('c'), rows, {labels: ['t', 'a', 'b', 'c', 'd'],
  drawCallback: () => { window.took = performance.now() - start; }});
""",
    "chart.js": """
const canvas = document.createElement('canvas');
document.getElementById('c').append(canvas);
const start = performance.now();
new Chart(canvas, {type: 'line', data: {labels: xs, datasets: s.map((d) => ({data: d,
  pointRadius: 0, borderWidth: 1}))}, options: {animation: false, responsive: false,
  parsing: true, plugins: {legend: {display: false}}, scales: {x: {type: 'linear'}}}});
window.took = performance.now() - start;
""",
    "uplot": """
const start = performance.now();
new uPlot({width: 800, height: 300, series: [{}, {}, {}, {}, {}]}, [xs.map((x) => x / 1000),
  ...s], document.getElementById('c'));
window.took = performance.now() - start;
""",
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--uplot")
    parser.add_argument("--points", type=int, default=100000)
    args = parser.parse_args()
    libraries = {"dygraphs": "/usr/share/javascript/dygraphs/dygraph.min.js",
                 "chart.js": "/usr/share/javascript/chart.js/chart.min.js"}
    if args.uplot:
        libraries["uplot"] = args.uplot
    work = tempfile.mkdtemp(prefix="chart-bench-")
    driver = chromium(1000, 600, False, "en-US", os.path.join(work, "profile"))
    try:
        for name, path in libraries.items():
            page = os.path.join(work, name + ".html")
            with open(page, "w") as f, open(path) as library:
                f.write("<!doctype html><div id=c style='width:800px;height:300px'></div>"
                        "<script>%s</script><script>%s%s</script>"
                        % (library.read(), DATA % {"points": args.points}, DRAW[name]))
            runs = []
            for _ in range(5):
                driver.get("file://" + page)
                runs.append(driver.execute_script("return window.took"))
            print("%-9s %7.1f ms to draw %d points x 4 series (%d bytes minified)"
                  % (name, statistics.median(runs), args.points, os.path.getsize(path)))
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
