// The previous release of the page script, kept so that pages cached by browsers before the update still load:
// device name and cloud state only, the state asked every 30 seconds.
const text = (id, value) => { const node = document.getElementById(id); if (node) node.textContent = value; };

async function getJson(path) {
  const response = await fetch(path, { headers: { Accept: "application/json" }, cache: "no-store" });
  if (!response.ok) throw new Error(`${path}: status ${response.status}`);
  return JSON.parse(await response.text());
}

async function showDevice() {
  const answer = await getJson("/apps");
  const name = answer?.apps?.deviceName;
  text("device-name", typeof name === "string" && name ? name : "Velkora");
}

async function showState() {
  const answer = await getJson("/state");
  text("cloud-text", answer?.state === "online" ? "Cloud Online" : "Cloud Offline");
}

showDevice().catch(() => {});
showState().catch(() => {});
setInterval(() => showState().catch(() => {}), 30000);
