// The alarm list: the active alarms with their live values, and the last 24 hours of events.

import { getJson } from "./api.js";
import { el } from "./dom.js";
import { clockText, t } from "./i18n.js";
import { alarmKey, alarmLine, alarmValueText, orderedPacks, packName } from "./pack.js";
import { clock, packs, raisedValues } from "./state.js";

let pastEvents = []; // the last 24 h of raised and cleared alarm events, oldest first

export async function loadPastAlarms() {
  try {
    const events = await getJson("api/v1/alarms?since=24h");
    pastEvents = [];
    for (const e of events) addPastEvent(e);
    renderAlarms();
  } catch (e) { /* kept as it was */ }
}

export function addPastEvent(e) {
  if (e.state === "raised" && !raisedValues.has(alarmKey(e))) raisedValues.set(alarmKey(e), e.value);
  const key = alarmKey(e) + "|" + e.state;
  if (pastEvents.some((p) => p.key === key)) return;
  pastEvents.push({ ...e, key, at: e.state === "raised" ? e.time_ms : (e.cleared_ms || e.time_ms) });
  pastEvents.sort((a, b) => a.at - b.at);
  const since = clock.now() - 86400e3;
  pastEvents = pastEvents.filter((p) => p.at >= since).slice(-200);
}

export function renderAlarms() {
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
