// The charts: one row per step of the range from the history, the live readings folded in.

import { earlyHistory, getJson } from "./api.js";
import { css, el } from "./dom.js";
import { clockText, dateTimeFormat, dayFormat, num, placesFor, shortTime, t } from "./i18n.js";
import { interval, powerOf } from "./pack.js";
import { clock, ranges, stats, view } from "./state.js";

function columnsOf(history) {
  const c = history.columns;
  return {
    cells: c.map((name, i) => (/^cell\d+_v$/.test(name) ? i : -1)).filter((i) => i >= 0),
    pv: c.indexOf("pack_voltage_v"), current: c.indexOf("current_a"),
    soc: c.indexOf("soc_percent"), temp: c.indexOf("temperature_c"),
    power: c.indexOf("power_w"), count: c.indexOf("count"), width: c.length,
  };
}

export async function loadHistory(card) {
  const span = ranges[view.range];
  const asked = view.range;
  const plot = card.node.querySelector(".plot");
  // About one point per pixel column, and never a step shorter than the reading interval (that
  // would leave every other step empty and draw the line as dots).
  const width = Math.round(plot.clientWidth || 600);
  const points = Math.max(60, Math.min(2000, width, Math.floor(span / interval(card.pack))));
  const ticket = ++card.loading;
  let guessed = false;
  try {
    let history;
    const early = await earlyHistory(card.pack.id, asked).catch(() => null);
    if (early) {
      history = early.history;
      // Asked before the chart could be measured: asked again once it is drawn, unless the
      // guess was close.
      guessed = Math.abs(early.points - points) > points / 4;
    } else {
      history = await getJson("api/v1/packs/" + encodeURIComponent(card.pack.id)
        + "/history?since=" + asked + "&points=" + points);
    }
    if (ticket !== card.loading || asked !== view.range) return;
    card.table = { columns: history.columns, cols: columnsOf(history), rows: history.rows };
    card.step = Math.max(history.step_ms || 0, interval(card.pack));
  } catch (error) {
    if (ticket !== card.loading) return;
    card.table = null;
    card.step = Math.max(Math.ceil(span / points / 1000) * 1000, interval(card.pack));
  }
  card.loading = 0;
  const pending = card.pending;
  card.pending = [];
  for (const [t0, r] of pending) foldReading(card, t0, r);
  card.dirty = true;
  maybeRedraw(card, true);
  if (guessed) setTimeout(() => { if (!card.loading) loadHistory(card); }, 1000);
}

function tableFor(card, r) {
  const cells = (r.cell_voltages_v || []).length;
  if (card.table && card.table.cols.cells.length >= cells) return card.table;
  // No history, or fewer cells than the pack now reports: columns from the reading itself.
  const columns = ["time_ms", ...Array.from({ length: cells }, (_, i) => "cell" + (i + 1) + "_v"),
    "pack_voltage_v", "current_a", "soc_percent", "temperature_c", "count"];
  const table = { columns, cols: columnsOf({ columns }), rows: [] };
  card.table = table;
  return table;
}

