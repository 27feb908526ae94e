"""/uploadHTTP, /uploadFTP and /setUploadInfo against real peers on loopback:
an HTTP(S) receiver, pyftpdlib and tinyproxy; the scripted dialogs answer the
question asked before a file the user never chose is sent."""
import http.client
import os
import signal
import threading
import time
from pathlib import Path

import pytest

from fixtures.proc import status_kib
from fixtures.cert_service import CertService
from fixtures.upload_peers import FtpServer, Receiver, LoopbackCa, Tinyproxy

BOM = b"\xef\xbb\xbf"
VIETNAMESE_NAME = "Đơn đề nghị.PDF"


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    ca = LoopbackCa(tmp_path_factory.mktemp("ca"))
    ca.trust()
    yield ca
    ca.close()


@pytest.fixture
def tls_receiver(ca):
    r = Receiver(ca.server_context("trusted"))
    yield r
    r.close()


@pytest.fixture
def make_service(program_folder, service_factory, tmp_path):
    """A headless service with the scripted dialogs and a temporary folder of
    its own (`svc.tmp`); `env` adds variables."""
    def make(env=None, scripted=True):
        tmp = tmp_path / "service-tmp"
        tmp.mkdir(exist_ok=True)
        full = {"TMPDIR": str(tmp)}
        if scripted:
            full["SEALDESK_DIALOG_SCRIPT"] = str(program_folder / "dialog-script.txt")
            full["SEALDESK_DIALOG_LOG"] = str(program_folder / "dialog-log.txt")
            (program_folder / "dialog-script.txt").write_text("")
        full.update(env or {})
        svc = CertService(service_factory(env=full).start(), program_folder)
        svc.tmp = tmp
        return svc
    return make


@pytest.fixture
def svc(make_service):
    return make_service()


@pytest.fixture
def document(tmp_path):
    folder = tmp_path / "docs"
    folder.mkdir()
    path = folder / VIETNAMESE_NAME
    path.write_bytes(b"%PDF-1.4\n" + bytes(range(256)) * 40 + b"\r\n\x00end")
    return path


def post(svc, route, fields, headers=None):
    """POSTs fields (values sent as they are) and returns (body, last error)."""
    body = "&".join(f"{k}={v}" for k, v in fields.items()).encode()
    response = svc.service.post(route, body, headers=headers)
    assert response.status == 200
    return response.body, svc.error()


def upload_http(svc, url, path, session=None, headers=None):
    return post(svc, "/uploadHTTP", {"url": url, "filePath": path, "sessionID": session or svc.session()}, headers)


def upload_ftp(svc, url, path, user, password, session=None):
    return post(svc, "/uploadFTP", {"passWord": password, "userName": user, "url": url, "filePath": path,
                                     "sessionID": session or svc.session()})


@pytest.mark.parametrize("status,reply", [(200, b"OK: stored"), (404, b"<h1>Not Found</h1>"),
                                          (500, b"\x00server \xfferror")])
def test_http_upload_sends_the_raw_file_and_returns_any_reply(svc, receiver, document, status, reply):
    receiver.answer(status, reply)
    svc.answer("confirm yes")
    body, error = upload_http(svc, receiver.url("/in?x=1"), document, headers={"Origin": "https://tax.example"})
    assert body == BOM + reply
    assert error is None or error == ""
    [request] = receiver.requests
    assert request.method == "POST" and request.path == "/in?x=1"
    assert request.body == document.read_bytes()
    assert request.header("Content-Type") == "application/octet-stream"
    assert request.header("Content-Disposition") == 'form-data; name="file"; filename="don de nghi.pdf"'
    assert svc.dialog_log() == [f"confirm {document} 127.0.0.1 | origin https://tax.example"]


def test_https_upload_verifies_the_server(svc, tls_receiver, ca, document):
    svc.answer("confirm yes")
    body, _ = upload_http(svc, tls_receiver.url(), document)
    assert body == BOM + b"received"
    assert tls_receiver.requests[0].body == document.read_bytes()

    untrusted = Receiver(ca.server_context("untrusted", self_signed=True))
    try:
        svc.answer("confirm yes")
        body, error = upload_http(svc, untrusted.url(), document)
        assert (body, error) == (b"", "101104")
        assert untrusted.requests == []
    finally:
        untrusted.close()


