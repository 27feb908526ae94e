""""/signPDF" through the real service, the software token and the scripted
dialogs; every signed file is checked with pdfsig (trusting the test CA),
mutool and qpdf --check, and must start with the input's exact bytes."""
import re
import subprocess
import threading
import time

import pytest

from fixtures.pdf_corpus import mutool_verify, pdfsig, pdfsig_signatures, qpdf_check, red_pixels
from fixtures.pki import USER_PIN

SIGNER_NAME = "NGUYỄN VĂN A"


def sign_pdf(svc, session, input_file, output_file, **fields):
    body = {"inputFile": input_file, "outputFile": output_file, "logoFile": "", "reason": "",
            "PageIndex": "1", "OffsetX": "100", "OffsetY": "100", "SigWidth": "150", "SigHeight": "40",
            "sessionID": session}
    body.update({k: str(v) for k, v in fields.items()})
    return svc.text("/signPDF", body)


def trusted_report(path, nssdir):
    """pdfsig's report. Its certificate check asks the test OCSP responder,
    which serves one connection at a time and can be left waiting on an
    idle one: an untrusted answer is asked again of fresh responders."""
    report = pdfsig(path, nssdir.folder)
    for _ in range(3):
        if "Certificate Validation: Certificate is Trusted." in report and "Unknown issue" not in report:
            break
        nssdir.pki.stop_responders()
        time.sleep(1)
        nssdir.pki.start_responders()
        report = pdfsig(path, nssdir.folder)
    return report


def assert_valid(path, original: bytes, nssdir, signatures=1):
    """The file is the original plus an update, every signature valid and
    trusted, the last one covering the whole file, and qpdf finds nothing."""
    data = path.read_bytes()
    assert data.startswith(original) and len(data) > len(original)
    report = trusted_report(path, nssdir)
    sigs = pdfsig_signatures(report)
    assert len(sigs) == signatures, report
    for sig in sigs:
        assert sig.get("Signature Validation") == "Signature is Valid.", report
    # Inside the test namespace pdfsig reports the certificate of a second
    # signature by the same signer as an "unknown issue" while it trusts the
    # first (the same file outside trusts both): trust is asked of the first,
    # and the others must carry the same certificate.
    assert sigs[0].get("Certificate Validation") == "Certificate is Trusted.", report
    assert len({sig.get("Signer full Distinguished Name") for sig in sigs}) == 1, report
    assert sigs[-1].get("Total document signed") is True, report
    # mutool has no trust store (its certificate line reads "Unknown
    # error" for any CA it does not know): the digests and the change
    # history are what it checks here.
    mutool = mutool_verify(path)
    blocks = mutool.split("Verifying signature")[1:]
    assert len(blocks) == signatures, mutool
    assert "Digest error" not in mutool and "Verification error" not in mutool, mutool
    assert "The document is unchanged since signing." in blocks[-1], mutool
    for block in blocks[:-1]:
        assert "The signature is valid but there have been edits since signing." in block, mutool
    code, text = qpdf_check(path)
    assert code == 0 and "WARNING" not in text and "No syntax or stream encoding errors found" in text, text
    return report, mutool


@pytest.fixture
def ready(signer, pki):
    return signer, signer.ready(pki.certs["vn"])


@pytest.mark.parametrize("doc", ["libreoffice", "ghostscript", "pdf14", "xref_stream", "linearized", "updated",
                                 "inherited"])
def test_signs_every_kind_of_document(ready, corpus, nssdir, tmp_path, doc):
    svc, session = ready
    source = corpus[doc]
    original = source.read_bytes()
    out = tmp_path / "signed.pdf"
    assert sign_pdf(svc, session, source, out) == str(out), svc.error()
    assert svc.error() == str(out)
    assert source.read_bytes() == original
    report, _ = assert_valid(out, original, nssdir)
    assert "Adobe.PPKMS" in out.read_bytes().decode("latin-1")


