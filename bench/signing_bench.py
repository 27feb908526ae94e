#!/usr/bin/env python3
"""Requests/s and latency of "/signHash" and "/Sign" against a SoftHSM token,
beside the bare cost of the same RSA-2048 signature on the same token (a small
libp11 loop, bench/token_sign.c), and the service's overhead as ratios; then
the PKCS#11 calls a repeated signature makes, per route, counted through
OpenSC's PKCS#11 spy (on a real token every call is a round trip to the card).

    python3 bench/signing_bench.py [seconds-per-run]

Builds the test flavour (scripted dialogs pick the certificate and type the
PIN) unless SEALDESK_BUILD_DIR names a build with them; makes the test PKI;
runs in a private network and mount namespace, so it needs root, as the tests
do. Not a test: it asserts nothing about speed.
"""
import os
import re
import subprocess
import sys
import time

from bench_support import reexec_in_namespace, signing_setup, start_service_with_pick, token_sign_tool


def to_ms(value):
    number = float(re.match(r"[\d.]+", value).group())
    if value.endswith("us"):
        return number / 1000
    if value.endswith("ms"):
        return number
    return number * 1000  # seconds


def wrk(path, body, connections, seconds, work):
    """wrk against the plain port: (requests/s, p50 ms, p99 ms)."""
    script = work / "post.lua"
    script.write_text('wrk.method = "POST"\n'
                      f'wrk.body = "{body}"\n'
                      'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n')
    out = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency", "-s", script,
                          f"http://127.0.0.1:14007{path}"], capture_output=True, text=True, check=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError(f"wrk saw failures:\n{out}")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    return rps, p50, p99


def token_calls(setup, requests=20):
    """Stops the timed service, starts one whose token module is the spy in
    front of SoftHSM, and prints the PKCS#11 calls per request of each
    signing route repeated on the same selection (after one warm-up)."""
    from fixtures.pki import USER_PIN
    from fixtures.token_calls import SpyLog

    setup.service.stop()
    log = SpyLog(setup.work / "spy.log")
    spy_env = setup.pki.register_spy(log.path)
    service, session = start_service_with_pick(setup.build, setup.work, setup.pki, setup.cert, USER_PIN,
                                               name="program-spy", env=spy_env)
    try:
        routes = (("/signHash", f"HashOpt=2&HashVal={'5a' * 32}&sessionID={session}"),
                  ("/signPKCS1", f"inData=SGVsbG8sIFNlYWxEZXNr&sessionID={session}"),
                  ("/Sign", f"inData=SGVsbG8sIFNlYWxEZXNr&sessionID={session}"),
                  ("/DCSigner", f"HashOpt=2&HashVal={'5a' * 32}&sessionID={session}"))
        print(f"PKCS#11 calls per request through the spy ({requests} repeated requests after one warm-up)")
        for path, body in routes:
            assert len(service.call(path, body)) > 3, service.last_error()
            log.set_mark()
            for _ in range(requests):
                assert len(service.call(path, body)) > 3, service.last_error()
            counts = log.counts()
            total = sum(counts.values()) / requests
            detail = ", ".join(f"{name} {count / requests:g}" for name, count in counts.most_common())
            print(f"{path:<12}{total:>6g}  {detail}")
    finally:
        service.stop()


def main():
    reexec_in_namespace(__file__)
    from fixtures.pki import SOFTHSM_MODULE, TOKEN_LABEL, USER_PIN  # noqa: E402

    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with signing_setup("signing-bench-") as setup:
        build, work, pki, vn, service, session = (setup.build, setup.work, setup.pki, setup.cert, setup.service,
                                                   setup.session)
        hash_body = f"HashOpt=2&HashVal={'5a' * 32}&sessionID={session}"
        sign_body = f"inData=SGVsbG8sIFNlYWxEZXNr&sessionID={session}"  # "Hello, SealDesk"
        assert len(service.call("/signHash", hash_body)) > 3, "signing failed: " + service.last_error().decode()
        assert len(service.call("/Sign", sign_body)) > 3

        # The bare token: the same signature in a libp11 loop, as long as a run.
        tool = token_sign_tool(work)
        probe = subprocess.run([tool, SOFTHSM_MODULE, TOKEN_LABEL, vn.name, USER_PIN, "50"], env={**os.environ, **pki.env()},
                               capture_output=True, text=True, check=True).stdout.split()
        count = max(100, int(float(probe[0]) * seconds))
        bare = [float(v) for v in subprocess.run(
            [tool, SOFTHSM_MODULE, TOKEN_LABEL, vn.name, USER_PIN, str(count)], env={**os.environ, **pki.env()},
            capture_output=True, text=True, check=True).stdout.split()]
        bare_rps, bare_p50, bare_p99 = bare[0], bare[1], bare[2]

        print(f"RSA-2048 PKCS#1 v1.5 on SoftHSM ({TOKEN_LABEL}), {seconds}s per run, build {build}")
        print(f"{'case':<30}{'req/s':>10}{'p50 ms':>10}{'p99 ms':>10}{'p50/bare':>10}{'bare/rps':>10}")
        print(f"{'token alone (libp11 loop)':<30}{bare_rps:>10.0f}{bare_p50:>10.3f}{bare_p99:>10.3f}"
              f"{1:>10.2f}{1:>10.2f}")
        for path, body in (("/signHash", hash_body), ("/Sign", sign_body)):
            for connections in (1, 4):
                rps, p50, p99 = wrk(path, body, connections, seconds, work)
                name = f"{path} ({connections} connection{'s' if connections > 1 else ''})"
                print(f"{name:<30}{rps:>10.0f}{p50:>10.3f}{p99:>10.3f}{p50 / bare_p50:>10.2f}"
                      f"{bare_rps / rps:>10.2f}")
        print("p50/bare: service latency over the bare signature's; bare/rps: the token's signatures/s over "
              "the service's requests/s (1.00 = no overhead).")
        print(f"load average: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
        print()
        token_calls(setup)


if __name__ == "__main__":
    main()