def test_http_failures(svc, receiver, document, tmp_path):
    cases = [
        # (url, file, session ok, dialog answer, code, question asked)
        (receiver.url(), document, False, None, "101100", False),
        (receiver.url(), tmp_path / "missing.pdf", True, None, "101102", False),
        (receiver.url(), tmp_path, True, None, "101102", False),            # a folder, not a file
        ("", document, True, None, "101104", False),
        ("file:///tmp/written-by-upload", document, True, None, "101104", False),
        (receiver.url(), document, True, "confirm no", "101102", True),
        (receiver.url(), document, True, "cancel", "101102", True),
        (receiver.url(), document, True, None, "101102", True),            # nobody answers
    ]
    for url, path, session_ok, answer, code, asked in cases:
        svc.clear_log()
        svc.answer(*([answer] if answer else []))
        body, error = upload_http(svc, url, path, session=None if session_ok else "0" * 32)
        assert (body, error) == (b"", code), (url, path, answer)
        assert bool(svc.dialog_log()) == asked, (url, path, answer)
    assert receiver.connections == 0
    assert not Path("/tmp/written-by-upload").exists()


def test_headless_service_refuses_files_nobody_chose(make_service, receiver, document):
    svc = make_service(scripted=False)
    assert upload_http(svc, receiver.url(), document) == (b"", "101102")
    assert receiver.connections == 0


def test_a_reply_beyond_the_limit_fails_the_transfer(svc, receiver, document):
    receiver.answer(200, b"r" * ((64 << 20) + 1))
    svc.answer("confirm yes")
    assert upload_http(svc, receiver.url(), document) == (b"", "101104")
    receiver.answer(200, b"r" * (1 << 20))
    svc.answer("confirm yes")
    assert upload_http(svc, receiver.url(), document)[0] == BOM + b"r" * (1 << 20)


def test_quotes_in_the_name_are_escaped(svc, receiver, tmp_path):
    odd = tmp_path / 'Say "Hi".TXT'
    odd.write_bytes(b"x")
    svc.answer("confirm yes")
    assert upload_http(svc, receiver.url(), odd)[0] == BOM + b"received"
    header = receiver.requests[0].header("Content-Disposition")
    assert header == 'form-data; name="file"; filename="say \\"hi\\".txt"'


