#!/usr/bin/python3
"""A hostile HTTP/2 server for the tests: TLS with ALPN h2 on 127.0.0.1, started by a
test and killed with it. Every request is answered as --behaviour says; the log file
gets one line per event, appended as it happens:
    connection N        a TLS connection was accepted (counted from 1)
    open K              K connections are open now (after a new one)
    request N TARGET    a request (its :path) came on connection N
The port is written to --port-file once the server listens."""

import argparse
import os
import socket
import ssl
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings

BEHAVIOURS = ("serve", "refuse_streams", "one_stream", "large_headers", "no_preface", "goaway")


class Log:
    def __init__(self, path):
        self._file = open(path, "a", buffering=1)
        self._lock = threading.Lock()
        self._connections = 0
        self._open = 0

    def connected(self):
        with self._lock:
            self._connections += 1
            self._open += 1
            self._file.write("connection %d\nopen %d\n" % (self._connections, self._open))
            return self._connections

    def closed(self):
        with self._lock:
            self._open -= 1

    def request(self, connection, target):
        with self._lock:
            self._file.write("request %d %s\n" % (connection, target))


def photo_bytes(size):
    # A JPEG's signature and end, so that a client that checks replies for pictures
    # takes it.
    filler = bytes((i * 7) % 251 for i in range(max(0, size - 6)))
    return b"\xff\xd8\xff\xe0" + filler + b"\xff\xd9"


def answer(conn, stream_id, behaviour, body):
    if behaviour == "refuse_streams":
        conn.reset_stream(stream_id, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
        return
    headers = [(":status", "200"), ("content-type", "image/jpeg"),
               ("content-length", str(len(body)))]
    if behaviour == "large_headers":
        # 512 KiB of header lines, far past what a client takes.
        headers += [("x-filler-%d" % i, "f" * 1000) for i in range(512)]
    conn.send_headers(stream_id, headers)
    conn.send_data(stream_id, body, end_stream=True)


def serve_connection(raw, context, behaviour, body, log):
    number = log.connected()
    try:
        tls = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        log.closed()
        return
    try:
        if behaviour == "no_preface":
            # TLS and ALPN h2, then silence: no SETTINGS, no answer, until the client
            # goes away.
            while tls.recv(65536):
                pass
            return
        conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        if behaviour == "one_stream":
            conn.local_settings = h2.settings.Settings(
                client=False,
                initial_values={h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 1})
        conn.initiate_connection()
        tls.sendall(conn.data_to_send())
        while True:
            data = tls.recv(65536)
            if not data:
                return
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    target = dict(event.headers).get(":path", "")
                    log.request(number, target)
                    if behaviour == "goaway":
                        conn.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR,
                                              last_stream_id=0)
                        tls.sendall(conn.data_to_send())
                        return
                    answer(conn, event.stream_id, behaviour, body)
                elif isinstance(event, h2.events.ConnectionTerminated):
                    tls.sendall(conn.data_to_send())
                    return
            tls.sendall(conn.data_to_send())
    except Exception:  # a client that went away, a protocol error: this connection ends
        pass
    finally:
        try:
            tls.close()
        except OSError:
            pass
        log.closed()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certificate", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--behaviour", choices=BEHAVIOURS, default="serve")
    parser.add_argument("--body-bytes", type=int, default=2048)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.certificate, args.key)
    context.set_alpn_protocols(["h2"])
    log = Log(args.log)
    body = photo_bytes(args.body_bytes)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(512)
    temporary = args.port_file + ".new"
    with open(temporary, "w") as out:
        out.write("%d\n" % listener.getsockname()[1])
    os.rename(temporary, args.port_file)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve_connection,
                         args=(raw, context, args.behaviour, body, log), daemon=True).start()


if __name__ == "__main__":
    main()