export function foldReading(card, timeMs, r) {
  if (timeMs <= card.lastFold) return;
  if (card.loading) {
    if (card.pending.length < 100) card.pending.push([timeMs, r]);
    return;
  }
  card.lastFold = timeMs;
  const table = tableFor(card, r);
  const { cols, rows } = table;
  const step = card.step || interval(card.pack);
  const bucket = timeMs - (timeMs % step);
  const values = new Array(cols.width).fill(null);
  values[0] = bucket;
  cols.cells.forEach((index, i) => { values[index] = r.cell_voltages_v?.[i] ?? null; });
  if (cols.pv >= 0) values[cols.pv] = r.pack_voltage_v;
  if (cols.current >= 0) values[cols.current] = r.current_a;
  if (cols.soc >= 0) values[cols.soc] = r.soc_percent;
  if (cols.temp >= 0) values[cols.temp] = r.temperature_c;
  if (cols.power >= 0) values[cols.power] = powerOf(r);
  const last = rows[rows.length - 1];
  if (last && last[0] === bucket) {
    // The same step: a running mean over the readings in it, as the server's steps are.
    const n = cols.count >= 0 ? last[cols.count] || 0 : 0;
    for (let i = 1; i < cols.width; i++) {
      if (i === cols.count || values[i] === null) continue;
      last[i] = last[i] === null || n === 0 ? values[i] : (last[i] * n + values[i]) / (n + 1);
    }
    if (cols.count >= 0) last[cols.count] = n + 1;
  } else if (!last || bucket > last[0]) {
    // A silence longer than a step and a few readings stays a gap in the line.
    if (last && bucket - last[0] > step + Math.max(step, 3 * interval(card.pack))) {
      const gap = new Array(cols.width).fill(null);
      gap[0] = last[0] + step;
      if (cols.count >= 0) gap[cols.count] = 0;
      rows.push(gap);
    }
    if (cols.count >= 0) values[cols.count] = 1;
    rows.push(values);
  } else {
    return; // older than the step being built: already in the history
  }
  // Whatever the uptime, no more rows than the range holds steps.
  const start = clock.now() - ranges[view.range];
  let drop = 0;
  while (drop < rows.length - 1 && rows[drop][0] < start) drop++;
  if (drop) rows.splice(0, drop);
  card.dirty = true;
  maybeRedraw(card, false);
}

// At most one redraw per step and card, and only for a card in view.
export function maybeRedraw(card, now) {
  if (!card.dirty || !card.visible || document.hidden) return;
  if (!now && clock.now() - card.drawnAt < card.step) return;
  if (card.frame) return;
  card.frame = requestAnimationFrame(() => {
    card.frame = 0;
    const began = performance.now();
    drawCharts(card);
    stats.redrawMs.push(performance.now() - began);
    if (stats.redrawMs.length > 200) stats.redrawMs.splice(0, 100);
  });
}

const seriesOf = {
  cells: (table) => table.cols.cells.map((i, n) => ({ label: t("cell", n + 1), color: n,
    value: (row) => row[i] })),
  spread: (table) => [{ label: t("spread"), color: -1, value: (row) => {
    let hi = -Infinity, lo = Infinity;
    for (const i of table.cols.cells) {
      const v = row[i];
      if (v === null || v === undefined) continue;
      if (v > hi) hi = v;
      if (v < lo) lo = v;
    }
    return hi >= lo ? (hi - lo) * 1000 : null;
  } }],
  power: (table) => [{ label: t("power"), color: -1, value: (row) => {
    if (table.cols.power >= 0) return row[table.cols.power];
    const v = row[table.cols.pv], i = row[table.cols.current];
    return v === null || i === null || v === undefined || i === undefined ? null : v * i;
  } }],
  current: (table) => [{ label: t("current"), color: -1, value: (row) => row[table.cols.current] }],
  soc: (table) => [{ label: t("soc"), color: -1, value: (row) => row[table.cols.soc] }],
  temperature: (table) => [{ label: t("temperature"), color: -1,
    value: (row) => row[table.cols.temp] }],
};
const unitsOf = { cells: "V", spread: "mV", power: "W", current: "A", soc: "%", temperature: "°C" };
// The smallest span a value axis shows, so that a flat line is not blown up into noise.
const leastSpan = { cells: 0.02, spread: 10, power: 10, current: 0.5, soc: 5, temperature: 2 };
const leastPlaces = { cells: 3, spread: 0, power: 0, current: 1, soc: 0, temperature: 1 };

function chartRows(table, series) {
  const rows = new Array(table.rows.length);
  for (let k = 0; k < table.rows.length; k++) {
    const row = table.rows[k];
    const out = new Array(series.length + 1);
    out[0] = new Date(row[0]);
    for (let s = 0; s < series.length; s++) {
      const v = series[s].value(row);
      out[s + 1] = v === undefined ? null : v;
    }
    rows[k] = out;
  }
  return rows;
}

function liveWindow() {
  const now = clock.now();
  return [now - ranges[view.range], now];
}

function xLabel(date, granularity) {
  return granularity >= Dygraph.DAILY ? dayFormat.format(date) : shortTime.format(date);
}