def test_large_upload_streams_from_disk(svc, receiver, tmp_path):
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(200):
            f.write(block)
    pid = svc.service.process.pid
    before = status_kib(pid, "VmHWM")
    svc.answer("confirm yes")
    body, _ = upload_http(svc, receiver.url(), big)
    assert body == BOM + b"received"
    [request] = receiver.requests
    assert request.length == big.stat().st_size
    import hashlib
    digest = hashlib.sha256()
    with open(big, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    assert request.sha256 == digest.hexdigest()
    growth_mib = (status_kib(pid, "VmHWM") - before) / 1024
    assert growth_mib < 32, f"peak RSS grew by {growth_mib:.0f} MiB for a 200 MiB file"
    # The private copy is gone once the transfer ended, the private folder
    # once the service ended.
    [work] = svc.tmp.iterdir()
    assert work.stat().st_mode & 0o777 == 0o700
    assert list(work.iterdir()) == []
    assert svc.service.stop() == 0
    assert list(svc.tmp.iterdir()) == []


@pytest.fixture
def stalled_upload(svc, receiver, tmp_path):
    """An upload running into a receiver that stopped reading."""
    big = tmp_path / "stall.bin"
    big.write_bytes(os.urandom(32 << 20))
    receiver.stalling = True
    svc.answer("confirm yes")
    session = svc.session()
    outcome = {}

    def run():
        started = time.monotonic()
        body = f"url={receiver.url()}&filePath={big}&sessionID={session}".encode()
        connection = http.client.HTTPConnection("127.0.0.1", 14007, timeout=150)
        try:
            connection.request("POST", "/uploadHTTP", body=body)
            outcome["answer"] = connection.getresponse().read()
        except Exception as e:  # the connection may end with the service
            outcome["answer"] = e
        finally:
            connection.close()
        outcome["seconds"] = time.monotonic() - started

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    assert receiver.stalled.wait(20)
    return thread, outcome


def test_a_stop_ends_a_stalled_upload_at_once(svc, stalled_upload):
    thread, _ = stalled_upload
    time.sleep(2)
    started = time.monotonic()
    assert svc.service.stop(signal.SIGTERM, timeout=20) == 0
    assert time.monotonic() - started < 5
    thread.join(10)
    assert not thread.is_alive()


def test_a_stalled_upload_is_abandoned(svc, stalled_upload):
    thread, outcome = stalled_upload
    thread.join(150)
    assert outcome["answer"] == b""
    assert svc.error() == "101104"
    assert 55 <= outcome["seconds"] <= 100


@pytest.fixture
def ftp(tmp_path):
    server = FtpServer(tmp_path / "ftp-root")
    yield server
    server.close()


@pytest.mark.parametrize("folder", ["", "in", "in/"])
def test_ftp_upload_stores_the_file(svc, ftp, document, folder):
    (ftp.root / "in").mkdir(exist_ok=True)
    svc.answer("confirm yes")
    body, error = upload_ftp(svc, ftp.url(folder), document, ftp.user, ftp.password)
    assert (body, error) == (BOM + b"0", "0")
    stored = ftp.root / folder / "Don de nghi.PDF"
    assert stored.read_bytes() == document.read_bytes()
    assert svc.dialog_log() == [f"confirm {document} 127.0.0.1"]
    stderr = svc.service.read_output()
    # The protocol trace on standard error masks the password.
    assert "> PASS ****" in stderr and f"PASS {ftp.password}" not in stderr


def test_ftp_failures(svc, ftp, document, tmp_path):
    cases = [
        # (user, password, file, session ok, answer, code)
        (ftp.user, "wrong", document, True, "confirm yes", "101004"),
        (ftp.user, ftp.password, document, False, None, "101000"),
        (ftp.user, ftp.password, tmp_path / "missing.pdf", True, None, "101002"),
        (ftp.user, ftp.password, document, True, "confirm no", "101002"),
    ]
    for user, password, path, session_ok, answer, code in cases:
        svc.answer(*([answer] if answer else []))
        body, error = upload_ftp(svc, ftp.url(), path, user, password, session=None if session_ok else "1" * 32)
        assert (body, error) == (b"", code), (password, path, answer)
    assert list(ftp.root.iterdir()) == []


def test_chinese_name_gives_an_empty_name(svc, receiver, ftp, tmp_path):
    path = tmp_path / "申请书"
    path.write_bytes(b"data")
    svc.answer("confirm yes")
    assert upload_http(svc, receiver.url(), path)[0] == BOM + b"received"
    assert receiver.requests[0].header("Content-Disposition") == 'form-data; name="file"; filename=""'
    # Over FTP the empty name leaves no file name to store under.
    svc.answer("confirm yes")
    assert upload_ftp(svc, ftp.url(), path, ftp.user, ftp.password) == (b"", "101004")


def test_upload_goes_through_the_desktop_proxy(make_service, receiver, document, tmp_path):
    proxy = Tinyproxy(tmp_path / "proxy")
    try:
        svc = make_service(env={"http_proxy": proxy.url()})
        svc.answer("confirm yes")
        assert upload_http(svc, receiver.url("/via-proxy"), document)[0] == BOM + b"received"
        assert "/via-proxy" in proxy.text()
        assert receiver.requests[0].header("Via") is not None
        svc.service.stop()

        svc = make_service(env={"http_proxy": proxy.url(), "no_proxy": "127.0.0.1"})
        svc.answer("confirm yes")
        assert upload_http(svc, receiver.url("/direct"), document)[0] == BOM + b"received"
        assert "/direct" not in proxy.text()
        assert receiver.requests[1].header("Via") is None
    finally:
        proxy.close()


def test_set_upload_info_checks_the_session(svc):
    assert post(svc, "/setUploadInfo", {"url": "http://x", "fileSize": "10", "sessionID": "bad"}) == (b"", "101200")
    for size in ["100", "abc", "-5", ""]:
        assert post(svc, "/setUploadInfo", {"url": "http://x", "fileSize": size,
                                            "sessionID": svc.session()}) == (BOM + b"0", "0")


@pytest.mark.parametrize("name,code", [
    ("a.odt", "100401"),
    ("a.", "100400"),
    ("no-dot", "100401"),
    ("x" * 97 + ".pdf", "100402"),        # 101 characters
    ("x" * 96 + ".pdf", "100101"),        # 100: accepted, then the missing file
    ("Missing.PDF", "100101"),
    ("missing.docx", "100201"),
    ("missing.xml", "100301"),
])
def test_sign_and_upload_refuses_before_signing(svc, tmp_path, name, code):
    fields = {"filePath": tmp_path / name, "sessionID": svc.session()}
    assert post(svc, "/signAndUpload", fields) == (b"", code)
    assert svc.dialog_log() == []


def test_sign_and_upload_checks_the_session_first(svc, tmp_path):
    assert post(svc, "/signAndUpload", {"filePath": tmp_path / "a.odt", "sessionID": "bad"}) == (b"", "101300")