def test_the_box_shows_the_signer_in_the_embedded_font(ready, corpus, nssdir, tmp_path):
    svc, session = ready
    out = tmp_path / "signed.pdf"
    assert sign_pdf(svc, session, corpus["libreoffice"], out, PageIndex=2, OffsetX=100, OffsetY=5,
                    SigWidth=150, SigHeight=40, reason="Phê duyệt") == str(out)
    report, _ = assert_valid(out, corpus["libreoffice"].read_bytes(), nssdir)
    # The reason reads back as the text that was sent.
    assert b"/Reason <FEFF" + "Phê duyệt".encode("utf-16-be").hex().upper().encode() + b">" in out.read_bytes()
    # The text inside the box, in the bottom margin (A4: 842 points high,
    # y counted from the top).
    text = subprocess.run(["pdftotext", "-layout", "-f", "2", "-l", "2", "-r", "72", "-x", "100", "-y", str(842 - 45),
                           "-W", "175", "-H", "40", str(out), "-"],
                          capture_output=True, check=True).stdout.decode()
    assert f"Signed By:{SIGNER_NAME}" in text, text
    assert re.search(r"Signing Time:\d\d-\d\d-\d{4} \d\d:\d\d:\d\d", text), text
    fonts = subprocess.run(["pdffonts", "-f", "2", "-l", "2", str(out)], capture_output=True, check=True).stdout.decode()
    assert re.search(r"LiberationSans\s+CID TrueType\s+Identity-H\s+yes", fonts), fonts


@pytest.mark.parametrize("doc, fields, box", [
    # x, y, width (+25), height of the box in page points
    ("ghostscript", dict(OffsetX=100, OffsetY=300, SigWidth=150, SigHeight=40), (100, 300, 175, 40)),
    ("ghostscript", dict(OffsetX=-50, OffsetY=-20, SigWidth=150, SigHeight=40), (0, 0, 175, 40)),
    # The page's MediaBox is inherited and starts at 100,200: the box
    # cannot lie further down or left than that corner.
    ("inherited", dict(OffsetX=0, OffsetY=0, SigWidth=150, SigHeight=40), (100, 200, 175, 40)),
])
def test_red_text_lies_inside_the_box(ready, corpus, tmp_path, doc, fields, box):
    svc, session = ready
    out = tmp_path / "signed.pdf"
    assert sign_pdf(svc, session, corpus[doc], out, **fields) == str(out), svc.error()
    red = red_pixels(out, 1, tmp_path)
    assert red, "no red text"
    # pdftoppm renders from the crop box's corner.
    origin = (100, 200) if doc == "inherited" else (0, 0)
    x, y, w, h = box
    for px, py in red:
        assert x - 1 <= px + origin[0] <= x + w + 1 and y - 1 <= py + origin[1] <= y + h + 1, (px, py)


def test_signing_a_signed_file_keeps_the_first_signature_valid(ready, corpus, nssdir, tmp_path):
    svc, session = ready
    first, second = tmp_path / "first.pdf", tmp_path / "second.pdf"
    assert sign_pdf(svc, session, corpus["xref_stream"], first) == str(first)
    assert sign_pdf(svc, session, first, second, PageIndex=3) == str(second)
    report, _ = assert_valid(second, first.read_bytes(), nssdir, signatures=2)
    sigs = pdfsig_signatures(report)
    assert sigs[0].get("Total document signed") is None  # the first covers its revision only


@pytest.mark.parametrize("page_index, page", [("0", 1), ("", 1), ("-4", 1), ("abc", 1), ("1", 1), ("2", 2),
                                              ("9", 3)])
def test_page_index_is_clamped(ready, corpus, tmp_path, page_index, page):
    svc, session = ready
    out = tmp_path / "signed.pdf"
    assert sign_pdf(svc, session, corpus["ghostscript"], out, PageIndex=page_index) == str(out)
    for n in (1, 2, 3):
        text = subprocess.run(["pdftotext", "-f", str(n), "-l", str(n), str(out), "-"], capture_output=True,
                              check=True).stdout.decode()
        assert ("Signed By:" in text) == (n == page), (n, text)


@pytest.mark.parametrize("logo, drawn", [
    ("logo_jfif", True), ("logo_exif", False), ("logo_progressive", False), ("logo_png", False),
    ("logo_dir", False), ("", False)])
def test_logo(ready, corpus, nssdir, tmp_path, logo, drawn):
    svc, session = ready
    out = tmp_path / "signed.pdf"
    logo_path = corpus[logo] if logo else ""
    assert sign_pdf(svc, session, corpus["pdf14"], out, logoFile=logo_path) == str(out), svc.error()
    assert_valid(out, corpus["pdf14"].read_bytes(), nssdir)
    images = subprocess.run(["pdfimages", "-list", str(out)], capture_output=True, check=True).stdout.decode()
    listed = [line for line in images.splitlines()[2:] if line.strip()]
    if drawn:
        assert len(listed) == 1 and re.search(r"\s640\s+480\s+rgb\s+3\s+8\s+jpeg", listed[0]), images
        # The JPEG is embedded byte for byte.
        assert corpus[logo].read_bytes() in out.read_bytes()
    else:
        assert listed == [], images
    svc.read_output()
    unreadable = logo in ("", "logo_dir")
    assert ("Unable to open file\n" in svc.stdout) == unreadable


