"use strict";
// The dashboard: one card per pack from /api/v1/packs, kept current by the server's event stream
// (/api/v1/stream), with charts of the history (/api/v1/packs/ID/history) that the live readings
// extend. Everything it loads comes from bmsctl itself.

const texts = {
  en: {
    title: "Battery packs", noPacks: "No pack yet: bmsctl serve is looking for adapters.",
    soc: "Charge", current: "Current", packVoltage: "Pack voltage", temperature: "Temperature",
    energyToday: "Energy today", spread: "Cell spread", cellVoltages: "Cell voltages (V)",
    currentA: "Current (A)", socPercent: "State of charge (%)", temperatureC: "Temperature (°C)",
    online: "Online", offlineSince: "Offline since {0}", charging: "charging",
    discharging: "discharging", idle: "idle", cell: "Cell {0}", inOut: "in {0} · out {1}",
    linkLost: "No connection to bmsctl: retrying…", limit: "limit {0}", noData: "No readings in this range.",
    cell_voltage: "cell voltage", cell_spread: "cell spread", pack_voltage: "pack voltage",
    charge_current: "charge current", discharge_current: "discharge current",
    temperature_q: "temperature", soc_q: "state of charge", stale: "no reply",
  },
  zh: {
    title: "电池组", noPacks: "尚无电池组：bmsctl serve 正在查找适配器。",
    soc: "电量", current: "电流", packVoltage: "电池组电压", temperature: "温度",
    energyToday: "今日电量", spread: "电芯压差", cellVoltages: "电芯电压 (V)",
    currentA: "电流 (A)", socPercent: "剩余电量 (%)", temperatureC: "温度 (°C)",
    online: "在线", offlineSince: "自 {0} 起离线", charging: "充电", discharging: "放电",
    idle: "静置", cell: "电芯 {0}", inOut: "充入 {0} · 放出 {1}",
    linkLost: "与 bmsctl 的连接已断开：正在重试…", limit: "阈值 {0}", noData: "此时间范围内没有读数。",
    cell_voltage: "电芯电压", cell_spread: "电芯压差", pack_voltage: "电池组电压",
    charge_current: "充电电流", discharge_current: "放电电流",
    temperature_q: "温度", soc_q: "剩余电量", stale: "无应答",
  },
};

const language = (navigator.languages || [navigator.language || "en"])
  .map((l) => l.toLowerCase().split("-")[0]).find((l) => l in texts) || "en";
document.documentElement.lang = language === "zh" ? "zh-CN" : "en";

function t(key, ...args) {
  const text = texts[language][key] ?? texts.en[key] ?? key;
  return text.replace(/\{(\d)\}/g, (_, i) => args[Number(i)]);
}

const ranges = { "1h": 3600e3, "24h": 86400e3, "7d": 7 * 86400e3, "30d": 30 * 86400e3 };
let range = "1h";
const cards = new Map(); // pack id -> card state
window.bmsDashboard = { cards, firstChartMs: null };

function fixed(value, places) {
  return typeof value === "number" ? value.toFixed(places) : "–";
}

function clockText(ms) {
  const d = new Date(ms);
  const today = new Date();
  const time = d.toLocaleTimeString(document.documentElement.lang, { hour12: false });
  return d.toDateString() === today.toDateString()
    ? time : d.toLocaleDateString(document.documentElement.lang) + " " + time;
}

