#!/usr/bin/env python3
"""The client of bench/http/callgrind.sh: a fixed series of requests to a
server on loopback, sent one at a time in turn over a few keep-alive
connections, so that the server does the same work on every run.

  cgclient.py PORT login USER PWD          prints the value of the cookie tk
  cgclient.py PORT CASE COUNT CONNS COOKIE sends COUNT requests of CASE

Every reply's status and body length are checked (the body is read in full
and dropped); any other status, a closed connection or a reply without
Content-Length ends the run with status 1. The connections are opened at the
start and closed at the end, so their set-up and tear-down are counted too.
"""
import json
import socket
import sys

TIMEOUT = 300  # seconds for one reply; the server runs under valgrind

MIB = 1 << 20
# 16 ranges of 4 KiB, 64 KiB apart: per-part costs show.
MULTI = ",".join(f"{i * 65536}-{i * 65536 + 4095}" for i in range(16))

# name: (method, target, extra headers, body maker or None, wanted status)
CASES = {
    "health": ("OPTIONS", "/v1/settings/health", {}, None, 200),
    "file-10B": ("GET", "/v1/fs/files?fp=/s10.txt", {}, None, 200),
    "file-1MiB": ("GET", "/v1/fs/files?fp=/m1.bin", {}, None, 200),
    "range-1": ("GET", "/v1/fs/files?fp=/m1.bin", {"Range": "bytes=4096-69631"}, None, 206),
    "range-16": ("GET", "/v1/fs/files?fp=/m1.bin", {"Range": "bytes=" + MULTI}, None, 206),
    "list-1000": ("GET", "/v1/fs/dirs?dp=/list", {}, None, 200),
    # A new folder each time, names of one length: the same work each time.
    "mkdir": ("POST", "/v1/fs/dirs", {"Content-Type": "application/json"},
              lambda i: json.dumps({"path": f"/mk/d{i:07d}"}).encode(), 200),
}


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def _more(self):
        d = self.s.recv(1 << 20)
        if not d:
            raise RuntimeError("connection closed by the server")
        self.buf += d

    def request(self, raw):
        """Sends one request; returns (status, headers text, body length)."""
        self.s.sendall(raw)
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ", 2)[1])
        length = None
        for line in lines[1:]:
            k, _, v = line.partition(":")
            if k.strip().lower() == "content-length":
                length = int(v.strip())
        if length is None:
            raise RuntimeError("reply without Content-Length: " + lines[0])
        while len(self.buf) < length:
            self._more()
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, head, body

    def close(self):
        self.s.close()


def build(method, target, headers, body, cookie):
    h = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1"]
    if cookie:
        h.append(f"Cookie: tk={cookie}")
    for k, v in headers.items():
        h.append(f"{k}: {v}")
    if body is not None:
        h.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(h) + "\r\n\r\n").encode() + (body or b"")


def login(port, user, pwd):
    c = Conn(port)
    body = json.dumps({"user": user, "pwd": pwd}).encode()
    st, head, _ = c.request(build("POST", "/v1/users/login", {"Content-Type": "application/json"}, body, None))
    c.close()
    if st != 200:
        sys.exit(f"login: status {st}")
    for line in head.decode("latin-1").split("\r\n"):
        k, _, v = line.partition(":")
        if k.lower() == "set-cookie" and v.strip().startswith("tk="):
            print(v.strip()[3:].split(";", 1)[0])
            return
    sys.exit("login: no cookie tk")


def run(port, case, count, nconn, cookie, first):
    method, target, headers, mkbody, want = CASES[case]
    conns = [Conn(port) for _ in range(nconn)]
    fixed = None if mkbody else build(method, target, headers, None, cookie)
    size = None
    for i in range(count):
        raw = fixed or build(method, target, headers, mkbody(first + i), cookie)
        st, _, body = conns[i % nconn].request(raw)
        if st != want:
            sys.exit(f"{case}: status {st}, wanted {want}: {body[:200]!r}")
        if size is None:
            size = len(body)
        elif len(body) != size:
            sys.exit(f"{case}: body of {len(body)} bytes after one of {size}")
    for c in conns:
        c.close()
    print(size)


def main():
    port = int(sys.argv[1])
    if sys.argv[2] == "login":
        login(port, sys.argv[3], sys.argv[4])
        return
    case, count, nconn = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    cookie = sys.argv[5] if len(sys.argv) > 5 else ""
    first = int(sys.argv[6]) if len(sys.argv) > 6 else 0  # of the folder names
    run(port, case, count, nconn, cookie, first)


if __name__ == "__main__":
    main()
