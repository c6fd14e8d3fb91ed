#!/usr/bin/env python3
"""A synthetic bucket service on loopback for bench/tree_download_memory.sh: it serves a
tree of ENTRIES empty files under /t without holding or storing any of them. SHAPE "tree"
makes folders of 1000 files each (/t/d0000/f0000, ...), "flat" puts every file in /t.
Listing pages hold 1000 entries; HEAD answers give size 0. Only HEAD and listing GETs are
served, over HTTP/1.1 with keep-alive; the ready line "port=<P>" names the port.

usage: listing_server.py ENTRIES SHAPE"""
import json
import socket
import sys
import threading
from urllib.parse import unquote

END_ITER = "bmV4dCBpbmRleDpFT0Y="
PAGE = 1000
PER_FOLDER = 1000


class Tree:
    """Names are made from their numbers as they are asked for, so every request costs the
    same however large the tree."""

    def __init__(self, entries, shape):
        self.entries = entries
        self.flat = shape == "flat"
        self.folders = 0 if self.flat else (entries + PER_FOLDER - 1) // PER_FOLDER

    def folder(self, path):
        """(count, kind, name of child i) of a folder, or None when path is no folder."""
        if path == "/t":
            if self.flat:
                return self.entries, "file", lambda i: f"f{i:07d}"
            return self.folders, "folder", lambda i: f"d{i:04d}"
        if not self.flat and len(path) == 8 and path.startswith("/t/d") and path[4:].isdigit():
            number = int(path[4:])
            if number < self.folders:
                count = min(PER_FOLDER, self.entries - number * PER_FOLDER)
                return count, "file", lambda i: f"f{i:04d}"
        return None

    def is_file(self, path):
        parent, _, name = path.rpartition("/")
        listed = self.folder(parent)
        if listed is None or listed[1] != "file" or not name[1:].isdigit():
            return False
        return int(name[1:]) < listed[0] and name == listed[2](int(name[1:]))

    def page(self, path, start):
        listed = self.folder(path)
        if listed is None:
            return None
        count, kind, name = listed
        after = min(start + PAGE, count)
        files = [{"name": name(i), "ctime": 1600000000, "size": 0, "type": kind}
                 for i in range(start, after)]
        return {"files": files, "iter": str(after) if after < count else END_ITER}


def answer(tree, method, path, headers):
    if method == "HEAD":
        if tree.folder(path) is not None:
            return 200, [("X-Kova-File-Type", "folder"), ("X-Kova-File-Size", "0")], b""
        if tree.is_file(path):
            return 200, [("X-Kova-File-Type", "file"), ("X-Kova-File-Size", "0"),
                         ("X-Kova-Meta-Local-Mtime", "1600000000")], b""
        return 404, [], b""
    if method == "GET":
        start = int(headers.get("x-list-iter", "0") or 0)
        page = tree.page(path, start)
        if page is not None:
            return 200, [("Content-Type", "application/json")], json.dumps(page).encode()
    return 404, [], b"error: not found"


def serve(tree, conn):
    buffer = b""
    with conn:
        while True:
            while b"\r\n\r\n" not in buffer:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buffer += chunk
            head, _, buffer = buffer.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            status, extra, body = answer(tree, method, unquote(target.split("?", 1)[0]), headers)
            reply = [f"HTTP/1.1 {status} X", f"Content-Length: {len(body)}"]
            reply += [f"{name}: {value}" for name, value in extra]
            conn.sendall(("\r\n".join(reply) + "\r\n\r\n").encode() + (b"" if method == "HEAD" else body))


def main():
    tree = Tree(int(sys.argv[1]), sys.argv[2])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(f"port={listener.getsockname()[1]}", flush=True)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(tree, conn), daemon=True).start()


if __name__ == "__main__":
    main()
