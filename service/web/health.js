// The health panel: estimates that change slowly, asked for now and then.

import { getJson } from "./api.js";
import { scheduleRender } from "./cards.js";
import { el } from "./dom.js";
import { duration, num, percent, t, translated } from "./i18n.js";

export async function loadHealth(card) {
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
    // What the estimates still lack: worded by the page from the server's codes, and in the
    // server's own (English) words where the page has none for a code.
    const missing = el("p", "missing", t("stillMissing") + ": ");
    h.missing.forEach((text, i) => {
      const code = h.missing_codes?.[i];
      const own = code && translated("missing_" + code.code, code.steps,
        num(code.min_a, 2), code.so_far);
      const words = el("span", "", own ?? text);
      if (own === null || own === undefined) words.lang = "en";
      if (i) missing.append(document.createTextNode("; "));
      missing.append(words);
    });
    parts.push(missing);
  }
  box.replaceChildren(...parts);
  box.hidden = false;
  card.changed = true; // the cell list marks the weak cell
  scheduleRender();
}
