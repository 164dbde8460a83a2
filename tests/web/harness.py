"""What the browser tests stand on: the backend that serves the page and its fixtures, a headless Chromium, and
small helpers to read the page the way a person sees it.

Environment:
  VELKORA_WEB_BASE_URL      the page to test (default: a fixture_server.FixtureServer started here)
  VELKORA_WEB_CONTROL_URL   where the fixture control API answers (default: VELKORA_WEB_BASE_URL)
  VELKORA_WEB_AGENT_URL     instead, the release agent in the test sandbox (see AgentBackend for the rest)
  VELKORA_WEB_ARTIFACTS     where screenshots go (default: a temporary directory, printed)
  VELKORA_CHROMIUM, VELKORA_CHROMEDRIVER   the browser and its driver (default: Debian's)
"""
import base64
import http.client
import json
import os
import pathlib
import re
import socket
import struct
import tempfile
import unittest
import urllib.request
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

from fixture_server import FixtureServer, REPO

WAIT_S = 15


class Backend:
    """The page's server and the fixtures behind "/apps" and "/state"."""

    def __init__(self):
        base = os.environ.get("VELKORA_WEB_BASE_URL")
        self.server = None if base else FixtureServer()
        self.page_url = (base or self.server.base_url).rstrip("/")
        self.control_url = os.environ.get("VELKORA_WEB_CONTROL_URL", self.page_url).rstrip("/")

    @property
    def local(self):
        return self.server is not None

    def _call(self, method, path, value=None):
        data = None if value is None else json.dumps(value).encode()
        req = urllib.request.Request(self.control_url + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as response:
            body = response.read()
        return json.loads(body) if body else None

    def apps(self, device_name, entries, delay=0):
        self._call("PUT", "/__test/apps", {"deviceName": device_name, "list": entries, "delay": delay})

    def fail_apps(self, status=500):
        self._call("PUT", "/__test/apps", {"fail": True, "status": status})

    def state(self, value):
        self._call("PUT", "/__test/state", {"state": value})

    def fail_state(self):
        self._call("PUT", "/__test/state", {"fail": True})

    def requests(self, path=None):
        return [r for r in self._call("GET", "/__test/log") if path is None or r["path"] == path]

    def pwned(self):
        return self._call("GET", "/__test/hits")["pwned"]

    def reset(self):
        self._call("PUT", "/__test/reset", {})
        self.state("offline")
        self.apps("", [])

    def app_url(self, name):
        return f"{self.control_url}/__test/app?name={name}"

    def close(self):
        if self.server:
            self.server.close()


class AgentBackend(Backend):
    """The release agent itself, in the test sandbox (tests/web/agent_page_test.cpp starts it): "/apps" answers
    from the running containers of the real Docker Engine that carry the app labels and from the agent's
    configuration file; the engine is down when the agent's engine socket leads nowhere. The cloud never answers,
    so "/state" stays offline. App pages and the record of hostile input that ran come from a fixture server.

    Environment (set by the C++ test):
      VELKORA_WEB_AGENT_URL            the agent's page
      VELKORA_WEB_AGENT_CONFIG         its configuration file, whose agent id and secret are kept
      VELKORA_WEB_AGENT_ENGINE_LINK    the link through which the agent reaches the engine ("/var/run/docker.sock")
      VELKORA_WEB_AGENT_ENGINE_PROXY   where that link leads while the engine is up (the test's recording proxy)
      VELKORA_WEB_AGENT_LABEL          "name=value", carried by the containers made here: the proxy shows the agent
                                       only those
      VELKORA_TEST_DOCKER_SOCKET, VELKORA_TEST_IMAGE   the engine and its image (tests/env/with-docker-env.sh)
    """

    def __init__(self):
        env = os.environ
        self.pages = FixtureServer()
        self.server = None
        self.page_url = env["VELKORA_WEB_AGENT_URL"].rstrip("/")
        self.control_url = self.pages.base_url
        self.config = pathlib.Path(env["VELKORA_WEB_AGENT_CONFIG"])
        self.identity = self.config.read_text()
        self.link = env["VELKORA_WEB_AGENT_ENGINE_LINK"]
        self.proxy = env["VELKORA_WEB_AGENT_ENGINE_PROXY"]
        self.label = env["VELKORA_WEB_AGENT_LABEL"].split("=", 1)
        self.engine = env["VELKORA_TEST_DOCKER_SOCKET"]
        self.image = env["VELKORA_TEST_IMAGE"]
        self.containers = []

    def apps(self, device_name, entries, delay=0):
        if delay:
            raise unittest.SkipTest("the agent answers as soon as the engine does")
        self._remove_containers()
        # The engine lists the newest first.
        for entry in reversed(entries):
            self._run_container(entry)
        # Last, so that the new name shows only with all the new apps. Replaced whole, as the agent replaces it:
        # the agent reads it at every "/apps".
        text = self.identity + (f"device_name: {json.dumps(device_name)}\n" if device_name else "")
        scratch = self.config.with_name(self.config.name + ".new")
        scratch.write_text(text)
        os.replace(scratch, self.config)
        self._lead_engine_link_to(self.proxy)

    def fail_apps(self, status=500):
        if status != 500:
            raise unittest.SkipTest("the agent fails \"/apps\" with 500 only")
        self._lead_engine_link_to(self.proxy + ".gone")

    def state(self, value):
        if value != "offline":
            raise unittest.SkipTest("the agent goes online only with the cloud")

    def fail_state(self):
        raise unittest.SkipTest("the agent's \"/state\" does not fail")

    def requests(self, path=None):
        raise unittest.SkipTest("the agent keeps no record of the page's requests")

    def reset(self):
        self._call("PUT", "/__test/reset", {})
        self.apps("", [])

    def close(self):
        self._remove_containers()
        self._lead_engine_link_to(self.proxy)
        self.pages.close()

    def _engine(self, method, target, body=None):
        connection = _UnixConnection(self.engine)
        try:
            connection.request(method, "/v1.41" + target, body=None if body is None else json.dumps(body),
                               headers={"Content-Type": "application/json"})
            answer = connection.getresponse()
            text = answer.read()
        finally:
            connection.close()
        if answer.status >= 300 and answer.status != 304:
            raise RuntimeError(f"{method} {target}: {answer.status} {text!r}")

    def _run_container(self, entry):
        name = f"vk-page-{os.getpid()}-{len(self.containers)}"
        labels = {"plq.app.appUrl": entry["appUrl"], "plq.app.isVisible": "true" if entry["isVisible"] else "false",
                  "plq.app.appName": entry["name"], "plq.app.appIcon": entry["appIcon"], self.label[0]: self.label[1]}
        self.containers.append(name)
        self._engine("POST", "/containers/create?name=" + name,
                     {"Image": self.image, "Cmd": ["run-forever"], "Labels": labels})
        self._engine("POST", f"/containers/{name}/start")

    def _remove_containers(self):
        while self.containers:
            self._engine("DELETE", f"/containers/{self.containers.pop()}?force=1&v=1")

    def _lead_engine_link_to(self, target):
        scratch = self.link + ".new"
        if os.path.lexists(scratch):
            os.remove(scratch)
        os.symlink(target, scratch)
        os.replace(scratch, self.link)


class _UnixConnection(http.client.HTTPConnection):
    """HTTP on a Unix socket, as the Docker Engine's API is spoken."""

    def __init__(self, path):
        super().__init__("docker", timeout=120)
        self.socket_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.socket_path)


