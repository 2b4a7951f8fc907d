import gzip
import http.server
import json
import logging
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

import keyring
import keyring.backend
import keyring.backends.fail
import keyring.errors
import pytest
import requests
from conftest import RecordingProject

from zorv_core import saas
from zorv_core.db import models
from zorv_core.db.models import PipelineRecord, ProjectRecord, User
from zorv_core.pipeline import Pipeline, PipelineState, Step
from zorv_core.saas.serialize import create_object_tree

CONNECTED = "Connection successful. Projects and pipelines will be displayed in the dashboard. \U0001F973"
STORE_FAILED = "Failed to store the access token in the system's credential store: "
REMOTE_UUID = "0d6f6f4e-remote"
# Set by CI: the programs of the credential-store and certificate tests must be there.
REQUIRED = os.environ.get("ZORV_REQUIRE_SECRET_SERVICE") == "1"


class Dashboard:
    """A dashboard server on 127.0.0.1 in the test process. It records every request (path,
    headers, body) and answers with `answer(request)` -> (status, JSON value or bytes[, headers]);
    while `gate` is clear it holds its answers back; `delay` seconds pass before each answer.
    With `script` set, it answers instead with the raw pieces of `script(request)`, `pause`
    seconds apart, and notes in the request whether the client hung up before the last one
    ("cut")."""

    def __init__(self, context=None):
        self.requests = []
        self.answer = lambda request: (200, {"uuid": REMOTE_UUID})
        self.delay = 0
        self.script = None
        self.pause = 0
        self.gate = threading.Event()
        self.gate.set()
        dashboard = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                request = {"path": self.path, "headers": dict(self.headers), "body": body,
                           "done": threading.Event()}
                dashboard.requests.append(request)
                try:
                    self.reply(request)
                finally:
                    request["done"].set()

            def reply(self, request):
                dashboard.gate.wait(10)
                time.sleep(dashboard.delay)
                if dashboard.script is not None:
                    request["cut"] = not dashboard.write_slowly(self.wfile, dashboard.script(request))
                    self.close_connection = True
                    return
                status, answer, *headers = dashboard.answer(request)
                data = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
                try:
                    self.send_response(status)
                    for name, value in (headers[0] if headers else {}).items():
                        self.send_header(name, value)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass  # the client gave up waiting

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if context is not None:
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"{'https' if context else 'http'}://127.0.0.1:{self.server.server_port}"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def write_slowly(self, out, pieces):
        for piece in pieces:
            try:
                out.write(piece)
            except OSError:
                return False
            time.sleep(self.pause)
        return True

    def bodies(self):
        return [json.loads(request["body"]) for request in self.requests]

    def close(self):
        self.gate.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def dashboard():
    server = Dashboard()
    yield server
    server.close()


@pytest.fixture
def second_dashboard():
    server = Dashboard()
    yield server
    server.close()


class MemoryKeyring(keyring.backend.KeyringBackend):
    """A credential store in memory that records every call."""

    priority = 1

    def __init__(self):
        super().__init__()
        self.entries = {}
        self.calls = []

    def get_password(self, service, username):
        self.calls.append(("get", service, username))
        return self.entries.get((service, username))

    def set_password(self, service, username, password):
        self.calls.append(("set", service, username))
        self.entries[service, username] = password

    def delete_password(self, service, username):
        self.calls.append(("delete", service, username))
        if (service, username) not in self.entries:
            raise keyring.errors.PasswordDeleteError("no such entry")
        del self.entries[service, username]


class ForgetfulKeyring(MemoryKeyring):
    """Accepts a token and gives back nothing."""

    def set_password(self, service, username, password):
        self.calls.append(("set", service, username))


def use_keyring(monkeypatch, backend):
    monkeypatch.setattr(keyring.core, "_keyring_backend", backend)
    return backend


def entry(server):
    """The credential store entry of a token issued by `server` (an origin in lower case)."""
    return "zorv_core", server


@pytest.fixture(autouse=True)
def credentials(monkeypatch):
    """Every test starts logged out, with an empty credential store in memory."""
    monkeypatch.setattr(saas, "__current_config", {"server": None, "token": None})
    backend = use_keyring(monkeypatch, MemoryKeyring())
    yield backend
    worker = saas._worker
    if worker is not None:
        worker.join(30)


def wait_for_worker():
    worker = saas._worker
    if worker is not None:
        worker.join(30)
        assert not worker.is_alive()


def settings(stored):
    """The stored dashboard settings; none before the database exists."""
    if not stored("SELECT name FROM sqlite_master WHERE name = 'config'"):
        return []
    return stored("SELECT key, value FROM config WHERE key LIKE 'dashboard.%' ORDER BY key")


def local_uuid(session):
    return models.Config.get(session, models.Config.UUID)


def closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# Login ------------------------------------------------------------------------------------------


