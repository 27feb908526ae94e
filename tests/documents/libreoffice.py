"""LibreOffice, headless, driven through python3-uno: makes the test
documents and checks signatures and documents as an office suite user's
would see them. One soffice process per LibreOffice object (start it once
per test module: it is slow to start).

Signature checks go through LibreOffice's own DocumentDigitalSignatures
service over the file's storage; LibreOffice's certificate store is an NSS
database of its own with the test CA in it."""
from __future__ import annotations

import os
import shutil
import subprocess
import time
from pathlib import Path

import uno
from com.sun.star.beans import PropertyValue
from com.sun.star.connection import NoConnectException

VIETNAMESE_TEXT = "Hợp đồng mua bán số 42 — Công ty TNHH Ánh Dương, Hà Nội"
SHEET_ROWS = [["Mặt hàng", "Số lượng"], ["Bút bi", "12"], ["Giấy A4", "500"]]


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def url(path: Path) -> str:
    return uno.systemPathToFileUrl(str(Path(path).resolve()))


class LibreOffice:
    def __init__(self, folder: Path, ca_pem: Path | None = None):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.profile = self.folder / "profile"
        self.nssdb = self.folder / "nssdb"
        self.nssdb.mkdir(exist_ok=True)
        subprocess.run(["certutil", "-N", "-d", f"sql:{self.nssdb}", "--empty-password"], check=True, stdin=subprocess.DEVNULL,
                       capture_output=True)
        if ca_pem:
            subprocess.run(["certutil", "-A", "-d", f"sql:{self.nssdb}", "-n", "test-ca", "-t", "CT,C,C",
                            "-i", str(ca_pem)], check=True, capture_output=True)
        pipe = f"sealdesk_lo_{os.getpid()}_{id(self)}"
        env = dict(os.environ, MOZILLA_CERTIFICATE_FOLDER=f"sql:{self.nssdb}", SAL_USE_VCLPLUGIN="svp")
        self.process = subprocess.Popen(
            ["soffice", "--headless", "--invisible", "--nologo", "--norestore", "--nodefault",
             f"-env:UserInstallation={url(self.profile)}", f"--accept=pipe,name={pipe};urp;"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        deadline = time.monotonic() + 120
        while True:
            try:
                self.ctx = resolver.resolve(f"uno:pipe,name={pipe};urp;StarOffice.ComponentContext")
                break
            except NoConnectException:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("soffice did not start")
                time.sleep(0.5)
        self.smgr = self.ctx.ServiceManager
        self.desktop = self.smgr.createInstanceWithContext("com.sun.star.frame.Desktop", self.ctx)

    def close(self):
        try:
            self.desktop.terminate()
        except Exception:
            pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    # ---- documents ---------------------------------------------------------------

    def _store(self, doc, path: Path, filter_name: str, password: str | None = None):
        args = [prop("FilterName", filter_name), prop("Overwrite", True)]
        if password:
            # OpenDocument encrypts with the password of the media descriptor
            # (this LibreOffice does not encrypt Office Open XML that way).
            args.append(prop("Password", password))
        doc.storeToURL(url(path), tuple(args))

    def make_text(self, paths: dict[str, Path], password: str | None = None):
        """A text document with Vietnamese text saved as each of
        {"odt"|"docx"|"doc": path}."""
        doc = self.desktop.loadComponentFromURL("private:factory/swriter", "_blank", 0, (prop("Hidden", True),))
        try:
            doc.Text.setString(VIETNAMESE_TEXT)
            filters = {"odt": "writer8", "docx": "MS Word 2007 XML", "doc": "MS Word 97"}
            for kind, path in paths.items():
                self._store(doc, path, filters[kind], password)
        finally:
            doc.close(True)

    def make_sheet(self, paths: dict[str, Path], password: str | None = None):
        doc = self.desktop.loadComponentFromURL("private:factory/scalc", "_blank", 0, (prop("Hidden", True),))
        try:
            sheet = doc.Sheets.getByIndex(0)
            for r, row in enumerate(SHEET_ROWS):
                for c, value in enumerate(row):
                    sheet.getCellByPosition(c, r).setString(value)
            filters = {"ods": "calc8", "xlsx": "Calc MS Excel 2007 XML", "xls": "MS Excel 97"}
            for kind, path in paths.items():
                self._store(doc, path, filters[kind], password)
        finally:
            doc.close(True)

    def to_pdf_text(self, path: Path) -> str:
        """Opens the document and exports it to PDF; returns the PDF's text
        (pdftotext). Raises when LibreOffice cannot open it."""
        doc = self.desktop.loadComponentFromURL(url(path), "_blank", 0,
                                                (prop("Hidden", True), prop("ReadOnly", True)))
        if doc is None:
            raise AssertionError(f"LibreOffice cannot open {path}")
        pdf = Path(str(path) + ".pdf")
        try:
            filter_name = "calc_pdf_Export" if doc.supportsService(
                "com.sun.star.sheet.SpreadsheetDocument") else "writer_pdf_Export"
            doc.storeToURL(url(pdf), (prop("FilterName", filter_name),))
        finally:
            doc.close(True)
        return subprocess.run(["pdftotext", str(pdf), "-"], capture_output=True, check=True).stdout.decode()

    # ---- signatures --------------------------------------------------------------

    def signatures(self, path: Path) -> list[dict]:
        """LibreOffice's verdict on each document signature of the file, as it
        checks them when it opens a document (on the file's zip storage):
        {"valid": the signature value and every reference check out,
         "partial": it leaves streams of the document out,
         "signer": the signer's subject}."""
        factory = self.smgr.createInstanceWithContext("com.sun.star.embed.StorageFactory", self.ctx)
        options = uno.Any("[]com.sun.star.beans.PropertyValue", (prop("StorageFormat", "ZipFormat"),))
        storage = uno.invoke(factory, "createInstanceWithArguments", ((url(path), 1, options),))  # READ
        service = self.smgr.createInstanceWithArgumentsAndContext(
            "com.sun.star.security.DocumentDigitalSignatures", ("1.2", True), self.ctx)
        try:
            return [{"valid": bool(info.SignatureIsValid),
                     "partial": bool(info.PartialDocumentSignature),
                     "signer": info.Signer.SubjectName if info.Signer else None}
                    for info in service.verifyDocumentContentSignatures(storage, None)]
        finally:
            storage.dispose()