export function drawCharts(card) {
  card.dirty = false;
  card.drawnAt = clock.now();
  const table = card.table;
  const colors = Array.from({ length: 8 }, (_, i) => css("--series" + (i + 1)));
  const single = css("--line-single");
  const shown = card.zoom || liveWindow();
  // A range mostly empty (a fresh serve, a store that starts later) says so, instead of leaving
  // lines squeezed against the right edge unexplained.
  const first = table?.rows.find((row) => row.some((v, i) => i > 0 && v !== null))?.[0];
  const since = card.node.querySelector(".since");
  const late = !card.zoom && first !== undefined && first > shown[0] + (shown[1] - shown[0]) / 10;
  since.hidden = !late;
  if (late) since.textContent = t("readingsSince", clockText(first));
  for (const plot of card.node.querySelectorAll(".plot")) {
    const kind = plot.dataset.series;
    const series = table ? seriesOf[kind](table) : [];
    const rows = table && series.length ? chartRows(table, series) : [];
    let chart = card.charts[kind];
    if (rows.length === 0) {
      if (chart) chart.destroy();
      delete card.charts[kind];
      plot.replaceChildren(el("p", "empty", t("noData")));
      plot.setAttribute("aria-label", t("chartName", t(plot.parentNode.querySelector("figcaption")
        .dataset.text), t("noData")));
      plot.dataset.rows = "0";
      plot.nextElementSibling.replaceChildren();
      continue;
    }
    const labels = ["time", ...series.map((s) => s.label)];
    const valueRange = flatRange(rows, shown, leastSpan[kind]);
    const seriesColors = series.map((s) => (s.color >= 0 ? colors[s.color % 8] : single));
    if (chart && chart.numColumns() !== labels.length) {
      chart.destroy();
      chart = null;
    }
    if (!chart) {
      plot.replaceChildren();
      chart = new Dygraph(plot, rows, {
        labels, colors: seriesColors, dateWindow: shown, valueRange,
        connectSeparatedPoints: false, strokeWidth: 1.5, drawPoints: false,
        gridLineColor: css("--grid"), axisLineColor: css("--line"), axisLabelWidth: 52,
        labelsKMB: false, legend: "follow", labelsSeparateLines: true,
        axes: {
          x: { pixelsPerLabel: 60, axisLabelFormatter: xLabel,
            valueFormatter: (ms) => dateTimeFormat.format(new Date(ms)) },
          y: { axisLabelFormatter: (v, g, o, d) => num(v, yPlaces(d, kind)),
            valueFormatter: (v) => num(v, leastPlaces[kind] + (kind === "power" ? 0 : 0))
              + " " + unitsOf[kind] },
        },
        zoomCallback: (minX, maxX) => zoomed(card, chart, minX, maxX),
        drawCallback: (g) => {
          plot.dataset.rows = String(g.numRows());
          if (stats.firstChartMs === null && g.numRows() > 0) stats.firstChartMs = performance.now();
        },
      });
      card.charts[kind] = chart;
    } else {
      chart.updateOptions({ file: rows, dateWindow: shown, labels, colors: seriesColors,
        valueRange });
    }
    renderLegend(plot, series, rows, shown, kind);
  }
}

