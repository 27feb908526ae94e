""""/fileSign" over mutated copies of Office documents (Office Open XML,
OpenDocument, binary Word and Excel): every request ends, within the
connection's time-out, with the signed copy or one of the Office core's
codes; a refused document leaves neither an output nor a work file, and
the service keeps serving. In the sanitizer build any memory error ends
the service and so the run.

Mutants are made both on the raw bytes (headers, central directory, sector
tables) and, for zip packages, inside a part re-zipped with a valid CRC, so
that the XML and relationship readers see damaged content too.
SEALDESK_OFFICE_MUTANTS sets how many (a short run by default)."""
import io
import os
import random
import zipfile
from pathlib import Path

import pytest

from documents.conftest import signer  # noqa: F401  (fixture)
from documents.libreoffice import LibreOffice

MUTANTS = int(os.environ.get("SEALDESK_OFFICE_MUTANTS", "80"))
CODES = {"100201", "100202", "100206", "100207"}


@pytest.fixture(scope="module")
def corpus(tmp_path_factory, pki):
    folder = tmp_path_factory.mktemp("corpus")
    office = LibreOffice(tmp_path_factory.mktemp("libreoffice"))
    try:
        office.make_text({"odt": folder / "text.odt", "docx": folder / "text.docx", "doc": folder / "text.doc"})
        office.make_sheet({"ods": folder / "sheet.ods", "xlsx": folder / "sheet.xlsx", "xls": folder / "sheet.xls"})
    finally:
        office.close()
    return sorted(folder.iterdir())


def mutate_bytes(data: bytearray, rng: random.Random) -> bytearray:
    kind = rng.randrange(4)
    if kind == 0:  # change a few bytes
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    elif kind == 1:  # cut the file
        del data[rng.randrange(1, len(data)):]
    elif kind == 2:  # cut a piece out
        at = rng.randrange(len(data))
        del data[at:at + rng.randint(1, 600)]
    else:  # the first kilobytes: zip local header, compound file header and tables
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(min(len(data), 2048))] = rng.randrange(256)
    return data


def mutate_part(source: Path, rng: random.Random) -> bytes:
    """The package with one part's bytes mutated, stored with a valid CRC."""
    out = io.BytesIO()
    with zipfile.ZipFile(source) as zin, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zout:
        names = zin.namelist()
        victim = rng.choice([n for n in names if n.endswith((".xml", ".rels"))] or names)
        for info in zin.infolist():
            data = zin.read(info.filename)
            if info.filename == victim and data:
                data = bytes(mutate_bytes(bytearray(data), rng))
            zout.writestr(info, data)
    return out.getvalue()


def test_mutated_documents(signer, pki, corpus, tmp_path):
    session = signer.ready(pki.certs["vn"])
    rng = random.Random(20261211)
    outcomes = {}
    for n in range(MUTANTS):
        source = rng.choice(corpus)
        if source.suffix in (".docx", ".xlsx", ".odt", ".ods") and rng.random() < 0.5:
            data = mutate_part(source, rng)
        else:
            data = bytes(mutate_bytes(bytearray(source.read_bytes()), rng))
        mutant = tmp_path / f"mutant{n}{source.suffix}"
        mutant.write_bytes(data)
        output = tmp_path / f"signed{n}{source.suffix}"
        answer = signer.sign(session, mutant, output)
        if answer is None:
            code = signer.error()
            assert code in CODES, (mutant, code)
            assert not output.exists(), mutant
        else:
            assert answer == str(output) and output.exists()
            code = "signed"
        outcomes[code] = outcomes.get(code, 0) + 1
        mutant.unlink()
        output.unlink(missing_ok=True)
    assert signer.work_files() == []
    # Still serving, and both refusals and signatures were seen.
    assert signer.session()
    assert len(outcomes) >= 2, outcomes
