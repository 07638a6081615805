"""The site's network settings: pip's and uv's own rules, what every installer run is handed,
credentials kept out of sight, and real pip and uv installing from local pypiservers
configured each way with the other installer left unconfigured."""

import base64
import json
import logging
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from e2e_support import build_wheel, create_environment, find_uv, scrubbed_environ, uv_directory

P, U, X = "https://pip.test/simple/", "https://uv.test/simple/", "https://other.test/simple/"
TOKEN = "s3cr3t-t0ken-4711"


@pytest.fixture
def site(tmp_path, monkeypatch):
    """No installer or proxy settings of the machine; home and configuration folders under tmp_path,
    the current directory tmp_path/project/sub."""
    for key in list(os.environ):
        if key.upper().startswith(("PIP_", "UV_")) or key.lower().endswith("_proxy"):
            monkeypatch.delenv(key)
    for key, sub in (("HOME", "home"), ("USERPROFILE", "home"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_CONFIG_DIRS", "etc-xdg"), ("APPDATA", "appdata"), ("PROGRAMDATA", "programdata")):
        monkeypatch.setenv(key, str(tmp_path / sub))
    (tmp_path / "project" / "sub").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "project" / "sub")
    return tmp_path


# Where the tables' POSIX files are on Windows.
WINDOWS_PLACES = {
    "config/pip/pip.conf": "appdata/pip/pip.ini", "etc-xdg/pip/pip.conf": "programdata/pip/pip.ini",
    "home/.pip/pip.conf": "home/pip/pip.ini", "config/uv/uv.toml": "appdata/uv/uv.toml",
    "etc-xdg/uv/uv.toml": "programdata/uv/uv.toml",
}


def place(root: Path, rel: str) -> Path:
    return root / (WINDOWS_PLACES.get(rel, rel) if os.name == "nt" else rel)


def placed(root: Path, text: str) -> str:
    """*text* with each @relative/path replaced by that file's place under *root*."""
    return re.sub(r"@(\S+)", lambda m: str(place(root, m.group(1))), text)


def write_files(root: Path, files: dict) -> None:
    for rel, text in files.items():
        path = place(root, rel)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text.format(P=P, U=U, X=X), encoding="utf-8")


