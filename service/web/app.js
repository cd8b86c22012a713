"use strict";
// The dashboard: the bank of packs from /api/v1/packs, kept current by the server's event stream
// (/api/v1/stream: a full "pack" event per pack on connect, then "delta" events with what
// changed), with charts of the history (/api/v1/packs/ID/history) into which the live readings
// are folded step by step. Everything it loads comes from bmsctl itself.

const texts = {
  en: {
    title: "Battery packs", skipToPacks: "Skip to the packs", range: "Range", bank: "Bank",
    loading: "Loading the packs…", r1h: "1 h", r6h: "6 h", r24h: "24 h", r7d: "7 d", r30d: "30 d",
    noPacks: "No pack yet. bmsctl serve is looking for adapters: is the adapter plugged in? "
      + "`bmsctl ports` lists what this machine sees.",
    power: "Power", soc: "State of charge", current: "Current", packVoltage: "Pack voltage",
    temperature: "Temperature", energyToday: "Energy today", spread: "Cell spread",
    cellsTitle: "Cells: deviation from the pack's mean", cellVoltages: "Cell voltages (V)",
    spreadMv: "Cell spread (mV)", powerW: "Power (W)", currentA: "Current (A)",
    socPercent: "State of charge (%)", temperatureC: "Temperature (°C)",
    energyDays: "Energy by day (kWh)", energyIn: "in", energyOut: "out",
    daysZone: "Days are the server's local days ({0}).",
    online: "Online", offline: "Offline", unknown: "Not known: no connection",
    unknownShort: "No link", offlineSince: "Offline since {0}",
    critical: "Critical", warning: "Warning", ok: "OK",
    charging: "charging", discharging: "discharging", idle: "idle",
    cell: "Cell {0}", cellShort: "C{0}", inOut: "in {0} · out {1}",
    lowMark: "lowest", highMark: "highest", alarmedCell: "alarm: {0}",
    readAt: "read {0}", agoS: "{0} s ago", agoMin: "{0} min ago", agoH: "{0} h ago",
    agoD: "{0} d ago", justNow: "just now", lastValues: "last values, {0}",
    linkLost: "Connection to bmsctl serve lost {0}, retrying", linkRetry: "retrying in {0} s",
    linkBack: "Connected again; the values are current.",
    limit: "limit {0}", now: "now {0}", raised: "raised {0} at {1}", cleared: "cleared {0}",
    noData: "No readings in this range.", zoomedNote: "Zoomed: live readings continue off screen.",
    backToLive: "Back to live", last: "last", min: "min", max: "max",
    eventRaised: "raised", eventCleared: "cleared", alarmsTitle: "Alarms", last24h: "Last 24 hours", noAlarms: "No active alarm.",
    noEvents: "No alarm raised or cleared in the last 24 hours.",
    packs: "{0} packs", packsOffline: "{0} offline, left out of the sums",
    totalSoc: "State of charge", totalPower: "Power", totalToday: "Energy today",
    alarmsBadge: "{0} alarms", oneAlarm: "1 alarm", chartName: "{0}, {1}",
    meterName: "State of charge {0}", healthTitle: "Health", capacityLearned: "Capacity",
    stateOfHealth: "State of health", weakCell: "Weak cell", timeToEmpty: "Time to empty",
    timeToFull: "Time to full", socEstimate: "Estimated state of charge", drift: "drift {0}",
    resistance: "Resistance", hm: "{0} h {1} min", notKnownYet: "not known yet",
    learnedOf: "{0} of {1} design", bmsSays: "BMS {0}", noWeakCell: "none stands out",
    stillMissing: "Still missing", bankLine: "Bank {0}", bankOffline: "offline: {0}",
    cell_voltage: "cell voltage", cell_spread: "cell spread", pack_voltage: "pack voltage",
    charge_current: "charge current", discharge_current: "discharge current",
    temperature_q: "temperature", soc_q: "state of charge", stale: "no reply",
  },
  zh: {
    title: "电池组", skipToPacks: "跳到电池组", range: "时间范围", bank: "电池总览",
    loading: "正在加载电池组…", r1h: "1 小时", r6h: "6 小时", r24h: "24 小时", r7d: "7 天",
    r30d: "30 天",
    noPacks: "尚无电池组。bmsctl serve 正在查找适配器：适配器插好了吗？"
      + "`bmsctl ports` 会列出本机看到的端口。",
    power: "功率", soc: "荷电状态", current: "电流", packVoltage: "电池组电压",
    temperature: "温度", energyToday: "今日电能", spread: "电芯压差",
    cellsTitle: "电芯：与平均值的偏差", cellVoltages: "电芯电压 (V)",
    spreadMv: "电芯压差 (mV)", powerW: "功率 (W)", currentA: "电流 (A)",
    socPercent: "荷电状态 (%)", temperatureC: "温度 (°C)",
    energyDays: "每日电能 (kWh)", energyIn: "充入", energyOut: "放出",
    daysZone: "按服务器的本地日期计（{0}）。",
    online: "在线", offline: "离线", unknown: "未知：无连接", unknownShort: "未连接", offlineSince: "自 {0} 起离线",
    critical: "严重", warning: "警告", ok: "正常",
    charging: "充电", discharging: "放电", idle: "静置",
    cell: "电芯 {0}", cellShort: "电芯{0}", inOut: "充入 {0} · 放出 {1}",
    lowMark: "最低", highMark: "最高", alarmedCell: "告警：{0}",
    readAt: "读取于 {0}", agoS: "{0} 秒前", agoMin: "{0} 分钟前", agoH: "{0} 小时前",
    agoD: "{0} 天前", justNow: "刚刚", lastValues: "最后的数值，{0}",
    linkLost: "与 bmsctl serve 的连接于 {0} 中断，正在重试", linkRetry: "{0} 秒后重试",
    linkBack: "已重新连接，数值为最新。",
    limit: "阈值 {0}", now: "当前 {0}", raised: "{0} 触发，当时 {1}", cleared: "{0} 解除",
    noData: "此时间范围内没有读数。", zoomedNote: "已缩放：实时读数在视图之外继续。",
    backToLive: "回到实时", last: "最新", min: "最小", max: "最大",
    eventRaised: "触发", eventCleared: "解除", alarmsTitle: "告警", last24h: "最近 24 小时", noAlarms: "没有活动的告警。",
    noEvents: "最近 24 小时内没有告警触发或解除。",
    packs: "{0} 个电池组", packsOffline: "{0} 个离线，未计入合计",
    totalSoc: "荷电状态", totalPower: "功率", totalToday: "今日电能",
    alarmsBadge: "{0} 个告警", oneAlarm: "1 个告警", chartName: "{0}，{1}",
    meterName: "荷电状态 {0}", healthTitle: "健康状况", capacityLearned: "容量",
    stateOfHealth: "健康度", weakCell: "弱电芯", timeToEmpty: "放空时间",
    timeToFull: "充满时间", socEstimate: "估算的荷电状态", drift: "偏差 {0}",
    resistance: "内阻", hm: "{0} 小时 {1} 分钟", notKnownYet: "尚不可知",
    learnedOf: "{0}，设计容量 {1}", bmsSays: "BMS {0}", noWeakCell: "没有突出的电芯",
    stillMissing: "尚缺", bankLine: "电池组合 {0}", bankOffline: "离线：{0}",
    cell_voltage: "电芯电压", cell_spread: "电芯压差", pack_voltage: "电池组电压",
    charge_current: "充电电流", discharge_current: "放电电流",
    temperature_q: "温度", soc_q: "荷电状态", stale: "无应答",
  },
};

