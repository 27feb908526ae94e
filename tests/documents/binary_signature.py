"""Checks the XML signatures of a binary Word or Excel document (a compound
file), written from [MS-OFFCRYPTO]'s and [MS-XLS]'s text and sharing no code
with the service:

- olefile reads the compound file; the digest is recomputed over it: from the
  root, each storage's class id (when not null), then its streams in
  ascending order of their names, then its child storages the same way; the
  storage "_xmlsignatures", the rights-management storages and the streams
  "_signatures" and "\\x09DRMContent" are left out, and so is the data (not
  the header) of the WriteAccess records of a workbook's globals substream;
- every stream of the "_xmlsignatures" storage is one XML signature, checked
  by xmlsec1 against the test CA (SignedInfo, the signed objects and the
  signature value), and its package object's one manifest reference must
  carry the recomputed digest."""
import base64
import hashlib
import re
import subprocess
import uuid
from pathlib import Path

import olefile

SIGNATURE_STORAGE = "_xmlsignatures"
EXCLUDED_STORAGES = {SIGNATURE_STORAGE, "\x06DataSpaces", "\x05Bagaaqy23kudbhchAaq5u2chNd"}
EXCLUDED_STREAMS = {"_signatures", "\x09DRMContent"}
XADES = "http://uri.etsi.org/01903/v1.3.2#"
WRITE_ACCESS, EOF = 0x005C, 0x000A


def _workbook_digest_input(data: bytes) -> bytes:
    """The workbook stream without the data of the globals' WriteAccess records."""
    out = bytearray()
    at = 0
    while at + 4 <= len(data):
        kind, size = int.from_bytes(data[at:at + 2], "little"), int.from_bytes(data[at + 2:at + 4], "little")
        out += data[at:at + 4]
        if kind != WRITE_ACCESS:
            out += data[at + 4:at + 4 + size]
        at += 4 + size
        if kind == EOF:
            break
    return bytes(out) + data[at:]


def document_digest(path: Path) -> bytes:
    digest = hashlib.sha256()
    with olefile.OleFileIO(str(path)) as ole:
        def walk(entry, names):
            if entry.clsid:
                digest.update(uuid.UUID(entry.clsid).bytes_le)
            streams = sorted((k for k in entry.kids if k.entry_type == olefile.STGTY_STREAM), key=lambda k: k.name)
            storages = sorted((k for k in entry.kids if k.entry_type == olefile.STGTY_STORAGE), key=lambda k: k.name)
            for kid in streams:
                if kid.name in EXCLUDED_STREAMS:
                    continue
                data = ole.openstream(names + [kid.name]).read()
                if not names and kid.name in ("Workbook", "Book"):
                    data = _workbook_digest_input(data)
                digest.update(data)
            for kid in storages:
                if kid.name not in EXCLUDED_STORAGES:
                    walk(kid, names + [kid.name])
        walk(ole.root, [])
    return digest.digest()


def signatures(path: Path) -> list[bytes]:
    """The XML signature streams of the document, in name order."""
    with olefile.OleFileIO(str(path)) as ole:
        names = sorted(p for p in ole.listdir(streams=True, storages=False) if p[0] == SIGNATURE_STORAGE)
        return [ole.openstream(p).read() for p in names]


def streams(path: Path) -> dict:
    """{path joined with "/": bytes} of every stream, and the root's class id."""
    with olefile.OleFileIO(str(path)) as ole:
        out = {"/".join(p): ole.openstream(p).read() for p in ole.listdir(streams=True, storages=False)}
        return out, ole.root.clsid


def verify(path: Path, ca_pem: Path, work: Path) -> list[str]:
    """One verdict per signature: "valid" or why not."""
    expected = base64.b64encode(document_digest(path)).decode()
    verdicts = []
    for n, xml in enumerate(signatures(path)):
        file = work / f"signature-{n}.xml"
        file.write_bytes(xml)
        proc = subprocess.run(["xmlsec1", "--verify", "--trusted-pem", str(ca_pem),
                               "--id-attr:Id", f"{XADES}:SignedProperties", str(file)],
                              capture_output=True, text=True, errors="replace")
        text = xml.decode()
        manifest = re.search(r'<Object Id="idPackageObject"><Manifest>(.*?)</Manifest>', text, re.S)
        references = re.findall(r"<Reference>.*?<DigestValue>(.*?)</DigestValue></Reference>",
                                manifest.group(1) if manifest else "", re.S)
        if proc.returncode != 0:
            verdicts.append("invalid: " + (proc.stdout + proc.stderr).strip().splitlines()[-1])
        elif references != [expected]:
            verdicts.append(f"invalid: the manifest carries {references}, the streams give {expected}")
        else:
            verdicts.append("valid")
    return verdicts