# (case, environment, files under tmp_path, pip's index and source, uv's index and source)
RESOLVER_CASES = [
    ("pip environment", {"PIP_INDEX_URL": P}, {}, (P, "environment variable PIP_INDEX_URL"), None),
    ("pip environment over file", {"PIP_INDEX_URL": P}, {"config/pip/pip.conf": "[global]\nindex-url = {X}\n"},
     (P, "environment variable PIP_INDEX_URL"), None),
    ("pip [install] over [global]", {}, {"config/pip/pip.conf": "[global]\nindex-url = {X}\n[install]\nindex_url = {P}\n"},
     (P, "pip configuration file @config/pip/pip.conf"), None),
    ("pip [install] of a system file over [global] of the user's", {},
     {"etc-xdg/pip/pip.conf": "[install]\nindex-url = {P}\n", "config/pip/pip.conf": "[global]\nindex-url = {X}\n"},
     (P, "pip configuration file @etc-xdg/pip/pip.conf"), None),
    ("pip user file over system file", {},
     {"etc-xdg/pip/pip.conf": "[global]\nindex-url = {X}\n", "home/.pip/pip.conf": "[global]\nindex-url = {P}\n"},
     (P, "pip configuration file @home/.pip/pip.conf"), None),
    ("PIP_CONFIG_FILE named", {"PIP_CONFIG_FILE": "@named.conf"},
     {"named.conf": "[global]\nindex-url = {P}\n", "config/pip/pip.conf": "[install]\nindex-url = {X}\n"},
     (P, "pip configuration file @named.conf"), None),
    ("PIP_CONFIG_FILE os.devnull", {"PIP_CONFIG_FILE": os.devnull},
     {"config/pip/pip.conf": "[global]\nindex-url = {X}\n"}, None, None),
    ("uv default over deprecated form", {"UV_DEFAULT_INDEX": U, "UV_INDEX_URL": X}, {}, None,
     (U, "environment variable UV_DEFAULT_INDEX")),
    ("uv deprecated form", {"UV_INDEX_URL": U}, {}, None, (U, "environment variable UV_INDEX_URL")),
    ("uv [[index]] default", {}, {"config/uv/uv.toml": '[[index]]\nurl = "{X}"\n[[index]]\nurl = "{U}"\ndefault = true\n'},
     None, (U, "uv configuration file @config/uv/uv.toml")),
    ("uv [pip] index-url", {}, {"config/uv/uv.toml": 'index-url = "{X}"\n[pip]\nindex-url = "{U}"\n'},
     None, (U, "uv configuration file @config/uv/uv.toml")),
    ("uv user file over system file", {},
     {"config/uv/uv.toml": 'index-url = "{U}"\n', "etc-xdg/uv/uv.toml": 'index-url = "{X}"\n'},
     None, (U, "uv configuration file @config/uv/uv.toml")),
    ("uv environment over file", {"UV_DEFAULT_INDEX": U}, {"config/uv/uv.toml": 'index-url = "{X}"\n'},
     None, (U, "environment variable UV_DEFAULT_INDEX")),
    ("UV_NO_CONFIG", {"UV_NO_CONFIG": "1"}, {"config/uv/uv.toml": 'index-url = "{X}"\n', "project/uv.toml": 'index-url = "{X}"\n'},
     None, None),
    ("uv project pyproject.toml, found upward, over the user's file", {},
     {"project/pyproject.toml": '[tool.uv]\nindex-url = "{U}"\n', "project/sub/pyproject.toml": '[project]\nname = "x"\n',
      "config/uv/uv.toml": '[[index]]\nurl = "{X}"\ndefault = true\n'}, None, (U, "uv configuration file @project/pyproject.toml")),
    ("uv project uv.toml over pyproject.toml", {},
     {"project/uv.toml": '[pip]\nindex-url = "{U}"\n', "project/pyproject.toml": '[tool.uv]\nindex-url = "{X}"\n'},
     None, (U, "uv configuration file @project/uv.toml")),
    ("UV_CONFIG_FILE", {"UV_CONFIG_FILE": "@named.toml"},
     {"named.toml": 'index-url = "{U}"\n', "config/uv/uv.toml": 'index-url = "{X}"\n'},
     None, (U, "uv configuration file @named.toml")),
]


@pytest.mark.parametrize("case, env, files, pip, uv", RESOLVER_CASES, ids=[c[0] for c in RESOLVER_CASES])
def test_resolver_follows_each_installers_rules(ww, site, monkeypatch, case, env, files, pip, uv):
    write_files(site, files)
    for key, value in env.items():
        monkeypatch.setenv(key, placed(site, value))
    for got, want in ((ww._pip_index_settings()["index"], pip), (ww._uv_index_settings()["index"], uv)):
        assert got == (want and {"url": want[0], "source": placed(site, want[1])})


def test_extra_indexes_and_unreadable_files(ww, site, monkeypatch, caplog):
    monkeypatch.setenv("UV_INDEX", f"mirror={X} {P}")
    write_files(site, {"config/pip/pip.conf": "[global]\nextra-index-url =\n  {X}\n  {U}\n",
                       "etc-xdg/pip/pip.conf": "[global\nindex-url = {P}\n",  # malformed
                       "config/uv/uv.toml": 'index-url = "{U}\n'})  # malformed
    with caplog.at_level(logging.WARNING, logger=ww.__name__):
        pip, uv = ww._pip_index_settings(), ww._uv_index_settings()
    assert pip["index"] is None and [e["url"] for e in pip["extra_indexes"]] == [X, U]
    assert uv["index"] is None and [e["url"] for e in uv["extra_indexes"]] == [X, P]
    warned = " ".join(r.getMessage() for r in caplog.records)
    assert str(place(site, "etc-xdg/pip/pip.conf")) in warned and str(place(site, "config/uv/uv.toml")) in warned


