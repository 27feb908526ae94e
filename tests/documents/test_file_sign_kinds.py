""""/fileSign" of PDF and XML files: the dispatcher hands them to the PDF and
XML signing cores, and the signed copies pass verifiers we did not write
(pdfsig and qpdf --check, xmlsec1). A signed copy counts as the user's own
file afterwards: it may be uploaded without a question."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from documents.conftest import signer  # noqa: F401  (fixture)
from documents.test_xml_signing import XADES, xmlsec_verify
from xml_samples import DEFAULT_NS, INVOICE
from fixtures.upload_peers import Receiver
from fixtures.pdf_corpus import classic_pdf, nss_db, pdfsig, pdfsig_signatures, qpdf_check

SOURCE_DIR = Path(os.environ.get("SEALDESK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BIN_DIR = Path(os.environ.get("SEALDESK_BUILD_DIR", SOURCE_DIR / "build" / "test")) / "bin"


@pytest.fixture
def program_folder(program_folder):
    """The program folder with the signature font of the build."""
    shutil.copytree(BIN_DIR / "fonts", program_folder / "fonts")
    return program_folder


def widget_rects(path: Path) -> list:
    """The /Rect of every signature widget of the file, read by qpdf."""
    proc = subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", str(path)], capture_output=True, text=True,
                          check=True)
    objects = json.loads(proc.stdout)["qpdf"][1]
    rects = []
    for entry in objects.values():
        value = entry.get("value") if isinstance(entry, dict) else None
        if isinstance(value, dict) and value.get("/Subtype") == "/Widget" and value.get("/FT") == "/Sig":
            rects.append(value.get("/Rect"))
    return rects


def test_pdf_gets_an_invisible_signature(signer, pki, tmp_path):
    session = signer.ready(pki.certs["vn"])
    original = classic_pdf()
    source = tmp_path / "report.PDF"  # the extension is compared in lower case
    source.write_bytes(original)
    output = tmp_path / "report_signed.pdf"
    signer.read_output()
    before = signer.stdout
    assert signer.sign(session, source, output) == str(output), signer.error()
    assert signer.error() == str(output)
    # Progress on standard output, one dot a step: the route's two around
    # the session check, one once the kind is known, the PDF core's five
    # (start, copied, certificate, box, saved), then after the core, after
    # the copy to the output and at the end.
    signer.read_output()
    assert signer.stdout[len(before):] == "." * 11
    data = output.read_bytes()
    assert data.startswith(original) and len(data) > len(original)

    report = pdfsig(output, nss_db(tmp_path / "nss", pki.ca_pem))
    sigs = pdfsig_signatures(report)
    assert len(sigs) == 1 and sigs[0].get("Signature Validation") == "Signature is Valid.", report
    assert sigs[0].get("Total document signed") is True, report
    code, text = qpdf_check(output)
    assert code == 0 and "WARNING" not in text, text
    # A signature field without a box on the page.
    rects = widget_rects(output)
    assert len(rects) == 1 and all(float(v) == 0 for v in rects[0]), rects
    assert signer.work_files() == []


@pytest.mark.parametrize("document, tag, sign_type, id_attrs, xades", [
    (INVOICE, "*", "1", (), True),
    (INVOICE, "*", "", (), False),
    (INVOICE, "*", "2", (), False),  # only "1" asks for XAdES
    (DEFAULT_NS, "data", "", [("ID", "urn:example:einvoice:DLHDon")], False),
])
def test_xml_gets_the_signature_asked_for(signer, pki, tmp_path, document, tag, sign_type, id_attrs, xades):
    session = signer.ready(pki.certs["vn"])
    source = tmp_path / "invoice.XML"
    source.write_bytes(document)
    output = tmp_path / "invoice_signed.xml"
    assert signer.sign(session, source, output, xmlSignType=sign_type, tagXMLData=tag) == str(output), \
        signer.error()
    signed = output.read_bytes()
    proc = xmlsec_verify(tmp_path, pki, signed, id_attrs=id_attrs)
    references = "2/2" if xades else "1/1"
    assert proc.returncode == 0 and f"SignedInfo References (ok/all): {references}" in proc.output, proc.output
    assert (XADES.encode() in signed) == xades
    assert signer.work_files() == []


FOLDER = object()  # a folder where the input file should be: unreadable even to root
TWINS = b'<r><a Id="x"/><b id="x"/></r>'


def test_core_failures_write_nothing(signer, pki, tmp_path):
    session = signer.ready(pki.certs["vn"])
    signer.clear_log()
    cases = [
        ("damaged.pdf", b"%PDF-1.4\nnot really\n", {}, "100107"),
        ("missing.pdf", None, {}, "100101"),
        ("folder.pdf", FOLDER, {}, "100101"),
        ("broken.xml", b"<a><b></a></b>", {}, "100306"),
        ("missing.xml", None, {}, "100301"),
        ("folder.xml", FOLDER, {}, "100301"),
        # No single element carries the identifier asked for (or none is
        # asked for): refused before the signing, plain or XAdES.
        ("invoice.xml", INVOICE, {"tagXMLData": "nothere"}, "100307"),
        ("invoice.xml", INVOICE, {"tagXMLData": "nothere", "xmlSignType": "1"}, "100307"),
        ("invoice.xml", INVOICE, {}, "100307"),
        ("twins.xml", TWINS, {"tagXMLData": "x"}, "100307"),
    ]
    for name, data, fields, code in cases:
        source = tmp_path / name
        if data is FOLDER:
            source.mkdir()
        elif data is not None:
            source.write_bytes(data)
        output = tmp_path / f"signed-{name}"
        assert signer.sign(session, source, output, **fields) is None, (name, fields)
        assert signer.error() == code, (name, fields)
        assert not output.exists(), name
        if data is not FOLDER and data is not None:
            assert source.read_bytes() == data
    assert signer.work_files() == []
    assert signer.dialog_log() == []
    signer.read_output()
    assert "Failed to sign data and to save the signature: no single element" in signer.stdout


@pytest.mark.parametrize("name, document, picked, code", [
    ("report.pdf", classic_pdf(), False, "100103"),
    ("invoice.xml", INVOICE, False, "100303"),
    ("report.pdf", classic_pdf(), True, "100107"),
    ("invoice.xml", INVOICE, True, "100307"),
], ids=["pdf no certificate", "xml no certificate", "pdf no pin", "xml no pin"])
def test_a_cancelled_chooser_or_pin_writes_nothing(signer, pki, tmp_path, name, document, picked, code):
    """The chooser cancelled (it comes twice: once for the missing
    selection, once for the key still missing) gives the core's
    no-certificate code; a certificate picked but its PIN prompt cancelled,
    the core's signing code."""
    source = tmp_path / name
    source.write_bytes(document)
    output = tmp_path / f"signed-{name}"
    if picked:
        signer.answer(f"certificate {pki.certs['vn'].thumbprint}", "cancel")
    else:
        signer.answer("cancel", "cancel")
    assert signer.sign(signer.session(), source, output, tagXMLData="*") is None
    assert signer.error() == code
    asked = ["certificate", "pin"] if picked else ["certificate", "certificate"]
    assert [line.split(" ")[0] for line in signer.dialog_log()] == asked
    assert not output.exists()
    assert source.read_bytes() == document
    assert signer.work_files() == []