def test_login_checks_the_token_and_keeps_it_in_the_credential_store(db, stored, dashboard, credentials,
                                                                      monkeypatch):
    with models.get_session() as session:
        models.Config.set(session, "dashboard.token", "left-by-an-earlier-version")
    address = dashboard.url.replace("http", "HTTP", 1)
    result = saas.zorv_login(address + "/some/path?query=1#part", "secret-token")
    assert (result.connected, result.message, str(result), repr(result)) == (True, CONNECTED, CONNECTED, CONNECTED)
    assert CONNECTED.endswith(" \U0001F973")

    (request,) = dashboard.requests
    assert request["path"] == "/api/test-token"
    assert json.loads(request["body"]) == {"token": "secret-token"}
    assert request["headers"]["Content-Type"] == "application/json"
    assert "Authorization" not in request["headers"]

    assert settings(stored) == [("dashboard.server", json.dumps(dashboard.url)), ("dashboard.token", "null")]
    assert credentials.entries == {entry(dashboard.url): "secret-token"}
    assert getattr(saas, "__current_config") == {"server": dashboard.url, "token": "secret-token"}

    def no_session():
        raise AssertionError("the database was opened")

    monkeypatch.setattr(models, "get_session", no_session)
    assert saas.get_server_config() == (dashboard.url, "secret-token")


@pytest.mark.parametrize("status, answer, message", [
    (401, {"uuid": REMOTE_UUID}, "Invalid authentication token: 401"),
    (201, {"uuid": REMOTE_UUID}, "Invalid authentication token: 201"),
    (302, b"", "Invalid authentication token: 302"),
    (200, {"id": REMOTE_UUID}, "Invalid response"),
    (200, ["uuid"], "Invalid response"),
    (200, "uuid", "Invalid response"),
    (200, None, "Cannot login to the same database!"),
])
def test_login_refusals_store_nothing(db, session, stored, dashboard, credentials, status, answer, message):
    dashboard.answer = lambda request: (status, {"uuid": local_uuid(session)} if answer is None else answer)
    result = saas.zorv_login(dashboard.url, "t")
    assert (result.connected, str(result)) == (False, message)
    assert settings(stored) == [] and credentials.calls == []
    assert getattr(saas, "__current_config") == {"server": None, "token": None}


def test_a_body_that_is_not_json_is_raised_as_a_decoding_error(db, stored, dashboard):
    dashboard.answer = lambda request: (200, b"<html>not json</html>")
    with pytest.raises(json.JSONDecodeError) as raised:
        saas.zorv_login(dashboard.url, "t")
    assert not isinstance(raised.value, requests.RequestException)
    assert settings(stored) == []


def test_a_missing_local_identifier_raises_an_assertion_without_message(db, session, stored, dashboard,
                                                                        fresh_python):
    models.Config.set(session, models.Config.UUID, None)
    with pytest.raises(AssertionError) as raised:
        saas.zorv_login(dashboard.url, "t")
    assert raised.value.args == () and settings(stored) == []
    # The same with assertions compiled away.
    proc = fresh_python(f"""
        from zorv_core import saas
        from zorv_core.db import models
        models.set_dsn({f"sqlite:///{db}"!r})
        with models.get_session() as session:
            models.Config.set(session, models.Config.UUID, None)
        try:
            saas.zorv_login({dashboard.url!r}, "t")
        except AssertionError as error:
            print("raised", error.args)
        with models.get_session() as session:
            print(models.Config.get(session, "dashboard.server"))
        """, "-O")
    assert proc.stdout.split("\n")[-3:-1] == ["raised ()", "None"]


def test_request_errors_are_results_and_open_no_database(db, credentials, monkeypatch):
    port = closed_port()
    cases = [
        (f"http://127.0.0.1:{port}/x", f"Failed to connect to http://127.0.0.1:{port}: ", "Connection"),
        ("dashboard.example/path", "Failed to connect to ://: ", "Invalid URL"),
        ("http://dashboard.example", "Failed to connect to http://dashboard.example: ",
         "The dashboard address must use https (http is accepted only for loopback addresses)"),
        ("https://someone:p4ssw0rd@127.0.0.1:1/", "Failed to connect to https://127.0.0.1:1: ",
         "The dashboard address must not contain user information"),
    ]
    for server, prefix, reason in cases:
        result = saas.zorv_login(server, "t")
        assert result.connected is False and result.message.startswith(prefix) and reason in result.message
        assert "p4ssw0rd" not in result.message
    assert models._session is None and credentials.calls == []


@pytest.mark.parametrize("host", ["localhost", "127.0.0.2", "[::1]"])
def test_plain_http_is_accepted_for_loopback_addresses(db, host):
    # Nothing listens there: the request is attempted and fails to connect, it is not refused.
    result = saas.zorv_login(f"http://{host}:{closed_port()}", "t")
    assert "must use https" not in result.message and result.message.startswith(f"Failed to connect to http://{host}:")


def test_redirects_are_followed_only_within_the_origin(db, stored, dashboard, second_dashboard):
    dashboard.answer = lambda request: (
        (307, b"", {"Location": "/api/moved"}) if request["path"] == "/api/test-token"
        else (200, {"uuid": REMOTE_UUID}))
    assert saas.zorv_login(dashboard.url, "t").connected
    assert [request["path"] for request in dashboard.requests] == ["/api/test-token", "/api/moved"]
    assert json.loads(dashboard.requests[1]["body"]) == {"token": "t"}

    saas.zorv_logout()
    for location in (second_dashboard.url + "/api/test-token",
                     second_dashboard.url.replace("http://", "//") + "/api/test-token"):
        dashboard.answer = lambda request: (307, b"", {"Location": location})
        result = saas.zorv_login(dashboard.url, "t")
        assert result.connected is False
        assert result.message == (f"Failed to connect to {dashboard.url}: "
                                  f"Redirect to another origin refused: {second_dashboard.url}")
    assert second_dashboard.requests == []
    assert settings(stored) == [("dashboard.server", "null"), ("dashboard.token", "null")]


