// The device's home page: polls the agent for its apps and cloud state and shows them as a launcher.
// Everything that comes from outside (labels, cached tiles, local settings) reaches the page as text only.

const APPS_PERIOD_MS = 3000;
const STATE_PERIOD_MS = 300000;
const REQUEST_LIMIT_MS = 60000;
const SPLASH_LIMIT_MS = 1500;
const PAGE_SIZE = 24;
const SWIPE_ZONE_PX = 72;
const SWIPE_MIN_PX = 40;

const KEY_API_URL = "core_api_url";
const KEY_TOKEN = "auth_token";
const KEY_TILES = "velkora_apps";
const KEY_OPENED = "velkora_opened_ids";
const KEY_ORDER = "velkora_app_order";
const KEY_DEVICE = "velkora_device_name";

const PALETTE = [
  "#6366f1", "#8b5cf6", "#a855f7", "#d946ef", "#ec4899", "#f43f5e",
  "#ef4444", "#f97316", "#d97706", "#ca8a04", "#65a30d", "#16a34a",
  "#10b981", "#14b8a6", "#06b6d4", "#0ea5e9", "#3b82f6", "#4f46e5",
  "#7c3aed", "#db2777", "#ea580c", "#0d9488", "#2563eb", "#64748b",
];

const $ = (id) => document.getElementById(id);
const SVG_NS = "http://www.w3.org/2000/svg";

// ---- local storage (may be unavailable, full, or hold anything) ----

const store = {
  get(key) {
    try { return localStorage.getItem(key); } catch { return null; }
  },
  set(key, value) {
    try { localStorage.setItem(key, value); } catch { /* full or blocked: the page works on without it */ }
  },
  getJson(key) {
    const text = this.get(key);
    if (text === null) return null;
    try { return JSON.parse(text); } catch { return null; }
  },
  setJson(key, value) { this.set(key, JSON.stringify(value)); },
};

// ---- checks on outside values ----

const PNG_BASE64_PREFIX = "iVBORw0KGgo"; // the eight signature bytes of every PNG file
const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/;

// The icon's Base64 text when it is a PNG image, else "" (the default icon is drawn).
function pngIcon(value) {
  if (typeof value !== "string") return "";
  let text = value.replace(/\s+/g, "");
  if (text.startsWith("data:image/png;base64,")) text = text.slice("data:image/png;base64,".length);
  if (text.length % 4 !== 0 || !BASE64.test(text) || !text.startsWith(PNG_BASE64_PREFIX)) return "";
  return text;
}

function webAddress(text) {
  let url;
  try { url = new URL(text); } catch { return null; }
  return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
}

// Where a tile leads: a new tab ("newtab=1;address"), the app viewer, or nowhere.
function destination(link) {
  if (typeof link !== "string" || link === "" || link === "none") return null;
  const pieces = link.split(";");
  if (pieces[0] === "newtab=1") {
    const url = pieces.length > 1 ? webAddress(pieces[1]) : null;
    return url && { newTab: true, url };
  }
  const url = webAddress(link);
  return url && { newTab: false, url };
}

const textOr = (value, fallback) => (typeof value === "string" ? value : fallback);

// ---- tiles ----

function tilesFromAnswer(list) {
  const kept = Array.isArray(list) ? list.filter((e) => e && typeof e === "object" && e.isVisible !== false) : [];
  return kept.map((entry, i) => {
    const name = textOr(entry.name, "");
    return {
      id: `api-${i}`,
      name,
      title: name === "" ? `App #${i + 1}` : name,
      link: textOr(entry.appUrl, ""),
      icon: entry.appIcon === "none" ? "" : pngIcon(entry.appIcon),
      color: PALETTE[i % PALETTE.length],
    };
  });
}

// Tiles stored by an earlier visit go through the same checks as fresh ones.
function tilesFromCache(value) {
  if (!Array.isArray(value)) return [];
  return value.filter((t) => t && typeof t === "object" && typeof t.id === "string" && /^api-\d{1,6}$/.test(t.id))
    .map((t, i) => ({
      id: t.id,
      name: textOr(t.name, textOr(t.title, "")),
      title: textOr(t.title, "") || `App #${i + 1}`,
      link: textOr(t.link, ""),
      icon: pngIcon(t.icon),
      color: PALETTE.includes(t.color) ? t.color : PALETTE[i % PALETTE.length],
    }));
}

