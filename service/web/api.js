// The server's JSON API, as the page asks it.

export async function getJson(path) {
  let response = await fetch(path, { cache: "no-cache" });
  // A server busy with other queries says so (503): asked again a little later.
  for (let wait = 1000; response.status === 503 && wait <= 4000; wait *= 2) {
    await new Promise((resolve) => setTimeout(resolve, wait * (0.5 + Math.random())));
    response = await fetch(path, { cache: "no-cache" });
  }
  if (!response.ok) {
    const error = new Error(path + ": " + response.status);
    error.status = response.status;
    throw error;
  }
  return response.json();
}

// What the page brought with it (index.html): the packs as they were when it was served, and
// the histories it asked for at once. Each is taken once; after that the page asks anew.
export function initialPacks() {
  const early = window.bmsEarly;
  if (!early || !early.packs) return null;
  const list = early.packs;
  early.packs = null;
  return list;
}

// The answer to a history asked for by the page for this pack and range, or null.
export async function earlyHistory(id, range) {
  const early = window.bmsEarly?.history?.[id];
  if (!early || early.range !== range) return null;
  delete window.bmsEarly.history[id];
  const response = await early.answer;
  if (!response.ok) throw new Error("history: " + response.status);
  return { points: early.points, history: await response.json() };
}
