"""Document-signing tests: the signing tests' service (test PKI on software
tokens, scripted dialogs) and the verifiers we did not write."""
from signing.conftest import SigningService, cert_service, pki, signer  # noqa: F401  (fixtures)
