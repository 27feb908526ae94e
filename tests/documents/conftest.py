"""Document signing tests: the signing service (test PKI on SoftHSM, scripted
dialogs) plus a corpus of Office documents made by LibreOffice, and the
verifiers we did not write (LibreOffice, Apache POI, olefile, mutool)."""
import subprocess
from pathlib import Path

import pytest

from signing.conftest import SigningService, cert_service, pki, signer  # noqa: F401  (fixtures)

HERE = Path(__file__).resolve().parent
POI_CLASSPATH = ":".join(f"/usr/share/java/{jar}.jar" for jar in (
    "poi", "poi-ooxml", "poi-ooxml-schemas", "xmlbeans", "xmlsec", "commons-codec", "commons-collections4",
    "commons-compress", "commons-logging", "commons-math3", "curvesapi"))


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


def sign_file(signer, session, source: Path, output: Path, **fields):
    """"/fileSign" of `source` into `output`; the answer text or None."""
    return signer.text("/fileSign", {"inputFile": str(source), "outputFile": str(output), "sessionID": session,
                                     **fields})
