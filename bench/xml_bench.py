#!/usr/bin/env python3
"""Time per signing and peak memory of "/signXMLData" (whole document, plain
and XAdES) for a small invoice and a 5 MB document, beside `xmlsec1 --sign`
with the same key from a PEM file and the bare token signature (a libp11
loop, bench/token_sign.c), and the service's time less one token signature
over xmlsec1's.

    python3 bench/xml_bench.py [runs-per-case]

Builds the test flavour (scripted dialogs pick the certificate and type the
PIN) unless SEALDESK_BUILD_DIR names a build with them; makes the test PKI;
runs in a private network and mount namespace, so it needs root, as the tests
do. Not a test: it asserts nothing about speed.
"""
import base64
import http.client
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

from bench_support import TOP, peak_rss_mib, reexec_in_namespace, signing_setup, token_sign_tool

sys.path.append(str(TOP / "tests" / "documents"))  # xml_samples

TEMPLATE = b"""<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo>
<CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>
<SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>
<Reference URI=""><Transforms><Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>
</Transforms><DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><DigestValue/></Reference>
</SignedInfo><SignatureValue/><KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo></Signature>"""


def post(body: bytes) -> bytes:
    connection = http.client.HTTPConnection("127.0.0.1", 14007, timeout=120)
    try:
        connection.request("POST", "/signXMLData", body=body,
                           headers={"Content-Type": "application/x-www-form-urlencoded"})
        return connection.getresponse().read()
    finally:
        connection.close()


def reset_peak_rss(pid: int) -> None:
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def xmlsec1_sign(template: Path, key: Path, cert: Path, out: Path):
    """(seconds, peak RSS MB) of one `xmlsec1 --sign`."""
    start = time.perf_counter()
    proc = subprocess.Popen(["xmlsec1", "--sign", "--privkey-pem", f"{key},{cert}", "--output", str(out),
                             str(template)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        raise RuntimeError(f"xmlsec1 --sign failed: {proc.stderr.read().decode(errors='replace')}")
    proc.returncode = 0
    return elapsed, usage.ru_maxrss / 1024


def main():
    reexec_in_namespace(__file__)
    from fixtures.pki import SOFTHSM_MODULE, TOKEN_LABEL, USER_PIN  # noqa: E402
    from xml_samples import INVOICE, big  # noqa: E402

    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    with signing_setup("xml-bench-") as setup:
        build, work, pki, vn, service, session = (setup.build, setup.work, setup.pki, setup.cert, setup.service,
                                                   setup.session)

        tool = token_sign_tool(work)
        bare = subprocess.run([tool, SOFTHSM_MODULE, TOKEN_LABEL, vn.name, USER_PIN, "200"],
                              env={**os.environ, **pki.env()}, capture_output=True, text=True, check=True)
        token_ms = float(bare.stdout.split()[3])

        print(f"RSA-2048 on SoftHSM ({TOKEN_LABEL}), median of {runs} signings, build {build}")
        print(f"bare token signature (libp11 loop, mean): {token_ms:.2f} ms")
        print(f"{'document':<22}{'kind':<7}{'service ms':>11}{'xmlsec1 ms':>11}{'ratio':>7}"
              f"{'svc RSS MiB':>11}{'xmlsec1 RSS':>12}")
        for name, document in (("invoice (%d B)" % len(INVOICE), INVOICE), ("5 MB document", big(5))):
            template = work / "template.xml"
            end = document.rindex(b"</")
            template.write_bytes(document[:end] + TEMPLATE + document[end:])
            xmlsec = [xmlsec1_sign(template, vn.key, vn.pem, work / "xmlsec1-out.xml") for _ in range(runs)]
            xmlsec_ms = statistics.median(t for t, _ in xmlsec) * 1000
            xmlsec_rss = max(r for _, r in xmlsec)
            for kind, sign_type in (("plain", ""), ("XAdES", "1")):
                body = (f"xmlData={base64.b64encode(document).decode()}&tagXMLData=*&signType={sign_type}"
                        f"&sessionID={session}").encode()
                assert len(post(body)) > 3, "signing failed: " + service.last_error().decode()
                reset_peak_rss(service.process.pid)
                times = []
                for _ in range(runs):
                    start = time.perf_counter()
                    answer = post(body)
                    times.append(time.perf_counter() - start)
                    assert len(answer) > 3
                service_ms = statistics.median(times) * 1000
                ratio = (service_ms - token_ms) / xmlsec_ms
                print(f"{name:<22}{kind:<7}{service_ms:>11.1f}{xmlsec_ms:>11.1f}{ratio:>7.2f}"
                      f"{peak_rss_mib(service.process.pid):>11.1f}{xmlsec_rss:>12.1f}")
        print("ratio: the service's time less one bare token signature, over xmlsec1's (goal: at most 1.2). "
              "The service's time includes the HTTP exchange and base64 both ways; xmlsec1's its process start. "
              "svc RSS: the service process's peak during the runs.")


if __name__ == "__main__":
    main()
