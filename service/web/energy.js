// Energy by day from the store, and energy today.

import { getJson } from "./api.js";
import { scheduleRender } from "./cards.js";
import { el } from "./dom.js";
import { num, t } from "./i18n.js";

export async function loadEnergyDays(card) {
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
export function todayEnergy(card) {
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