function css(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// ---- cards ------------------------------------------------------------------------------------

function createCard(pack) {
  const node = document.getElementById("card").content.firstElementChild.cloneNode(true);
  node.dataset.pack = pack.id;
  for (const el of node.querySelectorAll("[data-text]")) el.textContent = t(el.dataset.text);
  node.querySelector(".name").textContent = pack.serial ? pack.id : pack.id + " (" + pack.port + ")";
  document.querySelector("#packs .empty")?.remove();
  const list = document.getElementById("packs");
  const after = [...list.children].find((c) => c.dataset.pack > pack.id);
  list.insertBefore(node, after || null);
  const card = { node, pack, charts: {}, history: null, lastMs: 0, redraw: 0 };
  cards.set(pack.id, card);
  loadHistory(card);
  return card;
}

function alarmText(alarm, reading) {
  const q = alarm.quantity;
  const name = t(q === "temperature" ? "temperature_q" : q === "soc" ? "soc_q" : q);
  const unit = { cell_voltage: "V", cell_spread: "mV", pack_voltage: "V", charge_current: "A",
    discharge_current: "A", temperature: "°C", soc: "%", stale: "s" }[q] || "";
  const scale = q === "cell_spread" ? 1000 : 1;
  const places = q === "cell_spread" || q === "soc" || q === "stale" ? 0
    : q === "temperature" ? 1 : 3;
  const show = (v) => (v * scale).toFixed(places) + " " + unit;
  let where = alarm.cell > 0 ? t("cell", alarm.cell) + ": " : "";
  const volts = (reading && reading.cell_voltages_v) || [];
  if (q === "cell_spread" && alarm.cell === 0 && volts.length > 1) {
    // The spread is between two cells: the highest and the lowest of the last reading.
    const high = volts.indexOf(Math.max(...volts)) + 1, low = volts.indexOf(Math.min(...volts)) + 1;
    where = t("cell", high) + " – " + t("cell", low) + ": ";
  }
  return where + name + " " + show(alarm.value) + " (" + t("limit", show(alarm.limit)) + ")";
}

function renderCard(card) {
  const { node, pack } = card;
  const r = pack.last_reading;
  node.classList.toggle("offline", !pack.online);
  const state = node.querySelector(".state");
  state.className = "state " + (pack.online ? "online" : "offline");
  state.textContent = pack.online ? t("online") : t("offlineSince", clockText(pack.since_ms));

  const banner = node.querySelector(".banner");
  banner.hidden = pack.alarms.length === 0;
  banner.classList.toggle("critical", pack.alarms.some((a) => a.severity === "critical"));
  banner.replaceChildren(...pack.alarms.map((a) => {
    const line = document.createElement("div");
    line.textContent = "⚠ " + alarmText(a, r);
    line.dataset.rule = a.rule;
    return line;
  }));

  const e = pack.energy;
  node.querySelector(".energy").textContent =
    t("inOut", fixed(e.today_charged_wh, 1) + " Wh", fixed(e.today_discharged_wh, 1) + " Wh");
  if (!r) return;
  node.querySelector(".soc").textContent = r.soc_percent + " %";
  node.querySelector(".socbar").value = r.soc_percent;
  const direction = r.current_a > 0 ? t("charging") : r.current_a < 0 ? t("discharging") : t("idle");
  const current = node.querySelector(".current");
  current.textContent = fixed(r.current_a, 3) + " A";
  const dir = document.createElement("span");
  dir.className = "dir";
  dir.textContent = (r.current_a > 0 ? "↑ " : r.current_a < 0 ? "↓ " : "") + direction;
  current.append(dir);
  node.querySelector(".pv").textContent = fixed(r.pack_voltage_v, 3) + " V";
  node.querySelector(".temp").textContent = fixed(r.temperature_c, 1) + " °C";

  const volts = r.cell_voltages_v || [];
  const high = Math.max(...volts), low = Math.min(...volts);
  const spread = volts.length ? Math.round((high - low) * 1000) : 0;
  const spreadLimit = Math.round(pack.spread_limit_v * 1000);
  const past = volts.length > 1 && spreadLimit > 0 && spread >= spreadLimit;
  const spreadNode = node.querySelector(".spread");
  spreadNode.textContent = spread + " mV";
  spreadNode.classList.toggle("warn", past);
  const cellsNode = node.querySelector(".cells");
  while (cellsNode.children.length > volts.length) cellsNode.lastChild.remove();
  volts.forEach((v, i) => {
    let cell = cellsNode.children[i];
    if (!cell) {
      cell = document.createElement("div");
      cell.className = "cell";
      cell.innerHTML = '<div class="track"><div class="fill"></div></div><span class="v"></span><span class="n"></span>';
      cellsNode.append(cell);
    }
    // Bars from 2.5 V (empty) to 4.3 V (full), the span of the chemistries the pack takes.
    const share = Math.min(1, Math.max(0.02, (v - 2.5) / 1.8));
    cell.querySelector(".fill").style.height = (share * 100).toFixed(1) + "%";
    cell.querySelector(".v").textContent = v.toFixed(3);
    cell.querySelector(".n").textContent = t("cell", i + 1);
    cell.classList.toggle("high", past && v === high);
    cell.classList.toggle("low", past && v === low);
    cell.dataset.cell = String(i + 1);
  });
}

function updatePack(pack) {
  const card = cards.get(pack.id) || createCard(pack);
  card.pack = pack;
  renderCard(card);
  if (pack.last_reading_ms && pack.last_reading_ms > card.lastMs && card.history) {
    appendReading(card, pack.last_reading_ms, pack.last_reading);
  }
}

// ---- charts -----------------------------------------------------------------------------------

const seriesColumns = {
  cells: (columns) => columns.filter((c) => /^cell\d+_v$/.test(c)),
  current: () => ["current_a"],
  soc: () => ["soc_percent"],
  temperature: () => ["temperature_c"],
};

function seriesLabel(column) {
  const cell = /^cell(\d+)_v$/.exec(column);
  return cell ? t("cell", cell[1]) : t({ current_a: "current", soc_percent: "soc",
    temperature_c: "temperature" }[column]);
}

async function loadHistory(card) {
  const span = ranges[range];
  const plot = card.node.querySelector(".plot");
  const points = Math.max(100, Math.min(4000, Math.round(plot.clientWidth || 600)));
  const asked = range;
  try {
    const response = await fetch("api/v1/packs/" + encodeURIComponent(card.pack.id)
      + "/history?since=" + range + "&points=" + points);
    if (!response.ok) throw new Error(response.status);
    const history = await response.json();
    if (asked !== range) return;
    card.history = history;
    card.lastMs = history.rows.length ? history.rows[history.rows.length - 1][0] : 0;
    card.sinceMs = Date.now() - span;
    drawCharts(card);
  } catch (error) {
    card.history = { columns: ["time_ms"], rows: [], step_ms: 0 };
    drawCharts(card);
  }
}

function chartData(card, kind) {
  const { columns, rows } = card.history;
  const wanted = seriesColumns[kind](columns);
  const index = wanted.map((c) => columns.indexOf(c));
  return {
    labels: ["time", ...wanted.map(seriesLabel)],
    rows: rows.map((row) => [new Date(row[0]), ...index.map((i) => row[i] ?? null)]),
  };
}

const places = { cells: 3, current: 3, soc: 0, temperature: 1 };

function drawCharts(card) {
  const colors = ["--series1", "--series2", "--series3", "--series4"].map(css);
  for (const plot of card.node.querySelectorAll(".plot")) {
    const kind = plot.dataset.series;
    const { labels, rows } = chartData(card, kind);
    const old = card.charts[kind];
    if (old) old.destroy();
    delete card.charts[kind];
    plot.replaceChildren();
    plot.dataset.rows = "0";
    if (rows.length === 0 || labels.length < 2) {
      const empty = document.createElement("p");
      empty.className = "empty";
      empty.textContent = t("noData");
      plot.append(empty);
      continue;
    }
    card.charts[kind] = new Dygraph(plot, rows, {
      labels,
      colors: kind === "cells" ? colors : [colors[{ current: 0, soc: 2, temperature: 3 }[kind]]],
      connectSeparatedPoints: false, // a gap in the readings stays a gap
      dateWindow: [Date.now() - ranges[range], Date.now()],
      strokeWidth: 1.4,
      gridLineColor: css("--grid"),
      axisLineColor: css("--line"),
      axisLabelWidth: 42,
      labelsKMB: false,
      axes: { x: { pixelsPerLabel: 55 }, y: { axisLabelFormatter: (v) => v.toFixed(places[kind]),
        valueFormatter: (v) => v.toFixed(places[kind]) } },
      legend: "follow",
      labelsSeparateLines: true,
      drawCallback: (g) => {
        plot.dataset.rows = String(g.numRows());
        if (window.bmsDashboard.firstChartMs === null && g.numRows() > 0) {
          window.bmsDashboard.firstChartMs = performance.now();
        }
      },
    });
  }
}

function appendReading(card, timeMs, r) {
  const h = card.history;
  const step = Math.max(h.step_ms, 1);
  const width = h.columns.length;
  const interval = (card.pack.interval_s || 2) * 1000;
  // A reading long after the last one starts a new line instead of bridging the silence.
  if (card.lastMs && timeMs - card.lastMs > Math.max(3 * interval, 2 * step)) {
    h.rows.push([card.lastMs + 1, ...new Array(width - 1).fill(null)]);
  }
  const row = h.columns.map((c) => {
    const cell = /^cell(\d+)_v$/.exec(c);
    if (c === "time_ms") return timeMs;
    if (cell) return r.cell_voltages_v[Number(cell[1]) - 1] ?? null;
    if (c === "count") return 1;
    return c === "pack_voltage_v" ? r.pack_voltage_v : c === "current_a" ? r.current_a
      : c === "soc_percent" ? r.soc_percent : c === "temperature_c" ? r.temperature_c : null;
  });
  if (h.rows.length === 0 || width < 2 + (r.cell_voltages_v || []).length) {
    // The first readings of a pack without history: rebuild the columns from the reading.
    loadHistory(card);
    card.lastMs = timeMs;
    return;
  }
  h.rows.push(row);
  card.lastMs = timeMs;
  const start = Date.now() - ranges[range];
  while (h.rows.length && h.rows[0][0] < start) h.rows.shift();
  scheduleRedraw(card);
}

function scheduleRedraw(card) {
  if (card.redraw) return;
  card.redraw = requestAnimationFrame(() => {
    card.redraw = 0;
    const now = Date.now();
    for (const kind of Object.keys(card.charts)) {
      const { rows } = chartData(card, kind);
      card.charts[kind].updateOptions({ file: rows, dateWindow: [now - ranges[range], now] });
    }
    if (Object.keys(card.charts).length === 0) drawCharts(card);
  });
}

// ---- start ------------------------------------------------------------------------------------

function setRange(next) {
  range = next;
  for (const b of document.querySelectorAll(".ranges button")) {
    b.setAttribute("aria-pressed", String(b.dataset.range === next));
  }
  for (const card of cards.values()) loadHistory(card);
}

// One stream per visible page: a browser keeps only six connections per server, and a page in
// a background tab would hold one of them for nothing.
let stream = null;

function connect() {
  const link = document.getElementById("link");
  let lost = false;
  stream = new EventSource("api/v1/stream");
  stream.addEventListener("pack", (event) => updatePack(JSON.parse(event.data)));
  stream.addEventListener("open", () => {
    link.textContent = "";
    link.classList.remove("lost");
    if (lost) for (const card of cards.values()) loadHistory(card);
    lost = false;
  });
  stream.addEventListener("error", () => {
    lost = true;
    link.textContent = t("linkLost");
    link.classList.add("lost");
  });
}

document.addEventListener("visibilitychange", () => {
  if (document.hidden && stream) {
    stream.close();
    stream = null;
  } else if (!document.hidden && !stream) {
    connect();
    for (const card of cards.values()) loadHistory(card);
  }
});

document.title = t("title");
for (const el of document.querySelectorAll("[data-text]")) el.textContent = t(el.dataset.text);
for (const b of document.querySelectorAll(".ranges button")) {
  b.addEventListener("click", () => setRange(b.dataset.range));
}
window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
  for (const card of cards.values()) if (card.history) drawCharts(card);
});
connect();