const language = (navigator.languages || [navigator.language || "en"])
  .map((l) => l.toLowerCase().split("-")[0]).find((l) => l in texts) || "en";
const locale = language === "zh" ? "zh-CN" : "en";
document.documentElement.lang = locale;

function t(key, ...args) {
  const text = texts[language][key] ?? texts.en[key] ?? key;
  return text.replace(/\{(\d)\}/g, (_, i) => args[Number(i)]);
}

// Time through a seam: the tests and the benchmark run the page at a clock of their own.
const clock = { now: () => Date.now() };

const ranges = { "1h": 3600e3, "6h": 6 * 3600e3, "24h": 86400e3, "7d": 7 * 86400e3,
  "30d": 30 * 86400e3 };
let range = "1h";
try {
  const kept = localStorage.getItem("bmstool.range");
  if (kept in ranges) range = kept;
} catch (e) { /* storage refused: the default range */ }

const packs = new Map(); // id -> the pack as the server last described it
const cards = new Map(); // id -> card state
const raisedValues = new Map(); // "pack|rule|time" -> the value when the alarm was raised
let pastEvents = []; // the last 24 h of raised and cleared alarm events, oldest first
const link = { connected: false, ever: false, lostAt: 0, retryAt: 0, lastEventMs: 0 };
const stats = { redrawMs: [], events: 0, firstChartMs: null, loadedMs: null };
window.bmsDashboard = { clock, cards, packs, stats, feed: (kind, data) => onEvent(kind, data),
  todayEnergy: (id) => todayEnergy(cards.get(id)) };

// ---- formatting -------------------------------------------------------------------------------

const numberFormats = new Map();
function num(value, places) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "–";
  let format = numberFormats.get(places);
  if (!format) {
    format = new Intl.NumberFormat(locale, { minimumFractionDigits: places,
      maximumFractionDigits: places, useGrouping: false });
    numberFormats.set(places, format);
  }
  return format.format(value);
}

const timeFormat = new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit",
  second: "2-digit", hour12: false });
const shortTime = new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit",
  hour12: false });
const dayFormat = new Intl.DateTimeFormat(locale, { month: "short", day: "numeric" });
const dateTimeFormat = new Intl.DateTimeFormat(locale, { month: "short", day: "numeric",
  hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });

function clockText(ms) {
  const d = new Date(ms);
  return new Date(clock.now()).toDateString() === d.toDateString()
    ? timeFormat.format(d) : dateTimeFormat.format(d);
}

function ageText(ms) {
  const s = Math.max(0, Math.round((clock.now() - ms) / 1000));
  if (s < 5) return t("justNow");
  if (s < 120) return t("agoS", s);
  if (s < 7200) return t("agoMin", Math.floor(s / 60));
  if (s < 2 * 86400) return t("agoH", Math.floor(s / 3600));
  return t("agoD", Math.floor(s / 86400));
}

// Decimals that fit the values: a cell's millivolts, a pack's hundreds of amperes.
function placesFor(span, least = 0) {
  const p = span < 0.05 ? 3 : span < 0.5 ? 2 : span < 5 ? 1 : 0;
  return Math.max(p, least);
}

function energyText(wh) {
  const v = typeof wh === "number" ? wh : 0;
  return Math.abs(v) >= 1000 ? num(v / 1000, 2) + " kWh" : num(v, Math.abs(v) < 10 ? 1 : 0) + " Wh";
}

