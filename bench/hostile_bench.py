"""Figures of the service under hostile clients, for a build as it is: how
long silent and trickling sockets keep a new client out, the memory that big
bodies and unending chunk lines take, how long a stop takes with many
connections open, how much a flood of long targets adds to the request log,
and the idle wake-ups. Not a test: it prints figures, to compare builds
(before and after a change) on the same machine.
  SEALDESK_BUILD_DIR=build/test python3 bench/hostile_bench.py
Runs in a private network namespace; needs root."""
import os
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_support import TOP, reexec_in_namespace  # noqa: E402

MIB = 1024 * 1024


def connect(port=14007, timeout=5):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def echo_ok(timeout=2.0):
    try:
        s = connect(timeout=timeout)
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 7\r\n\r\nvalue=1")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        return data.endswith(b"\r\n\r\n1")
    except OSError:
        return False


def time_until_served(limit):
    started = time.monotonic()
    while time.monotonic() - started < limit:
        if echo_ok():
            return time.monotonic() - started
        time.sleep(0.1)
    return None


def fresh_service(build, work, name, env=None):
    import conftest
    folder = work / name
    folder.mkdir()
    (folder / "sealdesk").write_bytes((build / "bin/sealdesk").read_bytes())
    (folder / "sealdesk").chmod(0o755)
    conftest.make_server_identity(folder)
    return conftest.Service(folder, env=dict({"SEALDESK_LOG_EVENTS": "0"}, **(env or {}))).start()


def shown(seconds, limit):
    return f"{seconds:.2f} s" if seconds is not None else f"still refused after {limit} s"


def main():
    reexec_in_namespace(__file__)
    sys.path.insert(0, str(TOP / "tests"))
    from fixtures.proc import status_kib, wake_ups
    build = Path(os.environ["SEALDESK_BUILD_DIR"])
    work = Path(tempfile.mkdtemp(prefix="hostile-"))
    rows = []

    # 1. Slots held by silent sockets, and by heads trickling a byte every 400 ms.
    service = fresh_service(build, work, "slots")
    silent = [connect() for _ in range(256)]
    time.sleep(0.5)
    rows.append(("new client with 256 silent sockets open: served after", shown(time_until_served(30), 30)))
    for s in silent:
        s.close()
    time.sleep(1)
    trickling, stop = [], threading.Event()
    for _ in range(300):
        try:
            s = connect()
            s.sendall(b"POST /echo HTTP/1.1\r\nX-Slow: ")
            trickling.append(s)
        except OSError:
            break

    def trickle():
        while not stop.is_set():
            for s in trickling:
                try:
                    s.send(b"a")
                except OSError:
                    pass
            time.sleep(0.4)

    threading.Thread(target=trickle, daemon=True).start()
    time.sleep(0.5)
    rows.append(("new client with 300 heads trickling 1 byte / 400 ms: served after",
                 shown(time_until_served(40), 40)))
    stop.set()
    for s in trickling:
        s.close()
    service.stop()

    # 2. Memory of bodies: four of 30 MiB at once, and what stays afterwards.
    service = fresh_service(build, work, "memory")
    pid = service.process.pid
    start = status_kib(pid, "VmRSS")
    size = 30 * MIB
    held = []
    for _ in range(4):
        s = connect(timeout=60)
        s.sendall(b"POST /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\nvalue=" % size)
        held.append(s)
    filler = b"q" * (size - 6)
    for s in held:
        s.sendall(filler)
    for s in held:
        while s.recv(65536):
            pass
        s.close()
    time.sleep(1)
    growth_mib = (status_kib(pid, "VmHWM") - start) / 1024
    rows.append(("four 30 MiB bodies at once: peak RSS growth",
                 f"{growth_mib:.0f} MiB ({growth_mib / 120:.2f} bytes per body byte)"))
    rows.append(("RSS after they ended, above the start",
                 f"{(status_kib(pid, 'VmRSS') - start) / 1024:.0f} MiB"))
    # A chunk extension with no line end, 200 MiB of it.
    before = status_kib(pid, "VmRSS")
    s = connect(timeout=5)
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8;x=")
    sent, answer = 0, b""
    block = b"e" * MIB
    try:
        while sent < 200 * MIB:
            s.sendall(block)
            sent += len(block)
    except OSError:
        pass
    try:
        answer = s.recv(100)
    except OSError:
        pass
    status = answer.split(b"\r\n")[0].decode() or "none"
    rows.append(("chunk extension without a line end: taken before the answer",
                 f"{sent / MIB:.0f} MiB, RSS +{(status_kib(pid, 'VmRSS') - before) / 1024:.0f} MiB, answer {status}"))
    s.close()
    service.stop()

    # 3. The stop with 153 connections open.
    service = fresh_service(build, work, "stop")
    open_ = [connect() for _ in range(153)]
    time.sleep(0.5)
    started = time.monotonic()
    service.stop(timeout=120)
    rows.append(("stop with 153 connections open", f"{time.monotonic() - started:.2f} s"))
    for s in open_:
        s.close()

    # 4. The request log under 2000 requests with 60 KB targets.
    service = fresh_service(build, work, "log")
    target = b"/" + b"t" * 60000
    for _ in range(2000):
        s = connect()
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        while s.recv(65536):
            pass
        s.close()
    log = service.folder / "serverLog.txt"
    rows.append(("request log after 2000 requests with 60 KB targets", f"{log.stat().st_size / MIB:.1f} MiB"))

    # 5. Wake-ups with no client, and with ten idle keep-alive connections.
    def switches():
        return wake_ups(service.process.pid)

    time.sleep(1)
    a = switches()
    time.sleep(5)
    rows.append(("wake-ups per second, no client", f"{(switches() - a) / 5:.1f}"))
    idle = []
    for _ in range(10):
        s = connect()
        s.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\nvalue=1")
        s.recv(4096)
        idle.append(s)
    time.sleep(1)
    a = switches()
    time.sleep(5)
    rows.append(("wake-ups per second, ten idle keep-alive connections", f"{(switches() - a) / 5:.1f}"))
    for s in idle:
        s.close()
    service.stop()

    print(f"build: {build}")
    width = max(len(name) for name, _ in rows)
    for name, value in rows:
        print(f"{name:<{width}}  {value}")


if __name__ == "__main__":
    main()
