// The page's texts in English and Chinese, and numbers, dates and ages in the page's language.

import { clock, packs } from "./state.js";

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
    weakCellMark: "weak cell (health)",
    readAt: "read {0}", agoS: "{0} s ago", agoMin: "{0} min ago", agoH: "{0} h ago",
    agoD: "{0} d ago", justNow: "just now", lastValues: "last values, {0}",
    linkLost: "Connection to bmsctl serve lost {0}, retrying", linkRetry: "next try in {0} s",
    linkBack: "Connected again; the values are current.",
    limit: "limit {0}", now: "now {0}", raised: "raised {0} at {1}", cleared: "cleared {0}",
    noData: "No readings in this range.", zoomedNote: "Zoomed: live readings continue off screen.",
    backToLive: "Back to live", last: "last", min: "min", max: "max",
    zoomKeys: "On a chart: + and − zoom, ← and → move, Esc goes back to live.",
    zoomWindow: "Showing {0} to {1}", liveWindow: "Live: the last {0}",
    readingsSince: "No readings in this range before {0}: the lines begin there.",
    eventRaised: "raised", eventCleared: "cleared", alarmsTitle: "Alarms", last24h: "Last 24 hours", noAlarms: "No active alarm.",
    noEvents: "No alarm raised or cleared in the last 24 hours.",
    eventsOf: "Events of", allPacks: "all packs",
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
    weakCellMark: "弱电芯（健康状况）",
    readAt: "读取于 {0}", agoS: "{0} 秒前", agoMin: "{0} 分钟前", agoH: "{0} 小时前",
    agoD: "{0} 天前", justNow: "刚刚", lastValues: "最后的数值，{0}",
    linkLost: "与 bmsctl serve 的连接于 {0} 中断，正在重试", linkRetry: "{0} 秒后再试",
    linkBack: "已重新连接，数值为最新。",
    limit: "阈值 {0}", now: "当前 {0}", raised: "{0} 触发，当时 {1}", cleared: "{0} 解除",
    noData: "此时间范围内没有读数。", zoomedNote: "已缩放：实时读数在视图之外继续。",
    backToLive: "回到实时", last: "最新", min: "最小", max: "最大",
    zoomKeys: "在图表上：+ 和 − 缩放，← 和 → 移动，Esc 回到实时。",
    zoomWindow: "显示 {0} 至 {1}", liveWindow: "实时：最近 {0}",
    readingsSince: "此时间范围内 {0} 之前没有读数：曲线从那里开始。",
    eventRaised: "触发", eventCleared: "解除", alarmsTitle: "告警", last24h: "最近 24 小时", noAlarms: "没有活动的告警。",
    noEvents: "最近 24 小时内没有告警触发或解除。",
    eventsOf: "显示事件：", allPacks: "全部电池组",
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
    missing_resistance_steps: "内阻需要 {0} 次 {1} A 以上的电流阶跃（目前 {2} 次）：请在变化的负载下使用电池组",
    missing_full_charge: "尚未见到充满：请充电到 100 % 一次",
    missing_capacity_full_empty: "容量尚未学得：请充满后放电到放空端一次",
    missing_capacity_full_empty_or_rest: "容量尚未学得：请充满后放电到放空端一次，或在用掉一半电量的前后各静置电池组",
    missing_soc_full: "自身的荷电状态尚未校正：请充满一次",
    missing_soc_rest_or_full: "自身的荷电状态尚未校正：请让电池组静置 15 分钟或充满",
    missing_fade_samples: "衰减速度尚不可知：需要一个月内的四次容量样本",
  },
};

const language = (navigator.languages || [navigator.language || "en"])
  .map((l) => l.toLowerCase().split("-")[0]).find((l) => l in texts) || "en";
export const locale = language === "zh" ? "zh-CN" : "en";
document.documentElement.lang = locale;

// The text in the page's language alone, or null: for words the server also gives in English.
export function translated(key, ...args) {
  const text = texts[language][key];
  return text === undefined ? null : fill(text, args);
}

function fill(text, args) {
  return text.replace(/\{(\d)\}/g, (_, i) => args[Number(i)]);
}

export function t(key, ...args) {
  return fill(texts[language][key] ?? texts.en[key] ?? key, args);
}

const numberFormats = new Map();
export function num(value, places) {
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
export const shortTime = new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit",
  hour12: false });
export const dayFormat = new Intl.DateTimeFormat(locale, { month: "short", day: "numeric" });
export const dateTimeFormat = new Intl.DateTimeFormat(locale, { month: "short", day: "numeric",
  hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });

export function clockText(ms) {
  const d = new Date(ms);
  return new Date(clock.now()).toDateString() === d.toDateString()
    ? timeFormat.format(d) : dateTimeFormat.format(d);
}

export function ageText(ms) {
  const s = Math.max(0, Math.round((clock.now() - ms) / 1000));
  if (s < 5) return t("justNow");
  if (s < 120) return t("agoS", s);
  if (s < 7200) return t("agoMin", Math.floor(s / 60));
  if (s < 2 * 86400) return t("agoH", Math.floor(s / 3600));
  return t("agoD", Math.floor(s / 86400));
}

// Decimals that fit the values: a cell's millivolts, a pack's hundreds of amperes.
export function placesFor(span, least = 0) {
  const p = span < 0.05 ? 3 : span < 0.5 ? 2 : span < 5 ? 1 : 0;
  return Math.max(p, least);
}

export function energyText(wh) {
  const v = typeof wh === "number" ? wh : 0;
  return Math.abs(v) >= 1000 ? num(v / 1000, 2) + " kWh" : num(v, Math.abs(v) < 10 ? 1 : 0) + " Wh";
}

export function watts(w) {
  if (typeof w !== "number") return "–";
  return Math.abs(w) >= 10000 ? num(w / 1000, 1) + " kW" : num(w, Math.abs(w) < 100 ? 1 : 0) + " W";
}

export function duration(seconds) {
  if (typeof seconds !== "number" || seconds < 0) return "–";
  const minutes = Math.round(seconds / 60);
  return t("hm", Math.floor(minutes / 60), minutes % 60);
}

export function percent(ratio, places = 0) {
  return typeof ratio === "number" ? num(ratio * 100, places) + " %" : t("notKnownYet");
}