def test_a_slow_server_times_out(db, dashboard, monkeypatch):
    monkeypatch.setattr(saas, "READ_TIMEOUT", 0.2)
    dashboard.delay = 2
    result = saas.zorv_login(dashboard.url, "t")
    assert result.connected is False
    assert result.message.startswith(f"Failed to connect to {dashboard.url}: ") and "timed out" in result.message
    assert (saas.CONNECT_TIMEOUT, type(saas.CONNECT_TIMEOUT)) == (5.0, float)


def raw_answer(body, status="200 OK", headers=(), length=True):
    """The head and the body of an HTTP answer, as the scripted server writes them."""
    head = f"HTTP/1.1 {status}\r\n" + "".join(f"{name}: {value}\r\n" for name, value in headers)
    if length:
        head += f"Content-Length: {len(body)}\r\n"
    return [(head + "Connection: close\r\n\r\n").encode(), body]


def byte_by_byte(data):
    return [data[i:i + 1] for i in range(len(data))]


def answer_of_size(size):
    """A valid token-check answer of exactly `size` bytes."""
    empty = len(json.dumps({"uuid": REMOTE_UUID, "padding": ""}))
    return json.dumps({"uuid": REMOTE_UUID, "padding": "a" * (size - empty)}).encode()


@pytest.mark.parametrize("dripped", ["head", "body"])
def test_a_server_that_drips_its_answer_is_cut_off_at_the_request_deadline(db, stored, dashboard, monkeypatch,
                                                                           dripped):
    # Each byte comes well within READ_TIMEOUT; the whole answer would take about 6 s.
    monkeypatch.setattr(saas, "REQUEST_TIMEOUT", 0.5)
    head, body = raw_answer(answer_of_size(120))
    dashboard.script = lambda request: (byte_by_byte(head) + [body] if dripped == "head"
                                        else [head] + byte_by_byte(body))
    dashboard.pause = 0.05
    result = saas.zorv_login(dashboard.url, "t")
    assert (result.connected, result.message) == (
        False, f"Failed to connect to {dashboard.url}: The dashboard request timed out after 0.5 seconds")
    assert settings(stored) == []
    (request,) = dashboard.requests
    assert request["done"].wait(10) and request["cut"]


def test_the_request_deadline_holds_when_urllib3s_pool_classes_are_replaced(db, stored, dashboard, monkeypatch):
    import urllib3.poolmanager
    saas.zorv_login(f"http://127.0.0.1:{closed_port()}", "t")   # a request made before the replacement
    monkeypatch.setattr(urllib3.poolmanager, "pool_classes_by_scheme",
                        dict(urllib3.poolmanager.pool_classes_by_scheme))
    monkeypatch.setattr(saas, "REQUEST_TIMEOUT", 0.5)
    head, body = raw_answer(answer_of_size(120))
    dashboard.script = lambda request: byte_by_byte(head) + [body]   # a head that only the deadline cuts off
    dashboard.pause = 0.05
    result = saas.zorv_login(dashboard.url, "t")
    assert (result.connected, result.message) == (
        False, f"Failed to connect to {dashboard.url}: The dashboard request timed out after 0.5 seconds")
    (request,) = dashboard.requests
    assert request["done"].wait(10) and request["cut"]


LIMIT = 65536


@pytest.mark.parametrize("script, connected", [
    (lambda request: raw_answer(answer_of_size(LIMIT)), True),
    (lambda request: raw_answer(answer_of_size(LIMIT + 1)), False),
    # Without a length, the body is read up to the limit and no further.
    (lambda request: raw_answer(answer_of_size(LIMIT + 1), length=False), False),
    (lambda request: raw_answer(b"[" + b"0," * (4 << 20) + b"0]", length=False), False),
    # The body of a redirect within the origin is limited as well.
    (lambda request: (raw_answer(b" " * (LIMIT + 1), "307 Temporary Redirect", [("Location", "/api/moved")])
                      if request["path"] == "/api/test-token" else raw_answer(answer_of_size(100))), False),
], ids=["at-the-limit", "over-it", "over-it-without-length", "large-without-length", "large-redirect"])
def test_the_answer_to_a_login_is_read_up_to_a_size_limit(db, stored, dashboard, script, connected):
    assert saas.MAX_RESPONSE_SIZE == LIMIT
    dashboard.script = script
    result = saas.zorv_login(dashboard.url, "t")
    if connected:
        assert result.message == CONNECTED
    else:
        assert (result.connected, result.message) == (
            False, f"Failed to connect to {dashboard.url}: The dashboard's answer is larger than 65536 bytes")
        assert settings(stored) == []


@pytest.fixture(scope="module")
def inflating_body():
    """A body of a few hundred bytes, twice gzipped, that inflates to 64 MiB."""
    body = gzip.compress(gzip.compress(bytes(64 << 20)))
    assert len(body) < 2048
    return body


def test_compressed_answers_are_neither_asked_for_nor_inflated(db, stored, dashboard, inflating_body):
    encoded = [("Content-Encoding", "gzip, gzip")]
    # A compressed answer to the token check is refused as it came, without inflating it.
    dashboard.script = lambda request: raw_answer(inflating_body, headers=encoded)
    result = saas.zorv_login(dashboard.url, "t")
    assert (result.connected, result.message) == (
        False, f"Failed to connect to {dashboard.url}: "
               "The dashboard's answer is compressed, though an uncompressed one was asked for")
    assert settings(stored) == []
    assert dashboard.requests[0]["headers"]["Accept-Encoding"] == "identity"
    # The body of a redirect counts as it came over the wire: it is within the limit, and the
    # redirect is followed.
    dashboard.script = lambda request: (
        raw_answer(inflating_body, "307 Temporary Redirect", [*encoded, ("Location", "/api/moved")])
        if request["path"] == "/api/test-token" else raw_answer(answer_of_size(100)))
    assert saas.zorv_login(dashboard.url, "t").message == CONNECTED
    assert [request["headers"]["Accept-Encoding"] for request in dashboard.requests[1:]] == ["identity"] * 2


