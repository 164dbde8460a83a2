"""A stand-in for the agent's web server: serves web/ the way the build embeds it, and answers "/apps" and
"/state" from fixtures that the browser tests set through a small control API under "/__test/".

Control API (the same one a harness around the real agent would offer):
  PUT /__test/apps     body {"deviceName": "...", "list": [AppInfo...]} or {"fail": true, "status": 500},
                       optional "delay" (seconds before answering)
  PUT /__test/state    body {"state": "online"} or {"fail": true}
  GET /__test/log      the paths and headers of the requests seen so far, oldest first
  GET /__test/pwned    records that hostile input ran; GET /__test/hits tells how often
  GET /__test/app      a small app page (query "name" is its heading)
"""
import hashlib
import html
import json
import pathlib
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

REPO = pathlib.Path(__file__).resolve().parents[2]
WEB = REPO / "web"

CONTENT_TYPES = {
    "js": "application/javascript", "css": "text/css", "png": "image/png", "jpg": "image/jpeg",
    "jpeg": "image/jpeg", "html": "text/html", "json": "application/json",
}


def embedded_tree(web=WEB):
    """The files as the build embeds them (web/README.md): hashed bundle names, index.html pointing at them."""
    files = {}
    for path in sorted(web.rglob("*")):
        rel = path.relative_to(web).as_posix()
        if path.is_dir() or rel == "README.md" or rel.startswith("tools/"):
            continue
        files[rel] = path.read_bytes()
    page = files["index.html"]
    for source in ("assets/index.js", "assets/index.css"):
        body = files.pop(source)
        stem, ext = source.rsplit(".", 1)
        hashed = f"{stem}-{hashlib.sha256(body).hexdigest()[:8]}.{ext}"
        files[hashed] = body
        page = page.replace(f'"/{source}"'.encode(), f'"/{hashed}"'.encode())
    files["index.html"] = page
    return files


def compact(value):
    """JSON as the agent writes it: compact, keys in byte order."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


APP_PAGE = """<!doctype html><html lang="en"><head><meta charset="utf-8"><title>{name}</title>
<style>body{{margin:0;min-height:100vh;display:grid;place-items:center;font:500 48px system-ui;
background:linear-gradient(135deg,#fde68a,#f472b6);color:#3b0764}}</style></head>
<body><h1 id="app-name">{name}</h1></body></html>"""


class Fixtures:
    def __init__(self):
        self.lock = threading.Lock()
        self.apps = {"deviceName": "", "list": []}
        self.apps_fail = False
        self.apps_status = 500
        self.apps_delay = 0.0
        self.state = "offline"
        self.state_fail = False
        self.log = []
        self.pwned = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fixture"

    def log_message(self, *args):
        pass

    @property
    def fixtures(self):
        return self.server.fixtures

    def answer(self, status, body=b"", content_type=None, extra=()):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        if self.server.cors:
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Access-Control-Allow-Headers", "Accept, Content-Type, Authorization")
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def body_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length) or b"{}")

    def handle_any(self):
        path = urlsplit(self.path).path
        if path.startswith("/__test/"):
            return self.control(path)
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        if self.command == "OPTIONS" and self.server.cors:
            return self.answer(204)
        f = self.fixtures
        with f.lock:
            f.log.append({"path": path, "time": time.monotonic(), "headers": dict(self.headers.items())})
        if path == "/":
            return self.answer(200, self.server.tree["index.html"])
        if path == "/apps":
            with f.lock:
                fail, status, delay, apps = f.apps_fail, f.apps_status, f.apps_delay, f.apps
            if delay:
                time.sleep(delay)
            if fail:
                return self.answer(status, b"Failed to fetch app info")
            return self.answer(200, compact({"apps": apps}), "application/json")
        if path == "/state":
            with f.lock:
                fail, state = f.state_fail, f.state
            if fail:
                return self.answer(503, b"Service Unavailable")
            return self.answer(200, compact({"state": state}))
        body = self.server.tree.get(path[1:] if path.startswith("/") else path)
        if body is None:
            return self.answer(404, b"Not Found")
        ext = path.rsplit(".", 1)[-1]
        return self.answer(200, body, CONTENT_TYPES.get(ext, "application/octet-stream"))

    def control(self, path):
        f = self.fixtures
        query = parse_qs(urlsplit(self.path).query)
        if path == "/__test/apps" and self.command == "PUT":
            value = self.body_json()
            with f.lock:
                f.apps_fail = bool(value.get("fail"))
                f.apps_status = int(value.get("status", 500))
                f.apps_delay = float(value.get("delay", 0))
                if not f.apps_fail:
                    f.apps = {"deviceName": value.get("deviceName", ""), "list": value.get("list", [])}
            return self.answer(204)
        if path == "/__test/state" and self.command == "PUT":
            value = self.body_json()
            with f.lock:
                f.state_fail = bool(value.get("fail"))
                f.state = value.get("state", f.state)
            return self.answer(204)
        if path == "/__test/log":
            with f.lock:
                return self.answer(200, json.dumps(f.log).encode(), "application/json")
        if path == "/__test/pwned":
            with f.lock:
                f.pwned += 1
            return self.answer(204, extra=[("Access-Control-Allow-Origin", "*")])
        if path == "/__test/hits":
            with f.lock:
                return self.answer(200, json.dumps({"pwned": f.pwned}).encode(), "application/json")
        if path == "/__test/reset" and self.command == "PUT":
            with f.lock:
                f.log.clear()
                f.pwned = 0
            return self.answer(204)
        if path == "/__test/app":
            name = html.escape(query.get("name", ["App"])[0])
            return self.answer(200, APP_PAGE.format(name=name).encode(), "text/html")
        return self.answer(404, b"Not Found")

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_OPTIONS = handle_any


class FixtureServer:
    """Serves on 127.0.0.1 at a free port from construction until close()."""

    def __init__(self, cors=False):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.fixtures = Fixtures()
        self.httpd.tree = embedded_tree()
        self.httpd.cors = cors
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


if __name__ == "__main__":
    server = FixtureServer()
    print(f"serving web/ on {server.base_url}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        server.close()
