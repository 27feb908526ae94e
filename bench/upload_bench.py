#!/usr/bin/env python3
"""Time, throughput and memory of "/uploadHTTP" sending a large file to a
receiver on loopback, beside `curl --data-binary @file` sending the same file
to the same receiver.

    python3 bench/upload_bench.py [size-MiB] [runs]

Builds the test flavour (the scripted dialogs answer the question asked
before a file nobody chose is sent) unless SEALDESK_BUILD_DIR names a build
with them; runs in a private network namespace, so it needs root, as the
tests do. Prints the best of `runs` for each side, their ratio and the
service's peak RSS before and after. Not a test: it asserts nothing.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_support import TOP, peak_rss_mib, reexec_in_namespace


def main():
    reexec_in_namespace(__file__)
    from conftest import Service, make_server_identity  # noqa: E402
    from fixtures.upload_peers import Receiver  # noqa: E402

    size_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    build = Path(os.environ["SEALDESK_BUILD_DIR"])
    work = Path(tempfile.mkdtemp())
    try:
        folder = work / "program"
        folder.mkdir()
        shutil.copy2(build / "bin/sealdesk", folder / "sealdesk")
        cert, key = make_server_identity(work / "identity")
        shutil.copy2(cert, folder / "server.crt")
        shutil.copy2(key, folder / "server.key")
        script = folder / "dialog-script.txt"
        script.write_text("")
        service = Service(folder, env={"SEALDESK_DIALOG_SCRIPT": str(script), "SEALDESK_LOG_EVENTS": "0"}).start()

        data = work / "upload.bin"
        with open(data, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(size_mib):
                f.write(block)
        receiver = Receiver()
        url = receiver.url()

        service_times, curl_times, curl_transfer_times = [], [], []
        rss_before = peak_rss_mib(service.process.pid)
        for _ in range(runs):
            session = service.call("/getSession")[3:].decode()
            script.write_text("confirm yes\n")
            started = time.monotonic()
            body = service.call("/uploadHTTP", f"url={url}&filePath={data}&sessionID={session}")
            service_times.append(time.monotonic() - started)
            assert body == b"\xef\xbb\xbfreceived", body

            started = time.monotonic()
            curl = subprocess.run(["curl", "-sS", "-o", "/dev/null", "--noproxy", "*", "-w", "%{time_total}",
                            "-H", "Content-Type:application/octet-stream",
                            "-H", 'Content-Disposition: form-data; name="file"; filename="upload.bin"',
                            "--data-binary", f"@{data}", url], check=True, capture_output=True, text=True)
            curl_times.append(time.monotonic() - started)
            curl_transfer_times.append(float(curl.stdout))
        rss_after = peak_rss_mib(service.process.pid)
        lengths = {r.length for r in receiver.requests}
        assert lengths == {size_mib << 20}, lengths
        receiver.close()
        service.stop()

        best_service, best_curl = min(service_times), min(curl_times)
        print(f"Upload of {size_mib} MiB to a loopback receiver, best of {runs}")
        print(f"{'client':<22}{'time s':>10}{'MiB/s':>10}")
        print(f"{'sealdesk /uploadHTTP':<22}{best_service:>10.3f}{size_mib / best_service:>10.0f}")
        print(f"{'curl --data-binary':<22}{best_curl:>10.3f}{size_mib / best_curl:>10.0f}")
        # curl reads the whole file into memory before it sends; its own
        # figure for the exchange alone:
        best_transfer = min(curl_transfer_times)
        print(f"{'  (curl transfer only)':<22}{best_transfer:>10.3f}{size_mib / best_transfer:>10.0f}")
        print(f"ratio sealdesk/curl: {best_service / best_curl:.2f} (goal <= 1.2); "
              f"against curl's transfer alone: {best_service / best_transfer:.2f}")
        print(f"sealdesk peak RSS: {rss_before:.1f} MiB before, {rss_after:.1f} MiB after "
              f"(growth {rss_after - rss_before:.1f} MiB, goal < 32)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