@pytest.fixture(scope="session")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1 made with the openssl program: (cert, key)."""
    if shutil.which("openssl") is None:
        if REQUIRED:
            pytest.fail("the openssl program is not installed")
        pytest.skip("the openssl program is not installed")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, key


def test_a_certificate_that_fails_verification_is_a_request_error(db, stored, certificate, monkeypatch):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*certificate)
    server = Dashboard(context)
    try:
        result = saas.zorv_login(server.url, "t")
        assert result.connected is False and result.message.startswith(f"Failed to connect to {server.url}: ")
        assert "CERTIFICATE_VERIFY_FAILED" in result.message
        assert settings(stored) == []
        # Trusted, the same server is accepted.
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(certificate[0]))
        assert saas.zorv_login(server.url, "t").connected
    finally:
        server.close()


@pytest.mark.parametrize("backend, reason", [
    (keyring.backends.fail.Keyring, "No recommended backend was available"),
    (ForgetfulKeyring, "the credential store did not return the token it was given"),
])
def test_a_credential_store_that_fails_makes_the_login_fail(db, stored, dashboard, monkeypatch, backend, reason):
    use_keyring(monkeypatch, backend())
    result = saas.zorv_login(dashboard.url, "t")
    assert result.connected is False and result.message.startswith(STORE_FAILED) and reason in result.message
    assert settings(stored) == []
    assert getattr(saas, "__current_config") == {"server": None, "token": None}


def test_a_failed_login_keeps_the_earlier_one(db, stored, dashboard, second_dashboard, credentials):
    assert saas.zorv_login(dashboard.url, "first").connected
    second_dashboard.answer = lambda request: (403, {})
    assert not saas.zorv_login(second_dashboard.url, "second").connected
    assert settings(stored)[0] == ("dashboard.server", json.dumps(dashboard.url))
    assert credentials.entries == {entry(dashboard.url): "first"}


def test_a_database_error_after_the_token_was_stored_puts_the_earlier_token_back(db, dashboard, credentials,
                                                                                 monkeypatch):
    credentials.entries[entry(dashboard.url)] = "earlier"

    def broken_set(session, key, value):
        raise RuntimeError("disk full")

    with models.get_session() as session:
        local_uuid(session)
    monkeypatch.setattr(models.Config, "set", broken_set)
    with pytest.raises(RuntimeError, match="disk full"):
        saas.zorv_login(dashboard.url, "new")
    assert credentials.entries == {entry(dashboard.url): "earlier"}
    assert getattr(saas, "__current_config") == {"server": None, "token": None}


# Logout and settings ------------------------------------------------------------------------------


def test_logout_clears_everything_and_tolerates_a_missing_entry_or_store(db, stored, dashboard, credentials,
                                                                          monkeypatch, caplog):
    saas.zorv_logout()
    assert settings(stored) == [("dashboard.server", "null"), ("dashboard.token", "null")]
    assert saas.zorv_login(dashboard.url, "t").connected
    saas.zorv_logout()
    assert credentials.entries == {} and settings(stored) == [("dashboard.server", "null"), ("dashboard.token", "null")]
    assert saas.get_server_config() == (None, None)

    use_keyring(monkeypatch, keyring.backends.fail.Keyring())
    with caplog.at_level(logging.WARNING, logger="zorv_core.saas"):
        saas.zorv_logout()
    assert [record.getMessage() for record in caplog.records] == [
        "Could not remove the dashboard access token from the credential store: NoKeyringError"]


def test_settings_are_read_again_while_logged_out_without_asking_the_credential_store(db, credentials,
                                                                                       monkeypatch):
    opened = []
    get_session = models.get_session
    monkeypatch.setattr(models, "get_session", lambda: opened.append(1) or get_session())
    assert saas.get_server_config() == (None, None)
    assert saas.get_server_config() == (None, None)
    assert len(opened) == 2 and credentials.calls == []


def test_a_stored_login_is_picked_up_with_its_token(db, session, credentials, monkeypatch, caplog):
    models.Config.set(session, "dashboard.server", "https://dash.example")
    models.Config.set(session, "dashboard.token", "clear-token-of-an-earlier-version")
    cache = getattr(saas, "__current_config")
    assert saas.get_server_config() == ("https://dash.example", "clear-token-of-an-earlier-version")

    cache["server"] = None
    credentials.entries[entry("https://dash.example")] = "kept-token"
    assert saas.get_server_config() == ("https://dash.example", "kept-token")

    cache["server"] = None
    use_keyring(monkeypatch, keyring.backends.fail.Keyring())
    with caplog.at_level(logging.WARNING, logger="zorv_core.saas"):
        assert saas.get_server_config() == ("https://dash.example", "clear-token-of-an-earlier-version")
    assert "NoKeyringError" in caplog.records[0].getMessage()


def test_the_unbound_token_of_an_earlier_version_is_never_sent_and_goes_at_logout(db, session, dashboard,
                                                                                  credentials, caplog):
    # Earlier versions kept one entry for whatever server the database named at the time.
    credentials.entries["zorv_core", "dashboard.token"] = "unbound-token"
    models.Config.set(session, "dashboard.server", dashboard.url)
    project, rows = make_records(session)
    with caplog.at_level(logging.WARNING, logger="zorv_core.saas"):
        saas.submit_record_to_dashboard(project)
        wait_for_worker()
    assert [body["token"] for body in dashboard.bodies()] == [None]
    assert [record.getMessage() for record in caplog.records] == [
        "The dashboard access token kept by an earlier version is not bound to a server and is not sent to "
        f"{dashboard.url}; log in again with zorv_login to send records with a token"]
    saas.zorv_logout()
    assert credentials.entries == {}


def open_database(monkeypatch, path):
    """Work on the database file `path` from now on, with the login cache empty, as a new
    process on that database would."""
    path.parent.mkdir(mode=0o700, exist_ok=True)
    if models._session is not None:
        models._session.remove()
    if models._engine is not None:
        models._engine.dispose()
    monkeypatch.setattr(models, "_dsn", f"sqlite:///{path}")
    monkeypatch.setattr(models, "_engine", None)
    monkeypatch.setattr(models, "_session", None)
    getattr(saas, "__current_config").update(server=None, token=None)


def submit_the_default_project():
    with models.get_session() as session:
        saas.submit_record_to_dashboard(ProjectRecord.get_default_project(session))
    wait_for_worker()


def test_a_token_is_sent_only_to_the_server_it_was_issued_for(db, tmp_path, dashboard, second_dashboard,
                                                              credentials, monkeypatch):
    assert saas.zorv_login(dashboard.url, "token-of-the-first").connected

    # Another database names another server: its records go there without the token.
    open_database(monkeypatch, tmp_path / "other" / "zorv.db")
    with models.get_session() as session:
        models.Config.set(session, "dashboard.server", second_dashboard.url)
    assert saas.get_server_config() == (second_dashboard.url, None)
    submit_the_default_project()
    assert [body["token"] for body in second_dashboard.bodies()] == [None]

    # The first database's login still holds in a new process.
    open_database(monkeypatch, db)
    assert saas.get_server_config() == (dashboard.url, "token-of-the-first")
    submit_the_default_project()
    assert [body["token"] for body in dashboard.bodies()[1:]] == ["token-of-the-first"]
    assert not [request for request in second_dashboard.requests if b"token-of-the-first" in request["body"]]


# Submission ---------------------------------------------------------------------------------------


def make_records(session, pipelines=2):
    project = ProjectRecord(name="p", owner=User.get_current_user(session))
    session.add(project)
    rows = [PipelineRecord(name=f"p{i}", type="data", project=project, raw_pipeline=b"x") for i in range(pipelines)]
    session.add_all(rows)
    session.commit()
    return project, rows


def log_in(dashboard, token="t"):
    getattr(saas, "__current_config").update(server=dashboard.url, token=token)


def test_nothing_is_sent_while_logged_out(db, session, dashboard, credentials):
    project, rows = make_records(session)
    saas.submit_record_to_dashboard(rows[0])
    assert saas._worker is None and dashboard.requests == [] and credentials.calls == []


def test_records_reach_the_server_in_order_without_waiting_for_it(db, dashboard):
    log_in(dashboard, token="tok")
    with models.get_session() as session:
        # Records of four projects: none of their bodies holds another's rows.
        records = [make_records(session, pipelines=1)[1][0] for _ in range(2)]
        records = [records[0], *(make_records(session, pipelines=1)[0] for _ in range(2)), records[1]]
        expected = [json.loads(json.dumps(create_object_tree(record))) for record in records]
    dashboard.gate.clear()  # the server holds every answer back
    for record in records:
        with models.get_session() as session:
            saas.submit_record_to_dashboard(record)
    assert saas._worker.is_alive()
    dashboard.gate.set()
    wait_for_worker()
    assert [request["path"] for request in dashboard.requests] == ["/api/submit"] * 4
    assert [list(body) for body in dashboard.bodies()] == [["record", "token"]] * 4
    assert [body["record"] for body in dashboard.bodies()] == expected
    assert {body["token"] for body in dashboard.bodies()} == {"tok"}
    assert dashboard.requests[0]["headers"]["Content-Type"] == "application/json"
    assert saas._worker is None
    assert not [thread for thread in threading.enumerate() if thread.name == "zorv_core-dashboard"]


def wait_until(condition):
    for _ in range(2000):
        if condition():
            return
        time.sleep(0.005)
    raise AssertionError("the condition did not come true")


def test_while_the_server_does_not_answer_the_queue_keeps_the_newest_body_of_the_same_rows(db, dashboard,
                                                                                           caplog, monkeypatch):
    log_in(dashboard)
    dashboard.gate.clear()
    with models.get_session() as session:
        project, rows = make_records(session, pipelines=1)
        other, other_rows = make_records(session, pipelines=1)
        first_id, other_id, last_id = rows[0].id, other.id, other_rows[0].id

    def submit(record, name=None):
        with models.get_session() as session:
            record = session.merge(record)
            if name:
                record.name = name
                session.commit()
            saas.submit_record_to_dashboard(record)

    with caplog.at_level(logging.WARNING, logger="zorv_core.saas"):
        submit(rows[0])  # taken by the worker, in flight while the server holds it back
        wait_until(lambda: len(dashboard.requests) == 1)
        for i in range(5):
            submit(project, name=f"p{i}")
        submit(other)
        submit(rows[0], name="last")  # its body holds the project's rows: the five go
        assert len(saas._pending) == 2
        # The other project's pipeline holds the rows of that project's record, which goes; a
        # body that alone passes the size limit pushes the older ones out, and stays.
        monkeypatch.setattr(saas, "MAX_QUEUE_SIZE", 1)
        submit(other_rows[0])
        dashboard.gate.set()
        wait_for_worker()
    bodies = dashboard.bodies()
    assert [next(iter(body["record"]["pipeline"])) if "pipeline" in body["record"] else None
            for body in bodies] == [str(first_id), str(last_id)]
    assert bodies[1]["record"]["project"][str(other_id)]["name"] == "p"
    url = f"{dashboard.url}/api/submit"
    assert sorted(record.getMessage() for record in caplog.records) == [
        f"1 record(s) queued for the dashboard at {url} were not sent: the queue of records waiting to be sent "
        "was full",
        f"6 record(s) queued for the dashboard at {url} were not sent: newer records that hold all their rows "
        "were queued after them"]


def test_a_stored_address_without_token_sends_null(db, session, dashboard):
    models.Config.set(session, "dashboard.server", dashboard.url)
    project, rows = make_records(session)
    saas.submit_record_to_dashboard(project)
    wait_for_worker()
    assert [body["token"] for body in dashboard.bodies()] == [None]


def test_an_encoding_error_is_raised_to_the_caller(db, session, dashboard):
    log_in(dashboard, token=float("nan"))
    project, rows = make_records(session)
    with pytest.raises(ValueError, match="Out of range float values are not JSON compliant"):
        saas.submit_record_to_dashboard(project)
    assert saas._worker is None and len(saas._pending) == 0


def test_failed_submissions_are_logged_without_body_or_token(db, session, dashboard, caplog):
    project, rows = make_records(session)
    dashboard.answer = lambda request: (500, {"error": "boom"})
    down = f"http://127.0.0.1:{closed_port()}"
    cases = [(dashboard.url, f"The dashboard at {dashboard.url}/api/submit answered a record submission with "
                             "status 500"),
             (down, f"Could not submit a record to the dashboard at {down}/api/submit: ConnectionError"),
             ("http://dashboard.example", "Could not submit a record to the dashboard at http://dashboard.example"
                                          "/api/submit: InvalidURL")]
    for server, message in cases:
        caplog.clear()
        getattr(saas, "__current_config").update(server=server, token="very-secret-token")
        with caplog.at_level(logging.WARNING, logger="zorv_core.saas"):
            saas.submit_record_to_dashboard(project)
            wait_for_worker()
        (record,) = caplog.records
        assert record.levelno == logging.WARNING and record.getMessage().startswith(message)
        assert "very-secret-token" not in record.getMessage() and '"record"' not in record.getMessage()
    assert len(dashboard.requests) == 1


def test_a_submission_reads_nothing_of_the_answer(db, session, dashboard, caplog):
    log_in(dashboard)
    dashboard.script = lambda request: raw_answer(b"x" * (32 << 20))
    project, rows = make_records(session)
    with caplog.at_level(logging.WARNING, logger="zorv_core.saas"):
        saas.submit_record_to_dashboard(project)
        wait_for_worker()
    (request,) = dashboard.requests
    assert request["done"].wait(10) and request["cut"]
    assert caplog.records == []


def test_a_submission_to_a_dripping_server_ends_at_the_request_deadline(db, session, dashboard, monkeypatch,
                                                                        caplog):
    monkeypatch.setattr(saas, "REQUEST_TIMEOUT", 0.5)
    log_in(dashboard)
    head, body = raw_answer(b"{}")
    dashboard.script = lambda request: byte_by_byte(head) + [body]
    dashboard.pause = 0.05
    project, rows = make_records(session)
    with caplog.at_level(logging.WARNING, logger="zorv_core.saas"):
        saas.submit_record_to_dashboard(project)
        wait_for_worker()
    assert [record.getMessage() for record in caplog.records] == [
        f"Could not submit a record to the dashboard at {dashboard.url}/api/submit: Timeout"]
    (request,) = dashboard.requests
    assert request["done"].wait(10) and request["cut"]


def submit_three_and_exit(db, dashboard, settings=""):
    """A script that submits three projects' records ("p0", "p1", "p2": no body holds another's
    rows), prints "queued" once the worker has taken the first, and exits."""
    return f"""
        import time
        from zorv_core import saas
        from zorv_core.db import models
        from zorv_core.db.models import ProjectRecord, User
        models.set_dsn({f"sqlite:///{db}"!r})
        {settings}
        getattr(saas, "__current_config").update(server={dashboard.url!r}, token="t")
        for i in range(3):
            with models.get_session() as session:
                project = ProjectRecord(name=f"p{{i}}", owner=User.get_current_user(session))
                session.add(project)
                session.commit()
                saas.submit_record_to_dashboard(project)
        for _ in range(1000):  # until the worker has taken the first record
            if len(saas._pending) < 3:
                break
            time.sleep(0.01)
        print("queued")
        """


def test_the_exit_waits_a_bounded_time_and_logs_the_records_not_sent(db, dashboard, fresh_python):
    # The server holds every answer back for 10 s; each request could wait 30 s.
    dashboard.gate.clear()
    proc = fresh_python(submit_three_and_exit(
        db, dashboard, "saas.EXIT_TIMEOUT = 0.5; saas.READ_TIMEOUT = saas.REQUEST_TIMEOUT = 30.0"))
    url = f"{dashboard.url}/api/submit"
    assert proc.stdout.splitlines() == [
        "queued",
        f"WARNING:zorv_core.saas:Could not submit a record to the dashboard at {url}: Timeout",
        f"WARNING:zorv_core.saas:2 record(s) queued for the dashboard at {url} were not sent: the interpreter is "
        "exiting"]
    assert len(dashboard.requests) == 1


def test_the_records_queued_at_exit_are_sent_while_the_exit_waits(db, dashboard, fresh_python):
    # Every answer comes after 0.3 s: the second and third requests start while the exit waits,
    # where an interpreter may refuse to start new threads.
    dashboard.delay = 0.3
    proc = fresh_python(submit_three_and_exit(db, dashboard))
    assert proc.stdout.splitlines() == ["queued"]
    names = [row["name"] for body in dashboard.bodies() for row in body["record"]["project"].values()]
    assert names == ["p0", "p1", "p2"]


def test_a_forked_child_sends_its_own_records_and_leaves_the_parents_alone(db, dashboard, fresh_python):
    # Every answer comes after 2 s. At the fork the parent's worker has record A in flight and
    # B queued, and the parent holds the queue's lock; the child's exit cuts its own request
    # short after 0.2 s, while the parent's is still waiting for its answer.
    dashboard.delay = 2
    proc = fresh_python(f"""
        import logging, os, sys, threading, time
        from zorv_core import saas
        from zorv_core.db import models
        from zorv_core.db.models import ProjectRecord, User
        logging.basicConfig(stream=sys.stdout, force=True)
        models.set_dsn({f"sqlite:///{db}"!r})
        getattr(saas, "__current_config").update(server={dashboard.url!r}, token="t")
        def submit(name):
            with models.get_session() as session:
                project = ProjectRecord(name=name, owner=User.get_current_user(session))
                session.add(project)
                session.commit()
                saas.submit_record_to_dashboard(project)
        submit("A")
        for _ in range(1000):  # until the worker has taken A
            if not saas._pending:
                break
            time.sleep(0.01)
        time.sleep(0.5)  # and its request is on the wire
        submit("B")
        saas._lock.acquire()
        pid = os.fork()
        if pid == 0:
            saas.EXIT_TIMEOUT = 0.2
            child = threading.Thread(target=submit, args=("C",), daemon=True)
            child.start()
            child.join(60)
            if child.is_alive():
                print("the child's submission is stuck", flush=True)
                os._exit(1)
            for _ in range(1000):  # until the child's worker has taken C
                if not saas._pending:
                    break
                time.sleep(0.01)
            time.sleep(0.5)  # and its request is on the wire
            print("child", flush=True)
            sys.exit(0)
        saas._lock.release()
        os.waitpid(pid, 0)
        print("parent", flush=True)
        """)
    # The child's exit cut its own request short (how the cut request ends depends on where the
    # exit found it); the parent's requests went through.
    lines = proc.stdout.splitlines()
    assert (lines[0], lines[2:]) == ("child", ["parent"])
    assert lines[1].startswith(f"WARNING:zorv_core.saas:Could not submit a record to the dashboard at "
                               f"{dashboard.url}/api/submit: ")
    names = sorted(row["name"] for body in dashboard.bodies() for row in body["record"]["project"].values())
    assert names == ["A", "B", "C"]


def test_a_multiprocessing_child_waits_for_its_records_at_its_exit(db, dashboard, fresh_python):
    # multiprocessing ends its children with os._exit(): no exit handler runs there.
    dashboard.delay = 0.5
    proc = fresh_python(f"""
        import multiprocessing
        from zorv_core import saas
        from zorv_core.db import models
        from zorv_core.db.models import ProjectRecord, User
        models.set_dsn({f"sqlite:///{db}"!r})
        getattr(saas, "__current_config").update(server={dashboard.url!r}, token="t")
        def work():
            for name in ("M1", "M2"):
                with models.get_session() as session:
                    project = ProjectRecord(name=name, owner=User.get_current_user(session))
                    session.add(project)
                    session.commit()
                    saas.submit_record_to_dashboard(project)
        child = multiprocessing.get_context("fork").Process(target=work)
        child.start()
        child.join(60)
        print(child.exitcode)
        """)
    assert proc.stdout.splitlines() == ["0"]
    names = sorted(row["name"] for body in dashboard.bodies() for row in body["record"]["project"].values())
    assert names == ["M1", "M2"]


# A real Secret Service -----------------------------------------------------------------------------

def wait_for_name(env, name, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        proc = subprocess.run(
            ["dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", f"string:{name}"], env=env, capture_output=True, text=True)
        if "boolean true" in proc.stdout:
            return
        time.sleep(0.1)
    raise RuntimeError(f"{name} did not appear on the session bus")


@pytest.fixture(scope="session")
def secret_service():
    """A private session bus with gnome-keyring's Secret Service on it, unlocked, under a
    temporary HOME. Yields the environment that child interpreters use to reach it."""
    missing = [program for program in ("dbus-daemon", "dbus-send", "gnome-keyring-daemon")
               if shutil.which(program) is None]
    if missing:
        message = "not installed: " + ", ".join(missing)
        if REQUIRED:
            pytest.fail(message)
        pytest.skip(message)
    home = tempfile.mkdtemp(prefix="zorv-keyring-home-")
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=os.path.join(home, "share"),
               XDG_CONFIG_HOME=os.path.join(home, "config"))
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE, text=True)
    keyring_daemon = None
    try:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        keyring_daemon = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keyring_daemon.stdin.write(b"test-keyring-password")
        keyring_daemon.stdin.close()
        wait_for_name(env, "org.freedesktop.secrets")
        yield {"HOME": home, "XDG_RUNTIME_DIR": runtime, "XDG_CONFIG_HOME": env["XDG_CONFIG_HOME"],
               "DBUS_SESSION_BUS_ADDRESS": env["DBUS_SESSION_BUS_ADDRESS"],
               "PYTHON_KEYRING_BACKEND": "keyring.backends.SecretService.Keyring"}
    finally:
        for process in (keyring_daemon, bus):
            if process is not None:
                process.terminate()
                process.wait(10)
        shutil.rmtree(home, ignore_errors=True)


CHILD_SETUP = """
import json, keyring
from zorv_core import saas
from zorv_core.db import models
from zorv_core.db.models import ProjectRecord
models.set_dsn({dsn!r})

