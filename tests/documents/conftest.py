"""Document signing tests: the signing service (test PKI on SoftHSM, scripted
dialogs) with a private work folder to check for leftovers, a corpus of Office
documents made by LibreOffice, and the verifiers we did not write
(LibreOffice, Apache POI, olefile, mutool)."""
import subprocess
import zipfile
from pathlib import Path

import pytest

from fixtures.cert_service import start_cert_service
from signing.conftest import SigningService, pki  # noqa: F401  (fixtures)

HERE = Path(__file__).resolve().parent
POI_CLASSPATH = ":".join(f"/usr/share/java/{jar}.jar" for jar in (
    "poi", "poi-ooxml", "poi-ooxml-schemas", "xmlbeans", "xmlsec", "commons-codec", "commons-collections4",
    "commons-compress", "commons-logging", "commons-math3", "curvesapi", "bcprov", "bcpkix", "bcutil",
    "slf4j-api", "slf4j-nop"))


class DocumentService(SigningService):
    """The signing service whose temporary folder is `work_root`."""

    def work_files(self):
        """Files left in the service's private work folders."""
        return [p for p in self.work_root.rglob("*") if p.is_file()]

    def sign(self, session, source: Path, output: Path, **fields):
        """"/fileSign" of `source` into `output`; the answer text or None."""
        return self.text("/fileSign", {"inputFile": str(source), "outputFile": str(output),
                                       "sessionID": session, **fields})


@pytest.fixture
def signer(pki, program_folder, service_factory):
    (program_folder / "CAInfo.cfg").write_text(pki.ca_info_text(), newline="")
    work_root = program_folder / "tmp"
    work_root.mkdir()
    env = dict(pki.env())
    env["SEALDESK_DIALOG_SCRIPT"] = str(program_folder / "dialog-script.txt")
    env["SEALDESK_DIALOG_LOG"] = str(program_folder / "dialog-log.txt")
    env["TMPDIR"] = str(work_root)
    (program_folder / "dialog-script.txt").write_text("")
    service = DocumentService(service_factory(env=env).start(), program_folder)
    service.work_root = work_root
    return service


def signer_with_work_root(pki, program_folder, service_factory):
    """The signing tests' service, its environment unchanged but for a
    temporary folder of its own, so that work files left behind show."""
    work_root = program_folder / "tmp"
    work_root.mkdir()
    started = start_cert_service(pki, program_folder, service_factory, {"TMPDIR": str(work_root)})
    service = DocumentService(started.service, program_folder)
    service.work_root = work_root
    return service


def poi_verify(*paths) -> dict:
    """Apache POI's verdict per file: "valid N" or "invalid ..."."""
    proc = subprocess.run(["java", "-cp", POI_CLASSPATH, str(HERE / "PoiVerify.java"), *map(str, paths)],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    verdicts = {}
    for line in proc.stdout.splitlines():
        for path in paths:
            if line.startswith(f"{path} "):
                verdicts[str(path)] = line[len(str(path)) + 1:]
    return verdicts


def rewrite_zip(source: Path, target: Path, change):
    """Copies a zip file entry by entry; `change(name, data)` gives the new
    data of an entry (or None to leave it out)."""
    with zipfile.ZipFile(source) as zin, zipfile.ZipFile(target, "w") as zout:
        for info in zin.infolist():
            data = change(info.filename, zin.read(info.filename))
            if data is not None:
                zout.writestr(info, data)
