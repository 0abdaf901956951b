#!/usr/bin/python3
"""Local stand-in for the maker's mail web service, for the sender's tests.

Serves HTTPS on 127.0.0.1 (or --host, --port) with the certificate given, prints "PORT <n>"
once it listens, and answers by path:
  /email_das/          test request: 200 (any body)
  /redirect/           test request: 302 to /email_das/
  /email_das/Auth      first request: checks the 550-byte body against its encrypted copy and
                       answers with the signed block and the Base64 parts
                       (a first request for the mac 00000000FAIL, and the first --fail-first
                       ones, are answered as /auth-badsig)
  /auth-badsig         as /email_das/Auth with one byte of the signature changed
  /auth-201            as /email_das/Auth with status 201
  /auth-short          as /email_das/Auth with five parts instead of nine
  /auth-second500      as /email_das/Auth, naming /send-500 as the second request's URL
  /email_das/Send      second request: 200 when salt, hash, auth_time (byte for byte), mac and
                       rand are the ones issued for that mac, 403 otherwise; the raw body lands in
                       <out>/second-<n>.body
  /send-500            second request: 500
Every request's path, Content-Type and body length are appended to <out>/requests.log.
"""

import argparse
import base64
import http.server
import os
import secrets
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

OPENSSL = "/usr/bin/openssl"
BLOCK_SIZE = 4096
FAILING_MAC = b"00000000FAIL"


def openssl(args, data):
    return subprocess.run([OPENSSL] + args, input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=True).stdout


class Service:
    def __init__(self, service_key, out_dir, host, fail_first):
        self.service_key = service_key
        self.out_dir = out_dir
        self.host = host.encode()
        self.fail_first = fail_first
        self.lock = threading.Lock()
        self.issued = {}
        self.seconds = 0

    def log(self, line):
        with self.lock, open(os.path.join(self.out_dir, "requests.log"), "a") as f:
            f.write(line + "\n")

    def first_reply(self, body, path):
        if len(body) != 12 + 12 + 14 + 512:
            return 400, b""
        token = body[:38]
        try:
            plain = openssl(["pkeyutl", "-decrypt", "-inkey", self.service_key,
                             "-pkeyopt", "rsa_padding_mode:pkcs1"], body[38:])
        except subprocess.CalledProcessError:
            return 400, b""
        if plain != token + b"\0":
            return 400, b""
        random12, mac, random14 = token[:12], token[12:24], token[24:]
        part0 = b"KOVIX-" + secrets.token_hex(8).encode()
        # Each value the client must send back holds bytes that escaping would change.
        auth_time = str(int(time.time())).encode() + b"+0"
        salt = b"s+lt%2F" + secrets.token_hex(6).encode()
        hash_ = secrets.token_hex(14).encode() + b"%2B+"
        with self.lock:
            self.issued[mac] = (salt, hash_, auth_time, random14)
            failing = self.fail_first > 0
            self.fail_first -= 1
        second = b"/send-500" if path == "/auth-second500" else b"/email_das/Send"
        parts = [part0, b"url", b"https://" + self.host + b":1" + second, b"time", auth_time,
                 b"salt", salt, b"hash", hash_]
        if path == "/auth-short":
            parts = parts[:5]
        signature = bytearray(openssl(["dgst", "-sha512", "-sign", self.service_key],
                                      part0 + random12 + mac + random14))
        if path == "/auth-badsig" or mac == FAILING_MAC or failing:
            signature[10] ^= 0x01
        block = bytes(signature) + b"\0" * (BLOCK_SIZE - len(signature))
        status = 201 if path == "/auth-201" else 200
        return status, block + base64.b64encode(b";".join(parts))

    def second_reply(self, body):
        fields = {}
        for item in body.split(b"&"):
            name, _, value = item.partition(b"=")
            name = name.decode("latin-1")
            # What this service issued must come back byte for byte; the rest is form-decoded.
            raw = name in ("salt", "hash", "auth_time")
            fields[name] = value if raw else urllib.parse.unquote_to_bytes(value)
        with self.lock:
            issued = self.issued.get(fields.get("mac"))
            self.seconds += 1
            number = self.seconds
        with open(os.path.join(self.out_dir, "second-%d.body" % number), "wb") as f:
            f.write(body)
        expected = None if issued is None else {
            "salt": issued[0], "hash": issued[1], "auth_time": issued[2], "rand": issued[3]}
        if expected is None or any(fields.get(k) != v for k, v in expected.items()):
            return 403, b""
        return 200, b"sent"


def make_handler(service):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            path = self.path
            service.log("%s %s %d" % (path, self.headers.get("Content-Type", ""), len(body)))
            headers = {}
            if path == "/email_das/":
                status, content = 200, b""
            elif path == "/redirect/":
                status, content = 302, b""
                headers["Location"] = "/email_das/"
            elif path in ("/email_das/Auth", "/auth-badsig", "/auth-201", "/auth-short",
                          "/auth-second500"):
                status, content = service.first_reply(body, path)
            elif path == "/email_das/Send":
                status, content = service.second_reply(body)
            elif path == "/send-500":
                status, content = 500, b""
            else:
                status, content = 404, b""
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(content)))
            self.end_headers()
            self.wfile.write(content)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--service-key", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--fail-first", type=int, default=0)
    args = parser.parse_args()

    try:
        server = http.server.ThreadingHTTPServer(
            (args.host, args.port),
            make_handler(Service(args.service_key, args.out, args.host, args.fail_first)))
    except OSError as error:
        sys.exit("cannot listen on %s:%d: %s" % (args.host, args.port, error))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    # The handshake runs on the connection's own thread, so one stalled client holds up no other.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    print("PORT %d" % server.server_address[1], flush=True)
    # Ends with the test process: it closes our standard input.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
