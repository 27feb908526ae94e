"""The chooser and the PIN prompt are told who asks: the request's Origin
header, which the scripted dialogs log at the end of their lines."""
import pytest

from fixtures.cert_service import BOM
from fixtures.pki import TOKEN_LABEL, USER_PIN


@pytest.mark.parametrize("origin, suffix", [
    ("https://portal.example", " | origin https://portal.example"),
    (None, ""),  # a program, not a page: nothing to name
    ("null", " | origin null"),  # a sandboxed page sends "null"; shown as sent
])
def test_prompts_name_the_page_that_asks(signer, pki, origin, suffix):
    vn = pki.certs["vn"]
    session = signer.session()
    headers = {"Origin": origin} if origin else {}
    signer.answer(f"certificate {vn.thumbprint}", f"pin {USER_PIN}")
    fields = {"sessionID": session}
    assert signer.post("/getCertificate", fields, headers=headers).body == BOM + vn.b64.encode()
    answer = signer.post("/signHash", {"HashOpt": "2", "HashVal": "00" * 32, **fields}, headers=headers)
    assert answer.body.startswith(BOM), signer.error()
    log = signer.dialog_log()
    assert log[0].startswith("certificate ") and log[0].endswith(suffix)
    assert log[1] == f"pin {TOKEN_LABEL}{suffix}"
