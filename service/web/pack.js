// What a pack's values say: its status, its cells, the alarms and the values they are about.

import { clockText, locale, num, t } from "./i18n.js";
import { clock, link, packs, raisedValues } from "./state.js";

export function packName(pack) {
  return pack.name || pack.id;
}

export function powerOf(r) {
  if (!r) return null;
  if (typeof r.power_w === "number") return r.power_w;
  if (typeof r.pack_voltage_v === "number" && typeof r.current_a === "number") {
    return r.pack_voltage_v * r.current_a;
  }
  return null;
}

export function interval(pack) {
  return (pack.interval_s || 2) * 1000;
}

// A value is live only while the stream is up, the pack online and its reading recent.
export function isStale(pack) {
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

export function statusOf(pack) {
  return ["critical", "warning", "offline", "ok"][severityRank(pack)];
}

export const statusIcon = { critical: "✖", warning: "⚠", offline: "⊘", ok: "✓", unknown: "?" };

// What the page can claim now: with the stream down, no pack is known to be online or well.
export function shownStatus(pack) {
  return !link.connected && link.lostAt ? "unknown" : statusOf(pack);
}

export function orderedPacks() {
  return [...packs.values()].sort((a, b) => severityRank(a) - severityRank(b)
    || packName(a).localeCompare(packName(b), locale) || a.id.localeCompare(b.id));
}

export function cellStats(volts) {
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
export function alarmedCells(pack) {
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

export function alarmValueText(q, v) {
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

export function alarmKey(a) {
  return a.pack + "|" + a.rule + "|" + a.time_ms;
}

// What an alarm's quantity is called ("temperature" is also a heading, so it has a key of its own).
export function quantityName(q) {
  return t(q === "temperature" ? "temperature_q" : q === "soc" ? "soc_q" : q);
}

function alarmWhat(alarm, pack) {
  const q = alarm.quantity;
  const name = quantityName(q);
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

export function alarmLine(alarm, pack) {
  const live = liveValue(alarm, pack);
  const raisedAt = raisedValues.get(alarmKey(alarm)) ?? alarm.value;
  const parts = [t("now", live === null ? "–" : alarmValueText(alarm.quantity, live)),
    t("limit", alarmValueText(alarm.quantity, alarm.limit))];
  if (alarm.time_ms) parts.push(t("raised", clockText(alarm.time_ms),
    alarmValueText(alarm.quantity, raisedAt)));
  return { what: alarmWhat(alarm, pack), detail: parts.join(" · ") };
}
