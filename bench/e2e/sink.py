#!/usr/bin/python3
"""TCP sink for the memory scenario: accepts connections, answers the first byte of each with one
byte (so the client knows the whole path to here is open) and holds them until the peer closes.

    sink.py HOST PORT
"""
import resource
import selectors
import socket
import sys


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((host, port))
    lsock.listen(4096)
    lsock.setblocking(False)
    sel.register(lsock, selectors.EVENT_READ, None)
    print("sink listening", flush=True)
    while True:
        for key, _ in sel.select():
            if key.data is None:
                # Accept what is queued now; a full descriptor table only delays the rest.
                for _ in range(256):
                    try:
                        conn, _ = lsock.accept()
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        break
                    conn.setblocking(False)
                    sel.register(conn, selectors.EVENT_READ, "conn")
                continue
            conn = key.fileobj
            try:
                data = conn.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(conn)
                conn.close()
                continue
            try:
                conn.send(b"!")
            except OSError:
                sel.unregister(conn)
                conn.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
