"""Runs the real metadata-ipv6 executable against a scripted metadata service.

Usage: unshare -rn python3 end_to_end_test.py [WRAPPER...] PATH-TO-metadata-ipv6

A wrapper such as `valgrind -q --error-exitcode=99` runs the tool under it;
anything it writes to standard error fails the test.
"""

import os
import subprocess
import sys
import time
import unittest

from fake_metadata import READ, RESET, SAMPLE, SAMPLE_LINE, Service, chunked, claim_address, ok, response

TOOL = []  # the command under test, from the command line

DOCUMENT, LINE = SAMPLE, SAMPLE_LINE
NO_IPV6 = b"config:\n  - name: eth0\n    subnets:\n      - type: dhcp\n"
READ_ERROR = b"HTTP error: Failed to read connection\n"

# What the service does after accepting -> what the tool prints and its exit status.
CASES = {
    "document": (ok(DOCUMENT), LINE, 0),
    "chunked document": (
        [READ, response("200 OK", chunked(DOCUMENT, lambda: 7), ["Transfer-Encoding: chunked"])],
        LINE,
        0,
    ),
    "document delimited by close": (
        [READ, b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + DOCUMENT],
        LINE,
        0,
    ),
    "document sent in pieces": (
        [READ, b"HTTP/1.1 2", 0.05, b"00 OK\r\nContent-Le", 0.05, b"ngth: %d\r\n\r\n" % len(DOCUMENT), 0.05, DOCUMENT],
        LINE,
        0,
    ),
    "no IPv6 subnet": (ok(NO_IPV6), b"config not found: " + NO_IPV6 + b"\n", 1),
    "body with NUL bytes": (ok(b"a: 1\n#\0\n"), b"config not found: a: 1\n#\0\n\n", 1),
    "unreadable document": (
        ok(b'"just a string"'),
        b'YAML error: yaml-cpp: error at line 1, column 1: operator[] call on a scalar (key: "config")\n',
        1,
    ),
    "404": (
        [READ, response("404 Not Found", b"config: [{name: x, subnets: [{ipv6: 1}]}]")],
        b"HTTP error: 404\n",
        1,
    ),
    "404 cut short": ([READ, b"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nabc"], READ_ERROR, 1),
    "500": ([READ, response("500 Internal Server Error")], b"HTTP error: 500\n", 1),
    "four-digit status": ([READ, response("0404 Not Found")], READ_ERROR, 1),
    "redirect not followed": (
        [READ, response("301 Moved Permanently", b"", ["Location: http://169.254.169.254/other"])],
        b"HTTP error: 301\n",
        1,
    ),
    "204": ([READ, b"HTTP/1.1 204 No Content\r\n\r\n"], b"HTTP error: 204\n", 1),
    "gzip coding": (
        [READ, response("200 OK", DOCUMENT, ["Content-Encoding: gzip"])],
        READ_ERROR,
        1,
    ),
    "deflate coding": (
        [READ, response("200 OK", DOCUMENT, ["Content-Encoding: deflate"])],
        READ_ERROR,
        1,
    ),
    "br coding": (
        [READ, response("200 OK", DOCUMENT, ["Content-Encoding: x-br"])],
        READ_ERROR,
        1,
    ),
    "unknown coding passed through": (
        [READ, response("200 OK", DOCUMENT, ["Content-Encoding: GZIP"])],
        LINE,
        0,
    ),
    # Two places where this client release is laxer than later ones; the
    # tool does not paper over them.
    "zstd coding passed through": (
        [READ, response("200 OK", DOCUMENT, ["Content-Encoding: zstd"])],
        LINE,
        0,
    ),
    "header name with a space accepted": (
        [READ, response("200 OK", DOCUMENT, ["X Odd: 1"])],
        LINE,
        0,
    ),
    "malformed status line": ([READ, b"HTTP/1.1 abc\r\n\r\n"], READ_ERROR, 1),
    "closed without answer": ([READ], READ_ERROR, 1),
    "cut in the headers": ([READ, b"HTTP/1.1 200 OK\r\nContent-Len"], READ_ERROR, 1),
    "reset after headers": ([READ, b"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", RESET], READ_ERROR, 1),
    "chunk cut short": (
        [READ, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100\r\nconfig:"],
        READ_ERROR,
        1,
    ),
    # Too large to hold: the client throws instead of reporting.
    "huge Content-Length": (
        [READ, b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\nconfig:"],
        READ_ERROR,
        1,
    ),
    # Hostile peers. The reports are the client library's own; a change of
    # release that changes one shows up here.
    "flood of headers": (
        [READ, response("200 OK", DOCUMENT, ["X-Flood-%d: %s" % (i, "x" * 40) for i in range(20000)])],
        READ_ERROR,
        1,
    ),
    "header line of 4 MB": (
        [READ, response("200 OK", DOCUMENT, ["X-Big: " + "x" * (4 << 20)])],
        READ_ERROR,
        1,
    ),
    "chunk size that overflows": (
        [READ, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1" + b"0" * 40 + b"\r\nconfig:"],
        READ_ERROR,
        1,
    ),
    "megabytes of junk after the declared body": (
        [READ, response("200 OK", DOCUMENT) + b"\xff junk" * (1 << 18)],
        LINE,
        0,
    ),
    "megabytes of junk inside the body": (
        ok(DOCUMENT + b"]\0\xff junk" * (1 << 18)),
        b"YAML error: yaml-cpp: error at line 16, column 1: illegal flow end\n",
        1,
    ),
    "status line in tiny pieces": (
        [READ] + [step for byte in b"HTTP/1.1 200 OK\r\n" for step in (bytes([byte]), 0.02)]
        + [response("200 OK", DOCUMENT).split(b"\r\n", 1)[1]],
        LINE,
        0,
    ),
}


def run(script, args=(), stdout=subprocess.PIPE, timeout=60):
    with Service(script) as service:
        start = time.monotonic()
        done = subprocess.run([*TOOL, *args], stdout=stdout, stderr=subprocess.PIPE, timeout=timeout)
        done.seconds = time.monotonic() - start
    return done, service.requests


class EndToEnd(unittest.TestCase):
    def assert_outcome(self, done, stdout, status):
        self.assertEqual(done.stdout, stdout)
        self.assertEqual(done.stderr, b"")
        self.assertEqual(done.returncode, status)

    def test_responses(self):
        for name, (script, stdout, status) in CASES.items():
            if name == "huge Content-Length" and os.environ.get("MEMORY_CHECKER"):
                continue  # ASan's and valgrind's allocators abort where new would throw
            with self.subTest(name):
                done, _ = run(script)
                self.assert_outcome(done, stdout, status)

    def test_one_plain_get_with_default_headers(self):
        done, requests = run(ok(DOCUMENT), args=["--ignored", "arguments"])
        self.assert_outcome(done, LINE, 0)
        self.assertEqual(
            requests,
            [
                b"GET /hetzner/v1/metadata/network-config HTTP/1.1\r\n"
                b"User-Agent: cpp-httplib/0.18.7\r\n"
                b"Accept-Encoding: \r\n"
                b"Accept: */*\r\n"
                b"Host: 169.254.169.254\r\n"
                b"Connection: close\r\n"
                b"\r\n"
            ],
        )

    def test_nothing_listening(self):
        done = subprocess.run(TOOL, capture_output=True, timeout=60)
        self.assert_outcome(done, b"HTTP error: Could not establish connection\n", 1)

    def test_reset_as_soon_as_accepted(self):
        # Whether the reset meets the connect, the write of the request or the
        # read after it is down to timing; each is a report, never a SIGPIPE death.
        reports = [
            b"HTTP error: Could not establish connection\n",
            b"HTTP error: Failed to write connection\n",
            READ_ERROR,
        ]
        for _ in range(30):
            done, _ = run([RESET])
            self.assertIn(done.stdout, reports)
            self.assertEqual((done.stderr, done.returncode), (b"", 1))

    def test_output_that_cannot_be_written_is_no_success(self):
        # A closed pipe would raise SIGPIPE if it were not ignored.
        read_end, write_end = os.pipe()
        os.close(read_end)
        with open("/dev/full", "wb") as full, os.fdopen(write_end, "wb") as closed_pipe:
            for stdout in (full, closed_pipe):
                done, _ = run(ok(DOCUMENT), stdout=stdout)
                self.assertEqual((done.stderr, done.returncode), (b"", 1))


@unittest.skipUnless(os.environ.get("SLOW_TESTS"), "takes 25 minutes; set SLOW_TESTS=1")
class TimeLimits(unittest.TestCase):
    def assert_gives_up_after(self, script, seconds, stdout=READ_ERROR, delta=5):
        done, _ = run(script, timeout=seconds + 60)
        self.assertEqual((done.stdout, done.stderr, done.returncode), (stdout, b"", 1))
        self.assertAlmostEqual(done.seconds, seconds, delta=delta)

    def test_peer_that_never_answers(self):
        # The client's read time-out.
        self.assert_gives_up_after([READ, 400], 300)

    def test_peer_that_trickles_forever(self):
        # Each byte comes within the read time-out; the bound on the whole
        # exchange ends it.
        head = b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
        self.assert_gives_up_after([READ, head] + [b"x", 10] * 100, 600)

    def assert_connect_ends(self, syn_retries, stdout, seconds, delta=5):
        # The connection requests vanish, so only a time limit ends the connect:
        # the kernel's, after its SYN retries, or the client's 300 s.
        subprocess.run(["nft", "-f", "-"], check=True, text=True, input=(
            "table inet drop-syns {\n chain out {\n  type filter hook output priority 0;\n"
            "  ip daddr 169.254.169.254 tcp dport 80 drop\n }\n}\n"))
        retries = "/proc/sys/net/ipv4/tcp_syn_retries"
        with open(retries) as f:
            default = f.read()
        try:
            with open(retries, "w") as f:
                f.write(str(syn_retries))
            self.assert_gives_up_after([], seconds, stdout, delta)
        finally:
            with open(retries, "w") as f:
                f.write(default)
            subprocess.run(["nft", "delete", "table", "inet", "drop-syns"], check=True)

    def test_kernel_gives_up_connecting_first(self):
        # Linux's default 6 retries: 1 + 2 + 4 + ... + 64 s and some (134 s measured).
        self.assert_connect_ends(6, b"HTTP error: Could not establish connection\n", 130, delta=10)

    def test_connect_time_out(self):
        # 10 retries would take about 490 s.
        self.assert_connect_ends(10, b"HTTP error: Connection timed out\n", 300)


if __name__ == "__main__":
    TOOL = sys.argv[1:]
    claim_address()
    unittest.main(argv=sys.argv[:1], verbosity=2)
