"""Office documents signed through "/fileSign" and checked by tools we did
not write: LibreOffice (signature verdicts, and the signed documents still
open with their text), Apache POI (Office Open XML signatures), mutool (the
signed XPS opens). The test documents are made by LibreOffice once for the
module (it is slow to start)."""
import shutil
import subprocess
import zipfile
import struct
from pathlib import Path

import pytest

from documents import binary_signature
from documents.compound_file import compound_file
from documents.conftest import poi_verify, rewrite_zip, signer  # noqa: F401  (fixture)
from documents.libreoffice import SHEET_ROWS, VIETNAMESE_TEXT, LibreOffice

SHEET_TEXT = SHEET_ROWS[1][0]  # "Bút bi"
PASSWORD = "mật khẩu"


class Corpus:
    def __init__(self, folder: Path, office: LibreOffice):
        self.folder = folder
        self.office = office

    def copy(self, name: str, target: Path) -> Path:
        shutil.copy(self.folder / name, target)
        return target


@pytest.fixture(scope="module")
def corpus(tmp_path_factory, pki):
    folder = tmp_path_factory.mktemp("corpus")
    office = LibreOffice(tmp_path_factory.mktemp("libreoffice"), ca_pem=pki.ca_pem)
    try:
        office.make_text({"odt": folder / "text.odt", "docx": folder / "text.docx", "doc": folder / "text.doc"})
        office.make_sheet({"ods": folder / "sheet.ods", "xlsx": folder / "sheet.xlsx", "xls": folder / "sheet.xls"})
        office.make_text({"odt": folder / "locked.odt", "doc": folder / "locked.doc"}, password=PASSWORD)
        office.make_sheet({"xls": folder / "locked.xls"}, password=PASSWORD)
        # An encrypted Office Open XML document: the package encrypted inside
        # a compound file (EncryptionInfo, EncryptedPackage; agile version 4.4).
        package = (folder / "text.docx").read_bytes()
        (folder / "locked.docx").write_bytes(compound_file({
            "EncryptionInfo": bytes.fromhex("0400040040000000") + b"<encryption/>",
            "EncryptedPackage": struct.pack("<Q", len(package)) + bytes(len(package))}))
        # An XPS document under an Office name: recognised by its content.
        office.to_pdf_text(folder / "text.odt")
        subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=xpswrite",
                        f"-sOutputFile={folder / 'report.docx'}", str(folder / "text.odt.pdf")],
                       check=True, capture_output=True)
        yield Corpus(folder, office)
    finally:
        office.close()


def marked_text(name: str) -> str:
    return SHEET_TEXT if name.startswith("sheet") else VIETNAMESE_TEXT


def tamper(source: Path, target: Path, text: str):
    """A copy of the package with one character of `text` changed where it
    is stored."""
    old = text.encode()
    new = text.replace(text[1], "X", 1).encode()
    changed = []

    def change(name, data):
        if old in data and not changed:
            changed.append(name)
            return data.replace(old, new, 1)
        return data

    rewrite_zip(source, target, change)
    assert changed, f"{text} not found in {source}"


FORMATS = ["text.docx", "sheet.xlsx", "text.odt", "sheet.ods"]


