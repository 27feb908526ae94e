""""/signAndUpload" through the real service, the software token and the
scripted dialogs: the receiver on loopback gets the signed file, which the
verifiers we did not write accept (xmlsec1, pdfsig, LibreOffice, Apache POI)."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from documents.conftest import poi_verify, signer_with_work_root
from documents.libreoffice import VIETNAMESE_TEXT, LibreOffice
from fixtures.pki import USER_PIN
from fixtures.pdf_corpus import classic_pdf, mutool_verify, nss_db, pdfsig, pdfsig_signatures, red_pixels
from signing.conftest import SigningService, cert_service, pki  # noqa: F401  (fixtures)

BOM = b"\xef\xbb\xbf"
SOURCE_DIR = Path(os.environ.get("SEALDESK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BIN_DIR = Path(os.environ.get("SEALDESK_BUILD_DIR", SOURCE_DIR / "build" / "test")) / "bin"
INVOICE = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
           b'<HDon><DLHDon Id="data"><TTChung><THDon>H\xc3\xb3a \xc4\x91\xc6\xa1n</THDon></TTChung>'
           b'<NDHDon><TgTTTBSo>1250000</TgTTTBSo></NDHDon></DLHDon></HDon>\n')


@pytest.fixture
def program_folder(program_folder):
    """The program folder with the signature font of the build, for PDF."""
    if (BIN_DIR / "fonts").exists():
        shutil.copytree(BIN_DIR / "fonts", program_folder / "fonts")
    return program_folder


@pytest.fixture
def signer(pki, program_folder, service_factory):
    """The signing service; `work_files()` lists what it left in its work
    folder."""
    return signer_with_work_root(pki, program_folder, service_factory)


@pytest.fixture
def ready(signer, pki):
    return signer, signer.ready(pki.certs["vn"])


def call(svc, route, fields):
    body = svc.service.call(route, "&".join(f"{k}={v}" for k, v in fields.items()))
    return body, svc.error()


def set_upload(svc, session, url, size="0"):
    assert call(svc, "/setUploadInfo", {"url": url, "fileSize": size, "sessionID": session}) == (BOM + b"0", "0")


def sign_and_upload(svc, session, path):
    return call(svc, "/signAndUpload", {"filePath": path, "sessionID": session})


def xmlsec_verify(tmp_path, pki, signed: bytes):
    path = tmp_path / "received.xml"
    path.write_bytes(signed)
    return subprocess.run(["xmlsec1", "--verify", "--trusted-pem", str(pki.ca_pem), str(path)],
                          capture_output=True, text=True, errors="replace")


@pytest.fixture
def invoice(tmp_path):
    path = tmp_path / "Hóa đơn.XML"
    path.write_bytes(INVOICE)
    return path


def test_xml_is_signed_plain_and_sent(ready, pki, receiver, invoice, tmp_path):
    svc, session = ready
    set_upload(svc, session, receiver.url("/invoices"))
    svc.answer("confirm yes")
    receiver.answer(201, b'{"id": 7}')
    assert sign_and_upload(svc, session, invoice) == (BOM + b'{"id": 7}', "")
    [request] = receiver.requests
    assert request.path == "/invoices"
    assert request.header("Content-Disposition") == 'form-data; name="file"; filename="hoa don.xml"'
    checked = xmlsec_verify(tmp_path, pki, request.body)
    assert checked.returncode == 0, checked.stderr
    assert b"<ds:Signature" in request.body and b"SignedProperties" not in request.body
    assert svc.dialog_log()[-1] == f"confirm {invoice} 127.0.0.1"
    # The input is untouched, its copy and the signed copy are gone from
    # the work folder.
    assert invoice.read_bytes() == INVOICE
    assert svc.work_files() == []


def test_pdf_gets_the_fixed_visible_box_and_is_sent(ready, pki, receiver, tmp_path):
    svc, session = ready
    original = classic_pdf()
    path = tmp_path / "Đơn đề nghị.PDF"
    path.write_bytes(original)
    set_upload(svc, session, receiver.url())
    svc.answer("confirm yes")
    assert sign_and_upload(svc, session, path) == (BOM + b"received", "")
    [request] = receiver.requests
    assert request.header("Content-Disposition") == 'form-data; name="file"; filename="don de nghi.pdf"'
    signed = tmp_path / "received.pdf"
    signed.write_bytes(request.body)
    # One incremental update after the untouched input, a valid signature
    # over the whole file, and nothing changed since.
    assert request.body.startswith(original) and len(request.body) > len(original)
    report = pdfsig(signed, nss_db(tmp_path / "nss", pki.ca_pem))
    [sig] = pdfsig_signatures(report)
    assert sig.get("Signature Validation") == "Signature is Valid.", report
    assert sig.get("Total document signed") is True, report
    assert "The document is unchanged since signing." in mutool_verify(signed)
    # The fixed box: 300 x 30 at the lower-left corner of the first page,
    # its two lines in red.
    red = red_pixels(signed, 1, tmp_path)
    assert red and all(x < 300 and y < 30 for x, y in red), red[:10]
    assert path.read_bytes() == original
    assert svc.work_files() == []


def test_a_signed_pdf_output_goes_without_asking(ready, receiver, tmp_path):
    """What /signPDF wrote is the user's; the file it was made from is not."""
    svc, session = ready
    original = tmp_path / "in.pdf"
    original.write_bytes(classic_pdf())
    output = tmp_path / "out.pdf"
    fields = {"inputFile": original, "outputFile": output, "logoFile": "", "reason": "", "PageIndex": "1",
              "OffsetX": "100", "OffsetY": "100", "SigWidth": "150", "SigHeight": "40", "sessionID": session}
    assert call(svc, "/signPDF", fields) == (BOM + str(output).encode(), str(output))
    svc.clear_log()
    for path, asked in [(output, False), (original, True)]:
        if asked:
            svc.answer("confirm yes")
        body, _ = call(svc, "/uploadHTTP", {"url": receiver.url(), "filePath": path, "sessionID": session})
        assert body == BOM + b"received", path
        assert (svc.dialog_log() == [f"confirm {path} 127.0.0.1"]) == asked, svc.dialog_log()
        svc.clear_log()
    assert [r.body for r in receiver.requests] == [output.read_bytes(), original.read_bytes()]


