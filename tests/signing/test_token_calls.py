"""What a repeated signature asks of the token, counted through OpenSC's
PKCS#11 spy registered in front of SoftHSM. On a card every PKCS#11 call is
a round trip to the card, so a signature on the same selection must make
only the calls of the signature itself, plus at most one question whether
the token is still the one it was; slots, certificates and keys come from
memory."""
import base64

import pytest
from cryptography.hazmat.primitives import hashes

from conftest import SigningService, b64, verify_raw_pkcs1
from fixtures.cert_service import start_cert_service
from fixtures.pki import USER_PIN
from fixtures.token_calls import SpyLog

SIGNATURE = ["C_SignInit", "C_Sign"]
# One question that tells whether the token, and the key on it, are still the
# ones found before: an attribute of the key object, or the token's information.
PRESENCE = {"C_GetAttributeValue", "C_GetTokenInfo"}

ROUTES = {
    "/signHash": {"HashOpt": "2", "HashVal": "5a" * 32},
    "/signPKCS1": {"inData": b64(b"abc")},
    "/Sign": {"inData": b64(b"abc")},
    "/DCSigner": {"HashOpt": "2", "HashVal": "5a" * 32},
}


@pytest.fixture
def spied(pki, program_folder, service_factory, tmp_path):
    log = SpyLog(tmp_path / "spy.log")
    env = pki.register_spy(log.path)
    try:
        svc = start_cert_service(pki, program_folder, service_factory, env)
        yield SigningService(svc.service, svc.folder), log
    finally:
        pki.write_registry()


def per_request(calls):
    """The calls split after each C_Sign (every signing request ends with it)."""
    requests, current = [], []
    for call in calls:
        current.append(call)
        if call == "C_Sign":
            requests.append(current)
            current = []
    return requests, current


def test_repeated_signatures_make_only_the_signature_calls(spied, pki):
    svc, log = spied
    session = svc.ready(pki.certs["vn"])
    for path, fields in ROUTES.items():
        fields = dict(fields, sessionID=session)
        assert svc.text(path, fields) is not None, svc.error()  # the route's first signature
        log.set_mark()
        for _ in range(3):
            assert svc.text(path, fields) is not None, svc.error()
        requests, rest = per_request(log.calls())
        assert len(requests) == 3 and rest == [], (path, log.calls())
        for calls in requests:
            assert [c for c in calls if c not in PRESENCE] == SIGNATURE, (path, calls)
            assert len(calls) - len(SIGNATURE) <= 1, (path, calls)
    # One login for all of it.
    assert [line for line in svc.dialog_log() if line.startswith("pin")] == [f"pin {pki.certs['vn'].token}"]


def test_key_replaced_on_the_token_by_another_program_is_found_again(signer, pki):
    """The key's handle from memory is stale once the key object was deleted
    and imported anew: the signature is tried again with the token looked at
    afresh (which ends the login, so the PIN is asked once more)."""
    svc, cert = signer, pki.certs["unknown"]
    session = svc.ready(cert)
    pki.replace_key(cert)
    svc.clear_log()
    svc.answer(f"pin {USER_PIN}")
    digest = bytes(range(32))
    answer = svc.text("/signHash", {"HashOpt": "2", "HashVal": digest.hex(), "sessionID": session})
    assert answer is not None, svc.error()
    verify_raw_pkcs1(cert.der, base64.b64decode(answer), digest, hashes.SHA256)
    assert svc.dialog_log() == [f"pin {cert.token}"]
