#!/usr/bin/env python3
"""Time per signing, peak memory and bytes added of "/fileSign" for a 2 MB
docx and a 2 MB odt (made by LibreOffice: Vietnamese text and a picture of
noise that does not compress), beside the bare token signature (a libp11
loop, bench/token_sign.c), and the service's time less one token signature:
what signing costs beyond the token.

    python3 bench/office_bench.py [runs-per-case]

Builds the test flavour (scripted dialogs pick the certificate and type the
PIN) unless SEALDESK_BUILD_DIR names a build with them; makes the test PKI;
runs in a private network and mount namespace, so it needs root, as the tests
do. Not a test: it asserts nothing about speed.
"""
import os
import random
import statistics
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

from bench_support import TOP, peak_rss_mib, reexec_in_namespace, signing_setup, token_sign_tool

sys.path.append(str(TOP / "tests"))


def noise_png(path: Path, side: int) -> None:
    """A side x side RGB picture of random pixels, stored without compression."""
    rng = random.Random(7)
    raw = b"".join(b"\0" + rng.randbytes(side * 3) for _ in range(side))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))


def make_documents(office, folder: Path) -> dict:
    """{"docx": path, "odt": path} of about 2 MB each."""
    from documents.libreoffice import VIETNAMESE_TEXT, prop, url
    picture = folder / "noise.png"
    noise_png(picture, 820)
    doc = office.desktop.loadComponentFromURL("private:factory/swriter", "_blank", 0, (prop("Hidden", True),))
    try:
        doc.Text.setString((VIETNAMESE_TEXT + "\n") * 200)
        provider = office.smgr.createInstanceWithContext("com.sun.star.graphic.GraphicProvider", office.ctx)
        graphic = doc.createInstance("com.sun.star.text.TextGraphicObject")
        graphic.Graphic = provider.queryGraphic((prop("URL", url(picture)),))
        doc.Text.insertTextContent(doc.Text.getEnd(), graphic, False)
        paths = {"docx": folder / "report.docx", "odt": folder / "report.odt"}
        filters = {"docx": "MS Word 2007 XML", "odt": "writer8"}
        for kind, path in paths.items():
            doc.storeToURL(url(path), (prop("FilterName", filters[kind]),))
        return paths
    finally:
        doc.close(True)


def main():
    reexec_in_namespace(__file__)
    from documents.libreoffice import LibreOffice  # noqa: E402
    from fixtures.pki import SOFTHSM_MODULE, TOKEN_LABEL, USER_PIN  # noqa: E402

    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    with signing_setup("office-bench-") as setup:
        build, work, pki, vn, service, session = (setup.build, setup.work, setup.pki, setup.cert, setup.service,
                                                   setup.session)
        office = LibreOffice(work / "libreoffice")
        try:
            documents = make_documents(office, work)
        finally:
            office.close()

        tool = token_sign_tool(work)
        bare = subprocess.run([tool, SOFTHSM_MODULE, TOKEN_LABEL, vn.name, USER_PIN, "200"],
                              env={**os.environ, **pki.env()}, capture_output=True, text=True, check=True)
        token_ms = float(bare.stdout.split()[3])

        print(f"RSA-2048 on SoftHSM ({TOKEN_LABEL}), median of {runs} signings through /fileSign, build {build}")
        print(f"bare token signature (libp11 loop, mean): {token_ms:.2f} ms")
        print(f"{'document':<16}{'size MB':>8}{'service ms':>11}{'beyond token ms':>16}{'added B':>9}"
              f"{'svc RSS MiB':>12}")
        for kind, source in documents.items():
            output = work / f"signed.{kind}"
            fields = {"inputFile": str(source), "outputFile": str(output), "sessionID": session}
            assert service.call("/fileSign", fields)[3:].decode() == str(output), service.last_error()
            Path(f"/proc/{service.process.pid}/clear_refs").write_text("5")
            times = []
            for _ in range(runs):
                start = time.perf_counter()
                answer = service.call("/fileSign", fields)
                times.append(time.perf_counter() - start)
                assert answer[3:].decode() == str(output), service.last_error()
            service_ms = statistics.median(times) * 1000
            added = output.stat().st_size - source.stat().st_size
            print(f"{kind:<16}{source.stat().st_size / 1e6:>8.2f}{service_ms:>11.1f}{service_ms - token_ms:>16.1f}"
                  f"{added:>9}{peak_rss_mib(service.process.pid):>12.1f}")
        print("beyond token: the service's time less one bare token signature (goal: under 50 ms); it includes "
              "the HTTP exchange, the copies to and from the work file and the digests of every signed part. "
              "svc RSS: the service process's peak during the runs.")


if __name__ == "__main__":
    main()
