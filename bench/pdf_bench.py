#!/usr/bin/env python3
"""PDF signing: SealDesk's "/signPDF" (SoftHSM token, scripted dialogs)
beside mutool sign, podofosign and pdfsig -add-signature on the same files
with the same key. Prints per tool and document: time per signing (median),
peak RSS, bytes added to the file, and SealDesk's time over the fastest
peer's.

    python3 bench/pdf_bench.py [signings-per-case]

Builds the test flavour unless SEALDESK_BUILD_DIR names a build with the
scripted dialogs; makes the test PKI and the documents (Ghostscript, 3 and
300 pages); runs in a private network and mount namespace (root), as the
tests do. Not a test: it asserts nothing about speed.
"""
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP / "tests"))
sys.path.insert(0, str(TOP / "bench"))
from bench_support import peak_rss_mib, reexec_in_namespace, signing_setup  # noqa: E402


def timed(args):
    """Runs a program; answers (seconds, its peak RSS in KiB). GNU time
    measures the RSS: a child forked from this Python process would count
    the interpreter's pages as its own."""
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", *[str(a) for a in args]], capture_output=True)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {proc.stderr.decode(errors='replace')[-2000:]}")
    return elapsed, int(proc.stderr.decode().strip().splitlines()[-1])


def add_unsigned_field(source: Path, target: Path):
    data = source.read_bytes()
    last = int(re.findall(rb"startxref\s+(\d+)", data)[-1])
    out = subprocess.run(["qpdf", "--show-xref", str(source)], capture_output=True, text=True, check=True).stdout
    highest = max(int(m) for m in re.findall(r"^(\d+)/\d+:", out, re.M))
    root = subprocess.run(["qpdf", "--show-object=trailer", str(source)], capture_output=True, text=True,
                          check=True).stdout
    root_ref = re.search(r"/Root (\d+ \d+ R)", root).group(1)
    page = subprocess.run(["qpdf", "--show-pages", str(source)], capture_output=True, text=True,
                          check=True).stdout
    page_num = int(re.search(r"page 1: (\d+) (\d+) R", page).group(1))
    page_obj = subprocess.run(["qpdf", f"--show-object={page_num}", str(source)], capture_output=True, text=True,
                              check=True).stdout.strip()
    root_obj = subprocess.run(["qpdf", f"--show-object={root_ref.split()[0]}", str(source)], capture_output=True,
                              text=True, check=True).stdout.strip()
    field, form = highest + 1, highest + 2
    page_text = page_obj[:-2] + f" /Annots [{field} 0 R] >>" if "/Annots" not in page_obj else None
    if page_text is None:
        raise RuntimeError("the benchmark documents have no annotations")
    root_text = root_obj[:-2] + f" /AcroForm {form} 0 R >>"
    update = bytearray(b"\n")
    offsets = {}
    base = len(data)
    for number, text in ((page_num, page_text), (int(root_ref.split()[0]), root_text),
                         (field, f"<< /Type /Annot /Subtype /Widget /FT /Sig /T (Sig1) /F 4 /Rect [0 0 300 30] "
                                 f"/P {page_num} 0 R >>"),
                         (form, f"<< /Fields [{field} 0 R] /SigFlags 3 >>")):
        offsets[number] = base + len(update)
        update += f"{number} 0 obj\n{text}\nendobj\n".encode()
    xref = base + len(update)
    update += b"xref\n"
    for number in sorted(offsets):
        update += f"{number} 1\n{offsets[number]:010d} 00000 n \n".encode()
    update += (f"trailer\n<< /Size {form + 1} /Root {root_ref} /Prev {last} >>\nstartxref\n{xref}\n%%EOF\n").encode()
    target.write_bytes(data + bytes(update))
    return field