def test_signed_documents_are_valid_and_unchanged(signer, pki, corpus, tmp_path):
    session = signer.ready(pki.certs["vn"])
    signed = {}
    for name in FORMATS:
        source = corpus.copy(name, tmp_path / name)
        output = tmp_path / f"signed-{name}"
        assert signer.sign(session, source, output) == str(output), signer.error()
        assert signer.error() == str(output)
        signed[name] = output
    assert signer.work_files() == []
    # The progress marks of the route.
    assert "...." in signer.read_output()

    for name, output in signed.items():
        ooxml = name.endswith("x")
        verdicts = corpus.office.signatures(output)
        assert [v["valid"] for v in verdicts] == [True], (name, verdicts)
        assert "Nguyễn Văn A" in verdicts[0]["signer"]
        if not ooxml:
            # OpenDocument: every file is covered, so not even partially.
            assert not verdicts[0]["partial"], name
        assert marked_text(name) in corpus.office.to_pdf_text(output), name

        # Every part but the signature's own and the relationship and content
        # type parts keeps its bytes.
        with zipfile.ZipFile(corpus.folder / name) as before, zipfile.ZipFile(output) as after:
            for entry in before.namelist():
                if not entry.endswith((".rels", "[Content_Types].xml")):
                    assert before.read(entry) == after.read(entry), (name, entry)
            if not ooxml:
                first = after.infolist()[0]
                assert first.filename == "mimetype" and first.compress_type == zipfile.ZIP_STORED

        tampered = tmp_path / f"tampered-{name}"
        tamper(output, tampered, marked_text(name))
        assert [v["valid"] for v in corpus.office.signatures(tampered)] == [False], name

    ooxml_files = [signed["text.docx"], signed["sheet.xlsx"]]
    tampered_files = [tmp_path / "tampered-text.docx", tmp_path / "tampered-sheet.xlsx"]
    verdicts = poi_verify(*ooxml_files, *tampered_files)
    assert [verdicts[str(p)] for p in ooxml_files] == ["valid 1", "valid 1"], verdicts
    assert all(verdicts[str(p)].startswith("invalid") for p in tampered_files), verdicts


def test_a_second_signature_keeps_the_first(signer, pki, corpus, tmp_path):
    session = signer.ready(pki.certs["vn"])
    twice = []
    for name in ("text.docx", "text.odt"):
        once = tmp_path / f"once-{name}"
        assert signer.sign(session, corpus.copy(name, tmp_path / name), once) == str(once)
        output = tmp_path / f"twice-{name}"
        assert signer.sign(session, once, output) == str(output), signer.error()
        verdicts = corpus.office.signatures(output)
        assert [v["valid"] for v in verdicts] == [True, True], (name, verdicts)
        twice.append(output)
    assert poi_verify(twice[0])[str(twice[0])] == "valid 2"


