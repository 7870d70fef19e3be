#!/usr/bin/env python3
"""Blocking work for bench/peers/health_under_load.sh: LOGINS clients that
sign in again and again (bcrypt on the server each time) and UPLOADS clients
that upload files of 4 MiB in chunks of 1 MiB again and again, for SECONDS
seconds, each on keep-alive connections of its own. Prints the number of
logins and chunks done and of failed requests.

    load.py PORT USER PASSWORD LOGINS UPLOADS SECONDS
"""
import base64
import json
import os
import socket
import sys
import threading
import time

port, user, pwd = int(sys.argv[1]), sys.argv[2], sys.argv[3]
logins, uploads, secs = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
end = time.time() + secs
counts = {"logins": 0, "chunks": 0, "failed": 0}
lock = threading.Lock()


def count(k):
    with lock:
        counts[k] += 1


class Conn:
    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.buf = b""

    def request(self, method, target, body=b"", headers=()):
        h = f"{method} {target} HTTP/1.1\r\nHost: bench\r\nContent-Length: {len(body)}\r\n"
        h += "Content-Type: application/json\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
        self.s.sendall(h.encode() + body)
        while b"\r\n\r\n" not in self.buf:
            d = self.s.recv(65536)
            if not d:
                raise OSError("closed")
            self.buf += d
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        n = 0
        hdrs = {}
        for line in lines[1:]:
            k, _, v = line.partition(b":")
            hdrs[k.strip().lower()] = v.strip()
        n = int(hdrs.get(b"content-length", b"0"))
        while len(self.buf) < n:
            d = self.s.recv(1 << 20)
            if not d:
                raise OSError("closed")
            self.buf += d
        body, self.buf = self.buf[:n], self.buf[n:]
        return int(lines[0].split()[1]), hdrs, body


def login(c):
    st, h, _ = c.request("POST", "/v1/users/login", json.dumps({"user": user, "pwd": pwd}).encode())
    return st, h.get(b"set-cookie", b"").split(b";")[0].decode()


def logins_loop():
    c = Conn()
    while time.time() < end:
        try:
            st, _ = login(c)
            count("logins" if st == 200 else "failed")
        except OSError:
            count("failed")
            c = Conn()


def uploads_loop(i):
    c = Conn()
    _, cookie = login(c)
    chunk = base64.b64encode(os.urandom(1 << 20)).decode()
    n = 0
    while time.time() < end:
        path = f"/load/u{i}-{n}.bin"
        n += 1
        try:
            st, _, b = c.request("POST", "/v1/fs/files", json.dumps({"path": path, "fileSize": 4 << 20}).encode(),
                                 [("Cookie", cookie)])
            if st != 200:
                count("failed")
                continue
            for off in range(0, 4 << 20, 1 << 20):
                st, _, _ = c.request("PATCH", "/v1/fs/files/chunks",
                                     json.dumps({"path": path, "content": chunk, "offset": off}).encode(),
                                     [("Cookie", cookie)])
                count("chunks" if st == 200 else "failed")
            c.request("DELETE", "/v1/fs/files?fp=" + path, b"", [("Cookie", cookie)])
        except OSError:
            count("failed")
            c = Conn()


ts = [threading.Thread(target=logins_loop) for _ in range(logins)]
ts += [threading.Thread(target=uploads_loop, args=(i,)) for i in range(uploads)]
for t in ts:
    t.start()
for t in ts:
    t.join()
print(f"logins {counts['logins']} chunks {counts['chunks']} failed {counts['failed']}")