def test_size_limit(ready, receiver, invoice):
    svc, session = ready
    set_upload(svc, session, receiver.url())
    svc.answer("confirm yes")
    assert sign_and_upload(svc, session, invoice)[0] == BOM + b"received"
    size = receiver.requests[0].length
    # A plain XML signature by the same key over the same document is the
    # same every time, so the signed size is known now.
    for limit, sent in [(size, True), (size - 1, False), (size + 1, True), (-5, True), ("abc", True)]:
        set_upload(svc, session, receiver.url(), str(limit))
        svc.answer("confirm yes")
        before = len(receiver.requests)
        body, error = sign_and_upload(svc, session, invoice)
        if sent:
            assert body == BOM + b"received", (limit, error)
            assert receiver.requests[-1].length == size
        else:
            assert (body, error) == (b"", "100403"), limit
            assert len(receiver.requests) == before
    assert svc.work_files() == []


def test_upload_settings_belong_to_the_session(ready, pki, receiver, invoice):
    svc, session = ready
    set_upload(svc, session, receiver.url())
    # A failed session check leaves them as they are.
    assert call(svc, "/setUploadInfo", {"url": "", "fileSize": "1", "sessionID": "x"}) == (b"", "101200")
    svc.answer("confirm yes")
    assert sign_and_upload(svc, session, invoice)[0] == BOM + b"received"

    # A new session forgets them: the file is still signed (the new session
    # has no selection, so the chooser comes), then there is nowhere to send.
    session = svc.session()
    svc.clear_log()
    svc.answer(f"certificate {pki.certs['vn'].thumbprint}", f"pin {USER_PIN}")
    assert sign_and_upload(svc, session, invoice) == (b"", "100404")
    assert [line.split(" ")[0] for line in svc.dialog_log()][:1] == ["certificate"]
    assert len(receiver.requests) == 1
    assert svc.work_files() == []


def test_refused_input_is_neither_signed_nor_sent(ready, receiver, invoice):
    svc, session = ready
    set_upload(svc, session, receiver.url())
    svc.clear_log()
    svc.answer("confirm no")
    assert sign_and_upload(svc, session, invoice) == (b"", "100405")
    assert svc.dialog_log() == [f"confirm {invoice} 127.0.0.1"]
    assert receiver.connections == 0
    assert svc.work_files() == []


def test_an_unreachable_server_fails_after_signing(ready, invoice):
    svc, session = ready
    set_upload(svc, session, "http://127.0.0.1:9/")
    svc.answer("confirm yes")
    assert sign_and_upload(svc, session, invoice) == (b"", "100406")
    assert svc.work_files() == []


def test_office_documents_are_signed_and_sent(ready, pki, receiver, tmp_path):
    svc, session = ready
    office = LibreOffice(tmp_path / "libreoffice", ca_pem=pki.ca_pem)
    try:
        docx = tmp_path / "Hợp đồng.docx"
        office.make_text({"docx": docx})
        original = docx.read_bytes()
        set_upload(svc, session, receiver.url())
        svc.answer("confirm yes")
        assert sign_and_upload(svc, session, docx) == (BOM + b"received", "")
        [request] = receiver.requests
        assert request.header("Content-Disposition") == 'form-data; name="file"; filename="hop dong.docx"'
        signed = tmp_path / "received.docx"
        signed.write_bytes(request.body)
        assert [v["valid"] for v in office.signatures(signed)] == [True]
        assert VIETNAMESE_TEXT in office.to_pdf_text(signed)
    finally:
        office.close()
    assert poi_verify(signed)[str(signed)] == "valid 1"
    assert docx.read_bytes() == original

    # A document the core cannot sign is not sent.
    broken = tmp_path / "broken.docx"
    broken.write_bytes(b"PK\x03\x04 not really")
    svc.answer("confirm yes")
    assert sign_and_upload(svc, session, broken) == (b"", "100207")
    assert len(receiver.requests) == 1
    assert svc.work_files() == []