// Null (the library's own fit) unless the values shown span less than `least`: then a range of
// `least` around them.
function flatRange(rows, shown, least) {
  let lo = Infinity, hi = -Infinity;
  for (const row of rows) {
    const t0 = row[0].getTime();
    if (t0 < shown[0] || t0 > shown[1]) continue;
    for (let k = 1; k < row.length; k++) {
      const v = row[k];
      if (v === null) continue;
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  }
  if (!(hi >= lo) || hi - lo >= least * 0.8) return null;
  const mid = (hi + lo) / 2;
  return [mid - least / 2, mid + least / 2];
}

// The legend's decimals: what the quantity is read to, fewer for large values.
function legendPlaces(kind, value) {
  const size = Math.abs(value || 0);
  switch (kind) {
  case "cells": return 3;
  case "power": return size < 100 ? 1 : 0;
  case "current": return size < 10 ? 2 : 1;
  case "temperature": return 1;
  default: return 0;
  }
}

function yPlaces(g, kind) {
  const [lo, hi] = g ? g.yAxisRange() : [0, 1];
  return placesFor(hi - lo, kind === "cells" ? 2 : 0);
}

export function zoomed(card, chart, minX, maxX) {
  if (card.syncing) return;
  card.zoom = chart.isZoomed("x") ? [minX, maxX] : null;
  card.node.querySelector(".zoomed").hidden = !card.zoom;
  // The card's charts share one time window.
  card.syncing = true;
  try {
    for (const other of Object.values(card.charts)) {
      if (other !== chart) other.updateOptions({ dateWindow: card.zoom || liveWindow() });
    }
  } finally {
    card.syncing = false;
  }
  drawCharts(card);
}

// The card's time window: a zoom, or null for live. Said to a screen reader as well.
export function setZoom(card, window, announce = false) {
  card.zoom = window;
  card.node.querySelector(".zoomed").hidden = !window;
  drawCharts(card);
  if (announce) {
    card.node.querySelector(".announce").textContent = window
      ? t("zoomWindow", dateTimeFormat.format(new Date(window[0])),
        dateTimeFormat.format(new Date(window[1])))
      : t("liveWindow", t("r" + view.range));
  }
}

// Keys on a chart with the focus: + and − zoom in and out, ← and → move by a quarter of the
// window, Escape goes back to live. Never beyond the range nor past now.
export function zoomKeys(card, event) {
  const [lo, hi] = card.zoom || liveWindow();
  const width = hi - lo;
  const now = clock.now();
  const full = ranges[view.range];
  const least = Math.max(60e3, 4 * (card.step || interval(card.pack)));
  let next;
  switch (event.key) {
  case "+": case "=": {
    const w = Math.max(least, width / 2);
    // From live, toward now, where the readings are; else around the middle.
    next = card.zoom ? [lo + (width - w) / 2, hi - (width - w) / 2] : [hi - w, hi];
    break;
  }
  case "-": case "_": { const w = Math.min(full, width * 2); next = [lo - (w - width) / 2, hi + (w - width) / 2]; break; }
  case "ArrowLeft": next = [lo - width / 4, hi - width / 4]; break;
  case "ArrowRight": next = [lo + width / 4, hi + width / 4]; break;
  case "Escape": if (!card.zoom) return; next = null; break;
  default: return;
  }
  event.preventDefault();
  if (next) {
    const w = next[1] - next[0];
    if (next[1] > now) next = [now - w, now];
    if (next[0] < now - full) next = [now - full, now - full + w];
    // The whole range up to now is live again.
    if (w >= full - 1 && next[1] >= now - 1) next = null;
  }
  setZoom(card, next, true);
}

// The fixed legend: per series its last value, minimum and maximum within the window shown.
function renderLegend(plot, series, rows, shown, kind) {
  const legend = plot.nextElementSibling;
  const unit = unitsOf[kind];
  const items = [];
  const spoken = [];
  series.forEach((s, k) => {
    let last = null, lo = Infinity, hi = -Infinity;
    for (const row of rows) {
      const t0 = row[0].getTime();
      const v = row[k + 1];
      if (t0 < shown[0] || t0 > shown[1] || v === null) continue;
      last = v;
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    const places = legendPlaces(kind, last);
    const li = el("li");
    const swatch = el("span", "swatch");
    swatch.style.background = s.color >= 0 ? "var(--series" + ((s.color % 8) + 1) + ")"
      : "var(--line-single)";
    li.append(swatch, el("span", "label", s.label), el("span", "last",
      t("last") + " " + (last === null ? "–" : num(last, places))),
    el("span", "min", t("min") + " " + (last === null ? "–" : num(lo, places))),
    el("span", "max", t("max") + " " + (last === null ? "–" : num(hi, places))));
    items.push(li);
    spoken.push(s.label + " " + (last === null ? "–" : num(last, places) + " " + unit));
  });
  legend.replaceChildren(...items);
  const caption = plot.parentNode.querySelector("figcaption").textContent;
  plot.setAttribute("aria-label", t("chartName", caption, spoken.join(", ")));
}
