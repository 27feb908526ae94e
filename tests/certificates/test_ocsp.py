"""The OCSP switch and the OCSP check of a picked certificate against real
`openssl ocsp` responders on loopback."""
import socket
import subprocess
import threading
import time

import pytest

from fixtures.cert_service import start_cert_service
from fixtures.pki import NAMED_OCSP_HOST, NAMED_OCSP_PORT, OCSP_PORT


@pytest.mark.parametrize("value, on", [("1", True), (" 2", True), ("-1", True), ("0", False), ("abc", False),
                                        ("", False)])
def test_config_ocsp_values(cert_service, pki, value, on):
    svc = cert_service
    session = svc.session()
    # CAInfo.cfg gone: with the check on, every pick fails.
    (svc.folder / "CAInfo.cfg").unlink()
    assert svc.text("/configOCSP", {"isOCSP": value, "sessionID": session}) == "0"
    assert svc.error() == "0"
    answer = svc.pick(pki.certs["vn"], session)
    if on:
        assert answer is None and svc.error() == "100102"
    else:
        assert answer == pki.certs["vn"].b64


def test_config_ocsp_needs_a_session(cert_service, pki):
    svc = cert_service
    assert svc.text("/configOCSP", {"isOCSP": "1", "sessionID": "x"}) is None
    assert svc.error() == "101200"
    # The switch stayed off.
    (svc.folder / "CAInfo.cfg").unlink()
    assert svc.pick(pki.certs["vn"]) == pki.certs["vn"].b64


@pytest.mark.parametrize("name, good", [("vn", True), ("revoked", False), ("unknown", False),
                                        ("https_only", False), ("oldkey", True)])
def test_ocsp_verdicts(cert_service, pki, name, good):
    svc = cert_service
    session = svc.session()
    svc.call("/configOCSP", {"isOCSP": "1", "sessionID": session})
    cert = pki.certs[name]
    answer = svc.pick(cert, session)
    if good:
        assert answer == cert.b64
    else:
        assert answer is None
        assert svc.error() == "100102"
        assert [svc.call(p) for p in ("/getCertCN", "/getCertSNB")] == [b"\xef\xbb\xbf"] * 2
    out = svc.read_output()
    if name == "oldkey":
        # The current CA key does not verify it; the "_new" entry is taken.
        assert "Found Darvolk Test CA " in out and "Found Darvolk Test CA_new " in out
    elif name != "https_only":
        assert "Found Darvolk Test CA " in out and "_new" not in out


def test_get_session_switches_ocsp_off(cert_service, pki):
    svc = cert_service
    svc.call("/configOCSP", {"isOCSP": "1", "sessionID": svc.session()})
    (svc.folder / "CAInfo.cfg").unlink()
    assert svc.pick(pki.certs["vn"], svc.session()) == pki.certs["vn"].b64


def test_ca_info_without_the_issuer_or_with_garbage(cert_service, pki):
    svc = cert_service
    session = svc.session()
    svc.call("/configOCSP", {"isOCSP": "1", "sessionID": session})
    for content in ("Other CA=AAAA\r\n", "no equals sign here\n", "Darvolk Test CA=not base64!\n",
                    "Darvolk Test CA=QUJD\n"):
        (svc.folder / "CAInfo.cfg").write_text(content, newline="")
        assert svc.pick(pki.certs["vn"], session) is None
        assert svc.error() == "100102"
    # Read anew on every check: the right file makes the same pick pass.
    (svc.folder / "CAInfo.cfg").write_text(pki.ca_info_text(), newline="")
    assert svc.pick(pki.certs["vn"], session) == pki.certs["vn"].b64


# ---- a responder named by its host name -----------------------------------------

class NameService:
    """The name service this file's mount namespace sees while it lives: our
    hosts file, then, when `sources` say so, DNS, whose only server is a UDP
    socket on loopback that reads every query and never answers. The
    resolver's own give-up (5 tries of 30 s) lies far beyond the service's
    wait, so only the service can end such a lookup in time."""

    def __init__(self, folder, hosts, sources):
        self.queries = []
        self._stop = threading.Event()
        self._server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._server.bind(("127.0.0.1", 53))
        self._server.settimeout(0.2)
        self._thread = threading.Thread(target=self._serve)
        self._thread.start()
        files = {"/etc/hosts": "127.0.0.1 localhost\n" + hosts,
                 "/etc/resolv.conf": "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n",
                 "/etc/nsswitch.conf": f"hosts: {sources}\n"}
        self._mounted = []
        for target, content in files.items():
            source = folder / target.rsplit("/", 1)[1]
            source.write_text(content)
            subprocess.run(["mount", "--bind", str(source), target], check=True)
            self._mounted.append(target)

    def _serve(self):
        while not self._stop.is_set():
            try:
                query, _ = self._server.recvfrom(512)
            except socket.timeout:
                continue
            self.queries.append(query)

    def asked_for(self, name):
        wire = b"".join(bytes([len(label)]) + label.encode() for label in name.split("."))
        return any(wire in query for query in self.queries)

    def close(self):
        while self._mounted:
            subprocess.run(["umount", self._mounted.pop()], check=False)
        self._stop.set()
        self._thread.join()
        self._server.close()