def settings():
    with models.get_session() as session:
        return [models.Config.get(session, key) for key in ("dashboard.server", "dashboard.token")]

def stored_token(server):
    return keyring.get_password("zorv_core", server)
"""


def in_child(fresh_python, env, dsn, code):
    proc = fresh_python(CHILD_SETUP.format(dsn=dsn) + code, env=env)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_login_with_the_secret_service_stays_for_later_processes_until_logout(db, tmp_path, dashboard,
                                                                               second_dashboard, secret_service,
                                                                               fresh_python):
    dsn = f"sqlite:///{db}"
    first = in_child(fresh_python, secret_service, dsn, f"""
result = saas.zorv_login({dashboard.url + "/dash?x=1"!r}, "token-in-the-keyring")
print(json.dumps([result.connected, str(result), settings(), stored_token({dashboard.url!r})]))
""")
    assert first == [True, CONNECTED, [dashboard.url, None], "token-in-the-keyring"]

    later = in_child(fresh_python, secret_service, dsn, """
config = saas.get_server_config()
with models.get_session() as session:
    project = ProjectRecord.get_default_project(session)
    saas.submit_record_to_dashboard(project)
saas._worker and saas._worker.join(30)
print(json.dumps(config))
""")
    assert later == [dashboard.url, "token-in-the-keyring"]
    assert dashboard.requests[-1]["path"] == "/api/submit"
    assert dashboard.bodies()[-1]["token"] == "token-in-the-keyring"

    # A process on another database that names another server sends its records there
    # without the token.
    other = tmp_path / "other"
    other.mkdir(mode=0o700)
    elsewhere = in_child(fresh_python, secret_service, f"sqlite:///{other / 'zorv.db'}", f"""
