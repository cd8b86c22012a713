// The bank strip at the top: every pack at a glance, trouble first, and the totals.

import { getJson } from "./api.js";
import { el, nameNodes } from "./dom.js";
import { todayEnergy } from "./energy.js";
import { ageText, clockText, duration, energyText, num, percent, t, watts } from "./i18n.js";
import { cellStats, isStale, orderedPacks, packName, powerOf, shownStatus, statusIcon } from "./pack.js";
import { cards, link } from "./state.js";

export function renderBank() {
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

let known = [];
// The banks serve declares (`serve --bank`), as it last described them.
export function banks() {
  return known;
}
export async function loadBanks() {
  try {
    known = (await getJson("api/v1/banks")).banks || [];
  } catch (e) {
    known = [];
  }
  renderBank();
}

function bankLines() {
  return known.map((b) => {
    const parts = [t("bankLine", b.name), percent(b.soc_bms ?? b.soc_estimate), watts(b.power_w)];
    if (typeof b.time_to_empty_s === "number") parts.push(t("timeToEmpty") + " " + duration(b.time_to_empty_s));
    if ((b.offline || []).length) parts.push(t("bankOffline", b.offline.join(", ")));
    return parts.join(" · ");
  });
}

// Banks are asked for again only by a server that declares some.
export function refreshBanks() {
  if (known.length) loadBanks();
}