function watts(w) {
  if (typeof w !== "number") return "–";
  return Math.abs(w) >= 10000 ? num(w / 1000, 1) + " kW" : num(w, Math.abs(w) < 100 ? 1 : 0) + " W";
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Ids such as bms_va0001 break after their separators, never inside a word.
function nameNodes(name) {
  const nodes = [];
  for (const part of String(name).split(/(?<=[_.\-])/)) {
    if (nodes.length) nodes.push(document.createElement("wbr"));
    nodes.push(document.createTextNode(part));
  }
  return nodes;
}

function css(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// ---- what a pack's values say -----------------------------------------------------------------

function packName(pack) {
  return pack.name || pack.id;
}

function powerOf(r) {
  if (!r) return null;
  if (typeof r.power_w === "number") return r.power_w;
  if (typeof r.pack_voltage_v === "number" && typeof r.current_a === "number") {
    return r.pack_voltage_v * r.current_a;
  }
  return null;
}

function interval(pack) {
  return (pack.interval_s || 2) * 1000;
}

// A value is live only while the stream is up, the pack online and its reading recent.
function isStale(pack) {
  if (!link.connected || !pack.online || !pack.last_reading_ms) return true;
  return clock.now() - pack.last_reading_ms > Math.max(3 * interval(pack), 10000);
}

function severityRank(pack) {
  const alarms = pack.alarms || [];
  if (alarms.some((a) => a.severity === "critical")) return 0;
  if (alarms.length) return 1;
  if (!pack.online) return 2;
  return 3;
}

function statusOf(pack) {
  return ["critical", "warning", "offline", "ok"][severityRank(pack)];
}

const statusIcon = { critical: "✖", warning: "⚠", offline: "⊘", ok: "✓", unknown: "?" };

// What the page can claim now: with the stream down, no pack is known to be online or well.
function shownStatus(pack) {
  return !link.connected && link.lostAt ? "unknown" : statusOf(pack);
}

function orderedPacks() {
  return [...packs.values()].sort((a, b) => severityRank(a) - severityRank(b)
    || packName(a).localeCompare(packName(b), locale) || a.id.localeCompare(b.id));
}

function cellStats(volts) {
  if (!volts || volts.length === 0) return null;
  const mean = volts.reduce((s, v) => s + v, 0) / volts.length;
  let high = 0, low = 0, worst = 0;
  volts.forEach((v, i) => {
    if (v > volts[high]) high = i;
    if (v < volts[low]) low = i;
    if (Math.abs(v - mean) > Math.abs(volts[worst] - mean)) worst = i;
  });
  return { mean, high, low, worst, spreadMv: Math.round((volts[high] - volts[low]) * 1000) };
}

function isBelow(alarm) {
  return /low|under|min/.test(alarm.rule) || (alarm.value < alarm.limit);
}

// The cells an alarm is about: the cell it names (the lowest in a low alarm), both ends of a
// spread. Map of cell index (0-based) -> "low" | "high".
function alarmedCells(pack) {
  const marks = new Map();
  const volts = pack.last_reading?.cell_voltages_v || [];
  const s = cellStats(volts);
  for (const a of pack.alarms || []) {
    if (a.quantity === "cell_voltage") {
      const below = isBelow(a);
      const index = a.cell > 0 ? a.cell - 1 : s ? (below ? s.low : s.high) : -1;
      if (index >= 0) marks.set(index, below ? "low" : "high");
    } else if (a.quantity === "cell_spread" && s && volts.length > 1) {
      marks.set(s.high, "high");
      marks.set(s.low, "low");
    }
  }
  return marks;
}

const alarmUnits = { cell_voltage: ["V", 1, 3], cell_spread: ["mV", 1000, 0],
  pack_voltage: ["V", 1, 3], charge_current: ["A", 1, 2], discharge_current: ["A", 1, 2],
  temperature: ["°C", 1, 1], soc: ["%", 1, 0], stale: ["s", 1, 0] };

function alarmValueText(q, v) {
  const [unit, scale, places] = alarmUnits[q] || ["", 1, 2];
  return num(v * scale, places) + " " + unit;
}

// The alarm's quantity as the last reading has it, so a banner never shows a stale value.
function liveValue(alarm, pack) {
  const r = pack.last_reading;
  if (alarm.quantity === "stale") {
    return pack.last_reading_ms ? (clock.now() - pack.last_reading_ms) / 1000 : null;
  }
  if (!r) return null;
  const volts = r.cell_voltages_v || [];
  switch (alarm.quantity) {
  case "cell_voltage": {
    const s = cellStats(volts);
    const i = alarm.cell > 0 ? alarm.cell - 1 : s ? (isBelow(alarm) ? s.low : s.high) : -1;
    return volts[i] ?? null;
  }
  case "cell_spread": { const s = cellStats(volts); return s ? s.spreadMv / 1000 : null; }
  case "pack_voltage": return r.pack_voltage_v;
  case "charge_current": return Math.max(0, r.current_a);
  case "discharge_current": return Math.max(0, -r.current_a);
  case "temperature": return r.temperature_c;
  case "soc": return r.soc_percent;
  default: return alarm.value;
  }
}

function alarmKey(a) {
  return a.pack + "|" + a.rule + "|" + a.time_ms;
}

function alarmWhat(alarm, pack) {
  const q = alarm.quantity;
  const name = t(q === "temperature" ? "temperature_q" : q === "soc" ? "soc_q" : q);
  let where = "";
  if (q === "cell_voltage") {
    const marks = alarmedCells({ ...pack, alarms: [alarm] });
    for (const [i] of marks) where = t("cell", i + 1) + " ";
  } else if (q === "cell_spread") {
    const s = cellStats(pack.last_reading?.cell_voltages_v);
    if (s) where = t("cell", s.high + 1) + " – " + t("cell", s.low + 1) + " ";
  }
  return where + name;
}

function alarmLine(alarm, pack) {
  const live = liveValue(alarm, pack);
  const raisedAt = raisedValues.get(alarmKey(alarm)) ?? alarm.value;
  const parts = [t("now", live === null ? "–" : alarmValueText(alarm.quantity, live)),
    t("limit", alarmValueText(alarm.quantity, alarm.limit))];
  if (alarm.time_ms) parts.push(t("raised", clockText(alarm.time_ms),
    alarmValueText(alarm.quantity, raisedAt)));
  return { what: alarmWhat(alarm, pack), detail: parts.join(" · ") };
}

// ---- the stream and the resynchronisation -----------------------------------------------------

function mergeInto(target, change) {
  for (const [key, value] of Object.entries(change)) {
    if (value && typeof value === "object" && !Array.isArray(value)
        && target[key] && typeof target[key] === "object" && !Array.isArray(target[key])) {
      mergeInto(target[key], value);
    } else if (value === null && !(target[key] && typeof target[key] === "object")) {
      delete target[key]; // a member gone
    } else {
      target[key] = value;
    }
  }
}

function rememberRaise(pack) {
  for (const a of pack.alarms || []) {
    const key = alarmKey(a);
    if (!raisedValues.has(key)) raisedValues.set(key, a.value);
  }
}

function onEvent(kind, data) {
  stats.events++;
  link.lastEventMs = Date.now();
  if (kind === "pack" || kind === "delta") {
    let pack = packs.get(data.id);
    if (kind === "pack" || !pack) {
      if (kind === "delta" && !pack) return; // a change to a pack not yet known: wait for it
      pack = data;
      packs.set(pack.id, pack);
    } else {
      mergeInto(pack, data);
    }
    rememberRaise(pack);
    packChanged(pack);
  } else if (kind === "alarm") {
    if (data.state === "raised") raisedValues.set(alarmKey(data), data.value);
    addPastEvent(data);
    renderAlarms();
  }
}

let stream = null;
let retries = 0;
let retryTimer = 0;

function connect() {
  clearTimeout(retryTimer);
  retryTimer = 0;
  const source = new EventSource("api/v1/stream");
  stream = source;
  const handle = (kind) => (event) => {
    if (stream !== source) return;
    onEvent(kind, JSON.parse(event.data));
  };
  for (const kind of ["pack", "delta", "alarm"]) source.addEventListener(kind, handle(kind));
  source.addEventListener("ping", () => { link.lastEventMs = Date.now(); });
  source.addEventListener("open", () => {
    if (stream !== source) return;
    const wasLost = link.ever && !link.connected;
    link.connected = true;
    link.ever = true;
    link.lastEventMs = Date.now();
    retries = 0;
    renderLink(wasLost);
    resync();
  });
  // Any end (a close, an error, a proxy's 502, a restart): EventSource gives up on some of them
  // for good, so the page reconnects itself.
  source.addEventListener("error", () => {
    if (stream === source) lost();
  });
}

function lost() {
  if (stream) stream.close();
  stream = null;
  if (link.connected || !link.lostAt) link.lostAt = clock.now();
  link.connected = false;
  const delay = Math.min(10000, 1000 * 2 ** Math.min(retries, 4)) * (0.8 + 0.2 * Math.random());
  retries++;
  link.retryAt = Date.now() + delay;
  clearTimeout(retryTimer);
  retryTimer = setTimeout(() => { if (!document.hidden) connect(); }, delay);
  renderLink(false);
  renderAll();
}

async function getJson(path) {
  let response = await fetch(path, { cache: "no-cache" });
  // A server busy with other queries says so (503): asked again a little later.
  for (let wait = 1000; response.status === 503 && wait <= 4000; wait *= 2) {
    await new Promise((resolve) => setTimeout(resolve, wait * (0.5 + Math.random())));
    response = await fetch(path, { cache: "no-cache" });
  }
  if (!response.ok) {
    const error = new Error(path + ": " + response.status);
    error.status = response.status;
    throw error;
  }
  return response.json();
}

// After every (re)connection: the packs, their history and the alarms as the server has them
// now, so that nothing the page missed while away stays wrong.
async function resync() {
  try {
    const list = await getJson("api/v1/packs");
    for (const pack of list) {
      packs.set(pack.id, pack);
      rememberRaise(pack);
    }
    stats.loadedMs ??= performance.now();
    for (const pack of list) packChanged(pack, true);
    renderAll();
  } catch (e) { /* the stream's own "pack" events carry the same */ }
  loadPastAlarms();
  loadBanks();
}

async function loadPastAlarms() {
  try {
    const events = await getJson("api/v1/alarms?since=24h");
    pastEvents = [];
    for (const e of events) addPastEvent(e);
    renderAlarms();
  } catch (e) { /* kept as it was */ }
}

function addPastEvent(e) {
  if (e.state === "raised" && !raisedValues.has(alarmKey(e))) raisedValues.set(alarmKey(e), e.value);
  const key = alarmKey(e) + "|" + e.state;
  if (pastEvents.some((p) => p.key === key)) return;
  pastEvents.push({ ...e, key, at: e.state === "raised" ? e.time_ms : (e.cleared_ms || e.time_ms) });
  pastEvents.sort((a, b) => a.at - b.at);
  const since = clock.now() - 86400e3;
  pastEvents = pastEvents.filter((p) => p.at >= since).slice(-200);
}

// ---- rendering --------------------------------------------------------------------------------

function packChanged(pack, reload) {
  let card = cards.get(pack.id);
  if (!card) {
    card = createCard(pack);
  } else if (reload) {
    loadHistory(card);
    loadEnergyDays(card);
    loadHealth(card);
  }
  card.pack = pack;
  if (pack.last_reading_ms && pack.last_reading) foldReading(card, pack.last_reading_ms, pack.last_reading);
  card.changed = true;
  scheduleRender();
}

// The cards, the strip, their order and the alarm list follow every change, but once a frame:
// a burst of events (a reconnection, a fast feed) costs one pass.
let renderFrame = 0;
function scheduleRender() {
  if (renderFrame) return;
  renderFrame = requestAnimationFrame(() => {
    renderFrame = 0;
    for (const card of cards.values()) {
      if (!card.changed) continue;
      card.changed = false;
      renderCard(card);
    }
    renderBank();
    renderAlarms();
    orderCards();
  });
}

function renderAll() {
  for (const card of cards.values()) renderCard(card);
  renderBank();
  renderAlarms();
  orderCards();
  renderEmpty();
}

function renderEmpty() {
  const main = document.getElementById("packs");
  const note = main.querySelector(".empty");
  if (cards.size) {
    note?.remove();
    return;
  }
  // Until the server has answered, the packs may well exist: say "loading", never "none".
  if (!link.ever && stats.loadedMs === null) return;
  const text = t("noPacks");
  if (note && note.textContent === text) return;
  const p = el("p", "empty nopacks");
  for (const [i, part] of text.split("`").entries()) {
    p.append(i % 2 ? el("code", "", part) : document.createTextNode(part));
  }
  note?.remove();
  main.append(p);
}

function orderCards() {
  const main = document.getElementById("packs");
  const wanted = orderedPacks().map((p) => cards.get(p.id)?.node).filter(Boolean);
  const current = [...main.querySelectorAll(":scope > .card")];
  if (wanted.length === current.length && wanted.every((n, i) => n === current[i])) return;
  for (const node of wanted) main.append(node);
}

function renderLink(back) {
  const line = document.getElementById("link");
  document.body.classList.toggle("disconnected", !link.connected && link.lostAt > 0);
  if (link.connected) {
    line.className = "link";
    line.textContent = back ? t("linkBack") : "";
    if (back) setTimeout(() => { if (link.connected) line.textContent = ""; }, 5000);
    return;
  }
  if (!link.lostAt) return;
  line.className = "link lost";
  const wait = Math.max(0, Math.ceil((link.retryAt - Date.now()) / 1000));
  line.textContent = "⚠ " + t("linkLost", clockText(link.lostAt))
    + (wait > 0 ? " (" + t("linkRetry", wait) + ")" : "…");
}

function createCard(pack) {
  const node = document.getElementById("card").content.firstElementChild.cloneNode(true);
  node.dataset.pack = pack.id;
  node.id = "pack-" + pack.id;
  node.setAttribute("aria-labelledby", node.id + "-name");
  node.querySelector(".name").id = node.id + "-name";
  for (const e of node.querySelectorAll("[data-text]")) e.textContent = t(e.dataset.text);
  // A chart not drawn yet (out of view, history on its way) is still named.
  for (const plot of node.querySelectorAll(".plot")) {
    plot.setAttribute("aria-label", plot.parentNode.querySelector("figcaption").textContent);
  }
  const card = { node, pack, charts: {}, table: null, step: 0, loading: 0, pending: [],
    visible: true, dirty: false, drawnAt: 0, zoom: null, lastFold: 0, days: null };
  cards.set(pack.id, card);
  node.querySelector(".live").addEventListener("click", () => {
    card.zoom = null;
    node.querySelector(".zoomed").hidden = true;
    drawCharts(card);
  });
  document.getElementById("packs").append(node);
  renderEmpty();
  if (visibility) visibility.observe(node.querySelector(".charts"));
  loadHistory(card);
  loadEnergyDays(card);
  loadHealth(card);
  return card;
}

// Charts off screen are not redrawn; they catch up when they come into view. A card whose
// head alone is in view does not count.
const visibility = "IntersectionObserver" in window ? new IntersectionObserver((entries) => {
  for (const entry of entries) {
    const card = cards.get(entry.target.closest(".card").dataset.pack);
    if (!card) continue;
    card.visible = entry.isIntersecting;
    if (card.visible && card.dirty) maybeRedraw(card, true);
  }
}, { rootMargin: "200px" }) : null;

function setText(node, selector, text) {
  const target = node.querySelector(selector);
  if (target.textContent !== text) target.textContent = text;
  return target;
}

function renderCard(card) {
  const { node, pack } = card;
  const r = pack.last_reading;
  const stale = isStale(pack);
  const status = statusOf(pack);
  node.classList.toggle("offline", !pack.online);
  node.classList.toggle("stale", stale);
  node.dataset.status = status;

  const title = node.querySelector(".name");
  if (title.dataset.shown !== packName(pack)) {
    title.replaceChildren(...nameNodes(packName(pack)));
    if (pack.name) title.append(el("span", "id", " " + pack.id));
    title.dataset.shown = packName(pack);
  }
  const shown = shownStatus(pack);
  const state = node.querySelector(".state");
  state.className = "state badge " + shown;
  const stateText = shown === "unknown" ? t("unknown") : pack.online
    ? t(status === "ok" ? "online" : status) : t("offlineSince", clockText(pack.since_ms));
  setText(node, ".state", statusIcon[shown === "unknown" || pack.online ? shown : "offline"]
    + " " + stateText);

  const age = node.querySelector(".age");
  age.textContent = pack.last_reading_ms
    ? (stale ? t("lastValues", ageText(pack.last_reading_ms)) + " · " : "")
      + t("readAt", clockText(pack.last_reading_ms)) : "";
  age.classList.toggle("old", stale);

  renderBanner(card);

  const today = todayEnergy(card);
  setText(node, ".energy", t("inOut", energyText(today.in), energyText(today.out)));
  if (!r) return;
  const p = powerOf(r);
  const powerNode = node.querySelector(".power");
  powerNode.replaceChildren(document.createTextNode(watts(p)));
  if (!stale) {
    // A direction is a claim about now: never shown for old values.
    const dir = r.current_a > 0 ? "charging" : r.current_a < 0 ? "discharging" : "idle";
    powerNode.append(el("span", "dir " + dir,
      (r.current_a > 0 ? "↑ " : r.current_a < 0 ? "↓ " : "") + t(dir)));
  }
  setText(node, ".soc", num(r.soc_percent, 0) + " %");
  const meter = node.querySelector(".socbar");
  meter.value = r.soc_percent;
  meter.setAttribute("aria-label", t("meterName", num(r.soc_percent, 0) + " %"));
  setText(node, ".current", num(r.current_a, Math.abs(r.current_a) >= 100 ? 1 : 3) + " A");
  setText(node, ".pv", num(r.pack_voltage_v, 3) + " V");
  setText(node, ".temp", num(r.temperature_c, 1) + " °C");
  renderCells(card);
}

function renderBanner(card) {
  const { node, pack } = card;
  const banner = node.querySelector(".banner");
  const alarms = [...(pack.alarms || [])].sort((a, b) =>
    (a.severity === "critical" ? 0 : 1) - (b.severity === "critical" ? 0 : 1));
  banner.hidden = alarms.length === 0;
  banner.classList.toggle("critical", alarms.some((a) => a.severity === "critical"));
  const lines = [...banner.children];
  alarms.forEach((a, i) => {
    let line = lines[i];
    if (!line || line.dataset.key !== alarmKey(a)) {
      line = el("div", "alarm");
      line.dataset.key = alarmKey(a);
      line.append(el("span", "what"), el("span", "detail"));
      // The detail changes with every reading; only a new alarm is announced.
      line.lastChild.setAttribute("aria-live", "off");
      if (lines[i]) lines[i].replaceWith(line); else banner.append(line);
    }
    line.dataset.rule = a.rule;
    line.className = "alarm " + (a.severity === "critical" ? "critical" : "warning");
    const { what, detail } = alarmLine(a, pack);
    const icon = a.severity === "critical" ? statusIcon.critical : statusIcon.warning;
    const label = t(a.severity === "critical" ? "critical" : "warning");
    setText(line, ".what", icon + " " + label + ": " + what);
    setText(line, ".detail", detail);
  });
  for (const extra of [...banner.children].slice(alarms.length)) extra.remove();
}

function renderCells(card) {
  const { node, pack } = card;
  const volts = pack.last_reading?.cell_voltages_v || [];
  const s = cellStats(volts);
  const list = node.querySelector(".cells");
  const marks = alarmedCells(pack);
  setText(node, ".spread", s ? s.spreadMv + " mV" + (volts.length > 1
    ? " (" + t("cell", s.worst + 1) + ")" : "") : "–");
  const spreadLimit = Math.round((pack.spread_limit_v || 0) * 1000);
  node.querySelector(".spread").classList.toggle("warn", !!s && spreadLimit > 0
    && s.spreadMv >= spreadLimit);
  while (list.children.length > volts.length) list.lastChild.remove();
  if (!s) return;
  // A scale of at least ±25 mV, so that 10 mV is two fifths of a half bar.
  const devs = volts.map((v) => (v - s.mean) * 1000);
  const half = Math.max(25, Math.ceil(Math.max(...devs.map(Math.abs)) / 25) * 25);
  volts.forEach((v, i) => {
    let cell = list.children[i];
    if (!cell) {
      cell = el("li", "cell");
      cell.style.setProperty("--cell", "var(--series" + ((i % 8) + 1) + ")");
      cell.innerHTML = '<span class="n"></span><span class="track"><span class="zero"></span>'
        + '<span class="fill"></span></span><span class="d"></span><span class="v"></span>'
        + '<span class="mark"></span>';
      list.append(cell);
    }
    const d = Math.round(devs[i]);
    const share = Math.min(1, Math.abs(d) / half) * 50;
    const fill = cell.querySelector(".fill");
    fill.style.left = (d >= 0 ? 50 : 50 - share) + "%";
    fill.style.width = Math.max(share, 0.8) + "%";
    cell.dataset.cell = String(i + 1);
    setText(cell, ".n", t("cell", i + 1));
    setText(cell, ".d", (d > 0 ? "+" : d < 0 ? "−" : "±") + num(Math.abs(d), 0) + " mV");
    setText(cell, ".v", num(v, 3) + " V");
    const mark = marks.get(i);
    cell.classList.toggle("alarmed", !!mark);
    cell.dataset.mark = mark || "";
    setText(cell, ".mark", mark ? (mark === "low" ? "▼ " : "▲ ")
      + t("alarmedCell", t(mark === "low" ? "lowMark" : "highMark")) : "");
  });
  const track = list.querySelector(".track");
  if (track) list.dataset.scale = "±" + half + " mV";
}

function renderBank() {
  const bank = document.getElementById("bank");
  const ordered = orderedPacks();
  bank.hidden = ordered.length === 0;
  const activeAlarms = ordered.reduce((n, p) => n + (p.alarms || []).length, 0);
  document.title = (activeAlarms ? "(" + activeAlarms + ") " : "") + t("title");
  if (ordered.length === 0) return;

  // Totals of the packs that are live: an offline pack is named, never counted as empty.
  let soc = 0, capacity = 0, power = 0, haveLive = 0, inWh = 0, outWh = 0;
  const offline = [];
  for (const p of ordered) {
    const card = cards.get(p.id);
    const today = card ? todayEnergy(card) : { in: 0, out: 0 };
    inWh += today.in;
    outWh += today.out;
    const r = p.last_reading;
    if (!p.online || !r) {
      offline.push(packName(p));
      continue;
    }
    haveLive++;
    const c = r.actual_capacity_ah || 0;
    soc += r.soc_percent * c;
    capacity += c;
    power += powerOf(r) || 0;
  }
  const totals = bank.querySelector(".totals");
  const figures = [
    [t("packs", ordered.length) + (offline.length ? " · " + t("packsOffline", offline.length) : ""), ""],
    [t("totalSoc"), haveLive && capacity > 0 ? num(soc / capacity, 0) + " %" : "–"],
    [t("totalPower"), haveLive ? watts(power) : "–"],
    [t("totalToday"), t("inOut", energyText(inWh), energyText(outWh))],
  ];
  for (const line of bankLines()) figures.push([line, ""]);
  if (!link.connected && link.lostAt) figures.push([t("lastValues", clockText(link.lostAt)), ""]);
  totals.replaceChildren(...figures.map(([label, value]) => {
    const f = el("div", "total");
    f.append(el("span", "label", label));
    if (value) f.append(el("span", "value", value));
    return f;
  }));
  totals.dataset.soc = haveLive && capacity > 0 ? String(soc / capacity) : "";
  totals.dataset.power = haveLive ? String(power) : "";

  const strip = bank.querySelector(".strip");
  const items = ordered.map((p) => {
    const status = shownStatus(p);
    const li = el("li", "entry " + status);
    li.dataset.pack = p.id;
    const a = el("a");
    a.href = "#pack-" + p.id;
    const r = p.last_reading;
    const stale = isStale(p);
    const s = cellStats(r?.cell_voltages_v);
    const name = el("span", "who");
    name.append(...nameNodes(packName(p)));
    // An offline pack says so, unless a critical alarm says more; the order stays by trouble.
    const shown = status === "unknown" ? "unknown" : !p.online && status !== "critical"
      ? "offline" : status;
    const badge = el("span", "badge " + shown, statusIcon[shown] + " "
      + t(shown === "unknown" ? "unknownShort" : shown));
    const power = powerOf(r);
    const dir = !stale && r ? (r.current_a > 0 ? "↑" : r.current_a < 0 ? "↓" : "") : "";
    const figures = el("span", "figures");
    const n = (p.alarms || []).length;
    if (n) figures.append(el("span", "count", n === 1 ? t("oneAlarm") : t("alarmsBadge", n)));
    if (stale && r) figures.append(el("span", "ago", ageText(p.last_reading_ms)));
    figures.append(el("span", "soc", r ? num(r.soc_percent, 0) + " %" : "–"),
      el("span", "pw", r ? (dir ? dir + " " : "") + watts(power) : "–"),
      el("span", "sp", s ? s.spreadMv + " mV " + t("cellShort", s.worst + 1) : "–"));
    a.append(name, badge, figures);
    li.append(a);
    return li;
  });
  strip.replaceChildren(...items);
}

function renderAlarms() {
  const section = document.getElementById("alarms");
  const active = [];
  for (const p of orderedPacks()) for (const a of p.alarms || []) active.push([a, p]);
  section.hidden = packs.size === 0;
  const list = section.querySelector(".active");
  const items = active.map(([a, p]) => {
    const li = el("li", "alarm " + (a.severity === "critical" ? "critical" : "warning"));
    const { what, detail } = alarmLine(a, p);
    li.append(el("span", "who", packName(p)), document.createTextNode(": "),
      el("span", "what", what), el("span", "detail", detail));
    li.lastChild.setAttribute("aria-live", "off");
    li.dataset.key = alarmKey(a);
    return li;
  });
  if (!items.length) items.push(el("li", "none", t("noAlarms")));
  const signature = items.map((i) => i.textContent).join("\n");
  if (list.dataset.signature !== signature) {
    list.replaceChildren(...items);
    list.dataset.signature = signature;
  }
  const events = section.querySelector(".events");
  const rows = pastEvents.slice().reverse().map((e) => {
    const li = el("li", "event " + e.state);
    const p = packs.get(e.pack);
    li.append(el("time", "", clockText(e.at)), document.createTextNode(" "),
      el("span", "who", p ? packName(p) : e.pack), document.createTextNode(": "
        + (e.state === "raised" ? "⚠ " + t("eventRaised") : "✓ " + t("eventCleared")) + " — "
        + t(e.quantity === "temperature" ? "temperature_q" : e.quantity === "soc" ? "soc_q"
          : e.quantity) + (e.cell > 0 ? " (" + t("cell", e.cell) + ")" : "") + " "
        + alarmValueText(e.quantity, e.value) + " (" + t("limit", alarmValueText(e.quantity,
          e.limit)) + ")"));
    return li;
  });
  if (!rows.length) rows.push(el("li", "none", t("noEvents")));
  const eventSignature = pastEvents.map((e) => e.key).join(",");
  if (events.dataset.signature !== eventSignature) {
    events.replaceChildren(...rows);
    events.dataset.signature = eventSignature;
  }
}

// ---- the charts' data: one row per step, the live readings folded in --------------------------

function columnsOf(history) {
  const c = history.columns;
  return {
    cells: c.map((name, i) => (/^cell\d+_v$/.test(name) ? i : -1)).filter((i) => i >= 0),
    pv: c.indexOf("pack_voltage_v"), current: c.indexOf("current_a"),
    soc: c.indexOf("soc_percent"), temp: c.indexOf("temperature_c"),
    power: c.indexOf("power_w"), count: c.indexOf("count"), width: c.length,
  };
}

async function loadHistory(card) {
  const span = ranges[range];
  const asked = range;
  const plot = card.node.querySelector(".plot");
  // About one point per pixel column, and never a step shorter than the reading interval (that
  // would leave every other step empty and draw the line as dots).
  const width = Math.round(plot.clientWidth || 600);
  const points = Math.max(60, Math.min(2000, width, Math.floor(span / interval(card.pack))));
  const ticket = ++card.loading;
  try {
    const history = await getJson("api/v1/packs/" + encodeURIComponent(card.pack.id)
      + "/history?since=" + asked + "&points=" + points);
    if (ticket !== card.loading || asked !== range) return;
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

function foldReading(card, timeMs, r) {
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
  const start = clock.now() - ranges[range];
  let drop = 0;
  while (drop < rows.length - 1 && rows[drop][0] < start) drop++;
  if (drop) rows.splice(0, drop);
  card.dirty = true;
  maybeRedraw(card, false);
}

// At most one redraw per step and card, and only for a card in view.
function maybeRedraw(card, now) {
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
  return [now - ranges[range], now];
}

function xLabel(date, granularity) {
  return granularity >= Dygraph.DAILY ? dayFormat.format(date) : shortTime.format(date);
}

function drawCharts(card) {
  card.dirty = false;
  card.drawnAt = clock.now();
  const table = card.table;
  const colors = Array.from({ length: 8 }, (_, i) => css("--series" + (i + 1)));
  const single = css("--line-single");
  const shown = card.zoom || liveWindow();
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

function zoomed(card, chart, minX, maxX) {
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

// ---- energy by day ----------------------------------------------------------------------------

async function loadEnergyDays(card) {
  const figure = card.node.querySelector(".chart.days");
  try {
    const answer = await getJson("api/v1/packs/" + encodeURIComponent(card.pack.id)
      + "/energy?days=30");
    card.days = answer;
    card.daysAt = Date.now();
    // Today goes on from the store's figure by what the pack's counters add from here.
    const e = card.pack.energy || {};
    card.daysBase = { charged: e.charged_wh || 0, discharged: e.discharged_wh || 0 };
    card.changed = true;
    scheduleRender();
    figure.hidden = false;
    renderDays(card);
  } catch (e) {
    figure.hidden = true; // a server without per-day energy
  }
}

// Energy today: the store's count for the server's local day (it goes on across restarts of
// serve) and what the pack's counters added since it was asked; without a store, serve's own.
function todayEnergy(card) {
  const e = card.pack.energy || {};
  const days = card.days?.days;
  if (days && days.length && card.daysBase) {
    const last = days[days.length - 1];
    return { in: last.charged_wh + Math.max(0, (e.charged_wh || 0) - card.daysBase.charged),
      out: last.discharged_wh + Math.max(0, (e.discharged_wh || 0) - card.daysBase.discharged) };
  }
  return { in: e.today_charged_wh || 0, out: e.today_discharged_wh || 0 };
}

function renderDays(card) {
  const figure = card.node.querySelector(".chart.days");
  const days = (card.days?.days || card.days?.rows || []).slice(-30);
  const box = figure.querySelector(".bars");
  const top = Math.max(0.001, ...days.map((d) => Math.max(d.charged_wh || 0, d.discharged_wh || 0)));
  const bars = days.map((d) => {
    const day = el("div", "day");
    const inBar = el("span", "in");
    inBar.style.height = ((d.charged_wh || 0) / top * 50).toFixed(1) + "%";
    const outBar = el("span", "out");
    outBar.style.height = ((d.discharged_wh || 0) / top * 50).toFixed(1) + "%";
    day.title = (d.day || d.date) + ": " + t("inOut", num((d.charged_wh || 0) / 1000, 2) + " kWh",
      num((d.discharged_wh || 0) / 1000, 2) + " kWh");
    day.append(inBar, outBar);
    return day;
  });
  box.replaceChildren(...bars);
  const today = days[days.length - 1];
  box.setAttribute("aria-label", t("chartName", t("energyDays"), today
    ? (today.day || today.date) + " " + t("inOut", num((today.charged_wh || 0) / 1000, 2),
      num((today.discharged_wh || 0) / 1000, 2)) : t("noData")));
  // The server's zone, as the offset of its local midnight.
  if (today && typeof today.start_ms === "number") {
    const minutes = -Math.round(((today.start_ms % 86400e3) + 86400e3) % 86400e3 / 60000);
    const offset = ((minutes + 720 + 1440) % 1440) - 720;
    const sign = offset < 0 ? "−" : "+";
    const zone = "UTC" + sign + String(Math.floor(Math.abs(offset) / 60)).padStart(2, "0") + ":"
      + String(Math.abs(offset) % 60).padStart(2, "0");
    document.querySelector("footer.zone").textContent = t("daysZone", zone);
  }
}

// ---- health and banks: estimates that change slowly, asked for now and then ------------------

function duration(seconds) {
  if (typeof seconds !== "number" || seconds < 0) return "–";
  const minutes = Math.round(seconds / 60);
  return t("hm", Math.floor(minutes / 60), minutes % 60);
}

function percent(ratio, places = 0) {
  return typeof ratio === "number" ? num(ratio * 100, places) + " %" : t("notKnownYet");
}

async function loadHealth(card) {
  const box = card.node.querySelector(".health");
  try {
    card.health = await getJson("api/v1/packs/" + encodeURIComponent(card.pack.id) + "/health");
  } catch (e) {
    box.hidden = true;
    return;
  }
  renderHealth(card);
}

function renderHealth(card) {
  const h = card.health;
  const box = card.node.querySelector(".health");
  if (!h) return;
  const rows = [];
  const capacity = h.capacity || {};
  rows.push([t("stateOfHealth"), percent(capacity.state_of_health) + (capacity.learned_ah
    ? " (" + t("learnedOf", num(capacity.learned_ah, 1) + " Ah", num(capacity.design_ah, 1)
      + " Ah") + ")" : "")]);
  const cells = (h.resistance?.cells || []).filter((c) => typeof c.ohms === "number");
  rows.push([t("resistance"), cells.length ? cells.map((c) => t("cellShort", c.cell) + " "
    + num(c.ohms * 1000, 1) + " mΩ").join(" · ") : t("notKnownYet")]);
  rows.push([t("weakCell"), h.weak_cell ? t("cell", h.weak_cell.cell) : t("noWeakCell")]);
  const soc = h.soc || {};
  rows.push([t("socEstimate"), percent(soc.estimate) + (typeof soc.bms === "number"
    ? " (" + t("bmsSays", percent(soc.bms)) + (soc.drift_known ? ", " + t("drift",
      percent(soc.drift, 1)) : "") + ")" : "")]);
  if (typeof h.time_to_empty_s === "number") rows.push([t("timeToEmpty"), duration(h.time_to_empty_s)]);
  if (typeof h.time_to_full_s === "number") rows.push([t("timeToFull"), duration(h.time_to_full_s)]);
  const list = el("dl");
  for (const [label, value] of rows) list.append(el("dt", "", label), el("dd", "", value));
  const parts = [el("h3", "sub", t("healthTitle")), list];
  if ((h.missing || []).length) {
    // What the estimates still lack, in the server's own words.
    const missing = el("p", "missing", t("stillMissing") + ": ");
    const words = el("span", "", h.missing.join("; "));
    words.lang = "en";
    missing.append(words);
    parts.push(missing);
  }
  box.replaceChildren(...parts);
  box.hidden = false;
}

let banks = [];
async function loadBanks() {
  try {
    banks = (await getJson("api/v1/banks")).banks || [];
  } catch (e) {
    banks = [];
  }
  renderBank();
}

function bankLines() {
  return banks.map((b) => {
    const parts = [t("bankLine", b.name), percent(b.soc_bms ?? b.soc_estimate), watts(b.power_w)];
    if (typeof b.time_to_empty_s === "number") parts.push(t("timeToEmpty") + " " + duration(b.time_to_empty_s));
    if ((b.offline || []).length) parts.push(t("bankOffline", b.offline.join(", ")));
    return parts.join(" · ");
  });
}

setInterval(() => {
  if (!link.connected) return;
  for (const card of cards.values()) {
    loadHealth(card);
    if (Date.now() - (card.daysAt || 0) > 600e3) loadEnergyDays(card);
  }
  if (banks.length) loadBanks();
}, 60000);

// ---- start ------------------------------------------------------------------------------------

function setRange(next) {
  range = next;
  try { localStorage.setItem("bmstool.range", next); } catch (e) { /* not kept */ }
  for (const b of document.querySelectorAll(".ranges button")) {
    b.setAttribute("aria-pressed", String(b.dataset.range === next));
  }
  for (const card of cards.values()) {
    card.zoom = null;
    card.node.querySelector(".zoomed").hidden = true;
    card.lastFold = 0;
    loadHistory(card);
  }
}

document.addEventListener("visibilitychange", () => {
  if (document.hidden && stream) {
    // A page in a background tab would hold one of the browser's six connections for nothing.
    stream.close();
    stream = null;
    link.connected = false;
    link.lostAt = 0;
  } else if (!document.hidden && !stream) {
    connect();
  }
});

// Once a second: the ages, the connection line, a stream that went quiet, and a chart whose
// step has passed.
setInterval(() => {
  if (link.connected && Date.now() - link.lastEventMs > 40000) lost();
  renderLink(false);
  for (const card of cards.values()) {
    if (isStale(card.pack) || card.node.querySelector(".banner .alarm")) renderCard(card);
    maybeRedraw(card, false);
  }
  if ([...packs.values()].some(isStale)) renderBank();
}, 1000);

document.title = t("title");
for (const e of document.querySelectorAll("[data-text]")) e.textContent = t(e.dataset.text);
for (const e of document.querySelectorAll("[data-label]")) e.setAttribute("aria-label", t(e.dataset.label));
for (const b of document.querySelectorAll(".ranges button")) {
  b.setAttribute("aria-pressed", String(b.dataset.range === range));
  b.addEventListener("click", () => setRange(b.dataset.range));
}
window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
  for (const card of cards.values()) {
    for (const chart of Object.values(card.charts)) chart.destroy();
    card.charts = {};
    drawCharts(card);
  }
});
connect();