# (case, environment, what _installer_environment adds; None: the uv trust pair)
HANDOVER_CASES = [
    ("pip configured", {"PIP_INDEX_URL": P, "PIP_EXTRA_INDEX_URL": X},
     {"UV_DEFAULT_INDEX": P, "UV_INDEX": X, None: None}),
    ("uv configured", {"UV_DEFAULT_INDEX": U, "UV_INDEX": X}, {"PIP_INDEX_URL": U, "PIP_EXTRA_INDEX_URL": X, None: None}),
    ("both configured", {"PIP_INDEX_URL": P, "UV_DEFAULT_INDEX": U}, {None: None}),
    ("nothing configured", {}, {None: None}),
    ("the user's uv trust", {"UV_NATIVE_TLS": "0"}, {}),
    ("urllib's proxy", {"TALVEX_TEST_PROXIES": "1"},
     {"https_proxy": "http://proxy.test:3128", "HTTPS_PROXY": "http://proxy.test:3128",
      "no_proxy": "intranet.test", "NO_PROXY": "intranet.test", None: None}),
    ("a proxy of the environment", {"TALVEX_TEST_PROXIES": "1", "HTTP_PROXY": "http://own.test:1"}, {None: None}),
]


@pytest.mark.parametrize("case, env, added", HANDOVER_CASES, ids=[c[0] for c in HANDOVER_CASES])
def test_installer_environment_hands_settings_over(ww, site, monkeypatch, case, env, added):
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("UV_NO_CONFIG", "1")
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    system = {"https": "http://proxy.test:3128", "no": "intranet.test"}
    monkeypatch.setattr(urllib.request, "getproxies",
                        lambda: dict(system) if "TALVEX_TEST_PROXIES" in os.environ else {})
    before = dict(os.environ)
    after = ww._installer_environment(dict(before))
    if None in added:
        added = {k: v for k, v in added.items() if k} | {"UV_SYSTEM_CERTS": "1", "UV_NATIVE_TLS": "1"}
    if os.name == "nt":
        added = {k: v for k, v in added.items() if k.isupper()}
    assert {k: v for k, v in after.items() if before.get(k) != v} == added


def test_every_installer_run_gets_the_environment(ww, site, monkeypatch):
    monkeypatch.setenv("PIP_INDEX_URL", f"https://talvex:{TOKEN}@pip.test/simple/")
    probe = "import json, os; print(json.dumps({k: os.environ.get(k) for k in ('UV_DEFAULT_INDEX', 'UV_SYSTEM_CERTS')}))"
    result = ww._run([sys.executable, "-c", probe])
    assert json.loads(result.stdout) == {"UV_DEFAULT_INDEX": os.environ["PIP_INDEX_URL"], "UV_SYSTEM_CERTS": "1"}
    assert TOKEN not in " ".join(result.command)


def test_settings_functions_do_not_leak(ww, site, monkeypatch):
    import gc
    import tracemalloc

    monkeypatch.setenv("PIP_INDEX_URL", f"https://talvex:{TOKEN}@pip.test/simple/")
    write_files(site, {"config/pip/pip.conf": "[global]\nextra-index-url = {X}\n",
                       "config/uv/uv.toml": '[[index]]\nurl = "{U}"\n'})

    def action():
        ww._installer_environment({})
        ww._site_network_settings()
        ww._redact_text(ww._redact_url(os.environ["PIP_INDEX_URL"]))

    def growth(rounds):
        gc.collect()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(rounds):
                action()
            gc.collect()
            return tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()

    for _ in range(200):
        action()
    # configparser's caches add a constant; a leak (one small object a call is 32 bytes and more)
    # grows with the number of calls.
    assert growth(4000) - growth(1000) < 64 * 1024


REDACTIONS = [
    ("https://user:pass@host/simple/", "https://user:****@host/simple/"),
    (f"https://{TOKEN}@host:8443/simple/", "https://****@host:8443/simple/"),
    ("https://user:@host/", "https://user:****@host/"),
    ("https://us%40er:p%40ss@host/", "https://us%40er:****@host/"),
    ("https://host/simple/", "https://host/simple/"),
]


@pytest.mark.parametrize("url, shown", REDACTIONS)
def test_credentials_are_redacted_as_pip_shows_them(ww, url, shown):
    assert ww._redact_url(url) == shown
    assert ww._redact_text(f"HTTP 401 for {url}: denied") == f"HTTP 401 for {shown}: denied"


# --- real installers against local pypiservers ----------------------------------------------------

