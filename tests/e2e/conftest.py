"""Fixtures of the end-to-end suite: the local service (plain or HTTPS, with a test CA made
here), and a runner for the real obxtool binary. Paths come from the environment that
scripts/test.sh sets; the fallbacks suit running pytest by hand from the repository root."""
import fcntl
import os
import signal
import socket
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from kova import Service, wait_for  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]


def _path_from_env(name, fallback):
    return os.path.abspath(os.environ[name]) if name in os.environ else str(ROOT / fallback)


OBXTOOL_BIN = _path_from_env("OBXTOOL_BIN", "build/obxtool")
KOVAD_BIN = _path_from_env("KOVAD_BIN", "build/service/kovad")


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# scripts/test.sh picks a free port; obxtool reads the same variable at run time. Under
# pytest-xdist every worker starts its services on a port of its own, chosen once per
# worker (this module may be imported twice: as conftest and by the test modules).
_worker = os.environ.get("PYTEST_XDIST_WORKER")
if _worker and os.environ.get("OBXTOOL_TEST_PORT_OF") != _worker:
    _name = os.environ.get("OBXTOOL_SERVICE_HOST", "kova.localhost:8480").partition(":")[0]
    os.environ["OBXTOOL_SERVICE_HOST"] = f"{_name}:{_free_port()}"
    os.environ["OBXTOOL_TEST_PORT_OF"] = _worker
OBXTOOL_SERVICE_HOST = os.environ.get("OBXTOOL_SERVICE_HOST", "kova.localhost:8480")
SERVICE_HOST_NAME, _, _port = OBXTOOL_SERVICE_HOST.partition(":")
SERVICE_PORT = int(_port or 80)
OBXTOOL_TEST_CA_DIR = _path_from_env("OBXTOOL_TEST_CA_DIR", "build/test-ca")
# A password exported in the developer's shell would stand in wherever a test leaves out -p.
os.environ.pop("OBXTOOL_PASSWORD", None)


def pytest_configure(config):
    config.addinivalue_line("markers", "multipart: multipart uploads (run again under both sanitizers)")
    config.addinivalue_line("markers",
                            "pipeline: requests kept in flight (run again under ThreadSanitizer)")
    config.addinivalue_line("markers", "limits: the service's limits and refusals (run again "
                            "under both sanitizers)")


def pytest_make_parametrize_id(config, val, argname):
    """Ids name the service host HOST: under pytest-xdist every worker has a port of its
    own, and all of them must collect the same test ids."""
    if isinstance(val, str) and OBXTOOL_SERVICE_HOST in val:
        return val.replace(OBXTOOL_SERVICE_HOST, "HOST")
    if isinstance(val, bytes) and OBXTOOL_SERVICE_HOST.encode() in val:
        return val.replace(OBXTOOL_SERVICE_HOST.encode(), b"HOST").decode("ascii", "backslashreplace")
    return None


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_test_ca(directory, host_name):
    """ca.pem, and server.pem/server.key for host_name and *.host_name signed by it.
    Kept when present; a lock keeps parallel runs from writing them twice."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    files = [directory / "ca.pem", directory / "server.pem", directory / "server.key"]
    with open(directory / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if all(f.exists() for f in files):
            return files
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem.tmp", "-days", "3650",
                 "-subj", "/CN=obxtool test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
        _openssl("req", *ec, "-keyout", "server.key.tmp", "-out", "server.csr",
                 "-subj", f"/CN={host_name}", cwd=directory)
        (directory / "server.ext").write_text(
            f"subjectAltName=DNS:{host_name},DNS:*.{host_name}\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem.tmp", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server.pem.tmp", "-days", "3650",
                 "-extfile", "server.ext", cwd=directory)
        for f in files:
            os.replace(f"{f}.tmp", f)
        return files


@pytest.fixture(scope="session")
def test_ca():
    """(ca.pem, server.pem, server.key) of the test CA."""
    return make_test_ca(OBXTOOL_TEST_CA_DIR, SERVICE_HOST_NAME)


@pytest.fixture
def service_factory(tmp_path, test_ca):
    """factory(**overrides) -> a started Service; tls=True uses the test certificates."""
    started = []

    def factory(**overrides):
        ca, cert, key = test_ca
        if overrides.get("tls") is True:
            overrides["tls"] = (str(cert), str(key), str(ca))
        settings = {"port": SERVICE_PORT, "service_host": SERVICE_HOST_NAME}
        settings.update(overrides)
        svc = Service(KOVAD_BIN, tmp_path / f"kova-data-{len(started)}", **settings)
        started.append(svc)
        return svc.start()

    yield factory
    for svc in started:
        svc.stop()


@pytest.fixture
def service(service_factory):
    """The service on the configured port: bucket bk / pw, page size 1000."""
    return service_factory()


@dataclass
class Result:
    rc: int
    out: bytes
    err: bytes


@pytest.fixture
def obxtool():
    return OBXTOOL_BIN


def depth_env(depth):
    """The environment of an obxtool run at a pipeline depth (None: the build's default)."""
    env = dict(os.environ)
    env.pop("OBXTOOL_PIPELINE_DEPTH", None)
    if depth is not None:
        env["OBXTOOL_PIPELINE_DEPTH"] = str(depth)
    return env


@pytest.fixture
def run():
    """run(*args, cwd=None, timeout=120, depth=None) -> Result of obxtool with stdin closed;
    depth sets OBXTOOL_PIPELINE_DEPTH (None: the build's default)."""
    def runner(*args, cwd=None, timeout=120, depth=None):
        proc = subprocess.run([OBXTOOL_BIN, *args], stdin=subprocess.DEVNULL, capture_output=True,
                              cwd=cwd, timeout=timeout, env=depth_env(depth))
        return Result(proc.returncode, proc.stdout, proc.stderr)
    return runner


def kill_when(obxtool, args, predicate, what, env=None):
    """Runs obxtool with args and kills it (SIGKILL) once predicate holds; fails when the
    run ends before that, since then nothing was cut short."""
    proc = subprocess.Popen([obxtool, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    try:
        wait_for(predicate, what, proc)
        assert proc.poll() is None, f"finished before {what}"
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