def input_path(corpus, tmp_path, name):
    """The input a case names: a corpus document, or a path in `tmp_path`.
    The tests run as root, whom no file mode keeps out, so an unreadable
    input is a folder where the file should be, or a path under a file."""
    if name == "folder.pdf":
        (tmp_path / name).mkdir()
    if name == "under_a_file.pdf":
        return corpus["pdf14"] / name
    return corpus.get(name, tmp_path / name)


@pytest.mark.parametrize("input_name, output, code", [
    ("missing.pdf", "out.pdf", "100101"),
    ("folder.pdf", "out.pdf", "100101"),
    ("under_a_file.pdf", "out.pdf", "100101"),
    ("encrypted", "out.pdf", "100102"),
    ("encrypted_pw", "out.pdf", "100102"),
    ("damaged", "out.pdf", "100107"),
    ("truncated", "out.pdf", "100107"),
    ("not_pdf", "out.pdf", "100107"),
    ("ghostscript", "", "100101"),
    ("ghostscript", "no/such/folder/out.pdf", "100101"),
])
def test_refused_input_leaves_no_output(ready, corpus, tmp_path, input_name, output, code):
    svc, session = ready
    source = input_path(corpus, tmp_path, input_name)
    before = source.read_bytes() if source.is_file() else None
    out = tmp_path / output if output else ""
    assert sign_pdf(svc, session, source, out) is None
    assert svc.error() == code
    if out:
        assert not out.exists()
    if before is not None:
        assert source.read_bytes() == before
    if code == "100102":
        assert "The document is encrypted and cannot be signed\n" in svc.read_output()
    assert svc.work_files() == []
    # The service goes on serving, and the next signing works.
    good = tmp_path / "good.pdf"
    svc.answer(f"certificate first", f"pin {USER_PIN}")
    assert sign_pdf(svc, session, corpus["pdf14"], good) == str(good), svc.error()
    assert svc.work_files() == []


@pytest.mark.parametrize("input_file, code", [
    ("/tmp/Folder.pdf/document", "100901"),
    ("/tmp/document.pdf.bak", "100901"),
    ("/tmp/document.pdfx", "100901"),
    ("/tmp/document", "100901"),
])
def test_extension_rule(ready, tmp_path, input_file, code):
    svc, session = ready
    assert sign_pdf(svc, session, input_file, tmp_path / "out.pdf") is None
    assert svc.error() == code


def test_capital_extension_and_replaced_output(ready, corpus, tmp_path):
    svc, session = ready
    upper = tmp_path / "DOCUMENT.PDF"
    upper.write_bytes(corpus["pdf14"].read_bytes())
    out = tmp_path / "out.pdf"
    out.write_bytes(b"old content")
    assert sign_pdf(svc, session, upper, out) == str(out)
    assert out.read_bytes().startswith(b"%PDF")


def test_session_and_paths_that_are_not_utf8(ready, corpus, tmp_path):
    svc, session = ready
    assert sign_pdf(svc, "wrong", corpus["pdf14"], tmp_path / "out.pdf") is None
    assert svc.error() == "100900"
    body = (f"inputFile={corpus['pdf14']}&outputFile=".encode() + str(tmp_path).encode() + b"/\xff\xfe.pdf" +
            f"&sessionID={session}".encode())
    response = svc.service.post("/signPDF", body)
    assert response.status == 200 and response.body == b""
    assert svc.error() == "100101"
    assert [p.name for p in tmp_path.iterdir()] == ["program"]


def test_concurrent_signings_do_not_mix(ready, corpus, nssdir, tmp_path):
    svc, session = ready
    outputs = {doc: tmp_path / f"{doc}.pdf" for doc in ("libreoffice", "ghostscript", "xref_stream", "pdf14")}
    answers = {}

    def run(doc, out):
        answers[doc] = sign_pdf(svc, session, corpus[doc], out)

    threads = [threading.Thread(target=run, args=item) for item in outputs.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for doc, out in outputs.items():
        assert answers[doc] == str(out)
        assert_valid(out, corpus[doc].read_bytes(), nssdir)


def test_no_certificate_gives_100103(signer, corpus, tmp_path):
    svc = signer
    session = svc.session()
    svc.answer("cancel")
    assert sign_pdf(svc, session, corpus["pdf14"], tmp_path / "out.pdf") is None
    assert svc.error() == "100103"
    assert not (tmp_path / "out.pdf").exists()
    assert svc.work_files() == []