CHILD = r"""
import importlib.metadata as md, json, logging, os, sys, urllib.request
from talvex.core.extensions import wheelwork as ww
if os.environ.get("TALVEX_TEST_SYSTEM_PROXIES"):  # a proxy set in the system's settings only
    urllib.request.getproxies = lambda: {"https": os.environ["TALVEX_TEST_SYSTEM_PROXIES"]}
logs = []
handler = logging.Handler()
handler.emit = lambda record: logs.append(record.getMessage())
logging.getLogger(ww.__name__).addHandler(handler)
logging.getLogger(ww.__name__).setLevel(logging.DEBUG)
result = ww.run_install(sys.argv[1])
versions = {n: next((d.version for d in md.distributions(name=n)), None) for n in sys.argv[2:]}
print("@@" + json.dumps({"ok": result.ok, "command": list(result.command), "output": result.stdout + result.stderr,
                         "versions": versions, "logs": logs, "uv": ww.prefer_uv(),
                         "index": ww._redact_url(ww._installer_index()["url"])}))
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The wheels the local servers serve: (name, version, requirements, summary given on upload)
MIRROR_WHEELS = [("talvex-ext-mirrored", "1.2", ("talvex-ext-helper",), "Mirrored on the site's own index"),
                 ("talvex-ext-helper", "1.0", (), "")]


def wait_for(url: str) -> None:
    deadline = time.monotonic() + 120  # devpi-server takes seconds to start on a busy machine
    while True:
        try:
            urllib.request.urlopen(url, timeout=2).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


@pytest.fixture(scope="module")
def pypiserver(tmp_path_factory):
    """Two pypiservers on 127.0.0.1 serving the same wheels: (open index, index with basic auth)."""
    pytest.importorskip("pypiserver")
    passlib = pytest.importorskip("passlib.apache")
    root = tmp_path_factory.mktemp("mirror")
    packages = root / "packages"
    for name, version, requires, _ in MIRROR_WHEELS:
        build_wheel(packages, name, version, requires)
    htpasswd = passlib.HtpasswdFile(str(root / "htpasswd"), new=True)
    htpasswd.set_password("talvex", TOKEN)
    htpasswd.save()
    servers, urls = [], []
    for auth in (["-P", ".", "-a", "."], ["-P", str(root / "htpasswd"), "-a", "download,list,update"]):
        port = free_port()
        servers.append(subprocess.Popen(
            [sys.executable, "-m", "pypiserver", "run", "-i", "127.0.0.1", "-p", str(port), "--disable-fallback",
             *auth, str(packages)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        urls.append(f"http://127.0.0.1:{port}/simple/")
    try:
        for url in urls:
            wait_for(url.replace("/simple/", "/health"))
        yield urls[0], urls[1].replace("http://", f"http://talvex:{TOKEN}@")
    finally:
        for server in servers:
            server.terminate()
            server.wait(30)


BOUNDARY = "talvex-upload-5c1e0b9d4f7a"


@pytest.fixture(scope="session")
def devpi(tmp_path_factory):
    """devpi-server on 127.0.0.1 (no mirror of the public index, offline) with a private index without
    bases holding the same wheels, made through its JSON API: (index, index with the user's password)."""
    pytest.importorskip("devpi_server")
    root, port = tmp_path_factory.mktemp("devpi"), free_port()
    base = f"http://127.0.0.1:{port}"
    command = [sys.executable, "-c", "import sys; from devpi_server.{0} import {1}; sys.exit({1}())"]

    def devpi_command(module, function, *args):
        return [*command[:2], command[2].format(module, function), "--serverdir", str(root / "server"), *args]

    subprocess.run(devpi_command("init", "init", "--no-root-pypi"), check=True, capture_output=True, timeout=300)
    server = subprocess.Popen(devpi_command("main", "main", "--host", "127.0.0.1", "--port", str(port), "--offline-mode"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    auth = "Basic " + base64.b64encode(f"talvex:{TOKEN}".encode()).decode()

    def send(path, data, content_type="application/json"):
        request = urllib.request.Request(base + path, data=data, method="PUT" if content_type.endswith("json") else "POST",
                                         headers={"Content-Type": content_type, "Accept": "application/json",
                                                  "Authorization": auth})
        urllib.request.urlopen(request, timeout=60).close()

    try:
        wait_for(base + "/+api")
        send("/talvex", json.dumps({"password": TOKEN, "email": "talvex@example.invalid"}).encode())
        send("/talvex/private", json.dumps({"type": "stage", "bases": [], "volatile": True}).encode())
        for name, version, requires, summary in MIRROR_WHEELS:  # as an upload tool sends them
            wheel = build_wheel(root / "packages", name, version, requires)
            fields = {":action": "file_upload", "name": name, "version": version, "summary": summary}
            body = b"".join(f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
                            for k, v in fields.items())
            body += (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="content"; filename="{wheel.name}"\r\n\r\n'.encode()
                     + wheel.read_bytes() + f"\r\n--{BOUNDARY}--\r\n".encode())
            send("/talvex/private/", body, f"multipart/form-data; boundary={BOUNDARY}")
        yield f"{base}/talvex/private/+simple/", f"http://talvex:{TOKEN}@127.0.0.1:{port}/talvex/private/+simple/"
    finally:
        server.terminate()
        server.wait(30)


@pytest.fixture
def server(request):
    """The local server a test is parametrised with ("pypiserver" or "devpi")."""
    return request.getfixturevalue(request.param)


SERVERS = ["pypiserver", "devpi"]


@pytest.fixture(scope="module")
def private_python(tmp_path_factory):
    return create_environment(tmp_path_factory.mktemp("private"))


def installer_environ(tmp_path: Path, installer: str) -> dict:
    """The environment of a child that installs with *installer* ("uv" on PATH, else pip only),
    with no installer settings, home and caches under *tmp_path*, and nothing but the loopback
    reachable without a proxy."""
    child_env = scrubbed_environ()
    path = [e for e in os.environ["PATH"].split(os.pathsep) if e and not os.path.exists(os.path.join(e, "uv"))]
    if installer == "uv":
        uv = find_uv()
        if uv is None:
            pytest.skip("uv is not installed")
        path.insert(0, str(uv_directory(tmp_path, uv)))
    for d in ("home", "config", "cache"):
        (tmp_path / d).mkdir(exist_ok=True)
    child_env.update(HOME=str(tmp_path / "home"), XDG_CONFIG_HOME=str(tmp_path / "config"),
                     XDG_CONFIG_DIRS=str(tmp_path / "etc"), XDG_CACHE_HOME=str(tmp_path / "cache"),
                     PATH=os.pathsep.join(path), PIP_CONFIG_FILE=os.devnull, PIP_NO_INPUT="1",
                     PIP_DISABLE_PIP_VERSION_CHECK="1", UV_CACHE_DIR=str(tmp_path / "cache" / "uv"),
                     UV_PYTHON_DOWNLOADS="never", UV_NO_PROGRESS="1", PYTHONNOUSERSITE="1",
                     NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost")
    for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):  # anything but the loopback meets a closed port
        child_env[var] = child_env[var.lower()] = "http://127.0.0.1:9"
    return child_env


# (case, installer that runs, environment, files under the work folder)
INSTALL_CASES = [
    ("uv, pip environment", "uv", {"PIP_INDEX_URL": "{index}"}, {}),
    ("uv, pip file", "uv", {"PIP_CONFIG_FILE": "{work}/pip.conf"}, {"pip.conf": "[global]\nindex-url = {index}\n"}),
    ("pip, uv environment", "pip", {"UV_DEFAULT_INDEX": "{index}"}, {}),
    ("pip, uv file", "pip", {"UV_CONFIG_FILE": "{work}/uv.toml"}, {"uv.toml": 'index-url = "{index}"\n'}),
    ("uv, pip environment with credentials", "uv", {"PIP_INDEX_URL": "{secret}"}, {}),
    ("pip, uv file with credentials", "pip", {"UV_CONFIG_FILE": "{work}/uv.toml"},
     {"uv.toml": '[[index]]\nurl = "{secret}"\ndefault = true\n'}),
    ("uv, project pyproject.toml over the user's uv.toml", "uv", {},
     {"pyproject.toml": '[tool.uv]\nindex-url = "{index}"\n', "config/uv/uv.toml": 'index-url = "http://127.0.0.1:9/simple/"\n'}),
    ("pip, project uv.toml", "pip", {}, {"uv.toml": '[[index]]\nurl = "{index}"\ndefault = true\n'}),
]


@pytest.mark.e2e
@pytest.mark.parametrize("server", SERVERS, indirect=True)
@pytest.mark.parametrize("case, installer, env, files", INSTALL_CASES, ids=[c[0] for c in INSTALL_CASES])
def test_real_installers_reach_the_configured_index(server, private_python, tmp_path, case, installer, env, files):
    index, secret = server
    names = {"index": index, "secret": secret, "work": tmp_path}
    for rel, text in files.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text.format(**names), encoding="utf-8")
    child_env = installer_environ(tmp_path, installer)
    child_env.update({k: v.format(**names) for k, v in env.items()})
    used = (secret if "{secret}" in str((env, files)) else index).replace(TOKEN, "****")
    install_in_child(private_python, child_env, tmp_path, installer, used)


def install_in_child(private_python, child_env, cwd, installer, index=None):
    """run_install of talvex-ext-mirrored in the private environment: it and its requirement land."""
    python, site = private_python
    for child in site.iterdir():
        if child.name.startswith("talvex_ext_"):
            shutil.rmtree(child) if child.is_dir() else child.unlink()
    proc = subprocess.run([str(python), "-c", CHILD, "talvex-ext-mirrored", "talvex-ext-mirrored", "talvex-ext-helper"],
                          env=child_env, cwd=str(cwd), capture_output=True, text=True, timeout=600)
    assert TOKEN not in proc.stdout + proc.stderr
    report = json.loads(next(ln for ln in proc.stdout.splitlines() if ln.startswith("@@"))[2:])
    assert report["uv"] is (installer == "uv")
    assert report["ok"], report["output"]
    assert report["versions"] == {"talvex-ext-mirrored": "1.2", "talvex-ext-helper": "1.0"}
    assert not any("127.0.0.1" in arg or "mirror.test" in arg for arg in report["command"])
    assert index is None or report["index"] == index  # the index the resolver names is the one used


class TlsFront:
    """TLS on 127.0.0.1 in front of a local HTTP server, with a certificate of a throw-away CA."""

    def __init__(self, ca, target_port, hosts):
        import ssl
        import threading

        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert(*hosts).configure_cert(context)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]

        def pump(src, dst):
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
            except OSError:
                pass
            for sock in (src, dst):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        def serve(raw):
            try:
                tls = context.wrap_socket(raw, server_side=True)
            except OSError:
                raw.close()
                return
            upstream = socket.create_connection(("127.0.0.1", target_port))
            threading.Thread(target=pump, args=(upstream, tls), daemon=True).start()
            pump(tls, upstream)

        def accept():
            while True:
                try:
                    raw, _ = self.listener.accept()
                except OSError:
                    return
                threading.Thread(target=serve, args=(raw,), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()

    def close(self):
        self.listener.close()


# (case, installer that runs)
TLS_PROXY_CASES = [("uv", "uv"), ("pip", "pip")]


@pytest.mark.e2e
@pytest.mark.parametrize("case, installer", TLS_PROXY_CASES, ids=[c[0] for c in TLS_PROXY_CASES])
def test_tls_mirror_through_the_system_proxy(pypiserver, private_python, tmp_path, case, installer):
    """The mirror is reached only through the proxy of the system's settings (its host name does not
    resolve) with a certificate of the site's own CA: installs and the catalog work."""
    import cli_support as cs
    from tls_index import ConnectProxy

    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    bundle = tmp_path / "site-ca.pem"
    ca.cert_pem.write_to_path(str(bundle))
    port = int(urllib.parse.urlsplit(pypiserver[0]).port)
    front = TlsFront(ca, port, ["mirror.test"])
    proxy = ConnectProxy(front.port)
    try:
        child_env = installer_environ(tmp_path, installer)
        for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"):
            child_env.pop(var), child_env.pop(var.lower())
        child_env.update(PIP_INDEX_URL="https://mirror.test/simple/", SSL_CERT_FILE=str(bundle),
                         TALVEX_TEST_SYSTEM_PROXIES=proxy.url)
        for var in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):  # bundles of this machine that pip prefers
            child_env.pop(var, None)
        install_in_child(private_python, child_env, tmp_path, installer)
        assert {authority for authority, _ in proxy.tunnels} == {"mirror.test:443"}
        if installer == "pip":
            env = cs.cli_environ(tmp_path, PIP_INDEX_URL="https://mirror.test/simple/", PIP_CONFIG_FILE=os.devnull,
                                 UV_NO_CONFIG="1", SSL_CERT_FILE=str(bundle), HTTPS_PROXY=proxy.url)
            proc = cs.run_cli(["search", "mirrored"], env)
            assert proc.returncode == 0 and "talvex-ext-mirrored" in proc.stdout, proc.stderr
    finally:
        proxy.close()
        front.close()


# (index the installers use, the JSON document the missing-dependency run asks for)
PROJECT_JSON = [
    ("https://mirror.test/root/simple/", "https://mirror.test/root/pypi/talvex-ext-a/json"),
    ("http://127.0.0.1:8080/simple", "http://127.0.0.1:8080/pypi/talvex-ext-a/json"),
    # asked at the URL without them, the credentials sent as basic authentication
    (f"https://talvex:{TOKEN}@mirror.test/simple/", f"https://talvex:{TOKEN}@mirror.test/pypi/talvex-ext-a/json"),
    ("file:///srv/simple/", None),
]


@pytest.mark.parametrize("index, url", PROJECT_JSON)
def test_missing_dependency_lookup_asks_the_configured_index(ww, site, monkeypatch, index, url):
    monkeypatch.setenv("PIP_INDEX_URL", index)
    monkeypatch.setattr(ww, "prefer_uv", lambda: False)
    monkeypatch.setattr(ww, "_dist_is_installed", lambda name: False)
    asked = []
    monkeypatch.setattr(ww, "_http_json", lambda u, **kw: asked.append((u, kw.get("headers")))
                        or {"info": {"requires_dist": ["x"]}})
    assert ww._project_json_url("talvex-ext-a") == url
    assert ww._requires_dist_strings("talvex-ext-a") == (["x"] if url else [])
    auth = {"Authorization": "Basic " + base64.b64encode(f"talvex:{TOKEN}".encode()).decode()}
    assert asked == ([(url.replace(f"talvex:{TOKEN}@", ""), auth if TOKEN in url else None)] if url else [])


def test_about_names_index_proxy_and_trust_without_the_token(tmp_path):
    import cli_support as cs

    pip_conf = tmp_path / "pip.conf"
    pip_conf.write_text(f"[global]\nindex-url = https://talvex:{TOKEN}@mirror.test/simple/\n", encoding="utf-8")
    env = cs.cli_environ(tmp_path, PIP_CONFIG_FILE=str(pip_conf), UV_NO_CONFIG="1",
                         HTTPS_PROXY=f"http://proxyuser:{TOKEN}@proxy.test:3128")
    text = cs.run_cli(["-vv", "about"], env)
    data = json.loads(cs.run_cli(["-vv", "about", "--json"], env).stdout)
    assert text.returncode == 0, text.stderr
    assert TOKEN not in text.stdout + text.stderr and "****" in text.stdout
    index = data["network"]["index"]
    assert index == {"url": "https://talvex:****@mirror.test/simple/", "public": False,
                     "source": f"pip configuration file {pip_conf}"}
    assert f"Index: https://talvex:****@mirror.test/simple/ (pip configuration file {pip_conf})" in \
        " ".join(text.stdout.split())
    assert [p["url"] for p in data["network"]["proxies"]] == ["http://proxyuser:****@proxy.test:3128"]


@pytest.mark.e2e
@pytest.mark.parametrize("server", SERVERS, indirect=True)
def test_catalog_and_search_read_the_local_servers(ww, server, site, monkeypatch, tmp_path):
    import cli_support as cs
    from test_index_catalog import plain_catalog

    index, secret = server
    monkeypatch.setenv("PIP_INDEX_URL", index)
    monkeypatch.setattr(ww, "prefer_uv", lambda: False)
    entries = ww.list_pypi_talvex_extensions(timeout=20)
    assert entries == plain_catalog(ww, index)
    summary = MIRROR_WHEELS[0][3] if "/+simple/" in index else ""  # devpi has the uploads' summaries
    assert [(e["package"], e["version"], e["description"]) for e in entries] == \
        [("talvex-ext-helper", "1.0", ""), ("talvex-ext-mirrored", "1.2", summary)]
    env = cs.cli_environ(tmp_path, PIP_INDEX_URL=secret, PIP_CONFIG_FILE=os.devnull, UV_NO_CONFIG="1",
                         NO_PROXY="127.0.0.1")
    proc = cs.run_cli(["-vv", "search", "mirrored"], env)
    assert proc.returncode == 0, proc.stderr
    assert TOKEN not in proc.stdout + proc.stderr
    assert ["talvex-ext-mirrored", "Mirrored", "1.2"] == proc.stdout.splitlines()[1].split()[:3]
