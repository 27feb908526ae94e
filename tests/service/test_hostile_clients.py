"""Clients that do not play by the rules: silent and trickling sockets, bodies
beyond the bounds, framing that would smuggle a request, answers nobody
reads, and a stop with many connections open. Each case is one a hostile
page or program on the machine can make, and none may lock others out, grow
the service's memory without bound or hand a client a short answer."""
import os
import select
import socket
import ssl
import threading
import time

import pytest

from conftest import HTTP_PORT, HTTPS_PORT
from fixtures.proc import status_kib, wake_ups

# handshake, head, body stall, idle, WebSocket ping, stalled send (ms): short,
# so that the limits show within seconds.
SHORT_LIMITS = {"SEALDESK_CONNECTION_LIMITS_MS": "1500,1500,1500,3000,1000,1500"}
# Sanitizer builds keep freed memory aside (ASan's quarantine) and run threads
# of their own (TSan's): memory and wake-up figures mean nothing there.
SANITIZED = bool(os.environ.get("SEALDESK_SANITIZE"))


@pytest.fixture
def quick(service_factory):
    """A service whose connection limits are seconds, not tens of seconds."""
    return service_factory(env=SHORT_LIMITS).start()


def connect(port=HTTP_PORT, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def read_to_end(s, limit=None):
    """Reads until the server closes (b"" or a reset); returns what came."""
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            if limit and len(data) >= limit:
                break
    except ConnectionResetError:
        pass
    return data


def closed_within(s, seconds):
    """True when the server ends the connection within `seconds`."""
    s.settimeout(seconds)
    try:
        read_to_end(s)
        return True
    except socket.timeout:
        return False


def answer(s):
    """Reads one answer with its Content-Length; returns (status line, body)."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise ConnectionError(f"closed after {head!r}")
        head += chunk
    lines = head.decode("latin-1").split("\r\n")
    length = next(int(line.split(":")[1]) for line in lines if line.lower().startswith("content-length:"))
    body = b""
    while len(body) < length:
        chunk = s.recv(length - len(body))
        if not chunk:
            break
        body += chunk
    return lines[0], body


def echo(value, port=HTTP_PORT, keep_alive=False):
    s = connect(port)
    connection = b"keep-alive" if keep_alive else b"close"
    body = b"value=" + value
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: " + connection +
              b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    return s, answer(s)


# ---- time limits ----------------------------------------------------------------


def _tls_silent():
    return connect(HTTPS_PORT)


def _tls_half_handshake():
    s = connect(HTTPS_PORT)
    s.sendall(b"\x16\x03\x01\x00\x80")  # a record header whose body never comes
    return s


def _head_trickle():
    s = connect()
    s.sendall(b"POST /echo HTTP/1.1\r\nX-Slow: ")

    def trickle():
        try:
            for _ in range(40):
                s.sendall(b"a")
                time.sleep(0.2)
        except OSError:
            pass

    threading.Thread(target=trickle, daemon=True).start()
    return s


def _body_stall():
    s = connect()
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nvalue=")
    return s


def _keep_alive_idle():
    s, (status, body) = echo(b"1", keep_alive=True)
    assert status.endswith("200 OK") and body == b"1"
    return s


@pytest.mark.parametrize("make", [connect, _tls_silent, _tls_half_handshake, _head_trickle, _body_stall,
                                  _keep_alive_idle],
                         ids=["silent", "tls-silent", "tls-half-handshake", "head-trickle", "body-stall",
                              "keep-alive-idle"])
def test_a_client_that_does_not_do_its_part_loses_the_connection(quick, make):
    s = make()
    try:
        # Every limit of the service under test is at most 3 s.
        assert closed_within(s, 12)
    finally:
        s.close()
    assert quick.call("/echo", {"value": "next"}) == b"next"


def test_a_full_table_of_idle_sockets_makes_room_for_a_new_client(service):
    silent = [connect() for _ in range(256)]
    try:
        time.sleep(0.5)  # all admitted and waiting
        s, (status, body) = echo(b"in")
        s.close()
        assert status.endswith("200 OK") and body == b"in"
        # One that had waited longest gave its slot up (which of those that
        # came in the same instant is the workers' order, not the test's).
        readable, _, _ = select.select(silent, [], [], 5)
        assert readable and all(read_to_end(r) == b"" for r in readable)
        assert len(readable) < len(silent)
    finally:
        for s in silent:
            s.close()


def test_a_full_table_of_busy_clients_refuses_until_their_head_limit(service_factory):
    # A head limit long enough for all 256 to have begun their heads, on a
    # loaded machine too, before the new client comes.
    service_factory(env={"SEALDESK_CONNECTION_LIMITS_MS": "8000,8000,1500,3000,1000,1500"}).start()
    busy = []
    try:
        for _ in range(256):
            s = connect()
            s.sendall(b"POST /echo HTTP/1.1\r\nX-Slow: a")  # a head begun: not idle
            busy.append(s)
        time.sleep(3)
        s = connect()
        refused = read_to_end(s) == b""
        s.close()
        assert refused
        # Their head limit ends them, and the port serves again.
        deadline = time.monotonic() + 30
        while True:
            try:
                s, (status, body) = echo(b"back")
                s.close()
                if body == b"back":
                    break
            except (ConnectionError, StopIteration):
                pass
            assert time.monotonic() < deadline, "the port never served again"
            time.sleep(0.2)
    finally:
        for s in busy:
            s.close()


# ---- WebSocket sessions ----------------------------------------------------------

UPGRADE = (b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def upgrade(port=HTTP_PORT):
    s = connect(port)
    s.sendall(UPGRADE)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return s, head


def test_websocket_sessions_have_a_cap_of_their_own(service):
    sessions = []
    try:
        for _ in range(64):
            s, head = upgrade()
            assert b"101 Switching Protocols" in head
            sessions.append(s)
        s, head = upgrade()
        assert head.startswith(b"HTTP/1.1 503 ")
        assert read_to_end(s) == b""
        s.close()
        # Ordinary requests still have their slots.
        assert service.call("/echo", {"value": "plain"}) == b"plain"
        # A session that ends gives its place back.
        sessions.pop().close()
        deadline = time.monotonic() + 10
        while True:
            s, head = upgrade()
            sessions.append(s)
            if b"101 Switching Protocols" in head:
                break
            assert time.monotonic() < deadline, head
            time.sleep(0.2)
    finally:
        for s in sessions:
            s.close()


def test_a_silent_websocket_is_pinged_then_closed(quick):
    s, head = upgrade()
    assert b"101 Switching Protocols" in head
    s.settimeout(5)
    assert s.recv(2) == b"\x89\x00"  # an empty ping after a quiet second
    # Answered (a masked pong), the session lives on.
    s.sendall(b"\x8a\x80\x00\x00\x00\x00")
    time.sleep(1.5)
    s.sendall(b"\x81\x82\x00\x00\x00\x00hi")
    assert s.recv(2) in (b"\x81\x0c", b"\x89\x00")
    # Unanswered, it is closed.
    assert closed_within(s, 10)
    s.close()


# ---- bodies and memory -----------------------------------------------------------

MIB = 1024 * 1024


def test_body_bound_and_budget(service_factory):
    service = service_factory(env={"SEALDESK_LOG_EVENTS": "0"}).start()
    # One byte over the bound of a request is refused before its body.
    s = connect()
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (32 * MIB + 1))
    assert read_to_end(s).startswith(b"HTTP/1.1 400 Bad Request\r\n")
    s.close()
    # Four bodies of 30 MiB in flight fit the budget; a fifth does not.
    size = 30 * MIB
    held = []
    for _ in range(4):
        s = connect(timeout=60)
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\nvalue=" % size)
        held.append(s)
    time.sleep(2)  # all four heads read, their bodies' shares reserved
    fifth = connect()
    fifth.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\nvalue=" % size)
    assert read_to_end(fifth).startswith(b"HTTP/1.1 400 Bad Request\r\n")
    fifth.close()
    start_rss = status_kib(service.process.pid, "VmRSS")
    filler = b"q" * (size - 6)
    for s in held:
        s.sendall(filler)
    for s in held:
        status, body = answer(s)
        assert status.endswith("200 OK") and len(body) == size - 6
        s.close()
    if SANITIZED:
        return
    # Each body is held once, and its form field once more: about two bytes
    # per body byte in all, where four used to be.
    peak_growth = status_kib(service.process.pid, "VmHWM") - start_rss
    assert peak_growth < 2.6 * 4 * size / 1024, peak_growth
    # What the requests held goes back when they end.
    time.sleep(0.5)
    assert status_kib(service.process.pid, "VmRSS") - start_rss < 24 * 1024


@pytest.mark.parametrize("head,rest", [
    # A chunk size line whose extension never ends.
    (b"Transfer-Encoding: chunked\r\n\r\n", b"8;x=" + b"e" * 200_000),
    # A trailer section that never ends.
    (b"Transfer-Encoding: chunked\r\n\r\n", b"1\r\na\r\n0\r\nX-Trailer: " + b"t" * 200_000),
], ids=["chunk-extension", "trailer"])
def test_unending_chunk_lines_and_trailers_are_refused(service, head, rest):
    s = connect()
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\n" + head)
    try:
        s.sendall(rest)
    except (BrokenPipeError, ConnectionResetError):
        pass
    assert read_to_end(s).startswith(b"HTTP/1.1 400 Bad Request\r\n")
    s.close()


@pytest.mark.parametrize("encoding,status", [
    (b"Transfer-Encoding: xchunked\r\n", 400),
    (b"Transfer-Encoding: gzip\r\n", 400),
    (b"Transfer-Encoding: chunked, chunked\r\n", 400),
    (b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400),
    (b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400),
    (b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400),
    (b"Transfer-Encoding: gzip, chunked\r\n", 501),
    (b"Transfer-Encoding: \r\n", 400),
])
def test_transfer_codings_that_would_smuggle_a_request(service, encoding, status):
    # Read with an empty body, the chunk below would be taken for a second
    # request and answered.
    smuggled = b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\nvalue=S"
    body = b"%x\r\n" % len(smuggled) + smuggled + b"\r\n0\r\n\r\n"
    s = connect()
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n" + encoding + b"\r\n" + body)
    raw = read_to_end(s)
    s.close()
    assert raw.startswith(b"HTTP/1.1 %d " % status), raw[:100]
    assert raw.count(b"HTTP/1.1") == 1  # closed after the refusal, nothing smuggled
    assert b"Connection: close" in raw


def test_a_chunked_body_as_it_should_be_is_still_taken(service):
    s = connect()
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: Chunked\r\n\r\n"
              b"6;name=v\r\nvalue=\r\n2\r\nok\r\n0\r\nX-Trailer: t\r\n\r\n")
    raw = read_to_end(s)
    s.close()
    assert raw.startswith(b"HTTP/1.1 200 OK") and raw.endswith(b"\r\n\r\nok")


# ---- answers nobody reads, and the stop ------------------------------------------


def test_a_stalled_reader_never_gets_a_short_answer_on_an_open_connection(quick):
    size = 4 * MIB
    s = connect(timeout=30)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\nvalue="
              % (size + 6) + b"z" * size)
    time.sleep(4)  # longer than the service's stalled-send limit
    data = read_to_end(s)  # returns only once the server has closed
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    assert b"Content-Length: %d" % size in head
    assert len(body) < size  # abandoned: the connection ended, not left open short


@pytest.mark.parametrize("port", [HTTP_PORT, HTTPS_PORT])
def test_the_stop_ends_many_connections_together(service, port):
    clients = []
    try:
        for i in range(150):
            if port == HTTPS_PORT and i % 2:
                context = ssl.create_default_context(cafile=str(service.folder / "server.crt"))
                clients.append(context.wrap_socket(connect(port), server_hostname="127.0.0.1"))
            else:
                clients.append(connect(port))
        time.sleep(0.5)
        started = time.monotonic()
        assert service.stop() == 0
        # Was a third of a second per connection, one after another.
        assert time.monotonic() - started < 10
    finally:
        for s in clients:
            s.close()


@pytest.mark.skipif(SANITIZED, reason="sanitizer runtimes wake threads of their own")
def test_an_idle_service_sleeps(service):
    """Threads block on their sockets and wake events: an idle service and
    idle keep-alive connections cost no wake-ups."""
    idle = [echo(b"k", keep_alive=True)[0] for _ in range(10)]
    try:
        time.sleep(0.5)
        before = wake_ups(service.process.pid)
        time.sleep(3)
        assert wake_ups(service.process.pid) - before < 10
    finally:
        for s in idle:
            s.close()


def test_an_upgrade_request_with_a_body_is_refused(service):
    """A WebSocket handshake has no body; one announced would be taken for
    neither the request nor the session's frames."""
    s = connect()
    s.sendall(UPGRADE.replace(b"\r\n\r\n", b"\r\nContent-Length: 4\r\n\r\n") + b"\x81\x82\x00\x00")
    raw = read_to_end(s)
    s.close()
    assert raw.startswith(b"HTTP/1.1 400 Bad Request\r\n") and b"101" not in raw.split(b"\r\n")[0]
