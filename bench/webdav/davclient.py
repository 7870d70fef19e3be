#!/usr/bin/env python3
"""Timed WebDAV requests for bench/webdav/run.sh.

  davclient.py puts HOST PORT PREFIX COUNT SIZE THREADS
      COUNT PUTs of SIZE bytes to PREFIX/f<i>, THREADS keep-alive
      connections; prints requests per second.
  davclient.py propfind HOST PORT PATH SECONDS THREADS
      PROPFIND depth 1 of PATH again and again for SECONDS on THREADS
      keep-alive connections; prints requests per second and the entries of
      the last reply.
"""
import http.client
import sys
import threading
import time


def puts(host, port, prefix, count, size, threads):
    body = b"x" * size
    errors = []

    def work(k):
        c = http.client.HTTPConnection(host, port)
        for i in range(k, count, threads):
            c.request("PUT", "%s/f%d" % (prefix, i), body=body)
            r = c.getresponse()
            r.read()
            if r.status not in (201, 204):
                errors.append(r.status)
        c.close()

    ts = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    t0 = time.monotonic()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    dt = time.monotonic() - t0
    if errors:
        sys.exit("PUT failed: %s" % errors[:5])
    print("%.1f" % (count / dt))


def propfind(host, port, path, seconds, threads):
    body = b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
    done = [0] * threads
    last = [b""]
    stop = time.monotonic() + seconds

    def work(k):
        c = http.client.HTTPConnection(host, port)
        while time.monotonic() < stop:
            c.request("PROPFIND", path, body=body, headers={"Depth": "1", "Content-Type": "application/xml"})
            r = c.getresponse()
            data = r.read()
            if r.status != 207:
                sys.exit("PROPFIND: %d" % r.status)
            done[k] += 1
            last[0] = data
        c.close()

    ts = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    t0 = time.monotonic()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    dt = time.monotonic() - t0
    entries = last[0].count(b"</D:response>")
    print("%.2f %d" % (sum(done) / dt, entries))


if __name__ == "__main__":
    a = sys.argv
    if a[1] == "puts":
        puts(a[2], int(a[3]), a[4], int(a[5]), int(a[6]), int(a[7]))
    elif a[1] == "propfind":
        propfind(a[2], int(a[3]), a[4], float(a[5]), int(a[6]))
    else:
        sys.exit(__doc__)
