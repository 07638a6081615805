"""The catalog of a configured index: PEP 691 JSON and PEP 503 HTML pages, newest version by
PEP 440 from file names, summaries from PEP 658 metadata or the index's JSON document, each
compared with a plain-Python rendering; bad settings give errors naming the setting."""

import email.parser
import html.parser
import json
import os
import re
import socket
import urllib.error
import urllib.parse
import urllib.request

import pytest
from packaging.version import InvalidVersion, Version

import threading
import time

from tls_index import TlsIndex, drip

TOKEN = "s3cr3t-t0ken-4711"
ACCEPT = "application/vnd.pypi.simple.v1+json, text/html;q=0.01"


class Anchors(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.found, self._open = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self._open = [dict(attrs), ""]

    def handle_data(self, data):
        if self._open is not None:
            self._open[1] += data

    def handle_endtag(self, tag):
        if tag == "a" and self._open is not None:
            self.found.append((self._open[0], self._open[1].strip()))
            self._open = None


def plain_catalog(ww, index_url, prefix="talvex-ext-"):
    """The catalog of *index_url* in plain Python: urllib, json / html.parser, packaging."""
    def get(url, accept=ACCEPT):
        with urllib.request.urlopen(urllib.request.Request(url, headers={"Accept": accept}), timeout=10) as r:
            return r.read(), r.headers.get_content_type(), r.geturl()

    def anchors(body):
        parser = Anchors()
        parser.feed(body.decode())
        return parser.found

    body, kind, _ = get(index_url)
    names = ([p["name"] for p in json.loads(body)["projects"]] if kind.endswith("json")
             else [text for _, text in anchors(body)])
    names = sorted((n for n in names if ww.is_user_visible_extension_package(n, prefix=prefix)), key=str.lower)
    entries = []
    for name in names:
        key = re.sub(r"[-_.]+", "-", name).lower()
        body, kind, final = get(urllib.parse.urljoin(index_url, key + "/"))
        if kind.endswith("json"):
            files = [(f["filename"], urllib.parse.urljoin(final, f["url"]), bool(f.get("yanked")),
                      bool(f.get("core-metadata") or f.get("dist-info-metadata"))) for f in json.loads(body)["files"]]
        else:
            files = [(text, urllib.parse.urljoin(final, a["href"]), "data-yanked" in a,
                      a.get("data-core-metadata", a.get("data-dist-info-metadata", "false")) != "false")
                     for a, text in anchors(body)]
        releases = []
        for filename, url, yanked, meta in files:
            stem = filename[:-4] if filename.endswith(".whl") else filename.rsplit(".tar.gz", 1)[0]
            text = stem.split("-")[1] if filename.endswith(".whl") else stem.rsplit("-", 1)[1]
            try:
                releases.append((Version(text), meta, url, yanked, text))
            except InvalidVersion:
                pass
        releases = [r for r in releases if not r[3]]
        pick = max([r for r in releases if not r[0].is_prerelease] or releases, key=lambda r: (r[0], r[1]), default=None)
        summary = ""
        try:
            if pick and pick[1]:
                text = get(pick[2].split("#")[0] + ".metadata")[0].decode()
                summary = email.parser.HeaderParser().parsestr(text).get("Summary") or ""
            elif index_url.rstrip("/").endswith("/+simple"):  # devpi: the release's JSON document
                url = f"{index_url.rstrip('/').removesuffix('/+simple')}/{key}/{pick[4]}"
                summary = (json.loads(get(url, "application/json")[0])["result"].get("summary") or "") if pick else ""
            else:
                root = index_url.rstrip("/").removesuffix("/simple")
                summary = json.loads(get(f"{root}/pypi/{name}/json")[0])["info"].get("summary") or ""
        except urllib.error.HTTPError:
            pass
        version = str(pick[0]) if pick else ""
        entries.append({"id": name, "name": ww.display_name_from_pypi_package(name), "version": version,
                        "package": name, "description": summary,
                        "raw": {"name": name, "version": version, "summary": summary, "files": [f[0] for f in files]}})
    return entries


# project -> [(file name, yanked, core metadata)], and the summaries the index serves
PROJECTS = {
    "talvex-ext-alpha": [("talvex_ext_alpha-1.0-py3-none-any.whl", False, True),
                         ("talvex_ext_alpha-1.1-py3-none-any.whl", True, True),
                         ("talvex_ext_alpha-2.0b1-py3-none-any.whl", False, False),
                         ("talvex-ext-alpha-0.9.tar.gz", False, False)],
    "Talvex_Ext.Beta": [("talvex_ext_beta-3.0rc1-py3-none-any.whl", False, False),
                        ("talvex_ext_beta-0.5.tar.gz", True, False)],
    "talvex-ext-sdk": [("talvex_ext_sdk-1.0-py3-none-any.whl", False, False)],
    "numpy": [("numpy-2.0-py3-none-any.whl", False, False)],
}
EXPECTED = {"talvex-ext-alpha": ("1.0", "Alpha & friends"), "Talvex_Ext.Beta": ("3.0rc1", "Beta from JSON")}


# A listing of many pieces: extensions (in the spellings indexes use) among look-alikes and fillers.
BIG_NAMES = [f"{'TALVEX_Ext.' if i % 3 else 'talvex-ext-'}tool{i}" if i % 997 == 0 else
             (f"talvexext{i}" if i % 7 == 0 else f"project-{i}-{'x' * (i % 40)}") for i in range(60000)]


@pytest.fixture(scope="module")
def index_server():
    """One local server holding the same projects as PEP 691 JSON (/json/) and PEP 503 HTML (/html/)."""
    server = TlsIndex(None, None, tls=False)
    for fmt in ("json", "html"):
        root = f"/{fmt}"
        names = list(PROJECTS)
        if fmt == "json":
            server.route(f"{root}/simple/", {"meta": {"api-version": "1.0"}, "projects": [{"name": n} for n in names]},
                         Content_Type="application/vnd.pypi.simple.v1+json")
        else:
            links = "".join(f'<a href="{re.sub(r"[-_.]+", "-", n).lower()}/">{n}</a>\n' for n in names)
            server.route(f"{root}/simple/", f"<html><body><!-- <a href='x/'>talvex-ext-comment</a> -->{links}</body></html>".encode(),
                         Content_Type="text/html")
        for name, files in PROJECTS.items():
            key = re.sub(r"[-_.]+", "-", name).lower()
            page = f"{root}/simple/{key}/"
            if fmt == "json":
                server.route(page, {"meta": {"api-version": "1.0"}, "name": key, "files": [
                    {"filename": f, "url": f"../../files/{f}#sha256=00", "hashes": {}, "yanked": y,
                     "core-metadata": m} for f, y, m in files]}, Content_Type="application/vnd.pypi.simple.v1+json")
            else:
                links = "".join(f'<a href="../../files/{f}#sha256=00"{" data-yanked=\"\"" if y else ""}'
                                f'{" data-core-metadata=\"true\"" if m else ""}>{f}</a><br>\n' for f, y, m in files)
                server.route(page, f"<html><body>{links}</body></html>".encode(), Content_Type="text/html")
            for f, _, m in files:
                if m:
                    server.route(f"{root}/files/{f}.metadata",
                                 f"Metadata-Version: 2.1\nName: {name}\nSummary: Alpha & friends\n".encode(),
                                 Content_Type="text/plain")
        server.route(f"{root}/pypi/Talvex_Ext.Beta/json", {"info": {"summary": "Beta from JSON"}})
    server.route("/bin/simple/", b"\x00\x01", Content_Type="application/octet-stream")
    big = "".join(f'<a href="/x/">{name}</a>\n' for name in BIG_NAMES).encode()
    server.route("/big/simple/", big, Content_Type="text/html")  # gzip, as asked for
    server.route("/big-plain/simple/", big, Content_Type="text/html; charset=utf-8", Content_Encoding="identity")

    def to_login(handler):
        handler.send_response(302)
        handler.send_header("Location", "/login")
        handler.send_header("Content-Length", "0")
        handler.end_headers()

    server.route("/sso/simple/", to_login)
    server.route("/login", b"<html><form>sign in</form></html>", Content_Type="text/html")
    server.route("/drip/simple/", {"projects": [{"name": "talvex-ext-slow"}]}, Content_Type="application/json")
    server.route("/drip/simple/talvex-ext-slow/", drip(server, b"{" + b" " * 200 + b"}", every=0.5))
    yield server
    server.close()


@pytest.fixture
def local_index(index_server):
    return f"http://127.0.0.1:{index_server.port}"


@pytest.fixture
def configured(ww, monkeypatch):
    """Sets pip's index (uv left unconfigured) and records any request to the public index."""
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("UV_NO_CONFIG", "1")
    for key in ("UV_DEFAULT_INDEX", "UV_INDEX_URL", "UV_CONFIG_FILE", "PIP_INDEX_URL", "HTTP_PROXY", "http_proxy"):
        monkeypatch.delenv(key, raising=False)
    monkeypatch.setattr(ww, "prefer_uv", lambda: False)
    public = []
    monkeypatch.setattr(ww, "_http_json", lambda url, **kw: public.append(url))
    yield lambda url: monkeypatch.setenv("PIP_INDEX_URL", url)
    assert public == []


@pytest.mark.parametrize("fmt", ["json", "html"])
def test_catalog_of_a_configured_index_equals_the_plain_rendering(ww, local_index, configured, fmt):
    url = f"{local_index}/{fmt}/simple/"
    configured(url)
    entries = ww.list_pypi_talvex_extensions(timeout=10)
    assert entries == plain_catalog(ww, url)
    assert {e["package"]: (e["version"], e["description"]) for e in entries} == EXPECTED
    assert [e["package"] for e in ww.list_pypi_talvex_extensions(timeout=10, fetch_metadata=False, max_packages=1)] \
        == ["talvex-ext-alpha"]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# (index URL, part of the message)
BAD_SETTINGS = [
    ("file:///srv/simple/", "is not an http or https URL"),
    ("{root}/bin/simple/", "answered with application/octet-stream, not a simple index"),
    ("{root}/sso/simple/", "redirected to {root}/login, which lists no projects (a login page?)"),
    ("http://127.0.0.1:{closed}/simple/", "could not be read"),
    (f"http://talvex:{TOKEN}@127.0.0.1:{{closed}}/simple/", "http://talvex:****@127.0.0.1:{closed}/simple/"),
]


@pytest.mark.parametrize("url, says", BAD_SETTINGS)
def test_bad_settings_name_the_setting_and_never_reach_the_public_index(ww, local_index, configured, url, says):
    names = {"root": local_index, "closed": closed_port()}
    configured(url.format(**names))
    with pytest.raises(RuntimeError) as caught:
        ww.list_pypi_talvex_extensions(timeout=5)
    message = str(caught.value)
    assert says.format(**names) in message and "(environment variable PIP_INDEX_URL)" in message
    assert TOKEN not in message


@pytest.mark.parametrize("root", ["big", "big-plain"])
def test_listing_of_many_pieces_equals_the_plain_rendering(ww, local_index, configured, root):
    url = f"{local_index}/{root}/simple/"
    configured(url)
    parser = Anchors()
    parser.feed(urllib.request.urlopen(url, timeout=10).read().decode())
    want = sorted((t for _, t in parser.found if ww.is_user_visible_extension_package(t)), key=str.lower)
    got = ww.list_pypi_talvex_extensions(timeout=10, fetch_metadata=False, max_packages=0)
    assert [e["package"] for e in got] == want and len(want) == 61


@pytest.mark.parametrize("opener", [False, True])
def test_configured_index_is_read_on_kept_connections_unless_urllib_is_changed(ww, index_server, local_index,
                                                                               configured, opener, monkeypatch):
    url = f"{local_index}/json/simple/"
    configured(url)
    want = plain_catalog(ww, url)  # urlopen's first call installs urllib's default opener: undone here
    # An installed opener is urllib's to use, one connection per request.
    monkeypatch.setattr(urllib.request, "_opener", urllib.request.build_opener() if opener else None)
    connections, requests = index_server.connections, len(index_server.requests)
    assert ww.list_pypi_talvex_extensions(timeout=10) == want
    made, asked = index_server.connections - connections, len(index_server.requests) - requests
    assert asked >= 5 and (made == asked if opener else made < asked)


def test_a_dripping_project_page_ends_with_the_listing(ww, local_index, configured, monkeypatch):
    """The page sends a byte every half second, so no read ever times out: only the
    listing's wall-clock deadline ends it, and no worker is left reading after."""
    configured(f"{local_index}/drip/simple/")
    monkeypatch.setattr(urllib.request, "_opener", None)
    threads = threading.active_count()
    start = time.monotonic()
    entries = ww.list_pypi_talvex_extensions(timeout=3)
    assert time.monotonic() - start < 8.5
    assert [(e["package"], e["version"]) for e in entries] == [("talvex-ext-slow", "")]
    for _ in range(40):
        if threading.active_count() <= threads:
            break
        time.sleep(0.1)
    assert threading.active_count() <= threads