const orderKey = (tile) => `${tile.title}::${tile.link}`;

// What identifies an app wherever the answer lists it: its name and its address.
const sameApp = (tile, [name, link]) => tile.name === name && tile.link === link;

function savedOrder() {
  const value = store.getJson(KEY_ORDER);
  return Array.isArray(value) ? value.filter((k) => typeof k === "string") : [];
}

function inSavedOrder(tiles) {
  const rest = [...tiles];
  const ordered = [];
  for (const key of savedOrder()) {
    const at = rest.findIndex((t) => orderKey(t) === key);
    if (at >= 0) ordered.push(...rest.splice(at, 1));
  }
  return ordered.concat(rest);
}

// ---- talking to the agent ----

async function request(path) {
  const base = (store.get(KEY_API_URL) ?? location.origin).replace(/\/+$/, "");
  const headers = { Accept: "application/json", "Content-Type": "application/json" };
  const token = store.get(KEY_TOKEN);
  if (token) headers.Authorization = `Bearer ${token}`;
  const response = await fetch(base + path, {
    headers, cache: "no-store", signal: AbortSignal.timeout(REQUEST_LIMIT_MS),
  });
  if ([400, 401, 403].includes(response.status)) {
    console.error(`${path}: ${response.status}`, await response.text().catch(() => ""));
  }
  if (!response.ok) throw new Error(`${path}: status ${response.status}`);
  return JSON.parse(await response.text());
}

// Runs a request every period, starting now, never two at once.
function poll(run, period) {
  let busy = false;
  const tick = async () => {
    if (busy) return;
    busy = true;
    try { await run(); } catch (error) { console.warn(error.message ?? error); } finally { busy = false; }
  };
  tick();
  setInterval(tick, period);
}

// ---- page state ----

const page = {
  tiles: tilesFromCache(store.getJson(KEY_TILES)),
  deviceName: textOr(store.get(KEY_DEVICE), ""),
  appsFailed: false,
  cloudState: "offline",
  query: "",
  editing: false,
  dragging: false,
  shown: "",
  listed: "",
};

const narrow = matchMedia("(max-width: 599px)");

// ---- drawing helpers ----

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Written only when it changes: a live region would announce the same words again.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function svgIcon(symbol, className) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("class", className);
  svg.setAttribute("aria-hidden", "true");
  const use = document.createElementNS(SVG_NS, "use");
  use.setAttribute("href", `#${symbol}`);
  svg.append(use);
  return svg;
}

function tileIcon(tile) {
  const plate = el("span", "tile-icon");
  plate.style.setProperty("--plate", tile.color);
  const fallback = svgIcon("icon-app", "tile-default");
  if (tile.icon) {
    const img = el("img");
    img.alt = "";
    img.decoding = "async";
    img.addEventListener("error", () => img.replaceWith(fallback), { once: true });
    img.src = `data:image/png;base64,${tile.icon}`;
    plate.append(img);
  } else {
    plate.append(fallback);
  }
  return plate;
}

function tileElement(tile) {
  const target = destination(tile.link);
  const node = el(target ? "a" : "div", "tile");
  node.dataset.id = tile.id;
  node.title = tile.title;
  if (target) {
    node.href = target.url;
    if (target.newTab) {
      node.target = "_blank";
      node.rel = "noopener noreferrer";
      node.classList.add("is-new-tab");
    } else {
      node.addEventListener("click", (event) => {
        if (event.ctrlKey || event.metaKey || event.shiftKey || event.button !== 0) return;
        event.preventDefault();
        openInViewer(tile, target.url);
      });
    }
  } else {
    node.classList.add("is-inert");
    node.setAttribute("aria-disabled", "true");
  }
  const text = el("span", "tile-text");
  text.append(el("span", "tile-title", tile.title), el("span", "tile-kind", "Application"));
  node.append(tileIcon(tile), text);
  if (target?.newTab) node.append(svgIcon("icon-external", "tile-new-tab"), el("span", "visually-hidden", "(opens in a new tab)"));
  return node;
}