def test_signed_copies_go_out_without_a_question(signer, pki, tmp_path):
    """The copies written by "/fileSign" and "/signPDF" are the user's files;
    a file nobody chose or wrote is asked about."""
    session = signer.ready(pki.certs["vn"])
    pdf = tmp_path / "report.pdf"
    pdf.write_bytes(classic_pdf())
    xml = tmp_path / "invoice.xml"
    xml.write_bytes(INVOICE)
    outputs = [tmp_path / "invoice_signed.xml", tmp_path / "report_placed.pdf"]
    assert signer.sign(session, xml, outputs[0], tagXMLData="*") == str(outputs[0]), signer.error()
    assert signer.text("/signPDF", {"inputFile": str(pdf), "outputFile": str(outputs[1]), "logoFile": "",
                                    "reason": "", "PageIndex": "1", "OffsetX": "10", "OffsetY": "10",
                                    "SigWidth": "100", "SigHeight": "30", "sessionID": session}) == str(outputs[1]), \
        signer.error()
    receiver = Receiver()
    try:
        signer.clear_log()
        signer.answer("confirm no")
        for path in outputs:
            body = signer.call("/uploadHTTP", {"url": receiver.url("/in"), "filePath": str(path),
                                               "sessionID": session})
            assert body == b"\xef\xbb\xbfreceived", signer.error()
        assert [r.body for r in receiver.requests] == [p.read_bytes() for p in outputs]
        assert signer.dialog_log() == []
        # The unsigned input was never chosen in a dialog: the user is asked.
        assert signer.call("/uploadHTTP", {"url": receiver.url("/in"), "filePath": str(xml),
                                           "sessionID": session}) == b""
        assert signer.error() == "101102"
        assert signer.dialog_log() == [f"confirm {xml} 127.0.0.1"]
    finally:
        receiver.close()


def test_a_picked_file_goes_without_a_question_while_its_path_names_it(signer, pki, tmp_path):
    """A file chosen in the open dialog is the user's by its identity, not
    its name: a symbolic link pointed elsewhere after the pick is asked
    about."""
    session = signer.ready(pki.certs["vn"])
    chosen, other, link = tmp_path / "chosen.pdf", tmp_path / "other.pdf", tmp_path / "link.pdf"
    chosen.write_bytes(b"chosen by the user")
    other.write_bytes(b"never chosen")
    link.symlink_to(chosen)
    signer.answer(f"open {link}")
    assert signer.text("/OpenFile") == str(link)
    receiver = Receiver()
    try:
        signer.clear_log()
        upload = {"url": receiver.url("/in"), "filePath": str(link), "sessionID": session}
        assert signer.call("/uploadHTTP", upload) == b"\xef\xbb\xbfreceived", signer.error()
        assert signer.dialog_log() == []
        link.unlink()
        link.symlink_to(other)
        signer.answer("confirm no")
        assert signer.call("/uploadHTTP", upload) == b""
        assert signer.error() == "101102"
        assert signer.dialog_log() == [f"confirm {link} 127.0.0.1"]
        assert [r.body for r in receiver.requests] == [b"chosen by the user"]
    finally:
        receiver.close()
