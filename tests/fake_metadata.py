"""A scripted stand-in for the cloud's metadata service.

Run inside a private network namespace (unshare -rn): claim_address() gives
the namespace's loopback the metadata address, and Service answers the
connections that arrive there by following a script, byte for byte.

As a program it serves one YAML file to one command:
    unshare -rn python3 fake_metadata.py DOCUMENT COMMAND...
"""

import os
import socket
import subprocess
import sys
import threading
import time

ADDRESS = "169.254.169.254"

# The bundled sample network configuration, and the tool's line for it.
with open(os.path.join(os.path.dirname(__file__), "..", "examples", "network-config.yaml"), "rb") as f:
    SAMPLE = f.read()
SAMPLE_LINE = b"eth0 2001:db8:4f1:a7::1/64 fe80::1\n"

# Script steps, besides bytes to send and a number of seconds to pause.
READ = "read"  # read the request up to the blank line after its headers
RESET = "reset"  # abort the connection with a TCP reset


def claim_address():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "replace", f"{ADDRESS}/32", "dev", "lo"], check=True)


def response(status, body=b"", headers=()):
    """An HTTP/1.1 response with a Content-Length, unless headers name a framing."""
    head = [f"HTTP/1.1 {status}"]
    head += headers
    if not any(h.lower().startswith(("content-length:", "transfer-encoding:")) for h in headers):
        head.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def chunked(body, next_size):
    """body in chunked transfer coding, with chunk sizes from next_size()."""
    out, i = b"", 0
    while i < len(body):
        chunk = body[i : i + next_size()]
        out += b"%x\r\n%s\r\n" % (len(chunk), chunk)
        i += len(chunk)
    return out + b"0\r\n\r\n"


def ok(document):
    return [READ, response("200 OK", document, ["Content-Type: text/yaml"])]


class Service:
    """Listens on the metadata address and port 80 and answers each connection
    with the script; keeps what the clients sent in `requests`. A script may
    also be a function of the connection's number, from 0, giving the steps."""

    def __init__(self, script):
        self.script = script
        self.requests = []
        self.listener = socket.create_server((ADDRESS, 80))
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                self._follow(conn)

    def _follow(self, conn):
        request = b""
        script = self.script(len(self.requests)) if callable(self.script) else self.script
        for step in script:
            try:
                if step == READ:
                    while b"\r\n\r\n" not in request:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        request += chunk
                elif step == RESET:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                    break
                elif isinstance(step, (int, float)):
                    time.sleep(step)
                else:
                    conn.sendall(step)
            except OSError:
                break
        self.requests.append(request)

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        self.listener.close()
        self.thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main(document_path, command):
    with open(document_path, "rb") as f:
        document = f.read()
    claim_address()
    with Service(ok(document)):
        print(f"--- {ADDRESS} serves /hetzner/v1/metadata/network-config:")
        sys.stdout.write(document.decode(errors="replace"))
        print(f"--- $ {' '.join(command)}", flush=True)
        status = subprocess.run(command).returncode
        print(f"--- exit status: {status}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
