#!/usr/bin/python3
"""The device's web page in headless Chromium, used the way a person uses it, against fixtures for "/apps" and
"/state", or against the release agent itself (harness.AgentBackend). Screenshots of phone, tablet and desktop
widths are kept (VELKORA_WEB_ARTIFACTS)."""
import datetime
import hashlib
import json
import pathlib
import sys
import time
import unittest
import zoneinfo

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

from harness import (TILES_JS, app, artifacts_dir, make_backend, page_palette, png_base64,  # noqa: E402
                     start_browser, wait)
from fixture_server import FixtureServer, embedded_tree  # noqa: E402

PHONE = {"name": "phone", "width": 390, "height": 844, "mobile": True}
TABLET = {"name": "tablet", "width": 820, "height": 1180, "mobile": True}
DESKTOP = {"name": "desktop", "width": 1440, "height": 900, "mobile": False}


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = make_backend()
        cls.driver = start_browser()
        cls.artifacts = artifacts_dir()
        print(f"screenshots: {cls.artifacts}", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.backend.close()

    def setUp(self):
        d = self.driver
        for handle in d.window_handles[1:]:
            d.switch_to.window(handle)
            d.close()
        d.switch_to.window(d.window_handles[0])
        d.get("about:blank")
        d.execute_cdp_cmd("Network.emulateNetworkConditions",
                          {"offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        d.execute_cdp_cmd("Storage.clearDataForOrigin",
                          {"origin": self.backend.page_url, "storageTypes": "local_storage"})
        self.use(DESKTOP)
        self.backend.reset()
        d.get_log("browser")

    # ---- helpers ----

    def use(self, screen):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": screen["width"], "height": screen["height"], "deviceScaleFactor": 1, "mobile": screen["mobile"]})
        self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled",
                                    {"enabled": screen["mobile"], "maxTouchPoints": 5})

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def open_page(self, storage=None):
        """Loads the page, with local storage set beforehand when given, and waits until the splash is gone."""
        d = self.driver
        if storage:
            d.get(self.backend.page_url + "/favicon-16x16.png")
            for key, value in storage.items():
                self.js("localStorage.setItem(arguments[0], arguments[1])", key,
                        value if isinstance(value, str) else json.dumps(value))
        d.get(self.backend.page_url + "/")
        wait(d, lambda: self.js("const s = document.getElementById('splash'); return !s || s.classList.contains('is-done')"),
             "the splash screen stays")

    def tiles(self, selector="#pager .tile"):
        return self.js(TILES_JS, selector)

    def titles(self, selector="#pager .tile"):
        return [t["title"] for t in self.tiles(selector)]

    def wait_titles(self, expected, selector="#pager .tile"):
        wait(self.driver, lambda: self.titles(selector) == expected,
             f"tiles never became {expected}; last {self.titles(selector)}")

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent.trim()", element_id)

    def visible(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]); return !!e && e.checkVisibility()", element_id)

    def click(self, selector):
        """Scrolls the element to the middle of the screen, as a person would, and clicks it."""
        element = self.driver.find_element(By.CSS_SELECTOR, selector)
        self.js("arguments[0].scrollIntoView({block: 'center', behavior: 'instant'})", element)
        element.click()

    def stored(self, key):
        value = self.js("return localStorage.getItem(arguments[0])", key)
        return None if value is None else json.loads(value)

    def touch_swipe(self, start, end, steps=6):
        (x0, y0), (x1, y1) = start, end
        send = lambda kind, points: self.driver.execute_cdp_cmd("Input.dispatchTouchEvent",  # noqa: E731
                                                                 {"type": kind, "touchPoints": points})
        send("touchStart", [{"x": x0, "y": y0}])
        for i in range(1, steps + 1):
            send("touchMove", [{"x": x0 + (x1 - x0) * i / steps, "y": y0 + (y1 - y0) * i / steps}])
        send("touchEnd", [])

    def wait_page(self, expected):
        """Waits until the pager has come to rest on the expected page, with that page's dot marked."""
        def where():
            return self.js("""
                const p = document.getElementById('pager');
                const dots = [...document.getElementById('dots').children];
                const at = p.scrollLeft / p.clientWidth;
                return [Math.abs(at - Math.round(at)) < 0.01 ? Math.round(at) : at,
                        dots.findIndex((d) => d.hasAttribute('aria-current'))];""")
        wait(self.driver, lambda: where() == [expected, expected], f"the pager did not settle on page {expected}")

    def accessible_name(self, selector):
        """The name Chromium's accessibility tree gives the element, as a screen reader would say it."""
        d = self.driver
        root = d.execute_cdp_cmd("DOM.getDocument", {"depth": 0})["root"]["nodeId"]
        node = d.execute_cdp_cmd("DOM.querySelector", {"nodeId": root, "selector": selector})["nodeId"]
        tree = d.execute_cdp_cmd("Accessibility.getPartialAXTree", {"nodeId": node, "fetchRelatives": False})
        return " ".join(tree["nodes"][0]["name"]["value"].split())

    def console_violations(self):
        return [e["message"] for e in self.driver.get_log("browser") if "Refused to" in e["message"]]

    def screenshot(self, name, splash_gone=True):
        """Saves the screen as a person sees it: once the splash has faded, unless it is the subject."""
        if splash_gone:
            wait(self.driver, lambda: not self.js("return document.getElementById('splash')"), "the splash stays")
        self.driver.save_screenshot(str(self.artifacts / f"{name}.png"))

    # ---- the page and its tiles ----

    def test_embedded_tree_has_the_served_layout(self):
        tree = embedded_tree()
        root = sorted(p for p in tree if "/" not in p)
        assets = sorted(p for p in tree if p.startswith("assets/"))
        self.assertEqual(len(root), 12, root)
        self.assertEqual(len(assets), 6, assets)
        self.assertEqual(len(tree), 18, "files outside the root and assets/")
        self.assertEqual(tree["bg.png"], tree["assets/bg-7a158861.png"])
        page = tree["index.html"].decode()
        bundles = (self.bundle(tree, "js"), self.bundle(tree, "css"))
        for name in assets:  # the page loads the current bundle and style sheet, nothing else from assets/
            self.assertEqual(page.count(f'"/{name}"'), 1 if name in bundles else 0, name)
        for text in ("<title>velkora os</title>", 'content="no-cache, no-store, must-revalidate"',
                     'http-equiv="Pragma" content="no-cache"', 'http-equiv="Expires" content="0"',
                     "family=Roboto:wght@300;400;500", 'href="/favicon.ico"', 'href="/favicon-16x16.png"',
                     'href="/favicon-32x32.png"', 'href="/favicon-48x48.png"'):
            self.assertIn(text, page)

    @staticmethod
    def bundle(tree, ext):
        """The current bundle's path: the hashed name whose hash is the content's own."""
        return next(p for p, body in tree.items()
                    if p == f"assets/index-{hashlib.sha256(body).hexdigest()[:8]}.{ext}")

    def test_tiles_follow_the_apps_answer(self):
        b = self.backend
        red = png_base64((220, 40, 40))
        b.apps("Greenhouse", [
            app("Grafana", b.app_url("Grafana"), icon=red),
            app("Hidden", b.app_url("Hidden"), visible=False),
            app("", b.app_url("Second")),
            app("No address", "none"),
            app("Empty address", ""),
            app("Docs", "newtab=1;" + b.app_url("Docs")),
            app("Last", b.app_url("Last")),
        ])
        self.open_page()
        self.wait_titles(["Grafana", "App #2", "No address", "Empty address", "Docs", "Last"])
        self.screenshot("desktop-apps")
        tiles = self.tiles()
        self.assertEqual([t["id"] for t in tiles], [f"api-{i}" for i in range(6)])
        self.assertEqual({t["kind"] for t in tiles}, {"Application"})
        by_title = {t["title"]: t for t in tiles}
        self.assertEqual(by_title["Grafana"]["icon"], "data:image/png;base64," + red)
        self.assertEqual(set(self.js("return window.__images")), {"data:image/png;base64," + red})
        self.assertFalse(by_title["Grafana"]["defaultIcon"])
        self.assertEqual([t["defaultIcon"] for t in tiles[1:]], [True] * 5)
        self.assertEqual((by_title["Grafana"]["tag"], by_title["Grafana"]["href"]), ("A", b.app_url("Grafana")))
        for inert in ("No address", "Empty address"):
            self.assertEqual((by_title[inert]["tag"], by_title[inert]["href"]), ("DIV", None))
        docs = by_title["Docs"]
        self.assertEqual((docs["href"], docs["target"], docs["rel"]), (b.app_url("Docs"), "_blank", "noopener noreferrer"))
        palette = page_palette()
        self.assertEqual(len(set(palette)), 24)
        self.assertEqual([t["plate"] for t in tiles], palette[:6])

        self.assertEqual([self.text("device-name"), self.js(
            "return [...document.querySelectorAll('.device p')].map((p) => p.textContent)")],
            ["Greenhouse", ["Device", "velkora os"]])
        self.assertEqual(self.driver.title, "velkora os")
        assets = self.js("return [document.querySelector('script[type=module]').getAttribute('src'),"
                         " document.querySelector('link[rel=stylesheet]:not(#web-font)').getAttribute('href')]")
        self.assertRegex(assets[0], r"^/assets/index-[0-9a-f]{8}\.js$")
        self.assertRegex(assets[1], r"^/assets/index-[0-9a-f]{8}\.css$")
        self.assertEqual(self.text("apps-heading"), "All Applications")

        # The answer changes while the page is open: the next poll shows it, and an empty name reads "Velkora".
        b.apps("", [app(f"App {i}", b.app_url(i)) for i in range(26)])
        wait(self.driver, lambda: self.text("device-name") == "Velkora", "the device name never fell back")
        tiles = self.tiles()
        self.assertEqual(len(tiles), 26)
        self.assertEqual([t["plate"] for t in tiles], palette + palette[:2])

    def test_splash_gives_way_to_the_page_within_its_limit(self):
        b = self.backend
        b.apps("Slow", [app("Late", b.app_url("Late"))], delay=5)
        self.driver.get(b.page_url + "/")
        self.assertEqual(self.text("splash"), "velkora os")
        self.screenshot("desktop-splash", splash_gone=False)
        wait(self.driver, lambda: self.js("return document.getElementById('splash')?.classList.contains('is-done') ?? true"),
             "the splash stayed past its limit", timeout=4)
        self.assertEqual(self.titles(), [], "the splash went only when the answer came")
        self.wait_titles(["Late"])
        wait(self.driver, lambda: self.js("return !document.getElementById('splash')"), "the splash was never removed")

    def test_search_keeps_matching_titles(self):
        b = self.backend
        b.apps("Dev", [app(n, b.app_url(n)) for n in ("Grafana", "Graphite", "Node-RED", "grapher")])
        self.open_page()
        self.wait_titles(["Grafana", "Graphite", "Node-RED", "grapher"])
        search = self.driver.find_element(By.ID, "search")
        self.assertEqual(search.get_attribute("placeholder"), "Search...")
        cases = [("  GRAP ", ["Graphite", "grapher"]), ("node", ["Node-RED"]), ("zzz", []), ("", None)]
        for query, expected in cases:
            with self.subTest(query=query):
                search.send_keys(Keys.CONTROL, "a")
                search.send_keys(Keys.DELETE)
                search.send_keys(query)
                self.wait_titles(expected if expected is not None else ["Grafana", "Graphite", "Node-RED", "grapher"])
                self.assertEqual(self.visible("empty"), expected == [])
                if expected == []:
                    self.assertEqual(self.text("empty-text"), "No apps match your search.")

        b.apps("Dev", [])
        self.wait_titles([])
        self.assertEqual(self.text("empty-text"), "There are no apps currently deployed.")
        self.use(PHONE)
        wait(self.driver, lambda: search.get_attribute("placeholder") == "Search apps...", "no narrow placeholder")
        self.screenshot("phone-no-apps")

    def test_pages_of_24_one_per_swipe(self):
        b = self.backend
        b.apps("Dev", [app(f"App {i:02d}", b.app_url(i)) for i in range(60)])
        self.use(TABLET)
        self.open_page()
        wait(self.driver, lambda: len(self.tiles()) == 60, "not all tiles arrived")
        counts = self.js("return [...document.querySelectorAll('#pager .page')].map((p) => p.children.length)")
        self.assertEqual(counts, [24, 24, 12])
        columns = self.js("return getComputedStyle(document.querySelector('.page')).gridTemplateColumns.split(' ').length")
        self.assertEqual(columns, 3)
        self.assertEqual(self.js("return document.querySelectorAll('#dots .dot').length"), 3)

        box = self.js("const r = document.getElementById('pager').getBoundingClientRect(); return [r.x, r.y, r.width]")
        y = box[1] + 120
        left, right = box[0] + 10, box[0] + box[2] - 10
        self.touch_swipe((right, y), (left, y))  # nearly three pages' worth of finger travel
        self.wait_page(1)
        self.assertEqual(self.js("return document.querySelector('#dots [aria-current]').getAttribute('aria-label')"), "Page 2")
        self.touch_swipe((right, y), (left, y))
        self.wait_page(2)
        self.touch_swipe((right, y), (left, y))  # no page beyond the last
        self.wait_page(2)
        self.touch_swipe((left, y), (left + 25, y))  # too short to turn
        self.wait_page(2)
        self.touch_swipe((left, y), (right, y))
        self.wait_page(1)

        self.use(DESKTOP)
        self.screenshot("desktop-pages")
        self.click("#page-next")
        self.wait_page(2)
        self.click("#page-prev")
        self.wait_page(1)
        self.driver.find_element(By.ID, "search").send_keys("App 0")
        wait(self.driver, lambda: len(self.tiles()) == 10, "search did not narrow the tiles")
        self.wait_page(0)
        self.assertFalse(self.visible("paging"))

    def test_only_an_empty_name_becomes_app_n(self):
        b = self.backend
        b.apps("Dev", [app("", b.app_url("A")), app("   ", b.app_url("B")), app("C", b.app_url("C"))])
        self.open_page()
        self.wait_titles(["App #1", "   ", "C"])

    def test_apps_that_could_not_be_loaded_are_said_so_and_tried_again(self):
        b = self.backend
        # Never loaded yet: no device without apps, but a failure.
        b.fail_apps()
        self.open_page()
        wait(self.driver, lambda: self.visible("apps-failed"), "the failure is not shown")
        self.assertEqual(self.text("apps-failed-text"), "The apps could not be loaded. Trying again.")
        self.assertFalse(self.visible("empty"), "a failure shown as a device without apps")
        self.screenshot("desktop-apps-failed")
        # The usual polls go on: the apps come as soon as "/apps" answers.
        b.apps("Greenhouse", [app("Grafana", b.app_url("Grafana"))])
        self.wait_titles(["Grafana"])
        self.assertFalse(self.visible("apps-failed"))
        self.assertEqual(self.text("device-name"), "Greenhouse")

        # Failing later, and on the next visit: the device's name and the last apps stay, with the failure.
        b.fail_apps()
        wait(self.driver, lambda: self.visible("apps-failed"), "the failure is not shown")
        self.assertEqual(self.text("apps-failed-text"),
                         "The apps could not be loaded. These are the last ones known; trying again.")
        self.open_page()
        wait(self.driver, lambda: self.visible("apps-failed"), "the failure is not shown after a reload")
        self.assertEqual((self.text("device-name"), self.titles()), ("Greenhouse", ["Grafana"]))
        self.use(PHONE)
        self.screenshot("phone-apps-failed")
        b.apps("Greenhouse", [])
        wait(self.driver, lambda: not self.visible("apps-failed"), "the failure stays after an answer")
        self.assertEqual(self.text("empty-text"), "There are no apps currently deployed.")

    def test_phone_titles_take_two_lines_before_they_are_cut(self):
        b = self.backend
        names = ["Home Assistant", "Zigbee2MQTT Bridge", "A very long application name that does not fit at all"]
        b.apps("Dev", [app(n, b.app_url(i)) for i, n in enumerate(names)])
        self.use(PHONE)
        self.open_page()
        self.wait_titles(names)
        self.screenshot("phone-long-titles")
        boxes = self.js("""
            return [...document.querySelectorAll('#pager .tile-title')].map((t) => {
              const line = parseFloat(getComputedStyle(t).lineHeight);
              return {lines: Math.round(t.clientHeight / line), cut: t.scrollHeight > t.clientHeight + 1 || t.scrollWidth > t.clientWidth + 1};
            });""")
        self.assertEqual([(box["lines"], box["cut"]) for box in boxes], [(2, False), (2, False), (2, True)])

    def test_each_page_is_as_tall_as_its_own_tiles(self):
        b = self.backend
        b.apps("Dev", [app(f"App {i:02d}", b.app_url(i)) for i in range(30)])
        self.open_page()
        wait(self.driver, lambda: len(self.tiles()) == 30, "not all tiles arrived")
        gap = """
            const pager = document.getElementById('pager').getBoundingClientRect();
            const tiles = [...document.querySelectorAll('#pager .page')][arguments[0]].querySelectorAll('.tile');
            return Math.round(pager.bottom - tiles[tiles.length - 1].getBoundingClientRect().bottom);"""
        for page in (1, 0):
            self.click("#page-next" if page else "#page-prev")
            self.wait_page(page)
            # Settled when the pager ends just under the page's last row of tiles.
            wait(self.driver, lambda: 0 <= self.js(gap, page) <= 4,
                 f"page {page + 1} ends {self.js(gap, page)} px above the pager's end")
            if page:
                self.screenshot("desktop-second-page")

    def test_apps_that_open_in_a_new_tab_carry_a_mark(self):
        b = self.backend
        b.apps("Dev", [app("Viewer", b.app_url("Viewer")), app("Docs", "newtab=1;" + b.app_url("Docs"))])
        for screen in (DESKTOP, PHONE):
            with self.subTest(screen["name"]):
                self.use(screen)
                self.open_page()
                self.wait_titles(["Viewer", "Docs"])
                marks = self.js("""return [...document.querySelectorAll('#pager .tile')].map((t) => {
                    const m = t.querySelector('.tile-new-tab');
                    const r = m && m.getBoundingClientRect();
                    return !!m && m.checkVisibility() && r.width > 8 && r.height > 8;});""")
                self.assertEqual(marks, [False, True])
                self.assertEqual([self.accessible_name(f'#pager .tile[data-id="api-{i}"]') for i in (0, 1)],
                                 ["Viewer Application", "Docs Application (opens in a new tab)"])
        self.screenshot("phone-new-tab-mark")

    # ---- cloud state and polling ----

    def test_cloud_banner_states(self):
        b = self.backend
        cases = [("online", "Cloud Online", "online"), ("offline", "Cloud Offline", "offline"),
                 ("connecting", "Cloud Connecting", "online"), (None, "Cloud Offline", "offline")]
        for state, banner, look in cases:
            with self.subTest(state=state):
                b.fail_state() if state is None else b.state(state)
                n = len(b.requests("/state"))
                self.open_page()
                wait(self.driver, lambda: len(b.requests("/state")) > n, "/state was not asked")
                wait(self.driver, lambda: self.text("cloud-text") == banner, f"banner is {self.text('cloud-text')}")
                self.assertEqual(self.js("return document.getElementById('cloud').dataset.state"), look)

        b.state("online")
        self.open_page()
        wait(self.driver, lambda: self.text("cloud-text") == "Cloud Online", "not online")
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions",
                                    {"offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        wait(self.driver, lambda: self.text("cloud-text") == "Cloud Offline", "browser offline, banner still online")
        self.driver.execute_cdp_cmd("Network.emulateNetworkConditions",
                                    {"offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        wait(self.driver, lambda: self.text("cloud-text") == "Cloud Online", "back online, banner still offline")

    def test_polling_periods_and_request_headers(self):
        b = self.backend
        b.apps("Poller", [app("One", b.app_url("One"))])
        self.open_page(storage={"auth_token": "tok-123"})
        wait(self.driver, lambda: len(b.requests("/apps")) >= 3, "/apps is not polled", timeout=20)
        apps = b.requests("/apps")
        self.assertGreater(apps[2]["time"] - apps[0]["time"], 5.0, "/apps is polled more often than every 3 s")
        self.assertEqual(len(b.requests("/state")), 1, "/state is polled more often than every 300 s")
        for r in apps + b.requests("/state"):
            headers = {k.lower(): v for k, v in r["headers"].items()}
            self.assertEqual((headers.get("accept"), headers.get("content-type"), headers.get("authorization")),
                             ("application/json", "application/json", "Bearer tok-123"))

        self.js("localStorage.removeItem('auth_token')")
        n = len(b.requests("/apps"))
        wait(self.driver, lambda: len(b.requests("/apps")) > n, "polling stopped")
        self.assertNotIn("authorization", {k.lower() for k in b.requests("/apps")[-1]["headers"]})

        b.fail_apps(status=401)
        wait(self.driver, lambda: any("/apps: 401" in e["message"] for e in self.driver.get_log("browser")),
             "a 401 answer was not written to the console")
        self.assertEqual(self.titles(), ["One"], "a failed request changed the tiles")

        if not b.local:
            return
        other = FixtureServer(cors=True)
        try:
            other.httpd.fixtures.apps = {"deviceName": "Elsewhere", "list": []}
            self.open_page(storage={"core_api_url": other.base_url + "/"})
            wait(self.driver, lambda: self.text("device-name") == "Elsewhere", "core_api_url was not used")
        finally:
            other.close()

    # ---- edit mode ----

    def test_edit_mode_drag_and_saved_order(self):
        b = self.backend
        names = ["Alpha", "Beta", "Gamma", "Delta"]
        b.apps("Dev", [app(n, b.app_url(n)) for n in names])
        self.open_page()
        self.wait_titles(names)
        self.click("#edit")
        self.assertEqual((self.text("apps-heading"), self.text("edit")), ("Editing", "Done"))
        self.assertEqual(self.text("edit-hint"), "Drag the handle to reorder apps. Order is saved automatically.")
        self.assertFalse(self.visible("grid"))
        edit = "#edit-list .edit-item"
        self.assertEqual(self.js("return [...document.querySelectorAll('#edit-list .handle')].map((h) => h.getAttribute('aria-label'))"),
                         [f"Move {n}" for n in names])
        self.assertEqual(self.titles(edit), names)

        handles = self.driver.find_elements(By.CSS_SELECTOR, "#edit-list .handle")
        first = self.driver.find_elements(By.CSS_SELECTOR, edit)[0]
        rise = first.location["y"] - handles[3].location["y"] - 10
        chain = ActionChains(self.driver).click_and_hold(handles[3])
        for _ in range(8):
            chain.move_by_offset(0, rise / 8)
        chain.release().perform()
        key = lambda n: f"{n}::{b.app_url(n)}"  # noqa: E731
        self.assertEqual(self.titles(edit), ["Delta", "Alpha", "Beta", "Gamma"])
        self.assertEqual(self.stored("velkora_app_order"), [key(n) for n in ("Delta", "Alpha", "Beta", "Gamma")])

        handle = self.driver.find_elements(By.CSS_SELECTOR, "#edit-list .handle")[1]
        handle.send_keys(Keys.ARROW_DOWN)
        self.assertEqual(self.titles(edit), ["Delta", "Beta", "Alpha", "Gamma"])
        self.assertEqual(self.stored("velkora_app_order"), [key(n) for n in ("Delta", "Beta", "Alpha", "Gamma")])
        n = len(b.requests("/apps"))
        # A poll is answered while editing (the one after it starts only when it is done): the order stays.
        wait(self.driver, lambda: len(b.requests("/apps")) >= n + 2, "polling stopped while editing")
        self.assertEqual(self.titles(edit), ["Delta", "Beta", "Alpha", "Gamma"])

        self.click("#edit")
        self.assertEqual((self.text("apps-heading"), self.text("edit")), ("All Applications", "Edit"))
        self.assertEqual(self.titles(), ["Delta", "Beta", "Alpha", "Gamma"])
        self.open_page()
        self.wait_titles(["Delta", "Beta", "Alpha", "Gamma"])

        # New apps follow the saved ones, in the order of the answer; a vanished one leaves no gap.
        b.apps("Dev", [app(n, b.app_url(n)) for n in ("Epsilon", "Alpha", "Gamma", "Delta", "Zeta")])
        self.wait_titles(["Delta", "Alpha", "Gamma", "Epsilon", "Zeta"])
        self.assertEqual([t["id"] for t in self.tiles()], ["api-3", "api-1", "api-2", "api-0", "api-4"])

    # ---- cached tiles ----

    def test_cached_tiles_shown_until_the_first_answer(self):
        b = self.backend
        green = png_base64((30, 160, 90))
        b.apps("Cache", [app("Kept", b.app_url("Kept"), icon=green), app("Also kept", b.app_url("Also"))])
        self.open_page()
        self.wait_titles(["Kept", "Also kept"])
        self.assertEqual(len(self.stored("velkora_apps")), 2)

        b.fail_apps()
        n = len(b.requests("/apps"))
        self.open_page()
        self.assertEqual(self.titles(), ["Kept", "Also kept"])
        wait(self.driver, lambda: len(b.requests("/apps")) > n + 1, "no failed poll happened")
        self.assertEqual(self.titles(), ["Kept", "Also kept"], "a failed answer took the tiles away")
        self.assertEqual(self.tiles()[0]["icon"], "data:image/png;base64," + green)

        b.apps("Cache", [app("Fresh", b.app_url("Fresh"))], delay=3)
        self.driver.get(b.page_url + "/")
        self.assertEqual(self.titles(), ["Kept", "Also kept"])
        self.wait_titles(["Fresh"])

    # ---- viewer and recent apps ----

    def test_viewer_new_tab_and_recent_apps(self):
        b = self.backend
        b.apps("Dev", [app("Alpha", b.app_url("Alpha")), app("Beta", b.app_url("Beta")),
                       app("Docs", "newtab=1;" + b.app_url("Docs")), app("Nowhere", "none")])
        self.open_page()
        self.wait_titles(["Alpha", "Beta", "Docs", "Nowhere"])
        d = self.driver

        self.click('#pager .tile[data-id="api-0"]')
        wait(d, lambda: self.js("return document.getElementById('viewer').open"), "the viewer did not open")
        frame = d.find_element(By.ID, "viewer-frame")
        self.assertEqual((frame.get_attribute("src"), frame.get_attribute("title")), (b.app_url("Alpha"), "App viewer"))
        self.assertEqual(self.text("viewer-address"), b.app_url("Alpha"))
        d.switch_to.frame(frame)
        self.assertEqual(wait(d, lambda: d.find_element(By.ID, "app-name").text, "the app did not load"), "Alpha")
        d.switch_to.default_content()
        self.assertEqual(self.stored("velkora_opened_ids"), [["Alpha", b.app_url("Alpha")]])
        self.screenshot("desktop-viewer")
        self.click("#viewer-close")
        self.assertFalse(self.js("return document.getElementById('viewer').open"))

        self.click('#pager .tile[data-id="api-1"]')
        self.click("#viewer-recent")
        self.assertEqual(self.text("recents-heading"), "Recent Apps")
        cards = lambda: self.js("return [...document.querySelectorAll('#recent-list .recent-card')].map((c) => "  # noqa: E731
                                "[c.querySelector('.recent-name').textContent, c.querySelector('iframe').getAttribute('src')])")
        self.assertEqual(cards(), [["Beta", b.app_url("Beta")], ["Alpha", b.app_url("Alpha")]])
        self.screenshot("desktop-recent-apps")
        self.click('#recent-list .recent-card[data-id="api-0"] .recent-dismiss')
        self.assertEqual(cards(), [["Beta", b.app_url("Beta")]])
        self.assertEqual(self.stored("velkora_opened_ids"), [["Beta", b.app_url("Beta")]])
        self.click('#recent-list .recent-card[data-id="api-1"] .recent-open')
        self.assertFalse(self.js("return document.getElementById('recents').open"))
        self.assertEqual(d.find_element(By.ID, "viewer-frame").get_attribute("src"), b.app_url("Beta"))
        self.click("#viewer-close")

        self.click('#pager .tile[data-id="api-2"]')
        wait(d, lambda: len(d.window_handles) == 2, "no new tab opened")
        d.switch_to.window(d.window_handles[1])
        wait(d, lambda: d.current_url == b.app_url("Docs"), f"the new tab shows {d.current_url}")
        d.close()
        d.switch_to.window(d.window_handles[0])
        self.assertFalse(self.js("return document.getElementById('viewer').open"))
        self.click('#pager .tile[data-id="api-3"]')
        self.assertFalse(self.js("return document.getElementById('viewer').open"))
        self.assertEqual(self.stored("velkora_opened_ids"), [["Beta", b.app_url("Beta")]])

        self.click("#recent")
        self.click('#recent-list .recent-dismiss')
        self.assertEqual(cards(), [])
        self.assertTrue(self.visible("recent-empty"))
        self.assertEqual(self.text("recent-empty"), "No open apps")
        self.click("#recents-close")

    def test_recent_apps_follow_the_app_not_its_place_in_the_list(self):
        b = self.backend
        b.apps("Dev", [app("Alpha", b.app_url("Alpha")), app("Beta", b.app_url("Beta"))])
        self.open_page()
        self.wait_titles(["Alpha", "Beta"])
        for tile in ("api-0", "api-1"):
            self.click(f'#pager .tile[data-id="{tile}"]')
            self.click("#viewer-close")
        # A new deployment comes first in the answer: every app moves one place on.
        b.apps("Dev", [app("Zeta", b.app_url("Zeta")), app("Alpha", b.app_url("Alpha")), app("Beta", b.app_url("Beta"))])
        self.wait_titles(["Zeta", "Alpha", "Beta"])
        self.click("#recent")
        names = self.js("return [...document.querySelectorAll('#recent-list .recent-name')].map((n) => n.textContent)")
        self.assertEqual(names, ["Beta", "Alpha"])
        self.click('#recent-list .recent-card[data-id="api-1"] .recent-dismiss')
        self.assertEqual(self.stored("velkora_opened_ids"), [["Beta", b.app_url("Beta")]])
        self.click("#recents-close")

    def test_swipe_up_from_the_bottom_edge_opens_recent_apps(self):
        self.use(PHONE)
        self.open_page()
        h, w = PHONE["height"], PHONE["width"]
        cases = [("from the bottom edge", (w / 2, h - 10), (w / 2, h - 80), True),
                 ("from just inside the zone", (w / 2, h - 70), (w / 2, h - 130), True),
                 ("from above the zone", (w / 2, h - 90), (w / 2, h - 200), False),
                 ("too short", (w / 2, h - 10), (w / 2, h - 40), False),
                 ("more sideways than up", (40, h - 10), (w - 40, h - 80), False),
                 ("downwards", (w / 2, h - 60), (w / 2, h - 2), False)]
        for name, start, end, opens in cases:
            with self.subTest(name):
                self.touch_swipe(start, end)  # each touch is handled before the call returns
                self.assertEqual(self.js("return document.getElementById('recents').open"), opens)
                if opens:
                    self.screenshot("phone-recent-apps")
                    self.click("#recents-close")

    # ---- hostile input ----

    def test_hostile_labels_addresses_and_icons_stay_inert(self):
        b = self.backend
        pwn = f"fetch('{b.control_url}/__test/pwned')"
        svg = "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIG9ubG9hZD0iYWxlcnQoMSkiLz4="  # <svg onload=…>
        names = [f"<img src=x onerror=\"{pwn}\">", f"<script>{pwn}</script>Bold", "Quote\" onmouseover=\"x", "Plain"]
        hostile = [
            app(names[0], f"javascript:{pwn}", icon=f"\" onerror=\"{pwn}"),
            app(names[1], f"newtab=1;javascript:{pwn}", icon=svg),
            app(names[2], f" JaVaScRiPt:{pwn}", icon="iVBORw0KGgo\"><img src=x onerror=" + pwn + ">"),
            app(names[3], f"data:text/html,<script>{pwn}</script>", icon="data:image/svg+xml;base64," + svg),
        ]
        device = f"<b id=injected>Device</b><img src=x onerror=\"{pwn}\">"
        b.apps(device, hostile)
        self.open_page()
        self.wait_titles(names)
        self.assertEqual(self.text("device-name"), device)
        self.screenshot("desktop-hostile-labels")
        self.check_inert(names)

        # The same entries cached by an earlier visit, with a tampered colour and id, while "/apps" fails.
        cached = [{"id": f"api-{i}", "title": e["name"], "link": e["appUrl"], "icon": e["appIcon"],
                   "color": f"red; background: url({b.control_url}/__test/pwned)"} for i, e in enumerate(hostile)]
        cached.append({"id": "api-9\"><img src=x onerror=\"" + pwn + "\">", "title": "Bad id", "link": "", "icon": ""})
        b.fail_apps()
        self.open_page(storage={"velkora_apps": cached})
        self.assertEqual(self.titles(), names)
        self.assertEqual({t["plate"] for t in self.tiles()} <= set(page_palette()), True)
        self.check_inert(names)

    def check_inert(self, names):
        d = self.driver
        tiles = self.tiles()
        self.assertEqual([t["title"] for t in tiles], names)
        self.assertEqual([(t["tag"], t["icon"], t["defaultIcon"], t["elements"]) for t in tiles],
                         [("DIV", None, True, 6)] * len(names), "markup or icons got into the tiles")
        self.assertEqual(self.js("return document.querySelectorAll('#injected, img:not(.tile-icon img), script:not([type=module])').length"), 0)
        self.assertEqual(self.js("return window.__images"), [], "a hostile icon was put into the page")
        for tile in d.find_elements(By.CSS_SELECTOR, "#pager .tile"):
            tile.click()
        time.sleep(0.5)  # gives anything that was wrongly started the chance to run
        self.assertFalse(self.js("return document.getElementById('viewer').open"))
        self.assertEqual(len(d.window_handles), 1)
        self.assertEqual(self.backend.pwned(), 0, "hostile input ran")
        self.assertEqual(self.console_violations(), [], "hostile input tried to run")

    # ---- how it looks ----

    def test_screens_phone_tablet_desktop(self):
        b = self.backend
        colours = [(244, 114, 182), (96, 165, 250), (250, 204, 21), (52, 211, 153)]
        names = ["Grafana", "Node-RED", "Home Assistant", "Portainer", "", "MQTT Explorer", "InfluxDB",
                 "Camera Feed", "Zigbee2MQTT", "Pi-hole", "Jupyter", "Scheduler",
                 "A very long application name that does not fit", "Logs"]
        b.apps("Greenhouse Controller 7",
               [app(n, "none" if n == "Logs" else b.app_url(f"App{i}"), icon=png_base64(colours[i % 4]) if i % 3 == 0 else "none")
                for i, n in enumerate(names)])
        b.state("online")
        sydney = zoneinfo.ZoneInfo("Australia/Sydney")
        for screen in (PHONE, TABLET, DESKTOP):
            with self.subTest(screen["name"]):
                self.use(screen)
                self.open_page()
                wait(self.driver, lambda: len(self.tiles()) == len(names), "tiles missing")
                wait(self.driver, lambda: self.text("cloud-text") == "Cloud Online", "not online")
                wait(self.driver, lambda: not self.js("return document.getElementById('splash')"), "splash stays")
                self.screenshot(f"{screen['name']}-home")
                self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), screen["width"],
                                     "the page is wider than the screen")
                overlaps = self.js("""
                    const boxes = [...document.querySelectorAll('#pager .page:first-child .tile')].map((t) => t.getBoundingClientRect());
                    return boxes.some((a, i) => boxes.some((b, j) => i < j && a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1));""")
                self.assertFalse(overlaps, "tiles overlap")
                self.assertEqual(self.visible("clock-time"), screen is not PHONE)
                if screen is not PHONE:
                    now = datetime.datetime.now(sydney)
                    shown = [self.text("clock-time"), self.text("clock-date")]
                    expected = [[f"{t.hour % 12 or 12}:{t.minute:02d} {'am' if t.hour < 12 else 'pm'}",
                                 f"{t.day} {'Sept' if t.month == 9 else t.strftime('%b')}"] for t in (now, now - datetime.timedelta(minutes=1))]
                    self.assertIn(shown, expected)
        self.use(PHONE)
        self.open_page()
        self.click("#edit")
        self.screenshot("phone-edit")
        self.click("#edit")
        self.click('#pager .tile[data-id="api-0"]')
        wait(self.driver, lambda: self.js("return document.getElementById('viewer').open"), "the viewer did not open")
        self.screenshot("phone-viewer")


if __name__ == "__main__":
    unittest.main(verbosity=2)
