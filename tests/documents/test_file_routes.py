"""The file dialog routes and the dispatch of "/fileSign" by file name, with
the service's scripted dialogs: what the page gets back, what the dialogs
were asked, and that no file is written or left behind on a failure."""
import pytest

from documents.conftest import signer  # noqa: F401  (fixture)

ALL_FILES = "All files(*.*)"


def test_open_and_save_propose_the_signed_name(signer):
    # Works before any session. A cancelled open empties the remembered name.
    signer.answer("cancel", "cancel")
    assert signer.text("/OpenFile") is None
    assert signer.error() == "100600"
    assert signer.text("/SaveFile") is None
    assert signer.error() == "100601"
    assert signer.dialog_log() == ["open ", "save "]

    # The last "." may be a folder's: C:\a.b\file proposes C:\a_signed.b\file.
    signer.clear_log()
    signer.answer("open /data/a.b/file", "save /data/out", "save /data/out2")
    assert signer.text("/OpenFile") == "/data/a.b/file"
    assert signer.error() == "/data/a.b/file"
    assert signer.text("/SaveFile") == "/data/out"
    assert signer.error() == "/data/out"
    # The remembered name moves on with each save, not to the saved path.
    assert signer.text("/SaveFile") == "/data/out2"
    assert signer.dialog_log() == ["open ", "save /data/a_signed.b/file", "save /data/a_signed_signed.b/file"]


def test_vietnamese_path_comes_back_as_utf8(signer):
    path = "/tài liệu/Hợp đồng số 1.docx"
    signer.answer(f"open {path}", "save /tài liệu/Hợp đồng số 1_signed.docx")
    body = signer.call("/OpenFile")
    assert body == b"\xef\xbb\xbf" + path.encode()
    assert signer.text("/SaveFile") == "/tài liệu/Hợp đồng số 1_signed.docx"
    assert signer.dialog_log()[-1] == "save /tài liệu/Hợp đồng số 1_signed.docx"


def test_cert_to_sign_file(signer, pki):
    cert = pki.certs["vn"]
    # No session: no dialog at all, the page learns nothing.
    signer.answer(f"certificate {cert.thumbprint}")
    assert signer.text("/getCert2SignFile", {"sessionID": "0" * 32}) is None
    assert signer.error() == "100700"
    assert signer.dialog_log() == []

    session = signer.session()
    for _ in range(2):  # the chooser is shown every time
        signer.answer(f"certificate {cert.thumbprint}")
        answer = signer.text("/getCert2SignFile", {"sessionID": session})
        assert answer == cert.b64 and answer.startswith("MII")
    assert signer.chooser_count() == 2
    signer.answer("cancel")
    assert signer.text("/getCert2SignFile", {"sessionID": session}) is None
    assert signer.error() == "100701"


@pytest.mark.parametrize("name, code", [
    ("report.Pdf.txt", "100401"),
    ("report.docm", "100401"),
    ("report.", "100400"),
    ("noextension", "100401"),
    ("x" * 96 + ".doc", None),   # exactly 100 characters: accepted
    ("x" * 97 + ".doc", "100402"),
])
def test_dispatch_by_name(signer, pki, tmp_path, name, code):
    session = signer.session()
    source = tmp_path / name
    source.write_bytes(b"not a document")
    output = tmp_path / "out"
    assert signer.sign(session, source, output) is None
    # A name the dispatcher accepts reaches the Office core, which asks for a
    # certificate (the chooser is cancelled here).
    assert signer.error() == (code or "100203")
    assert not output.exists()
    assert signer.work_files() == []


def test_file_sign_needs_a_session(signer, pki, tmp_path):
    source = tmp_path / "a.docx"
    source.write_bytes(b"PK")
    signer.answer(f"certificate {pki.certs['vn'].thumbprint}")
    assert signer.sign("f" * 32, source, tmp_path / "o.docx") is None
    assert signer.error() == "100502"
    assert signer.dialog_log() == []  # stopped before selecting


def test_non_utf8_paths_are_refused(signer, tmp_path):
    session = signer.session()
    out = tmp_path / "o.docx"
    body = b"inputFile=/tmp/\xff.docx&outputFile=" + str(out).encode() + b"&sessionID=" + session.encode()
    assert signer.call("/fileSign", body) == b""
    assert signer.error() == "100201"
    body = b"inputFile=/tmp/a.docx&outputFile=/tmp/\xff.docx&sessionID=" + session.encode()
    assert signer.call("/fileSign", body) == b""
    assert signer.error() == "100406"
    assert not out.exists()
