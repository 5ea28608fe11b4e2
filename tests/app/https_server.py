#!/usr/bin/env python3
"""A scripted HTTPS server on loopback for the update check's tests.

Usage: https_server.py <folder> <routes.json>

Makes a test certificate authority and a certificate for localhost and 127.0.0.1 in <folder>
(ca.pem is what the client must trust), listens on an ephemeral port of 127.0.0.1 and prints
"port <n>" once it accepts connections. Each route, keyed by path, gives "status", "headers"
and "body", or "hang": true to never answer; "{port}" in a header value becomes the port.
Unknown paths get 404. Every request is appended to <folder>/requests.jsonl.
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time


def make_certificates(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
            "-subj", "/CN=Tamso Test CA")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                  "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "server.ext")


def main():
    folder, routes_file = sys.argv[1], sys.argv[2]
    with open(routes_file) as f:
        routes = json.load(f)
    make_certificates(folder)
    log_lock = threading.Lock()
    log_path = os.path.join(folder, "requests.jsonl")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            with log_lock, open(log_path, "a") as log:
                log.write(json.dumps({"path": path, "headers": dict(self.headers.items())}) + "\n")
            route = routes.get(path, {"status": 404, "body": "not found"})
            if route.get("hang"):
                time.sleep(3600)
                return
            body = route.get("body", "").encode()
            self.send_response(route.get("status", 200))
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value.replace("{port}", str(port)))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    # The handshake happens in each connection's own thread, so a client that refuses the
    # certificate cannot stall the accepting loop.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port = server.server_address[1]
    print(f"port {port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
