// The alarm list: the active alarms with their live values, and the last 24 hours of events.

import { getJson } from "./api.js";
import { el } from "./dom.js";
import { clockText, t } from "./i18n.js";
import { banks } from "./bank.js";
import { alarmKey, alarmLine, alarmValueText, orderedPacks, packName, quantityName } from "./pack.js";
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

// A list rebuilt only when what it says changed, so that a screen reader is not told it again.
function replaceList(list, items, signature) {
  if (list.dataset.signature === signature) return;
  list.replaceChildren(...items);
  list.dataset.signature = signature;
}

// Whose events the list shows: "" for every pack, "pack:ID" for one, "bank:NAME" for a bank's.
let eventsOf = "";

function eventShown(e) {
  if (!eventsOf) return true;
  if (eventsOf.startsWith("pack:")) return e.pack === eventsOf.slice(5);
  const bank = banks().find((b) => "bank:" + b.name === eventsOf);
  return !!bank && (bank.packs || []).includes(e.pack);
}

// The choice of whose events: every pack, each bank, each pack, in the strip's order.
function renderEventFilter(section) {
  const select = section.querySelector(".eventsof");
  const options = [["", t("allPacks")]];
  for (const b of banks()) options.push(["bank:" + b.name, t("bankLine", b.name)]);
  for (const p of orderedPacks()) options.push(["pack:" + p.id, packName(p)]);
  if (!options.some(([value]) => value === eventsOf)) eventsOf = "";
  const signature = options.map((o) => o.join("=")).join("\n");
  if (select.dataset.signature !== signature) {
    select.replaceChildren(...options.map(([value, label]) => {
      const option = el("option", "", label);
      option.value = value;
      return option;
    }));
    select.dataset.signature = signature;
  }
  select.value = eventsOf;
  if (!select.dataset.wired) {
    select.dataset.wired = "1";
    select.addEventListener("change", () => {
      eventsOf = select.value;
      renderAlarms();
    });
  }
}

export function renderAlarms() {
  const section = document.getElementById("alarms");
  const active = [];
  for (const p of orderedPacks()) for (const a of p.alarms || []) active.push([a, p]);
  section.hidden = packs.size === 0;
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
  replaceList(section.querySelector(".active"), items,
    items.map((i) => i.textContent).join("\n"));

  renderEventFilter(section);
  const shown = pastEvents.filter(eventShown);
  const rows = shown.slice().reverse().map((e) => {
    const li = el("li", "event " + e.state);
    li.dataset.pack = e.pack;
    const p = packs.get(e.pack);
    li.append(el("time", "", clockText(e.at)), document.createTextNode(" "),
      el("span", "who", p ? packName(p) : e.pack), document.createTextNode(": "
        + (e.state === "raised" ? "⚠ " + t("eventRaised") : "✓ " + t("eventCleared")) + " — "
        + quantityName(e.quantity) + (e.cell > 0 ? " (" + t("cell", e.cell) + ")" : "") + " "
        + alarmValueText(e.quantity, e.value) + " (" + t("limit", alarmValueText(e.quantity,
          e.limit)) + ")"));
    return li;
  });
  if (!rows.length) rows.push(el("li", "none", t("noEvents")));
  replaceList(section.querySelector(".events"), rows,
    eventsOf + "|" + shown.map((e) => e.key).join(","));
}
