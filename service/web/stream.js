// The event stream from serve, its reconnection, and the resynchronisation after each.

import { getJson, initialPacks } from "./api.js";
import { addPastEvent, loadPastAlarms, renderAlarms } from "./alarms.js";
import { loadBanks } from "./bank.js";
import { packChanged, renderAll } from "./cards.js";
import { clockText, t } from "./i18n.js";
import { alarmKey } from "./pack.js";
import { clock, link, packs, raisedValues, stats } from "./state.js";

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

export function onEvent(kind, data) {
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
let startedFromPage = false;

// Every pack of a list from the server shown; with reload, the histories, energy and health of
// the cards already there asked for again.
function takePacks(list, reload) {
  for (const pack of list) {
    packs.set(pack.id, pack);
    rememberRaise(pack);
  }
  stats.loadedMs ??= performance.now();
  for (const pack of list) packChanged(pack, reload);
  renderAll();
}

// The start: the packs the page brought shown at once, then the stream.
export function start() {
  const list = initialPacks();
  if (list && list.length) {
    startedFromPage = true;
    takePacks(list, false);
  }
  connect();
}
let retries = 0;
let retryTimer = 0;

export function connect() {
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

export function lost() {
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

// After every (re)connection: the packs, their history and the alarms as the server has them
// now, so that nothing the page missed while away stays wrong.
async function resync() {
  try {
    const list = await getJson("api/v1/packs");
    // Right after a start from the packs the page brought, their histories are on their way.
    takePacks(list, !startedFromPage);
  } catch (e) { /* the stream's own "pack" events carry the same */ }
  startedFromPage = false;
  loadPastAlarms();
  loadBanks();
}

export function renderLink(back) {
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

// A page in a background tab would hold one of the browser's six connections for nothing.
export function followVisibility() {
  if (document.hidden && stream) {
    stream.close();
    stream = null;
    link.connected = false;
    link.lostAt = 0;
  } else if (!document.hidden && !stream) {
    connect();
  }
}
