// What the page knows: the packs as the server described them, their cards, the link.

// Time through a seam: the tests and the benchmark run the page at a clock of their own.
export const clock = { now: () => Date.now() };

export const ranges = { "1h": 3600e3, "6h": 6 * 3600e3, "24h": 86400e3, "7d": 7 * 86400e3,
  "30d": 30 * 86400e3 };
// What the page shows now: the range chosen, kept across reloads.
export const view = { range: "1h" };
try {
  const kept = localStorage.getItem("bmstool.range");
  if (kept in ranges) view.range = kept;
} catch (e) { /* storage refused: the default range */ }

export const packs = new Map(); // id -> the pack as the server last described it
export const cards = new Map(); // id -> card state
export const raisedValues = new Map(); // "pack|rule|time" -> the value when the alarm was raised
export const link = { connected: false, ever: false, lostAt: 0, retryAt: 0, lastEventMs: 0 };
export const stats = { redrawMs: [], events: 0, firstChartMs: null, loadedMs: null };
