// A card per pack: its figures, its alarm banner and its cells, in the strip's order.

import { renderAlarms } from "./alarms.js";
import { renderBank } from "./bank.js";
import { foldReading, loadHistory, maybeRedraw, setZoom, zoomKeys } from "./charts.js";
import { el, nameNodes, setText } from "./dom.js";
import { loadEnergyDays, todayEnergy } from "./energy.js";
import { loadHealth } from "./health.js";
import { ageText, clockText, energyText, num, t, watts } from "./i18n.js";
import { alarmKey, alarmLine, alarmedCells, cellStats, isStale, orderedPacks, packName, powerOf, shownStatus, statusIcon, statusOf } from "./pack.js";
import { cards, link, stats } from "./state.js";

export function packChanged(pack, reload) {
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
export function scheduleRender() {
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

export function renderAll() {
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
  node.querySelector(".live").addEventListener("click", () => setZoom(card, null, true));
  for (const plot of node.querySelectorAll(".plot")) {
    plot.tabIndex = 0;
    plot.setAttribute("aria-keyshortcuts", "+ - ArrowLeft ArrowRight Escape");
    plot.addEventListener("keydown", (event) => zoomKeys(card, event));
  }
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

export function renderCard(card) {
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
    // The weak cell the health estimates name, in words beside the alarm's mark.
    const weak = card.health?.weak_cell?.cell === i + 1;
    cell.classList.toggle("weak", weak);
    cell.dataset.weak = weak ? "1" : "";
    const words = [];
    if (mark) words.push((mark === "low" ? "▼ " : "▲ ")
      + t("alarmedCell", t(mark === "low" ? "lowMark" : "highMark")));
    if (weak) words.push("◆ " + t("weakCellMark"));
    setText(cell, ".mark", words.join(" · "));
  });
  const track = list.querySelector(".track");
  if (track) list.dataset.scale = "±" + half + " mV";
}