// ---- banner ----

function showBanner() {
  $("device-name").textContent = page.deviceName || "Velkora";
  const online = page.cloudState !== "offline" && navigator.onLine;
  const state = online ? page.cloudState : "offline";
  $("cloud-text").textContent = `Cloud ${state.charAt(0).toUpperCase()}${state.slice(1)}`;
  $("cloud").dataset.state = online ? "online" : "offline";
}

// ---- grid, pages and search ----

function visibleTiles() {
  const query = page.query.trim().toLowerCase();
  return query ? page.tiles.filter((t) => t.title.toLowerCase().includes(query)) : page.tiles;
}

function showGrid() {
  const tiles = visibleTiles();
  const signature = JSON.stringify([tiles, page.query.trim() !== ""]);
  if (signature === page.shown) return;
  page.shown = signature;

  const pager = $("pager");
  const keepPage = currentPage();
  pageSizes.disconnect();
  pager.replaceChildren();
  for (let start = 0; start < tiles.length; start += PAGE_SIZE) {
    const list = el("ul", "page");
    const number = start / PAGE_SIZE + 1;
    list.setAttribute("aria-label", `Page ${number} of ${Math.ceil(tiles.length / PAGE_SIZE)}`);
    for (const tile of tiles.slice(start, start + PAGE_SIZE)) {
      const item = el("li", "page-slot");
      item.append(tileElement(tile));
      list.append(item);
    }
    pager.append(list);
  }
  for (const list of pager.children) pageSizes.observe(list);
  showDots();
  goToPage(Math.min(keepPage, pager.children.length - 1), "instant");
  showAppsState();
}

// A failed "/apps" is said as such: never shown as a device without apps. The next poll tries again.
function showAppsState() {
  const searching = page.query.trim() !== "";
  const none = visibleTiles().length === 0;
  $("apps-failed").hidden = !page.appsFailed;
  setText($("apps-failed-text"), page.tiles.length
    ? "The apps could not be loaded. These are the last ones known; trying again."
    : "The apps could not be loaded. Trying again.");
  $("empty").hidden = !none || (page.appsFailed && !searching);
  setText($("empty-text"), searching ? "No apps match your search." : "There are no apps currently deployed.");
}

function pageCount() { return $("pager").children.length; }

function currentPage() {
  const pager = $("pager");
  return pager.clientWidth ? Math.round(pager.scrollLeft / pager.clientWidth) : 0;
}

function goToPage(index, behavior = "smooth") {
  const pager = $("pager");
  const target = Math.max(0, Math.min(index, pageCount() - 1));
  pager.scrollTo({ left: target * pager.clientWidth, behavior });
  markDot(target);
}

function showDots() {
  const dots = $("dots");
  const count = pageCount();
  dots.replaceChildren();
  for (let i = 0; i < count; i++) {
    const dot = el("button", "dot");
    dot.type = "button";
    dot.setAttribute("aria-label", `Page ${i + 1}`);
    dot.addEventListener("click", () => goToPage(i));
    dots.append(dot);
  }
  $("paging").hidden = count < 2;
  markDot(currentPage());
}

function markDot(index) {
  [...$("dots").children].forEach((dot, i) => {
    if (i === index) dot.setAttribute("aria-current", "true"); else dot.removeAttribute("aria-current");
  });
  $("page-prev").disabled = index <= 0;
  $("page-next").disabled = index >= pageCount() - 1;
  fitPager(index);
}

// The pager is as tall as the page on show: a short last page leaves no empty area under it.
function fitPager(index) {
  const pager = $("pager");
  const shown = pager.children[index];
  pager.style.height = shown ? `${shown.offsetHeight}px` : "";
}

const pageSizes = new ResizeObserver(() => fitPager(currentPage()));

