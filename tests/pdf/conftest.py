"""PDF signing tests: the signing tests' service (test PKI on software tokens,
scripted dialogs) with the signature font beside the program, a corpus of
documents made by real producers, and the verifiers we did not write."""
import os
import shutil
from pathlib import Path
from types import SimpleNamespace

import pytest

from documents.conftest import signer_with_work_root
from fixtures.pdf_corpus import make_corpus, nss_db
from signing.conftest import SigningService, cert_service, pki  # noqa: F401  (fixtures)


SOURCE_DIR = Path(os.environ.get("SEALDESK_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BIN_DIR = Path(os.environ.get("SEALDESK_BUILD_DIR", SOURCE_DIR / "build" / "test")) / "bin"


@pytest.fixture
def program_folder(program_folder):
    """The program folder with fonts/FontUnicode.ttf and .ufm of the build."""
    shutil.copytree(BIN_DIR / "fonts", program_folder / "fonts")
    return program_folder


@pytest.fixture
def signer(pki, program_folder, service_factory):
    """The signing service; `work_files()` lists what it left in its work
    folder."""
    return signer_with_work_root(pki, program_folder, service_factory)


@pytest.fixture(scope="session")
def corpus(tmp_path_factory):
    return make_corpus(tmp_path_factory.mktemp("corpus"))


@pytest.fixture(scope="module")
def nssdir(pki, tmp_path_factory):
    """An NSS database trusting the test CA, with the PKI whose OCSP
    responders pdfsig asks."""
    return SimpleNamespace(folder=nss_db(tmp_path_factory.mktemp("nss"), pki.ca_pem), pki=pki)
