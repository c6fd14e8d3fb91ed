"""obxtool through nginx from Debian in front of kovad, with the keep-alive pool that
reverse proxies usually keep to their upstream: the requests of one run, and of runs one
after the other, share upstream connections, and none of kovad's answers may depend on
which connection a request came on. nginx must be installed (scripts/setup.sh): without
it this test fails, it never skips."""
import os
import shutil
import socket
import subprocess

import pytest
from conftest import OBXTOOL_BIN, SERVICE_HOST_NAME, _free_port
from kova import BLOCK_BYTES, wait_for

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

CONFIG = """
{user}
worker_processes 1;
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  upstream kova {{
    server 127.0.0.1:{upstream};
    keepalive 16;
  }}
  server {{
    listen 127.0.0.1:{port};
    # Bodies stream through to kovad as they come, of any size, and answers back.
    client_max_body_size 0;
    proxy_request_buffering off;
    proxy_buffering off;
    location / {{
      proxy_pass http://kova;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
    }}
  }}
}}
"""


@pytest.fixture
def nginx(service, tmp_path):
    """nginx on a free loopback port in front of the service; its host:port for obxtool."""
    tmp = tmp_path / "nginx"
    tmp.mkdir()
    port = _free_port()
    # As root the workers would drop to nobody, who may not write the temp paths here.
    user = "user root;" if os.geteuid() == 0 else ""
    (tmp / "nginx.conf").write_text(CONFIG.format(user=user, tmp=tmp, upstream=service.port, port=port))
    proc = subprocess.Popen([NGINX, "-p", str(tmp), "-e", str(tmp / "error.log"), "-c", str(tmp / "nginx.conf")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    host = f"{SERVICE_HOST_NAME}:{port}"
    try:
        wait_for(lambda: proc.poll() is not None or up(port), "nginx listening", proc, timeout=20)
        assert proc.poll() is None, (proc.stdout.read(), (tmp / "error.log").read_text())
        yield host
    finally:
        proc.terminate()
        proc.wait(timeout=20)


def up(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def through(host, *args, cwd=None):
    env = dict(os.environ, OBXTOOL_SERVICE_HOST=host)
    proc = subprocess.run([OBXTOOL_BIN, "-q", "-b", "bk", "-p", "pw", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, env=env, cwd=cwd, timeout=300)
    assert proc.returncode == 0, (args, proc.stdout[-2000:], proc.stderr)
    return proc.stdout


def test_uploads_a_tree_and_delete_through_a_pooling_nginx(service, nginx, tmp_path):
    big = tmp_path / "big.bin"
    versions = [os.urandom(12 * BLOCK_BYTES + 5), None, os.urandom(11 * BLOCK_BYTES + 77)]
    for number, data in enumerate(versions):
        if data is not None:
            big.write_bytes(data)
        # Each run sends its blocks over connections the last run's blocks went over.
        through(nginx, "upload", str(big), "/big.bin")
        assert service.get_object("/big.bin") == big.read_bytes(), number
        assert not (tmp_path / "big.bin.kovadat").exists()
    assert {r["status"] for r in service.requests()} <= {200, 404}

    tree = {"a.txt": b"a", "sub/b.txt": os.urandom(5000), "sub/deep/large.bin": os.urandom(10 * BLOCK_BYTES + 1),
            "sub/empty.txt": b""}
    up_root = tmp_path / "up"
    for name, data in tree.items():
        (up_root / name).parent.mkdir(parents=True, exist_ok=True)
        (up_root / name).write_bytes(data)
    through(nginx, "upload", str(up_root), "/tree")
    down_root = tmp_path / "down"
    down_root.mkdir()
    through(nginx, "download", str(down_root), "/tree")
    got = {str(p.relative_to(down_root)): p.read_bytes() for p in down_root.rglob("*") if p.is_file()}
    assert got == tree

    through(nginx, "-r", "delete", "/tree")
    assert service.head("/tree") is None
    assert service.head("/big.bin") is not None


def test_rerun_after_a_void_through_a_pooling_nginx(service, nginx, tmp_path):
    big = tmp_path / "big.bin"
    data = os.urandom(12 * BLOCK_BYTES)
    big.write_bytes(data)
    env = dict(os.environ, OBXTOOL_SERVICE_HOST=nginx)

    def attempt():
        return subprocess.run([OBXTOOL_BIN, "-q", "-b", "bk", "-p", "pw", "upload", str(big), "/big.bin"],
                              stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=300)

    service.add_fault(method="PUT", headers={"X-Kova-Multi-Stage": "complete"}, status=500, body="boom")
    assert attempt().returncode == 1
    # Another uploader's bytes for a block the session holds make it void.
    void = service.request("PUT", "/big.bin", manage=True, body=os.urandom(BLOCK_BYTES), headers=[
        ("Content-Type", ""), ("X-Kova-Multi-Disorder", "true"), ("X-Kova-Multi-Stage", "upload"),
        ("X-Kova-Part-Id", "0"), ("X-Kova-Multi-Length", str(BLOCK_BYTES))])
    assert void.status == 409, void
    failed = attempt()
    assert failed.returncode == 1 and failed.stdout.endswith(b"StatusCode:409 body:" + void.body), failed.stdout
    # Through the pool too, the failing rerun left an empty cache: this run starts afresh.
    assert attempt().returncode == 0
    assert service.get_object("/big.bin") == data
    assert not (tmp_path / "big.bin.kovadat").exists()