def flip_byte(path: Path, name: str):
    """Flips one bit in the middle of a stream of the compound file, in place."""
    import olefile
    with olefile.OleFileIO(str(path), write_mode=True) as ole:
        data = bytearray(ole.openstream(name).read())
        data[len(data) // 2] ^= 1
        ole.write_stream(name, bytes(data))


def test_binary_documents_are_signed_in_their_signature_storage(signer, pki, corpus, tmp_path):
    session = signer.ready(pki.certs["vn"])
    for name, stream, text in (("text.doc", "WordDocument", VIETNAMESE_TEXT), ("sheet.xls", "Workbook", SHEET_TEXT)):
        source = corpus.copy(name, tmp_path / name)
        once = tmp_path / f"once-{name}"
        assert signer.sign(session, source, once) == str(once), (signer.error(), signer.read_output()[-2000:])
        assert binary_signature.verify(once, pki.ca_pem, tmp_path) == ["valid"], name
        # Every stream keeps its bytes, and the root its class id.
        before, before_class = binary_signature.streams(source)
        after, after_class = binary_signature.streams(once)
        assert after_class == before_class and before_class, name
        assert {k: v for k, v in after.items() if not k.startswith("_xmlsignatures/")} == before, name
        assert [k for k in after if k.startswith("_xmlsignatures/")] != []
        assert marked_text(name) in corpus.office.to_pdf_text(once), name

        # One more signature keeps the first valid.
        twice = tmp_path / f"twice-{name}"
        assert signer.sign(session, once, twice) == str(twice), signer.error()
        assert binary_signature.verify(twice, pki.ca_pem, tmp_path) == ["valid", "valid"], name

        # A changed byte of the document breaks both.
        tampered = tmp_path / f"tampered-{name}"
        shutil.copy(twice, tampered)
        flip_byte(tampered, stream)
        verdicts = binary_signature.verify(tampered, pki.ca_pem, tmp_path)
        assert len(verdicts) == 2 and all(v.startswith("invalid") for v in verdicts), verdicts
    assert signer.work_files() == []


def test_xps_is_known_by_its_content(signer, pki, corpus, tmp_path):
    session = signer.ready(pki.certs["vn"])
    output = tmp_path / "signed-report.docx"
    assert signer.sign(session, corpus.copy("report.docx", tmp_path / "report.docx"), output) == str(output)
    with zipfile.ZipFile(output) as package:
        names = package.namelist()
        signature = package.read("_xmlsignatures/sig1.xml").decode()
    assert "_xmlsignatures/origin.sigs" in names
    # The fixed pages are signed, the print ticket is not.
    assert ".fpage?ContentType=" in signature and "PrintTicket" not in signature
    # mutool goes by the file name.
    xps = shutil.copy(output, tmp_path / "signed-report.xps")
    proc = subprocess.run(["mutool", "draw", "-F", "txt", "-o", str(tmp_path / "page.txt"), str(xps)],
                          capture_output=True, text=True)
    assert proc.returncode == 0 and "error" not in proc.stderr, proc.stderr


def test_encrypted_documents_are_refused(signer, pki, corpus, tmp_path):
    session = signer.ready(pki.certs["vn"])
    names = ("locked.docx", "locked.odt", "locked.doc", "locked.xls")
    for name in names:
        output = tmp_path / f"signed-{name}"
        assert signer.sign(session, corpus.copy(name, tmp_path / name), output) is None
        assert signer.error() == "100202", name
        assert not output.exists()
    assert signer.read_output().count("The document is encrypted and cannot be signed\n") == len(names)
    assert signer.work_files() == []


def zip_bytes(entries: dict) -> bytes:
    """A zip of {name: bytes}, deflated."""
    import io
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as package:
        for name, data in entries.items():
            package.writestr(name, data)
    return buffer.getvalue()


def bad_inputs(corpus, folder: Path):
    """(file name, bytes, expected code) of documents that cannot be signed."""
    docx = (corpus.folder / "text.docx").read_bytes()
    with zipfile.ZipFile(corpus.folder / "text.docx") as package:
        parts = {name: package.read(name) for name in package.namelist()}
    missing = dict(parts)
    del missing["word/styles.xml"]
    no_type = dict(parts)
    no_type["word/media/logo.bin"] = b"\0" * 10
    no_type["word/_rels/document.xml.rels"] = parts["word/_rels/document.xml.rels"].replace(
        b"</Relationships>",
        b'<Relationship Id="rIdX" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image"'
        b' Target="media/logo.bin"/></Relationships>')
    # 64 MB of blanks in the content types part, a few kilobytes in the zip.
    bomb = dict(parts)
    bomb["[Content_Types].xml"] = parts["[Content_Types].xml"] + b" " * (64 << 20)
    return [
        ("empty.docx", b"", "100207"),
        ("notapackage.docx", zip_bytes({"a.txt": b"hello"}), "100207"),
        ("truncated.docx", docx[: len(docx) // 2], "100207"),
        ("garbage.xls", b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 100, "100207"),
        ("missing.docx", zip_bytes(missing), "100206"),
        ("notype.docx", zip_bytes(no_type), "100206"),
        ("bomb.docx", zip_bytes(bomb), "100207"),
    ]


def test_bad_input_writes_nothing(signer, pki, corpus, tmp_path):
    session = signer.ready(pki.certs["vn"])
    for name, data, code in bad_inputs(corpus, tmp_path):
        source = tmp_path / name
        source.write_bytes(data)
        output = tmp_path / f"signed-{name}"
        assert signer.sign(session, source, output) is None, name
        assert signer.error() == code, name
        assert not output.exists(), name
    assert signer.read_output().count("Cannot sign document\n") == 2

    # Output folder missing, and no output at all: signed, but not written.
    source = corpus.copy("text.docx", tmp_path / "text.docx")
    for output in (tmp_path / "no-such-folder" / "out.docx", ""):
        assert signer.sign(session, source, output) is None
        assert signer.error() == "100406"
    assert not (tmp_path / "no-such-folder").exists()
    assert signer.work_files() == []
    # Still serving.
    assert signer.session()
