"""A FastCGI application as a process of its own, so that a test can kill it
in the middle of its answers. It answers every request with the first part
of an answer, chosen by the request's body (a key of CUTS), prints "held"
and keeps the connection open until the process ends. Its first output
line is "listening PORT"."""

import socket
import sys
import threading

import fastcgi

_HEAD = b"Content-Type: text/plain\r\n"
CUTS = {
    # A record whose header announces more content than follows.
    b"inside-record": fastcgi.record(fastcgi.STDOUT, _HEAD + b"\r\nthe rest never comes")[:24],
    # Whole records, but the header block has no end yet.
    b"inside-header-block": fastcgi.record(fastcgi.STDOUT, _HEAD),
    # A header block and part of the body; END_REQUEST never comes.
    b"after-header-block": fastcgi.record(fastcgi.STDOUT, _HEAD + b"\r\npartial body"),
}


def hold(conn, lock):
    received = fastcgi.read_request(conn)
    conn.sendall(CUTS[received.stdin])
    with lock:
        print("held", flush=True)
    threading.Event().wait()  # until the process is killed


def main():
    server = socket.create_server(("127.0.0.1", 0))
    print("listening %d" % server.getsockname()[1], flush=True)
    lock = threading.Lock()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=hold, args=(conn, lock), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
