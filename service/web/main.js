// The dashboard: the bank of packs from /api/v1/packs, kept current by the server's event stream
// (/api/v1/stream: a full "pack" event per pack on connect, then "delta" events with what
// changed), with charts of the history (/api/v1/packs/ID/history) into which the live readings
// are folded step by step. Everything it loads comes from bmsctl itself. This module starts it:
// the texts of the page, the range buttons, the timers.

import { refreshBanks, renderBank } from "./bank.js";
import { renderCard } from "./cards.js";
import { drawCharts, loadHistory, maybeRedraw } from "./charts.js";
import { loadEnergyDays, todayEnergy } from "./energy.js";
import { loadHealth } from "./health.js";
import { t } from "./i18n.js";
import { isStale } from "./pack.js";
import { cards, clock, link, packs, stats, view } from "./state.js";
import { followVisibility, lost, onEvent, renderLink, start } from "./stream.js";

// The page's seams for the tests and the benchmark: its clock, its state, its event handler.
window.bmsDashboard = { clock, cards, packs, stats, feed: (kind, data) => onEvent(kind, data),
  todayEnergy: (id) => todayEnergy(cards.get(id)) };

// Health, energy by day and banks change slowly: asked for again now and then.
setInterval(() => {
  if (!link.connected) return;
  for (const card of cards.values()) {
    loadHealth(card);
    if (Date.now() - (card.daysAt || 0) > 600e3) loadEnergyDays(card);
  }
  refreshBanks();
}, 60000);

function setRange(next) {
  view.range = next;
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

document.addEventListener("visibilitychange", followVisibility);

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
  b.setAttribute("aria-pressed", String(b.dataset.range === view.range));
  b.addEventListener("click", () => setRange(b.dataset.range));
}
window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
  for (const card of cards.values()) {
    for (const chart of Object.values(card.charts)) chart.destroy();
    card.charts = {};
    drawCharts(card);
  }
});
start();