def main():
    reexec_in_namespace(__file__)
    from fixtures.pdf_corpus import big_document, run  # noqa: E402

    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with signing_setup("pdf-bench-") as setup:
        build, work, vn, service, session = setup.build, setup.work, setup.cert, setup.service, setup.session
        # The signature font beside the program; it is read at each signing.
        subprocess.run(["cp", "-r", build / "bin/fonts", service.folder / "fonts"], check=True)
        docs = {"3 pages": big_document(work, 3), "300 pages": big_document(work, 300)}

        # The peers' key material: the same certificate and key as the token's.
        p12 = work / "vn.p12"
        run("openssl", "pkcs12", "-export", "-in", vn.pem, "-inkey", vn.key, "-out", p12, "-passout", "pass:bench",
            "-name", "vn")
        nss = work / "nss"
        nss.mkdir()
        run("certutil", "-N", "-d", f"sql:{nss}", "--empty-password")
        run("pk12util", "-i", p12, "-d", f"sql:{nss}", "-W", "bench", "-K", "")

        rows = []
        for doc_name, doc in docs.items():
            size = doc.stat().st_size
            with_field = work / f"field-{doc.name}"
            field = add_unsigned_field(doc, with_field)
            results = {}

            def sealdesk_once(out):
                body = (f"inputFile={doc}&outputFile={out}&logoFile=&reason=Benchmark&PageIndex=1&OffsetX=100"
                        f"&OffsetY=100&SigWidth=150&SigHeight=40&sessionID={session}")
                start = time.perf_counter()
                answer = service.call("/signPDF", body)
                elapsed = time.perf_counter() - start
                if len(answer) <= 3:
                    raise RuntimeError("signPDF failed: " + service.last_error().decode())
                return elapsed, None

            peers = {
                "SealDesk /signPDF": sealdesk_once,
                "mutool sign": lambda out: timed(["mutool", "sign", "-s", p12, "-P", "bench", "-o", out, with_field,
                                                  str(field)]),
                "podofosign": lambda out: timed(["podofosign", "-in", doc, "-out", out, "-cert", vn.pem, "-pkey",
                                                 vn.key, "-field-name", "Bench", "-annot-units", "mm",
                                                 "-annot-position", "1,10,10,50,10"]),
                "pdfsig -add-signature": lambda out: timed(["pdfsig", "-add-signature", "-nssdir", f"sql:{nss}",
                                                            "-nick", "vn", "-reason", "Benchmark", doc, out]),
            }
            for name, once in peers.items():
                times, rss = [], 0
                for n in range(rounds):
                    out = work / f"out-{n}.pdf"
                    if out.exists():
                        out.unlink()
                    elapsed, peak = once(out)
                    times.append(elapsed)
                    rss = max(rss, peak or 0)
                    added = out.stat().st_size - (with_field.stat().st_size if name == "mutool sign" else size)
                if name.startswith("SealDesk"):
                    rss = peak_rss_mib(service.process.pid) * 1024
                results[name] = (statistics.median(times), rss, added)
            fastest_peer = min(t for name, (t, _, _) in results.items() if not name.startswith("SealDesk"))
            for name, (t, rss, added) in results.items():
                rows.append((doc_name, name, t * 1000, rss / 1024, added,
                             t / fastest_peer if name.startswith("SealDesk") else None))

        print(f"PDF signing, RSA-2048 (SoftHSM for SealDesk, the same key from files for the peers), "
              f"median of {rounds}; build {build}")
        print(f"{'document':<11}{'tool':<24}{'ms/signing':>11}{'peak RSS MiB':>14}{'bytes added':>13}"
              f"{'÷ fastest peer':>16}")
        for doc_name, name, ms, mib, added, ratio in rows:
            print(f"{doc_name:<11}{name:<24}{ms:>11.1f}{mib:>14.1f}{added:>13}"
                  f"{(f'{ratio:.2f}' if ratio is not None else ''):>16}")
        print("SealDesk's time is one HTTP request end to end (the certificate already picked and the token "
              "logged in); its RSS is the whole service's peak. mutool signs an unsigned field added "
              "beforehand (it adds no fields); its bytes are counted from that file.")


if __name__ == "__main__":
    main()