// One page per swipe: the pages follow the finger, then settle on the next page, however far the swipe went.
// (Wheels and trackpads scroll natively; the style sheet's snap points stop them at every page.)
function setUpPageSwipe() {
  const pager = $("pager");
  let swipe = null;
  const finish = (dx) => {
    const done = swipe;
    swipe = null;
    pager.classList.remove("is-swiping");
    if (done?.horizontal) goToPage(done.page + (Math.abs(dx) > SWIPE_MIN_PX ? Math.sign(-dx) : 0));
  };
  pager.addEventListener("touchstart", (e) => {
    const t = e.touches[0];
    swipe = e.touches.length === 1 ? { x: t.clientX, y: t.clientY, left: pager.scrollLeft, page: currentPage() } : null;
  }, { passive: true });
  pager.addEventListener("touchmove", (e) => {
    if (!swipe) return;
    const dx = e.touches[0].clientX - swipe.x;
    const dy = e.touches[0].clientY - swipe.y;
    swipe.horizontal ??= Math.hypot(dx, dy) > 8 ? Math.abs(dx) > Math.abs(dy) : undefined;
    if (!swipe.horizontal) return;
    pager.classList.add("is-swiping");
    pager.scrollLeft = swipe.left - dx;
  }, { passive: true });
  pager.addEventListener("touchend", (e) => { if (swipe) finish(e.changedTouches[0].clientX - swipe.x); });
  pager.addEventListener("touchcancel", () => finish(0));
}

// ---- edit mode ----

function setEditing(on) {
  page.editing = on;
  $("edit").textContent = on ? "Done" : "Edit";
  $("edit").setAttribute("aria-pressed", String(on));
  $("apps-heading").textContent = on ? "Editing" : "All Applications";
  document.body.classList.toggle("is-editing", on);
  $("edit-hint").hidden = !on;
  $("edit-list").hidden = !on;
  $("grid").hidden = on;
  page.listed = "";
  if (on) showEditList(); else showGrid();
}

function showEditList() {
  const signature = JSON.stringify(page.tiles);
  if (signature === page.listed) return;
  page.listed = signature;
  const list = $("edit-list");
  list.replaceChildren();
  for (const tile of page.tiles) {
    const item = el("li", "edit-item");
    item.dataset.id = tile.id;
    const text = el("span", "tile-text");
    text.append(el("span", "tile-title", tile.title), el("span", "tile-kind", "Application"));
    const handle = el("button", "handle");
    handle.type = "button";
    handle.setAttribute("aria-label", `Move ${tile.title}`);
    handle.append(svgIcon("icon-grip", "handle-icon"));
    item.append(tileIcon(tile), text, handle);
    list.append(item);
  }
}

function saveOrderFromList() {
  const byId = new Map(page.tiles.map((t) => [t.id, t]));
  page.tiles = [...$("edit-list").children].map((item) => byId.get(item.dataset.id)).filter(Boolean);
  page.listed = JSON.stringify(page.tiles);
  store.setJson(KEY_ORDER, page.tiles.map(orderKey));
  store.setJson(KEY_TILES, page.tiles);
}

