"""A loopback HTTPS server for the telemetry tests.

Usage: https_recorder.py DIR

Creates a self-signed certificate for 127.0.0.1 in DIR (cert.pem, key.pem), listens on a free
loopback port and writes that port to DIR/port once it accepts connections. Every POST is
appended to DIR/requests.jsonl as one JSON line {"path", "headers", "body"} and answered with
the status code found in DIR/status (200 when the file is absent). Runs until killed.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys


def make_certificate(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    directory = sys.argv[1]
    cert, key = make_certificate(directory)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            record = {"path": self.path, "headers": dict(self.headers.items()),
                      "body": body.decode("utf-8", "replace")}
            with open(os.path.join(directory, "requests.jsonl"), "a", encoding="utf-8") as out:
                out.write(json.dumps(record) + "\n")
            status = 200
            try:
                with open(os.path.join(directory, "status"), encoding="ascii") as f:
                    status = int(f.read().strip())
            except FileNotFoundError:
                pass
            reply = b"recorded"
            self.send_response(status)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port_file = os.path.join(directory, "port")
    with open(port_file + ".tmp", "w", encoding="ascii") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