with models.get_session() as session:
    models.Config.set(session, "dashboard.server", {second_dashboard.url!r})
    project = ProjectRecord.get_default_project(session)
    saas.submit_record_to_dashboard(project)
saas._worker and saas._worker.join(30)
print(json.dumps([saas.get_server_config(), stored_token({dashboard.url!r})]))
""")
    assert elsewhere == [[second_dashboard.url, None], "token-in-the-keyring"]
    assert [body["token"] for body in second_dashboard.bodies()] == [None]

    out = in_child(fresh_python, secret_service, dsn, f"""
saas.zorv_logout()
saas.zorv_logout()
print(json.dumps([settings(), stored_token({dashboard.url!r}), saas.get_server_config()]))
""")
    assert out == [[None, None], None, [None, None]]


# Recorded pipelines ---------------------------------------------------------------------------------


class Marks(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.marked = True


def test_a_recorded_pipeline_reaches_the_dashboard_in_order_only_while_logged_in(db, dashboard):
    Pipeline(name="Unsent", project=RecordingProject(), steps=[Marks()]).run()
    wait_for_worker()
    assert dashboard.requests == []

    log_in(dashboard, token="tok")
    pipeline = Pipeline(name="Sent", project=RecordingProject(), steps=[Marks()])
    pipeline.run()
    wait_for_worker()
    records = [body["record"] for body in dashboard.bodies()]
    assert [next(iter(record)) for record in records] == ["pipeline", "pipeline"]
    assert [record["pipeline"][str(pipeline.id)]["state"] for record in records] == [
        PipelineState.IDLE.value, PipelineState.COMPLETE.value]
    assert {body["token"] for body in dashboard.bodies()} == {"tok"}
    names = {row["name"] for row in records[-1]["pipeline"].values()}
    assert names == {"Unsent", "Sent"}


def test_a_submission_redirected_to_another_origin_is_logged_with_the_reason(
        db, session, dashboard, second_dashboard, caplog):
    log_in(dashboard)
    dashboard.answer = lambda request: (307, b"", {"Location": second_dashboard.url + "/api/submit"})
    project, rows = make_records(session)
    with caplog.at_level(logging.WARNING, logger="zorv_core.saas"):
        saas.submit_record_to_dashboard(project)
        wait_for_worker()
    (record,) = caplog.records
    assert record.getMessage() == (f"Could not submit a record to the dashboard at {dashboard.url}/api/submit: "
                                   f"InvalidURL: Redirect to another origin refused: {second_dashboard.url}")
    assert second_dashboard.requests == []
