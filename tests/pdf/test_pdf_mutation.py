"""The PDF engine over mutated copies of the corpus: no crash, no sanitizer
report, no hang, and a refused file leaves no work file behind; a file it
signs still starts with the exact bytes it was given.

SEALDESK_PDF_MUTANTS sets how many mutants (a short run by default; the long
run takes a few thousand)."""
import os
import random
import subprocess
from pathlib import Path

import pytest

from fixtures.pdf_corpus import qpdf_check, red_pixels

from conftest import BIN_DIR  # noqa: E402

MUTANTS = int(os.environ.get("SEALDESK_PDF_MUTANTS", "120"))
OUTCOMES = {"signed", "encrypted", "damaged", "failed", "uncopied"}


@pytest.fixture(scope="module")
def key_pair(tmp_path_factory):
    folder = tmp_path_factory.mktemp("key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Mutation Probe",
                    "-days", "2", "-keyout", folder / "key.pem", "-out", folder / "cert.pem"],
                   check=True, capture_output=True)
    return folder / "cert.pem", folder / "key.pem"


@pytest.mark.parametrize("mode, box", [("fixed", (0, 0, 300, 30)), ("invisible", None)])
def test_file_signing_boxes(corpus, key_pair, tmp_path, mode, box):
    """The fixed box of file signing lies at the first page's corner, 300 x
    30; an invisible signature shows nothing. Both verify."""
    cert, key = key_pair
    work = tmp_path / "signed.pdf"
    proc = subprocess.run([str(BIN_DIR / "pdf_probe"), str(corpus["ghostscript"]), str(work), str(cert), str(key),
                           str(BIN_DIR / "fonts" / "FontUnicode"), mode], capture_output=True, check=True)
    assert proc.stdout.decode().splitlines()[-1] == "signed"
    report = subprocess.run(["pdfsig", "-nocert", str(work)], capture_output=True, check=True).stdout.decode()
    assert "Signature is Valid." in report and "Total document signed" in report, report
    code, text = qpdf_check(work)
    assert code == 0 and "WARNING" not in text, text
    red = red_pixels(work, 1, tmp_path)
    if box is None:
        assert red == []
        assert b"/F 2 /Rect [0 0 0 0]" in work.read_bytes()
    else:
        assert red and all(box[0] <= x <= box[2] and box[1] <= y <= box[3] for x, y in red)


def mutate(data: bytes, rng: random.Random) -> bytes:
    data = bytearray(data)
    kind = rng.randrange(6)
    if kind == 0:  # flip a few bytes
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    elif kind == 1:  # cut the file
        del data[rng.randrange(1, len(data)):]
    elif kind == 2:  # cut a piece out
        at = rng.randrange(len(data))
        del data[at:at + rng.randint(1, 400)]
    elif kind == 3:  # insert garbage
        at = rng.randrange(len(data))
        data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
    elif kind == 4:  # change digits (offsets, lengths, object numbers)
        digits = [i for i, b in enumerate(data) if 48 <= b <= 57]
        for i in rng.sample(digits, min(len(digits), rng.randint(1, 6))):
            data[i] = rng.randrange(48, 58)
    else:  # change the tail: startxref, trailer, xref table
        tail = max(0, len(data) - 600)
        for _ in range(rng.randint(1, 6)):
            data[rng.randrange(tail, len(data))] = rng.randrange(256)
    return bytes(data)


def test_mutated_documents(corpus, key_pair, tmp_path):
    cert, key = key_pair
    sources = [corpus[name] for name in ("libreoffice", "ghostscript", "pdf14", "xref_stream", "linearized",
                                         "updated", "inherited")]
    rng = random.Random(1309)
    font = BIN_DIR / "fonts" / "FontUnicode"
    seen = {}
    for n in range(MUTANTS):
        source = sources[n % len(sources)]
        mutant = mutate(source.read_bytes(), rng)
        path = tmp_path / "mutant.pdf"
        work = tmp_path / "work.pdf"
        path.write_bytes(mutant)
        if work.exists():
            work.unlink()
        args = [BIN_DIR / "pdf_probe", path, work, cert, key, font, ("placed", "fixed", "invisible")[n % 3]]
        try:
            proc = subprocess.run([str(a) for a in args], capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            (tmp_path / f"hang-{n}.pdf").write_bytes(mutant)
            pytest.fail(f"mutant {n} of {source.name} hangs")
        outcome = (proc.stdout.decode().strip().splitlines() or [""])[-1]
        if proc.returncode != 0 or outcome not in OUTCOMES or b"Sanitizer" in proc.stderr or \
                b"runtime error" in proc.stderr:
            (tmp_path / f"crash-{n}.pdf").write_bytes(mutant)
            pytest.fail(f"mutant {n} of {source.name}: exit {proc.returncode}, {outcome!r}\n"
                        f"{proc.stderr.decode(errors='replace')[-3000:]}")
        assert path.read_bytes() == mutant
        if outcome == "signed":
            assert work.read_bytes().startswith(mutant)
        else:
            assert not work.exists(), (n, outcome)
        seen[outcome] = seen.get(outcome, 0) + 1
    # The run reaches both sides: some mutants are signed, some refused.
    assert seen.get("signed") and seen.get("damaged"), seen
    print(seen)