@pytest.fixture
def name_service(tmp_path):
    services = []

    def make(hosts="", sources="files dns"):
        services.append(NameService(tmp_path, hosts, sources))
        return services[-1]
    yield make
    for service in services:
        service.close()


@pytest.fixture(scope="module")
def named(pki):
    """A certificate whose OCSP address names the responder by host name;
    only this file's chooser offers it."""
    return pki.add_user("named", "/C=VN/O=Darvolk Test/CN=Named Responder User", 0x100B, "usr_named")


class Relay:
    """Passes each connection to `address`:NAMED_OCSP_PORT on to this file's
    responder, and keeps the request heads it passed."""

    def __init__(self, address):
        self.heads = []
        self._stop = threading.Event()
        self._server = socket.create_server((address, NAMED_OCSP_PORT))
        self._server.settimeout(0.2)
        self._thread = threading.Thread(target=self._serve)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                client, _ = self._server.accept()
            except socket.timeout:
                continue
            with client, socket.create_connection(("127.0.0.1", OCSP_PORT), timeout=10) as responder:
                client.settimeout(10)
                request = client.recv(65536)
                while b"\r\n\r\n" not in request:
                    request += client.recv(65536)
                head, body = request.split(b"\r\n\r\n", 1)
                self.heads.append(head.decode())
                length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:"))
                while len(body) < length:
                    body += client.recv(65536)
                responder.sendall(head + b"\r\n\r\n" + body)
                while chunk := responder.recv(65536):
                    client.sendall(chunk)

    def close(self):
        self._stop.set()
        self._thread.join()
        self._server.close()


# The name leads to loopback addresses of its own; only the relay listens,
# at 127.0.0.3.
@pytest.mark.parametrize("addresses", [
    ["127.0.0.3"],
    # The first address refuses the connection: the next one is tried.
    ["127.0.0.2", "127.0.0.3"],
])
def test_responder_named_by_host_is_asked_by_that_name(pki, named, name_service, program_folder, service_factory,
                                                       addresses):
    name_service("".join(f"{address} {NAMED_OCSP_HOST}\n" for address in addresses))
    relay = Relay("127.0.0.3")
    try:
        svc = start_cert_service(pki, program_folder, service_factory)
        session = svc.session()
        svc.call("/configOCSP", {"isOCSP": "1", "sessionID": session})
        assert svc.pick(named, session) == named.b64
    finally:
        relay.close()
    # One exchange, through the address the name gave, naming the host.
    assert len(relay.heads) == 1, relay.heads
    assert f"\r\nHost: {NAMED_OCSP_HOST}\r\n" in relay.heads[0] + "\r\n", relay.heads[0]


@pytest.mark.parametrize("sources, line", [
    # DNS never answers: the service stops waiting after its single wait
    # (30 s); well past that the request counts as hung.
    ("files dns", "Timeout on name lookup"),
    # Nobody knows the name: the check fails at once.
    ("files", "Error on name lookup"),
])
def test_responder_name_that_cannot_be_looked_up_fails_the_check(pki, named, name_service, program_folder,
                                                                  service_factory, sources, line):
    resolver = name_service(sources=sources)
    svc = start_cert_service(pki, program_folder, service_factory)
    session = svc.session()
    svc.call("/configOCSP", {"isOCSP": "1", "sessionID": session})
    svc.answer(f"certificate {named.thumbprint}")
    connection = svc.connection(timeout=120)
    try:
        connection.request("POST", "/getCertificate", body=f"sessionID={session}",
                           headers={"Content-Type": "application/x-www-form-urlencoded"})
        answer = connection.getresponse()
        assert (answer.status, answer.read()) == (200, b"")
    finally:
        connection.close()
    assert resolver.asked_for(NAMED_OCSP_HOST) == ("dns" in sources)
    assert svc.error() == "100102"
    assert line in svc.read_output()
    # A lookup left running does not hold up the next one (a responder by
    # address), nor the service's stop (the fixture's check).
    assert svc.pick(pki.certs["vn"], session) == pki.certs["vn"].b64


def test_responder_down(cert_service, pki):
    """Runs last: stops the responders of this file's PKI."""
    svc = cert_service
    session = svc.session()
    svc.call("/configOCSP", {"isOCSP": "1", "sessionID": session})
    pki.stop_responders()
    started = time.monotonic()
    assert svc.pick(pki.certs["vn"], session) is None
    # A closed port fails at once, long before the 30-second waits.
    assert time.monotonic() - started < 10
    assert svc.error() == "100102"
    assert "Error querying OCSP responder" in svc.read_output()
