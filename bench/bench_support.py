"""What the signing benchmarks share: running inside a private network and
mount namespace with the test flavour built, a service with the test PKI
whose certificate is picked through the scripted dialogs, and the bare token
signature tool (token_sign.c)."""
import contextlib
import os
import subprocess
import sys
import tempfile
from pathlib import Path
from types import SimpleNamespace

TOP = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP / "tests"))


def reexec_in_namespace(script):
    """Re-runs `script` with this process's arguments in a private namespace
    (tests/tools/netns.sh), after installing the dependencies and building
    the test flavour unless SEALDESK_BUILD_DIR names a build."""
    if os.environ.get("SEALDESK_IN_NETNS") == "1":
        return
    subprocess.run([TOP / "scripts/install-deps.sh"], check=True)
    if "SEALDESK_BUILD_DIR" not in os.environ:
        subprocess.run([TOP / "scripts/build.sh", "test"], check=True, stdout=subprocess.DEVNULL)
        os.environ["SEALDESK_BUILD_DIR"] = str(TOP / "build/test")
    os.execv(str(TOP / "tests/tools/netns.sh"),
             [str(TOP / "tests/tools/netns.sh"), "/usr/bin/python3", str(script), *sys.argv[1:]])


def start_service_with_pick(build, work, pki, cert, pin, name="program", env=None):
    """A headless service of `build` in the program folder `name` below
    `work` (with `env` added to its environment), with `cert` picked through
    "/getCertificate" and the PIN answered for the first signing. Returns
    (service, session)."""
    import conftest  # the tests' service helpers
    folder = work / name
    folder.mkdir()
    (folder / "sealdesk").write_bytes((build / "bin/sealdesk").read_bytes())
    (folder / "sealdesk").chmod(0o755)
    conftest.make_server_identity(folder)
    script, log = folder / "dialog-script.txt", folder / "dialog-log.txt"
    script.write_text("")
    env = dict(pki.env(), SEALDESK_DIALOG_SCRIPT=str(script), SEALDESK_DIALOG_LOG=str(log),
               SEALDESK_LOG_EVENTS="0", **(env or {}))
    service = conftest.Service(folder, env=env).start()
    session = service.call("/getSession")[3:].decode()
    script.write_text(f"certificate {cert.thumbprint}\npin {pin}\n")
    assert service.call("/getCertificate", {"sessionID": session})[3:].decode() == cert.b64
    return service, session


@contextlib.contextmanager
def signing_setup(prefix):
    """The test PKI in a new work folder and a service of SEALDESK_BUILD_DIR
    with its certificate "vn" picked; yields build, work, pki, cert, service
    and session; stops the service and the PKI's helpers at the end."""
    from fixtures.pki import Pki, USER_PIN
    build = Path(os.environ["SEALDESK_BUILD_DIR"])
    work = Path(tempfile.mkdtemp(prefix=prefix))
    pki = Pki.create(work / "pki")
    pki.install_registry()
    service = None
    try:
        cert = pki.certs["vn"]
        service, session = start_service_with_pick(build, work, pki, cert, USER_PIN)
        yield SimpleNamespace(build=build, work=work, pki=pki, cert=cert, service=service, session=session)
    finally:
        if service is not None:
            service.stop()
        pki.close()


def peak_rss_mib(pid):
    """The peak resident set of process `pid` in MiB (VmHWM)."""
    from fixtures.proc import status_kib
    return status_kib(pid, "VmHWM") / 1024


def token_sign_tool(work):
    """bench/token_sign.c compiled into `work`."""
    tool = work / "token_sign"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libp11", "libcrypto"],
                           capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", tool, TOP / "bench/token_sign.c", *flags], check=True)
    return tool