def make_backend():
    """The agent in the sandbox when the C++ test names it, else the fixture server or the given base URL."""
    return AgentBackend() if os.environ.get("VELKORA_WEB_AGENT_URL") else Backend()


def app(name, url="none", icon="none", visible=True):
    """One element of "/apps" list, with the four keys every listed app has."""
    return {"appIcon": icon, "appUrl": url, "isVisible": visible, "name": name}


def png_base64(rgb, size=48):
    """A small PNG (a white disc on a colour), Base64-encoded, as a deployment would put into the icon label."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    def pixel(x, y):
        inside = (x - size / 2 + 0.5) ** 2 + (y - size / 2 + 0.5) ** 2 < (size * 0.28) ** 2
        return b"\xff\xff\xff" if inside else bytes(rgb)
    rows = b"".join(b"\x00" + b"".join(pixel(x, y) for x in range(size)) for y in range(size))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    return base64.b64encode(png).decode()


def page_palette():
    """The 24 tile colours, read from the page's own script."""
    source = (REPO / "web/assets/index.js").read_text()
    block = re.search(r"const PALETTE = \[(.*?)\];", source, re.S).group(1)
    return re.findall(r'"(#[0-9a-f]{6})"', block)


def artifacts_dir():
    path = os.environ.get("VELKORA_WEB_ARTIFACTS")
    path = pathlib.Path(path) if path else pathlib.Path(tempfile.mkdtemp(prefix="velkora-web-"))
    path.mkdir(parents=True, exist_ok=True)
    return path


def start_browser():
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("VELKORA_CHROMIUM", "/usr/bin/chromium")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--hide-scrollbars",
                "--no-first-run", "--disable-extensions", "--lang=en-AU",
                # Nothing leaves the machine: the web font's service is unreachable, as on an offline device.
                "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(os.environ.get("VELKORA_CHROMEDRIVER", "/usr/bin/chromedriver"))
    driver = webdriver.Chrome(options=options, service=service)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": IMAGE_WATCH_JS})
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    return driver


def wait(driver, condition, message, timeout=WAIT_S):
    """Waits for a condition on the page; the condition's last truthy value is returned."""
    return WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda d: condition(), message)


# Records the source of every image that ever enters the page (window.__images), even one that fails to load
# and is swapped for the default icon at once.
IMAGE_WATCH_JS = """
window.__images = [];
new MutationObserver((records) => {
  for (const r of records) {
    const nodes = r.type === 'attributes' ? [r.target] : [...r.addedNodes];
    for (const n of nodes) {
      if (n.nodeType !== 1) continue;
      for (const img of [n, ...n.querySelectorAll('img')]) {
        if (img.tagName === 'IMG') window.__images.push(img.getAttribute('src'));
      }
    }
  }
}).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['src'] });
"""

# Reads the tiles of every page as plain data.
TILES_JS = """
return [...document.querySelectorAll(arguments[0])].map((t) => {
  const img = t.querySelector('.tile-icon img');
  return {
    id: t.dataset.id, tag: t.tagName, href: t.getAttribute('href'), target: t.getAttribute('target'),
    rel: t.getAttribute('rel'), title: t.querySelector('.tile-title').textContent,
    kind: t.querySelector('.tile-kind').textContent, icon: img ? img.getAttribute('src') : null,
    defaultIcon: !!t.querySelector('.tile-default'), plate: t.querySelector('.tile-icon').style.getPropertyValue('--plate'),
    elements: t.querySelectorAll('*').length, page: [...t.closest('#pager, #edit-list').children].indexOf(t.closest('.page')),
  };
});
"""
