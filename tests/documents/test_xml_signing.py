""""/signXMLData" through the real service, the software token and the
scripted dialogs; every signature is checked with `xmlsec1 --verify`
against the test CA, and the written text against the layout rules."""
import base64
import hashlib
import json
import os
import re
import subprocess
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest
from cryptography import x509

from fixtures.proc import status_kib
from xml_samples import (DEFAULT_NS, EMPTY_ROOT, INVOICE, ISO_8859_1, ISO_8859_1_TEXT, NOT_WELL_FORMED,
                         PREFIXED_ROOT, UTF16_BOM, UTF16_TEXT, b64, big, billion_laughs, internal_entity, xxe)

BOM = b"\xef\xbb\xbf"
DSIG = "http://www.w3.org/2000/09/xmldsig#"
XADES = "http://uri.etsi.org/01903/v1.3.2#"
SIGNATURE_START = re.compile(rb'\n<(?:ds:)?Signature xmlns(?::ds)?="http://www\.w3\.org/2000/09/xmldsig#"')
FAILURE_LINE = "Failed to sign data and to save the signature: "
SOURCE_DIR = Path(os.environ.get("SEALDESK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
XADESJS = SOURCE_DIR / "build" / "test-tools" / "xadesjs" / "verify.mjs"


def sign(svc, session, document: bytes, tag="*", sign_type=""):
    """The signed document, or None for an empty answer. Checks the answer's form."""
    body = svc.call("/signXMLData", {"xmlData": b64(document), "tagXMLData": tag, "signType": sign_type,
                                     "sessionID": session})
    if body == b"":
        return None
    assert body.startswith(BOM)
    text = body[len(BOM):]
    lines = text.split(b"\n")
    assert all(re.fullmatch(rb"[A-Za-z0-9+/=]{1,64}", line) for line in lines), text[:200]
    signed = base64.b64decode(text)
    assert not signed.startswith(BOM)
    return signed


def xmlsec_verify(tmp_path, pki, signed: bytes, id_attrs=(), node=None):
    path = tmp_path / "signed.xml"
    path.write_bytes(signed)
    args = ["xmlsec1", "--verify", "--trusted-pem", str(pki.ca_pem), "--id-attr:Id", f"{XADES}:SignedProperties"]
    for attribute, element in id_attrs:
        args += [f"--id-attr:{attribute}", element]
    if node:
        args += ["--node-xpath", node]
    proc = subprocess.run([*args, str(path)], capture_output=True, text=True, errors="replace")
    proc.output = proc.stdout + proc.stderr
    return proc


def xadesjs_verify(tmp_path, signed: bytes):
    """(exit status, what xadesjs read of each signature)."""
    if not XADESJS.exists():
        pytest.fail(f"{XADESJS} is missing: scripts/install-test-tools.sh installs it")
    path = tmp_path / "signed-xades.xml"
    path.write_bytes(signed)
    proc = subprocess.run(["node", str(XADESJS), str(path)], capture_output=True, text=True)
    return proc.returncode, [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]


def split_signature(signed: bytes):
    """(the document without the last signature and the line feed before it,
    the signature's text)."""
    start = list(SIGNATURE_START.finditer(signed))[-1].start()
    end_tag = b"</ds:Signature>" if signed[start + 1:start + 4] == b"<ds" else b"</Signature>"
    end = signed.index(end_tag, start) + len(end_tag)
    return signed[:start] + signed[end:], signed[start + 1:end].decode()


TOKEN = re.compile(r"<(/?)([\w:.-]+)[^>]*?(/?)>|[^<]+")


def check_layout(signature: str):
    """Every element on a line of its own after level − 1 tabs (the signature
    is level 1); end tags of elements with element children likewise; text
    right before the end tag of a text-only element; base64 values over 64
    characters in lines of 64 between a line feed and the end tag's indent."""
    level = 0
    stack = []  # (name, has element children)
    previous = ""  # text right before the current tag
    for match in TOKEN.finditer(signature):
        if match.group(2) is None:
            previous = match.group(0)
            continue
        closing, name, empty = match.group(1), match.group(2), match.group(3)
        if not closing:
            level += 1
            if stack:
                assert previous == "\n" + "\t" * (level - 1), (name, previous)
                stack[-1][1] = True
            if empty:
                level -= 1
            else:
                stack.append([name, False])
        else:
            open_name, has_children = stack.pop()
            assert open_name == name
            if has_children:
                assert previous == "\n" + "\t" * (level - 1), (name, previous)
            elif name.split(":")[-1] in ("DigestValue", "SignatureValue", "X509Certificate", "IssuerSerialV2"):
                value = re.sub(r"\s", "", previous)
                if len(value) > 64:
                    chunks = [value[i:i + 64] for i in range(0, len(value), 64)]
                    assert previous == "\n" + "\n".join(chunks) + "\n" + "\t" * (level - 1), name
                else:
                    assert previous == value, name
            level -= 1
        previous = ""
    assert level == 0 and not stack


def tamper(signed: bytes, old: bytes, new: bytes) -> bytes:
    assert old in signed
    return signed.replace(old, new, 1)


# document, tag, signType, attributes xmlsec1 must take as IDs, a change
# inside the signed content, what the document outside the signature must
# satisfy (None: be the document as sent)
CASES = {
    "whole plain": (INVOICE, "*", "", [], (b'price="45000"', b'price="45001"'), None),
    "element XAdES": (INVOICE, "invoice1", "1", [("Id", "Header")], (b'"2026-12-11"', b'"2026-12-12"'), None),
    "default namespace, ID": (DEFAULT_NS, "data", "1", [("ID", "urn:example:einvoice:DLHDon")],
                              (b"2.0.0", b"2.0.1"), None),
    "prefixed root, id": (PREFIXED_ROOT, "b-1", "", [("id", "urn:example:prefixed:Body")],
                          (b"<inv:Item>B", b"<inv:Item>C"), None),
    "xml:id": (PREFIXED_ROOT, "other", "1", [], (b'xml:id="other"/>', b'xml:id="other" x="1"/>'), None),
    # <root/> is opened to take the signature; nothing else changes.
    "empty root": (EMPTY_ROOT, "*", "1", [], (b"a='1'", b"a='2'"),
                   lambda outside: outside == EMPTY_ROOT.replace(b"<root a='1' />", b"<root a='1' ></root>")),
    # Written with the entity expanded, so that every verifier sees the same.
    "internal entity": (internal_entity(), "d", "", [("Id", "d")], (b"Darvolk Group", b"Darvolk Groups"),
                        lambda outside: b"&company;" not in outside and b"<d Id=\"d\">Darvolk Group</d>" in outside),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_signature_verifies_keeps_the_document_and_is_laid_out(signer, pki, tmp_path, case):
    document, tag, sign_type, id_attrs, change, expected_outside = case
    svc = signer
    session = svc.ready(pki.certs["vn"])
    svc.clear_log()
    before = time.time()
    signed = sign(svc, session, document, tag, sign_type)
    assert signed is not None, svc.error()
    assert svc.dialog_log() == []

    checked = xmlsec_verify(tmp_path, pki, signed, id_attrs)
    assert checked.returncode == 0, checked.output
    assert "SignedInfo References (ok/all): " + ("2/2" if sign_type == "1" else "1/1") in checked.output

    outside, signature = split_signature(signed)
    assert outside == document if expected_outside is None else expected_outside(outside), outside
    check_layout(signature)
    assert ('URI=""' if tag == "*" else f'URI="#{tag}"') in signature
    assert signature.startswith('<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"')
    assert signature.count("<Reference ") == (2 if sign_type == "1" else 1)
    assert (XADES in signature) == (sign_type == "1")
    assert pki.certs["vn"].b64 == re.sub(r"\s", "", re.search(r"<X509Certificate>(.*?)</", signature, re.S).group(1))

    # A changed byte in the signed content, or in the signed properties,
    # makes the verifier refuse.
    changed = tamper(signed, *change)
    assert xmlsec_verify(tmp_path, pki, changed, id_attrs).returncode != 0
    if sign_type == "1":
        when = re.search(r"<xades:SigningTime>(.*?)</xades:SigningTime>", signature).group(1)
        signing_time = datetime.strptime(when, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc).timestamp()
        assert before - 2 <= signing_time <= time.time() + 2
        # xadesjs verifies it too (it resolves Id, ID and id but not
        # xml:id), finds the signed properties under a reference, and reads
        # the signing time and certificate.
        xadesjs_resolves = tag == "*" or f'xml:id="{tag}"'.encode() not in document
        if xadesjs_resolves:
            status, [read] = xadesjs_verify(tmp_path, signed)
            assert status == 0 and read["valid"] and read["signedPropertiesCovered"], read
            assert read["signingTime"] == when.replace("Z", ".000Z")
            certificate_digest = base64.b64encode(hashlib.sha256(pki.certs["vn"].der).digest()).decode()
            assert read["signingCertificateDigest"] == certificate_digest
            issuer_serial = base64.b64decode(read["issuerSerialV2"])
            ca_name = x509.load_der_x509_certificate(pki.certs["vn"].der).issuer.public_bytes()
            serial = bytes([0x02, 0x02]) + pki.certs["vn"].serial.to_bytes(2, "big")
            assert ca_name in issuer_serial and issuer_serial.endswith(serial)

        other = when[:-3] + ("58Z" if when.endswith("59Z") else "59Z")
        changed = tamper(signed, when.encode(), other.encode())
        assert xmlsec_verify(tmp_path, pki, changed, id_attrs).returncode != 0
        if xadesjs_resolves:
            status, [read] = xadesjs_verify(tmp_path, changed)
            assert status != 0 and not read["valid"]


def test_sign_type_one_alone_asks_for_xades(signer, pki, tmp_path):
    svc = signer
    session = svc.ready(pki.certs["vn"])
    for sign_type, xades in [("1", True), ("2", False), ("01", False), ("true", False), ("", False)]:
        signed = sign(svc, session, INVOICE, "*", sign_type)
        _, signature = split_signature(signed)
        assert ("<xades:SigningTime>" in signature) == xades, sign_type
        assert xmlsec_verify(tmp_path, pki, signed).returncode == 0


def test_other_encodings_come_back_as_utf8_documents_of_the_same_content(signer, pki, tmp_path):
    svc = signer
    session = svc.ready(pki.certs["vn"])
    for document, text in [(ISO_8859_1, ISO_8859_1_TEXT), (UTF16_BOM, UTF16_TEXT)]:
        signed = sign(svc, session, document, "p1", "1")
        assert signed is not None, svc.error()
        head = signed.split(b"?>")[0]
        assert b'encoding="UTF-8"' in head, head
        assert text in signed.decode("utf-8")
        checked = xmlsec_verify(tmp_path, pki, signed, [("Id", "p")])
        assert checked.returncode == 0, checked.output


def test_a_second_signature_leaves_the_first_valid(signer, pki, tmp_path):
    svc = signer
    session = svc.ready(pki.certs["vn"])
    once = sign(svc, session, INVOICE, "invoice1", "1")
    twice = sign(svc, session, once, "*", "")
    assert twice.startswith(once[:once.index(b"</Invoice >")])
    ids = [("Id", "Header")]
    first = xmlsec_verify(tmp_path, pki, twice, ids, node="(//*[local-name()='Signature'])[1]")
    assert first.returncode == 0 and "(ok/all): 2/2" in first.output, first.output
    second = xmlsec_verify(tmp_path, pki, twice, ids, node="(//*[local-name()='Signature'])[2]")
    assert second.returncode == 0 and "(ok/all): 1/1" in second.output, second.output


def test_a_large_document(signer, pki, tmp_path):
    svc = signer
    session = svc.ready(pki.certs["vn"])
    document = big(5)
    signed = sign(svc, session, document, "*", "1")
    assert split_signature(signed)[0] == document
    assert xmlsec_verify(tmp_path, pki, signed).returncode == 0


@pytest.mark.parametrize("xml_data", [
    b64(NOT_WELL_FORMED),
    "",                       # nothing at all
    "   ",                    # base64 of nothing
    b64(b"\xef\xbb\xbf"),     # a mark and nothing else
    b64(billion_laughs()),
    b64(xxe("/etc/passwd")),
], ids=["not well-formed", "empty", "blank", "mark only", "billion laughs", "external entity"])
def test_what_is_not_a_safe_document_is_refused_before_any_dialog(signer, xml_data):
    svc = signer
    session = svc.session()
    body = svc.call("/signXMLData", {"xmlData": xml_data, "tagXMLData": "*", "signType": "1", "sessionID": session})
    assert body == b""
    assert svc.error() == "100801"
    assert svc.dialog_log() == []


@pytest.mark.parametrize("route", ["/signXMLData", "/fileSign"])
def test_billion_laughs_is_refused_without_expanding_it(signer, tmp_path, route):
    """Ten levels of ten references each would expand to 3 GB of text: the
    document is refused with the memory of the service barely touched."""
    svc = signer
    session = svc.session()
    before = status_kib(svc.process.pid, "VmHWM")
    if route == "/fileSign":
        source = tmp_path / "laughs.xml"
        source.write_bytes(billion_laughs())
        output = tmp_path / "signed.xml"
        assert svc.sign(session, source, output, tagXMLData="*") is None
        assert svc.error() == "100306"
        assert not output.exists()
    else:
        body = svc.call(route, {"xmlData": b64(billion_laughs()), "tagXMLData": "*", "signType": "",
                                "sessionID": session})
        assert body == b""
        assert svc.error() == "100801"
    growth_mib = (status_kib(svc.process.pid, "VmHWM") - before) / 1024
    assert growth_mib < 200, f"peak memory grew by {growth_mib:.0f} MiB"
    assert svc.dialog_log() == []
    assert svc.work_files() == []


def test_an_external_entity_is_never_read(signer, pki, tmp_path):
    # The entity names a FIFO: opening it for reading would block the
    # request until someone writes, so an answer at all shows it was not opened.
    import os
    fifo = tmp_path / "secret.fifo"
    os.mkfifo(fifo)
    os.chmod(tmp_path, 0o755)
    svc = signer
    body = svc.call("/signXMLData", {"xmlData": b64(xxe(fifo)), "tagXMLData": "d", "signType": "",
                                     "sessionID": svc.session()})
    assert body == b"" and svc.error() == "100801"


def test_failures_and_their_codes(signer, pki):
    svc = signer
    # Session refused.
    assert svc.call("/signXMLData", {"xmlData": b64(INVOICE), "tagXMLData": "*", "sessionID": "nope"}) == b""
    assert svc.error() == "100800"
    # Not base64: the toolkit's error, answered 404; the last error stays.
    response = svc.post("/signXMLData", {"xmlData": "not*base64", "tagXMLData": "*", "sessionID": svc.session()})
    assert response.status == 404 and svc.error() == "100800"
    # No certificate picked.
    svc.answer("cancel", "cancel")
    assert sign(svc, svc.session(), INVOICE) is None
    assert svc.error() == "100802"
    # Picked, but the token's PIN prompt cancelled: the signing step fails.
    svc.answer(f"certificate {pki.certs['vn'].thumbprint}", "cancel")
    assert sign(svc, svc.session(), INVOICE) is None
    assert svc.error() == "100805"
    assert [line.split(" ")[0] for line in svc.dialog_log()][-2:] == ["certificate", "pin"]

    session = svc.ready(pki.certs["vn"])
    svc.clear_log()
    # No element, or more than one, with the identifier: the signing code,
    # before any dialog, with the line on standard output.
    twin = b'<r><a Id="x"/><b id="x"/></r>'
    for document, tag in [(INVOICE, "nothere"), (twin, "x"), (INVOICE, "")]:
        assert sign(svc, session, document, tag) is None
        assert svc.error() == "100805"
    assert svc.dialog_log() == []
    assert svc.wait_stdout(FAILURE_LINE)
    # Success leaves the last-error text as it was.
    assert sign(svc, session, INVOICE) is not None
    assert svc.error() == "100805"