function setUpDragging() {
  const list = $("edit-list");
  let item = null;

  list.addEventListener("pointerdown", (event) => {
    const handle = event.target.closest(".handle");
    if (!handle || event.button !== 0) return;
    event.preventDefault();
    item = handle.closest(".edit-item");
    handle.setPointerCapture(event.pointerId);
    item.classList.add("is-dragging");
    page.dragging = true;
  });
  list.addEventListener("pointermove", (event) => {
    if (!item) return;
    const before = item.previousElementSibling;
    const after = item.nextElementSibling;
    const middle = (node) => { const r = node.getBoundingClientRect(); return r.top + r.height / 2; };
    if (before && event.clientY < middle(before)) before.before(item);
    else if (after && event.clientY > middle(after)) after.after(item);
    else return;
    saveOrderFromList();
  });
  const drop = () => {
    if (!item) return;
    item.classList.remove("is-dragging");
    item = null;
    page.dragging = false;
    saveOrderFromList();
  };
  list.addEventListener("pointerup", drop);
  list.addEventListener("pointercancel", drop);

  // The handles also answer the arrow keys, for people who do not drag.
  list.addEventListener("keydown", (event) => {
    const handle = event.target.closest(".handle");
    if (!handle || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return;
    event.preventDefault();
    const moving = handle.closest(".edit-item");
    if (event.key === "ArrowUp" && moving.previousElementSibling) moving.previousElementSibling.before(moving);
    else if (event.key === "ArrowDown" && moving.nextElementSibling) moving.nextElementSibling.after(moving);
    else return;
    handle.focus();
    saveOrderFromList();
  });
}

// ---- app viewer and recent apps ----

// The opened apps, most recent first, each as its name and address: a new deployment that moves apps in the list
// does not move them onto other apps.
function openedApps() {
  const value = store.getJson(KEY_OPENED);
  const isApp = (e) => Array.isArray(e) && e.length === 2 && e.every((part) => typeof part === "string");
  return Array.isArray(value) ? value.filter(isApp) : [];
}

const forgetApp = (tile) => openedApps().filter((app) => !sameApp(tile, app));

function openInViewer(tile, url) {
  store.setJson(KEY_OPENED, [[tile.name, tile.link], ...forgetApp(tile)]);
  $("viewer-address").textContent = url;
  $("viewer-external").href = url;
  const frame = $("viewer-frame");
  if (frame.src !== url) frame.src = url;
  const viewer = $("viewer");
  if (!viewer.open) viewer.showModal();
}

function closeViewer() {
  const viewer = $("viewer");
  if (viewer.open) viewer.close();
}

function recentApps() {
  return openedApps().map((app) => page.tiles.find((tile) => sameApp(tile, app)))
    .map((tile) => tile && { tile, target: destination(tile.link) })
    .filter((app) => app && app.target && !app.target.newTab);
}

function showRecents() {
  const list = $("recent-list");
  list.replaceChildren();
  const apps = recentApps();
  for (const { tile, target } of apps) {
    const card = el("li", "recent-card");
    card.dataset.id = tile.id;
    const open = el("button", "recent-open");
    open.type = "button";
    open.setAttribute("aria-label", `Open ${tile.title}`);
    const head = el("span", "recent-title");
    head.append(tileIcon(tile), el("span", "recent-name", tile.title));
    const preview = el("span", "recent-preview");
    const frame = el("iframe");
    frame.title = `Preview of ${tile.title}`;
    frame.tabIndex = -1;
    frame.referrerPolicy = "no-referrer";
    frame.src = target.url;
    preview.append(frame);
    open.append(head, preview);
    open.addEventListener("click", () => {
      $("recents").close();
      openInViewer(tile, target.url);
    });
    const dismiss = el("button", "icon-button recent-dismiss");
    dismiss.type = "button";
    dismiss.setAttribute("aria-label", `Dismiss ${tile.title}`);
    dismiss.append(svgIcon("icon-close", ""));
    dismiss.addEventListener("click", () => {
      store.setJson(KEY_OPENED, forgetApp(tile));
      if ($("viewer-frame").src === target.url) closeViewer();
      showRecents();
    });
    card.append(open, dismiss);
    list.append(card);
  }
  $("recent-empty").hidden = apps.length > 0;
}

function openRecents() {
  const recents = $("recents");
  if (recents.open) return;
  showRecents();
  recents.showModal();
}

// A swipe up that starts at the bottom edge of the screen, like on a phone.
function setUpSwipeUp() {
  let start = null;
  const begin = (x, y) => { start = y >= innerHeight - SWIPE_ZONE_PX ? { x, y } : null; };
  const end = (x, y) => {
    if (!start) return;
    const up = start.y - y;
    const sideways = Math.abs(x - start.x);
    start = null;
    if (up > SWIPE_MIN_PX && up > sideways) openRecents();
  };
  addEventListener("touchstart", (e) => { if (e.touches.length === 1) begin(e.touches[0].clientX, e.touches[0].clientY); }, { passive: true });
  addEventListener("touchend", (e) => { const t = e.changedTouches[0]; if (t) end(t.clientX, t.clientY); }, { passive: true });
  addEventListener("touchcancel", () => { start = null; }, { passive: true });
  addEventListener("pointerdown", (e) => { if (e.pointerType !== "touch") begin(e.clientX, e.clientY); });
  addEventListener("pointerup", (e) => { if (e.pointerType !== "touch") end(e.clientX, e.clientY); });
}

// ---- clock ----

const sydney = new Intl.DateTimeFormat("en-AU", {
  timeZone: "Australia/Sydney", day: "numeric", month: "short", hour: "numeric", minute: "2-digit", hour12: true,
});

function tickClock() {
  const now = new Date();
  const parts = Object.fromEntries(sydney.formatToParts(now).map((p) => [p.type, p.value]));
  $("clock-time").textContent = `${parts.hour}:${parts.minute} ${parts.dayPeriod.toLowerCase()}`;
  $("clock-time").dateTime = now.toISOString();
  $("clock-date").textContent = `${parts.day} ${parts.month}`;
}

// ---- start ----

function finishSplash() {
  const splash = $("splash");
  if (!splash || splash.classList.contains("is-done")) return;
  splash.classList.add("is-done");
  setTimeout(() => splash.remove(), 400);
}

function showTiles() {
  if (page.editing) {
    if (!page.dragging) showEditList();
  } else {
    showGrid();
  }
}

async function refreshApps() {
  try {
    let answer;
    try {
      answer = await request("/apps");
    } catch (error) {
      page.appsFailed = true;
      showAppsState();
      throw error;
    }
    page.appsFailed = false;
    const apps = answer && typeof answer === "object" ? answer.apps ?? {} : {};
    page.deviceName = textOr(apps.deviceName, "");
    store.set(KEY_DEVICE, page.deviceName);
    showBanner();
    showAppsState();
    if (page.dragging) return;
    page.tiles = inSavedOrder(tilesFromAnswer(apps.list));
    store.setJson(KEY_TILES, page.tiles);
    showTiles();
  } finally {
    finishSplash();
  }
}

async function refreshState() {
  const answer = await request("/state");
  if (answer && typeof answer.state === "string") page.cloudState = answer.state;
  showBanner();
}

function setUpControls() {
  const search = $("search");
  search.addEventListener("input", () => { page.query = search.value; showGrid(); goToPage(0, "instant"); });
  const placeholder = () => { search.placeholder = narrow.matches ? "Search apps..." : "Search..."; };
  narrow.addEventListener("change", placeholder);
  placeholder();

  $("edit").addEventListener("click", () => setEditing(!page.editing));
  $("page-prev").addEventListener("click", () => goToPage(currentPage() - 1));
  $("page-next").addEventListener("click", () => goToPage(currentPage() + 1));
  let settle = 0;
  $("pager").addEventListener("scroll", () => {
    cancelAnimationFrame(settle);
    settle = requestAnimationFrame(() => markDot(currentPage()));
  }, { passive: true });
  addEventListener("resize", () => goToPage(currentPage(), "instant"));

  $("home").addEventListener("click", () => {
    closeViewer();
    if ($("recents").open) $("recents").close();
    if (page.editing) setEditing(false);
    goToPage(0);
    scrollTo({ top: 0, behavior: "smooth" });
  });
  $("recent").addEventListener("click", openRecents);
  $("viewer-recent").addEventListener("click", openRecents);
  $("viewer-close").addEventListener("click", closeViewer);
  $("viewer").addEventListener("close", () => { $("viewer-frame").src = "about:blank"; });
  $("recents-close").addEventListener("click", () => $("recents").close());
  $("recents").addEventListener("close", () => $("recent-list").replaceChildren());
  $("recents").addEventListener("click", (e) => { if (e.target === $("recents")) $("recents").close(); });

  addEventListener("online", showBanner);
  addEventListener("offline", showBanner);
  setUpPageSwipe();
  setUpDragging();
  setUpSwipeUp();
}

function useWebFont() {
  const font = $("web-font");
  if (!font) return;
  if (font.sheet) font.media = "all";
  else font.addEventListener("load", () => { font.media = "all"; }, { once: true });
}

useWebFont();
setUpControls();
showBanner();
showGrid();
tickClock();
setInterval(tickClock, 1000);
setTimeout(finishSplash, SPLASH_LIMIT_MS);
poll(refreshApps, APPS_PERIOD_MS);
poll(refreshState, STATE_PERIOD_MS);
