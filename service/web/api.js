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
