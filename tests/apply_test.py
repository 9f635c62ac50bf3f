"""Runs metadata-ipv6-apply against the scripted metadata service, on a veth
pair whose inner end is the document's eth0.

Usage: unshare -rnm python3 apply_test.py PATH-TO-metadata-ipv6-apply PATH-TO-metadata-ipv6

A failure must leave links, addresses and routes exactly as they were. /run
is a tmpfs of the test's own, so what the companion records of ours there is
the test's too. There is no system bus here: the managers are not asked.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from companion import arguments, peer_namespace
from fake_metadata import READ, SAMPLE, Service, claim_address, ok, response

SCRIPT, TOOL_DIR = None, None  # from the command line
SHELLS = ([],)  # the companion runs as it is
TRANSIENT, PERMANENT = 75, 1
ADDRESS, GATEWAY = "2001:db8:4f1:a7::1/64", "fe80::1"
PEER = None  # a process whose network namespace holds the far ends of the veth pairs


def document(name="eth0", address=ADDRESS, gateway=GATEWAY):
    """A network configuration with these values, quoted as JSON strings."""
    return (
        "config:\n  - type: physical\n    name: %s\n    subnets:\n      - type: dhcp\n"
        "      - type: static\n        ipv6: true\n        address: %s\n        gateway: %s\n"
        % tuple(json.dumps(value) for value in (name, address, gateway))
    ).encode()


def ip(*args):
    return subprocess.run(["ip", *args], check=True, capture_output=True, text=True).stdout


def peer(*args):
    """ip in the far ends' namespace."""
    return subprocess.run(["nsenter", "-t", str(PEER.pid), "-n", "ip", *args], check=True, capture_output=True)


def state():
    """Links' flags, addresses and routes, once duplicate address detection
    has settled, and lifetimes aside: they move on by themselves, as a
    link-local address finishes its detection after the link came up and
    gains its local route. (A link that has once been up keeps the queueing
    discipline the kernel gave it; that is no setting of ours.)"""
    deadline = time.monotonic() + 5  # a link-local address's detection, and its local route
    while "tentative" in ip("-6", "addr", "show") and time.monotonic() < deadline:
        time.sleep(0.1)
    links = re.findall(r"^\d+: (\S+) <([^>]*)>", ip("-o", "link", "show"), re.M)
    addresses = re.sub(r"\d+sec| tentative", "", ip("-6", "addr", "show"))
    return links, addresses, ip("-6", "route", "show", "table", "all")


def veth(name):
    """A veth pair whose far end is up in the peer's namespace, so that this
    end has carrier once up and duplicate address detection can finish."""
    subprocess.run(["ip", "link", "del", name], capture_output=True)
    ip("link", "add", name, "type", "veth", "peer", "name", "peer-" + name)
    ip("link", "set", "peer-" + name, "netns", str(PEER.pid))
    peer("link", "set", "peer-" + name, "up")


def reset():
    subprocess.run(["ip", "link", "del", "eth1"], capture_output=True)
    subprocess.run(["rm", "-rf", "/run/metadata-ipv6"])
    for metric in ("10", "4000"):  # on lo, which stays
        subprocess.run(["ip", "-6", "route", "del", "unreachable", "default", "metric", metric], capture_output=True)
    veth("eth0")


def path(*first):
    """PATH with the directories first, then the tool's, then the system's."""
    return ":".join([*first, TOOL_DIR, "/usr/sbin:/usr/bin:/sbin:/bin"])


def settings(env=None):
    """The companion's environment: the ip path and one try, unless env says otherwise."""
    return {"PATH": path(), "METADATA_IPV6_RETRY_SECONDS": "0", "METADATA_IPV6_MANAGER": "none", **(env or {})}


def start(shell, env=None):
    """The companion in the background, with settings(env)."""
    return subprocess.Popen([*shell, SCRIPT, "--once"], env=settings(env), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def apply(shell, script, env=None, wrapper=(), args=("--once",)):
    """Runs the companion while the service follows script (None: nothing
    listens); one try unless env gives it time to retry."""
    env = settings(env)
    command = [*wrapper, *shell, SCRIPT, *args]
    if script is None:
        return subprocess.run(command, capture_output=True, text=True, timeout=90, env=env)
    with Service(script) as service:
        done = subprocess.run(command, capture_output=True, text=True, timeout=90, env=env)
    done.requests = len(service.requests)
    return done


# What the service does -> exit status and a text that standard error must hold.
FAILURES = {
    "service down": (None, TRANSIENT, "HTTP error: Could not establish connection"),
    "503": ([READ, response("503 Service Unavailable")], TRANSIENT, "HTTP error: 503"),
    "429": ([READ, response("429 Too Many Requests")], TRANSIENT, "HTTP error: 429"),
    "404": ([READ, response("404 Not Found")], PERMANENT, "HTTP error: 404"),
    "no IPv6 subnet": (ok(b"config: []\n"), PERMANENT, "config not found: config: []"),
    "unreadable document": (ok(b"config: {a: 1}\n"), PERMANENT, "YAML error: "),
    "missing interface": (ok(document(name="ens3")), PERMANENT, "interface ens3 does not exist"),
    "address with a space": (ok(document(address="2001:db8::1 /64")), PERMANENT, "not three fields"),
    "address with a leading -": (ok(document(address="-6")), PERMANENT, "refusing '-6'"),
    "IPv4 address": (ok(document(address="192.0.2.10/24")), PERMANENT, "refusing '192.0.2.10/24'"),
    "prefix length 0": (ok(document(address="2001:db8::1/0")), PERMANENT, "refusing '2001:db8::1/0'"),
    "gateway with a line break": (ok(document(gateway="fe80::1\nfe80::2")), PERMANENT, "not three fields"),
    "gateway with a trailing line break": (ok(document(gateway="fe80::1\n")), PERMANENT, "not three fields"),
    # The report, which repeats the value, must stay one line in the journal.
    "gateway that forges a line": (
        ok(document(gateway="fe80::1\nmetadata-ipv6-apply: eth0: address 2001:db8::1/64, default route via fe80::1")),
        PERMANENT, "not three fields: eth0 2001:db8:4f1:a7::1/64 fe80::1\\nmetadata-ipv6-apply: eth0:",
    ),
    # The shell would drop it and take the rest.
    "gateway with a NUL byte": (ok(document(gateway="fe80::1\0")), PERMANENT, "control character or NUL byte"),
    "interface name with a space": (ok(document(name="eth0 x")), PERMANENT, "not three fields"),
    "interface name that is an option": (ok(document(name="-all")), PERMANENT, "refusing interface name '-all'"),
    # A manager would wait for a route it will never install.
    "gateway that is the address": (
        ok(document(address="2001:db8:4f1:a7::1/64", gateway="2001:DB8:4f1:a7:0::1")),
        PERMANENT, "refusing gateway 2001:db8:4f1:a7::1: it is the address itself",
    ),
}

# Address values -> whether they pass: a global or unique local address with
# a prefix length from 48 to 128.
ADDRESSES = {
    "2001:db8::1/64": True,
    "2001:0db8:0000:0000:0000:0000:0000:0001/128": True,
    "2001:DB8::A/64": True,
    "2a01:4f8:c17:b8f::2/64": True,
    "3fff:ffff::1/48": True,
    "fd12:3456:789a::1/64": True,
    "2001:db8::192.0.2.1/96": True,
    "2001:db8::1/47": False,
    "2001:db8::1/0": False,
    "::/0": False,
    "::1/128": False,
    "fe80::1/64": False,
    "ff02::1/64": False,
    "::ffff:192.0.2.1/96": False,
    "1:2:3:4:5:6:7::/64": False,
    "4000::1/64": False,
    "fe00::1/64": False,
    "2001:db8::1": False,
    "2001:db8::1/129": False,
    "2001:db8::1/064": False,
    "2001:db8::1/": False,
    "2001:db8::1/64/64": False,
    "2001:1:2:3:4:5:6:7:8/64": False,
    "2001:2:3:4:5:6:7/64": False,
    "2001:2:3:4:5:6:7:8::/64": False,
    "2001:db8:::1/64": False,
    "2001::db8::1/64": False,
    "2001:db8::12345/64": False,
    ":1:2:3:4:5:6:7/64": False,
    "2001:2:3:4:5:6:7:/64": False,
    "2001:db8::192.0.2.256/96": False,
    "2001:db8::192.0.02.1/96": False,
    "2001:db8::192.0.2/96": False,
    "192.0.2.1/24": False,
    "null": False,
    "help": False,
    "--/64": False,
}

GATEWAYS = {address.split("/")[0]: True for address, valid in ADDRESSES.items() if valid}
GATEWAYS.update({"fe80::1": True, "febf::1": True})
GATEWAYS.update({gateway: False for gateway in ("::", "::1", "ff02::2", "fec0::1", "::ffff:192.0.2.1", "1:2:3:4:5:6:7::")})
GATEWAYS.update({"fe80::1/64": False, "192.0.2.1": False, "null": False, "-fe80::1": False, "fe80::1%eth0": False})


class Apply(unittest.TestCase):
    def setUp(self):
        reset()

    def assert_configured_once(self):
        addresses = ip("-6", "-o", "addr", "show", "dev", "eth0", "scope", "global")
        self.assertEqual(addresses.count("inet6 " + ADDRESS + " "), 1, addresses)
        self.assertNotIn("tentative", addresses)  # usable, not still in duplicate address detection
        routes = ip("-6", "route", "show", "default").splitlines()
        self.assertEqual(len(routes), 1, routes)
        self.assertTrue(routes[0].startswith("default via %s dev eth0 " % GATEWAY), routes)

    def assert_failed(self, done, status, message, before):
        self.assertEqual(done.returncode, status, done.stderr)
        self.assertIn(message, done.stderr)
        self.assertRegex(done.stderr, r"^(metadata-ipv6-apply: [^\n]*\n){1,2}$")  # one try: the reason, and what to do
        self.assertEqual(done.stdout, "")
        self.assertEqual(state(), before)

    def test_configures_and_second_run_changes_nothing(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                reset()
                done = apply(shell, ok(SAMPLE))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(
                    done.stdout,
                    "metadata-ipv6-apply: eth0: address %s, default route via %s, set with ip\n" % (ADDRESS, GATEWAY),
                )
                self.assertEqual(done.stderr, "")
                self.assert_configured_once()
                before = state()
                again = apply(shell, ok(SAMPLE))
                self.assertEqual((again.returncode, again.stdout, again.stderr), (0, done.stdout, ""))
                self.assertEqual(state(), before)

    def test_other_text_forms_are_configured_as_ip_prints_them(self):
        # The form a manager hands back, so that a second run finds its own.
        for _ in range(2):
            done = apply(SHELLS[0], ok(document(address="2001:0DB8:4f1:A7:0:0:0:1/64", gateway="FE80::0001")))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout, "metadata-ipv6-apply: eth0: address %s, default route via %s, set with ip\n" % (ADDRESS, GATEWAY))
            self.assert_configured_once()

    def test_the_alias_is_not_read(self):
        # Free text after the link's own fields, which once read as a
        # master or as carrier.
        for alias, status in (("uplink to master sw1", 0), ("<LOWER_UP>", TRANSIENT)):
            with self.subTest(alias):
                reset()
                ip("link", "set", "dev", "eth0", "alias", alias)
                if status:
                    peer("link", "set", "peer-eth0", "down")
                before = state()
                done = apply(SHELLS[0], ok(SAMPLE))
                if status:
                    self.assert_failed(done, status, "not usable on eth0 after 15 seconds: no carrier", before)
                else:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assert_configured_once()

    def test_interface_named_by_the_image(self):
        # By its name, or by an alternative one, which names the same link
        # on every later run too.
        ip("link", "property", "add", "dev", "eth0", "altname", "uplink0")
        for name in ("eth0", "uplink0", "uplink0"):
            with self.subTest(name):
                done = apply(SHELLS[0], ok(document(name="ens3")), env={"METADATA_IPV6_INTERFACE": name})
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith("metadata-ipv6-apply: eth0: "), done.stdout)
                self.assert_configured_once()

    def test_runs_at_once_take_turns(self):
        # Without turns, the second run's add fails and its rollback takes
        # the first run's address away.
        with Service(ok(SAMPLE)):
            runs = [start(shell) for shell in SHELLS]
            done = [(run.wait(60), *run.communicate()) for run in runs]
        for status, out, err in done:
            self.assertEqual((status, err), (0, ""))
        self.assert_configured_once()

    def test_needs_nothing_but_net_admin(self):
        drop = ["setpriv", "--inh-caps=-all,+net_admin", "--ambient-caps=+net_admin", "--bounding-set=-all,+net_admin"]
        done = apply(SHELLS[0], ok(SAMPLE), wrapper=drop)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_configured_once()

    def test_failures_change_nothing(self):
        for shell in SHELLS:
            for name, (script, status, message) in FAILURES.items():
                with self.subTest(name, shell=shell):
                    reset()
                    before = state()
                    self.assert_failed(apply(shell, script), status, message, before)

    def test_what_others_configured_stays(self):
        # Each set-up puts something of somebody else's on the links; the
        # run ends in the failure given and leaves it all as it was.
        def lost_carrier():
            ip("link", "set", "eth0", "up")
            state()  # the link-local address through detection
            peer("link", "set", "peer-eth0", "down")

        def other_link_default_route():
            veth("eth1")
            ip("link", "set", "eth1", "up")
            ip("-6", "route", "add", "default", "via", "fe80::2", "dev", "eth1", "metric", "100")

        def ipv6_off():
            ip("link", "set", "eth0", "up")
            ip("-6", "addr", "add", "2001:db8:4f1:a7::2/64", "dev", "eth0")
            with open("/proc/sys/net/ipv6/conf/eth0/disable_ipv6", "w") as f:
                f.write("1")

        cases = {
            # The kernel refuses ours after the checks: the link stays up
            # with what it had.
            "IPv6 off on the link": (ipv6_off, ok(SAMPLE), PERMANENT, "IPv6 is disabled on eth0"),
            "the address with another prefix and lifetimes": (
                lambda: ip("-6", "addr", "add", "2001:db8:4f1:a7::1/56", "dev", "eth0",
                           "valid_lft", "3000", "preferred_lft", "2000"),
                ok(SAMPLE), PERMANENT, "2001:db8:4f1:a7::1 is already configured, not as ours",
            ),
            "the address on another link": (
                lambda: (veth("eth1"), ip("-6", "addr", "add", ADDRESS, "dev", "eth1")),
                ok(SAMPLE), PERMANENT, "already configured, not as ours",
            ),
            "a default route through another link that wins": (
                other_link_default_route, ok(SAMPLE), PERMANENT, "a default route of others' is in the way",
            ),
            "duplicate address detection fails": (
                lambda: peer("-6", "addr", "add", ADDRESS, "dev", "peer-eth0", "nodad"),
                ok(SAMPLE), PERMANENT, "duplicate address detection failed",
            ),
            "the address with a peer": (
                lambda: ip("-6", "addr", "add", ADDRESS.split("/")[0], "peer", "2001:db8:4f1:a7::2/64", "dev", "eth0"),
                ok(SAMPLE), PERMANENT, "already configured, not as ours",
            ),
            # An address on the port would not be reachable.
            "eth0 a bridge's port": (
                lambda: (ip("link", "add", "br0", "type", "bridge"), ip("link", "set", "eth0", "master", "br0")),
                ok(SAMPLE), PERMANENT, "eth0 is a port of br0; set METADATA_IPV6_INTERFACE to br0",
            ),
            # Up, and then the carrier went: detection would finish without
            # a probe, and the routes would be dead.
            "lost carrier": (
                lost_carrier, ok(SAMPLE), TRANSIENT, "not usable on eth0 after 15 seconds: no carrier",
            ),
        }
        for name, (arrange, script, status, message) in cases.items():
            with self.subTest(name):
                reset()
                arrange()
                before = state()
                self.assert_failed(apply(SHELLS[0], script), status, message, before)

    def test_a_down_link_with_an_address_stays_up(self):
        # Setting it down again would drop the address: the link stays up
        # with what it had, and nothing of ours.
        ip("-6", "addr", "add", "2001:db8:aa::5/64", "dev", "eth0")
        peer("-6", "addr", "add", ADDRESS, "dev", "peer-eth0", "nodad")
        done = apply(SHELLS[0], ok(SAMPLE))
        self.assertEqual(done.returncode, PERMANENT, done.stderr)
        self.assertIn("duplicate address detection failed", done.stderr)
        addresses = ip("-6", "-o", "addr", "show", "dev", "eth0", "scope", "global")
        self.assertIn("inet6 2001:db8:aa::5/64 ", addresses)
        self.assertNotIn(ADDRESS, addresses)
        self.assertEqual(ip("-6", "route", "show", "default"), "")

    def test_no_carrier_is_transient(self):
        peer("link", "set", "peer-eth0", "down")
        before = state()
        done = apply(SHELLS[0], ok(SAMPLE))
        self.assert_failed(done, TRANSIENT, "not usable on eth0 after 15 seconds", before)
        self.assertIn("(gave up after 1 tries in 0 s)", done.stderr)  # the wait's polls are not tries

    def test_stopped_part_way_changes_nothing(self):
        # Stopped while it waits for a link without carrier, with the address
        # and the route in place: it takes them out again.
        peer("link", "set", "peer-eth0", "down")
        before = state()
        with Service(ok(SAMPLE)):
            run = start(SHELLS[0], {"METADATA_IPV6_RETRY_SECONDS": "120"})
            wait_for = time.monotonic() + 10
            while ADDRESS not in ip("-6", "addr", "show", "dev", "eth0") and time.monotonic() < wait_for:
                time.sleep(0.1)
            run.terminate()
            out, err = run.communicate(timeout=30)
        # It ends by the signal, as a shell's 143, and systemd's stop leaves the unit inactive.
        self.assertEqual((run.returncode, out, err), (-signal.SIGTERM, "", "metadata-ipv6-apply: stopped; nothing changed\n"))
        self.assertEqual(state(), before)

    def test_service_that_never_answers_is_transient(self):
        done = apply(SHELLS[0], [READ, 30])
        self.assertEqual(done.returncode, TRANSIENT, done.stderr)
        self.assertIn("no answer within 15 seconds", done.stderr)

    def test_retries_transient_failures_with_backoff(self):
        # 503 three times, then the document: waits drawn from 0.25-0.5 s,
        # 0.5-1 s and 1-2 s, and one configured address at the end.
        script = lambda n: [READ, response("503 Service Unavailable")] if n < 3 else ok(SAMPLE)
        done = apply(SHELLS[0], script, env={"METADATA_IPV6_RETRY_SECONDS": "30"})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.requests, 4)
        waits = [float(w) for w in re.findall(r"HTTP error: 503; trying again in ([0-9.]+) s\n", done.stderr)]
        self.assertEqual(len(waits), 3, done.stderr)
        for wait, (low, high) in zip(waits, ((0.2, 0.5), (0.5, 1.0), (1.0, 2.0))):
            self.assertTrue(low <= wait <= high, waits)
        self.assert_configured_once()

    def test_refused_connections_are_tried_again_soon(self):
        # Nothing listens for 2 s: no request reached the service, so no
        # backoff, and the address is there soon after it listens.
        run = start(SHELLS[0], {"METADATA_IPV6_RETRY_SECONDS": "30"})
        time.sleep(2)
        with Service(ok(SAMPLE)) as service:
            out, err = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 0, err)
        self.assertEqual(len(service.requests), 1)
        waits = [float(w) for w in re.findall(r"HTTP error: Could not establish connection; trying again in ([0-9.]+) s\n", err)]
        self.assertGreater(len(waits), 3, err)
        self.assertEqual(len(waits), err.count("\n"), err)
        self.assertTrue(all(0.2 <= wait <= 0.5 for wait in waits), waits)
        self.assert_configured_once()

    def test_retries_end_at_the_bound(self):
        start = time.monotonic()
        done = apply(SHELLS[0], [READ, response("503 Service Unavailable")], env={"METADATA_IPV6_RETRY_SECONDS": "3"})
        self.assertEqual(done.returncode, TRANSIENT, done.stderr)
        self.assertRegex(done.stderr, r"HTTP error: 503 \(gave up after %d tries in 3 s\)\n$" % done.requests)
        self.assertGreater(done.requests, 2)
        self.assertLess(time.monotonic() - start, 6)

    def test_permanent_failures_are_not_retried(self):
        done = apply(SHELLS[0], [READ, response("404 Not Found")], env={"METADATA_IPV6_RETRY_SECONDS": "30"})
        self.assertEqual((done.returncode, done.requests), (PERMANENT, 1), done.stderr)
        self.assertEqual(done.stderr, "metadata-ipv6-apply: HTTP error: 404\n")

    def test_huge_report_is_cut(self):
        body = b"config: []\n#" + b"x" * 1_000_000
        done = apply(SHELLS[0], ok(body))
        self.assertEqual(done.returncode, PERMANENT)
        self.assertLess(len(done.stderr), 4096)
        self.assertRegex(done.stderr, r"^metadata-ipv6-apply: config not found: config: \[\]\\n#x+ \[\d+ more bytes cut\]\n$")

    def test_reports_are_ascii(self):
        # Bytes the journal would take for binary data (invalid UTF-8 where
        # the cut splits a character, C1 controls) are escaped.
        done = apply(SHELLS[0], ok(document(name="\u0085" + "é" * 1500)), env={"LC_ALL": "C.UTF-8"})
        self.assertEqual(done.returncode, PERMANENT)
        self.assertTrue(done.stderr.isascii(), done.stderr[-200:])
        self.assertIn("\\xc2\\x85\\xc3\\xa9\\xc3\\xa9", done.stderr)
        self.assertRegex(done.stderr, r"^metadata-ipv6-apply: [^\n]* more bytes cut\]\n$")

    def test_settings_are_checked(self):
        for env, message in (
            ({"METADATA_IPV6_MANAGER": "wicked"}, "METADATA_IPV6_MANAGER must be"),
            ({"METADATA_IPV6_RETRY_SECONDS": "2m"}, "METADATA_IPV6_RETRY_SECONDS must be"),
            ({"METADATA_IPV6_INTERFACE": "-x"}, "refusing METADATA_IPV6_INTERFACE"),
        ):
            with self.subTest(env=env):
                before = state()
                self.assert_failed(apply(SHELLS[0], ok(SAMPLE), env=env), PERMANENT, message, before)
        # Decimal, leading zeros or not: the shell's arithmetic reads 08 as
        # a bad octal number.
        done = apply(SHELLS[0], [READ, response("404 Not Found")], env={"METADATA_IPV6_RETRY_SECONDS": "08"})
        self.assertEqual((done.returncode, done.stderr), (PERMANENT, "metadata-ipv6-apply: HTTP error: 404\n"))

    def test_address_check(self):
        # On a link that is not there, a value that passes is refused for the
        # link instead; nothing is configured either way.
        for shell in SHELLS:
            for address, valid in ADDRESSES.items():
                with self.subTest(address, shell=shell):
                    done = apply(shell, ok(document(name="nosuch0", address=address)))
                    self.assertEqual(done.returncode, PERMANENT)
                    wanted = "interface nosuch0 does not exist" if valid else "refusing '%s'" % address
                    self.assertIn(wanted, done.stderr)
            for gateway, valid in GATEWAYS.items():
                with self.subTest(gateway=gateway, shell=shell):
                    done = apply(shell, ok(document(name="nosuch0", gateway=gateway)))
                    self.assertEqual(done.returncode, PERMANENT)
                    wanted = "interface nosuch0 does not exist" if valid else "refusing gateway '%s'" % gateway
                    self.assertIn(wanted, done.stderr)


    def test_default_routes_of_others(self):
        # Refused: one that wins over ours, or sends this link's traffic to
        # another gateway. Taken as no reason: the same way out, another
        # table, a fallback that loses. Nothing of theirs changes.
        cases = {
            "another gateway on this link, winning": (("default", "via", "fe80::2", "dev", "eth0", "metric", "100"), False),
            "another link, winning": (("default", "via", "fe80::2", "dev", "eth1", "metric", "100"), False),
            "unreachable, winning": (("unreachable", "default", "metric", "10"), False),
            # It carries the host's IPv6 today: ours would take that over.
            "another link, losing": (("default", "via", "fe80::2", "dev", "eth1", "metric", "2000"), False),
            # Another router on this link loses to ours: no reason to refuse.
            "another gateway on this link, losing": (("default", "via", "fe80::2", "dev", "eth0", "metric", "2000"), True),
            "unreachable fallback": (("unreachable", "default", "metric", "4000"), True),
            "another table": (("default", "via", "fe80::2", "dev", "eth1", "table", "100"), True),
            "the same way out": (("default", "via", GATEWAY, "dev", "eth0", "proto", "static", "metric", "100"), True),
        }
        for name, (route, fine) in cases.items():
            with self.subTest(name):
                reset()
                veth("eth1")
                ip("link", "set", "eth0", "up")
                ip("link", "set", "eth1", "up")
                ip("-6", "route", "add", *route)
                before = state()
                done = apply(SHELLS[0], ok(SAMPLE))
                if not fine:
                    self.assert_failed(done, PERMANENT, "a default route of others' is in the way", before)
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(apply(SHELLS[0], None, wrapper=(), env=None, args=("--remove",)).returncode, 0)
                self.assertEqual(state(), before)

    def test_ours_is_known_by_identity(self):
        # Lookalikes of ours: the same default route from a manager, in
        # another table and at another metric, and an equal prefix route.
        # Ours goes in beside them, and --remove takes out ours alone.
        ip("link", "set", "eth0", "up")
        others = (
            ("default", "via", GATEWAY, "dev", "eth0", "proto", "static", "metric", "100"),
            ("default", "via", GATEWAY, "dev", "eth0", "table", "100"),
            ("default", "via", GATEWAY, "dev", "eth0", "metric", "2000"),
            ("2001:db8:4f1:a7::/64", "dev", "eth0", "proto", "static", "metric", "100"),
        )
        for route in others:
            ip("-6", "route", "add", *route)
        before = state()
        done = apply(SHELLS[0], ok(SAMPLE))
        self.assertEqual(done.returncode, 0, done.stderr)
        ours = ip("-6", "route", "show", "table", "main", "proto", "166")
        self.assertEqual(ours, "default via %s dev eth0 metric 1023 pref medium\n" % GATEWAY)  # their prefix route serves
        self.assertIn("noprefixroute", ip("-6", "addr", "show", "dev", "eth0"))
        for _ in range(2):
            removed = apply(SHELLS[0], None, args=("--remove",))
            self.assertEqual(removed.returncode, 0, removed.stderr)
            self.assertEqual(state(), before)
        self.assertEqual(removed.stdout, "metadata-ipv6-apply: nothing of ours is configured\n")

    def test_an_earlier_releases_address_is_taken_over_only_if_made_while_it_ran(self):
        # Releases before 1.4.0 added the address without noprefixroute; on
        # an upgrade from one, the package leaves word of when it last ran
        # (systemd's monotonic clock, in microseconds). Without that word,
        # or made before that run (an administrator's own copy), the
        # address is somebody else's.
        def now():  # apart from what comes before and after by more than a tick or two
            time.sleep(0.2)
            return "%d" % (time.clock_gettime(time.CLOCK_MONOTONIC) * 1e6)

        def earlier(start, end):
            with open("/run/metadata-ipv6/earlier", "w") as f:
                f.write("%s %s\n" % (start, end))

        os.makedirs("/run/metadata-ipv6", exist_ok=True)
        ip("link", "set", "eth0", "up")
        ip("-6", "addr", "add", ADDRESS, "dev", "eth0", "nodad")
        ip("-6", "route", "add", "default", "via", GATEWAY, "dev", "eth0", "proto", "boot")
        before = state()
        self.assert_failed(apply(SHELLS[0], ok(SAMPLE)), PERMANENT, "is already configured, not as ours", before)
        earlier(now(), now())
        self.assert_failed(apply(SHELLS[0], ok(SAMPLE)), PERMANENT, "is already configured, not as ours", before)
        ip("-6", "addr", "del", ADDRESS, "dev", "eth0")
        start = now()
        time.sleep(0.2)  # the request to the service came first
        ip("-6", "addr", "add", ADDRESS, "dev", "eth0", "nodad")
        earlier(start, now())
        done = apply(SHELLS[0], ok(SAMPLE))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(" noprefixroute ", ip("-6", "-o", "addr", "show", "dev", "eth0", "to", ADDRESS.split("/")[0] + "/128"))
        self.assertEqual(ip("-6", "route", "show", "table", "main", "proto", "166"),
                         "2001:db8:4f1:a7::/64 dev eth0 metric 1023 pref medium\n"
                         "default via %s dev eth0 metric 1023 pref medium\n" % GATEWAY)
        self.assertFalse(os.path.exists("/run/metadata-ipv6/earlier"))

    def test_a_record_that_cannot_be_kept_or_read_is_a_failure(self):
        os.makedirs("/run/metadata-ipv6/ours.new")  # where the record is written first
        before = state()
        self.assert_failed(apply(SHELLS[0], ok(SAMPLE)), PERMANENT, "cannot record what is ours", before)
        os.rmdir("/run/metadata-ipv6/ours.new")
        with open("/run/metadata-ipv6/ours", "w") as f:
            f.write("metadata-ipv6-ours 2\n2 eth0 not-an-address fe80::1\n")
        self.assert_failed(apply(SHELLS[0], ok(SAMPLE)), PERMANENT, "what is ours makes no sense", before)
        removed = apply(SHELLS[0], None, args=("--remove",))
        self.assertEqual((removed.returncode, removed.stdout), (PERMANENT, ""), removed.stderr)
        self.assertIn("what is ours makes no sense", removed.stderr)

    def test_gateway_outside_the_prefix_goes_on_link(self):
        done = apply(SHELLS[0], ok(document(address="2001:db8:4f1:a7::1/128", gateway="2001:db8:ffff::1")))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(
            ip("-6", "route", "show", "table", "main", "proto", "166"),
            "default via 2001:db8:ffff::1 dev eth0 metric 1023 onlink pref medium\n",
        )

    def test_the_record_and_the_marks_name_exactly_ours(self):
        veth("eth1")
        ip("link", "set", "eth1", "up")
        self.assertEqual(apply(SHELLS[0], ok(SAMPLE)).returncode, 0)
        with open("/run/metadata-ipv6/ours") as f:  # 1.4.0's reader takes its first line
            self.assertEqual(f.readline(), "eth0 %s %s\n" % (ADDRESS, GATEWAY))
        with self.subTest("moved to another link, the same address"):
            moved = apply(SHELLS[0], ok(document(name="eth1")))
            self.assertEqual(moved.returncode, 0, moved.stderr)
            self.assertEqual(ip("-6", "route", "show", "table", "main", "proto", "166"),
                             "2001:db8:4f1:a7::/64 dev eth1 metric 1023 pref medium\n"
                             "default via %s dev eth1 metric 1023 pref medium\n" % GATEWAY)
            self.assertNotIn(ADDRESS.split("/")[0], ip("-6", "addr", "show", "dev", "eth0"))
        with self.subTest("the record gone: --remove takes what the kernel marks ours"):
            for name in ("ours", "record"):
                os.remove("/run/metadata-ipv6/" + name)
            removed = apply(SHELLS[0], None, args=("--remove",))
            self.assertEqual(removed.returncode, 0, removed.stderr)
            self.assertIn("eth1: took away our", removed.stdout)
            self.assertEqual(ip("-6", "route", "show", "table", "main", "proto", "166"), "")
            self.assertNotIn(ADDRESS.split("/")[0], ip("-6", "addr", "show"))


class Keeper(unittest.TestCase):
    """The companion as the unit runs it: configured, then kept."""

    def setUp(self):
        reset()
        self.dir = tempfile.mkdtemp()

    def keeper(self, service, env=None):
        out, err = (open(os.path.join(self.dir, name), "w+") for name in ("out", "err"))
        run = subprocess.Popen([*SHELLS[0], SCRIPT], env=settings(env), stdout=out, stderr=err, text=True)
        self.addCleanup(lambda: (run.poll() is None and run.terminate(), run.wait(10), out.close(), err.close()))
        run.out, run.err = out, err
        deadline = time.monotonic() + 30
        while "metadata-ipv6-apply: eth0:" not in self.read(out) and time.monotonic() < deadline:
            self.assertIsNone(run.poll(), self.read(err))
            time.sleep(0.1)
        self.assert_ours()
        return run

    def read(self, f):
        f.seek(0)
        return f.read()

    def assert_ours(self, address=ADDRESS, within=3):
        """Ours usable within seconds."""
        deadline = time.monotonic() + within
        while True:
            addresses = ip("-6", "-o", "addr", "show", "dev", "eth0", "to", address.split("/")[0] + "/128")
            routes = ip("-6", "route", "show", "table", "main", "proto", "166")
            if address in addresses and "tentative" not in addresses and "default via %s dev eth0" % GATEWAY in routes:
                return
            if time.monotonic() > deadline:
                self.fail("ours not back within %s s:\n%s%s" % (within, addresses, routes))
            time.sleep(0.1)

    def test_puts_ours_back_without_asking_again(self):
        with Service(ok(SAMPLE)) as service:
            run = self.keeper(service)
            takes = {
                "address deleted": [("-6", "addr", "del", ADDRESS, "dev", "eth0")],
                "default route deleted": [("-6", "route", "del", "default", "via", GATEWAY, "dev", "eth0", "proto", "166")],
                "prefix route deleted": [("-6", "route", "del", "2001:db8:4f1:a7::/64", "dev", "eth0", "proto", "166")],
                "link down and up, as ifdown and ifup": [("link", "set", "eth0", "down"), ("link", "set", "eth0", "up")],
            }
            for name, commands in takes.items():
                with self.subTest(name):
                    for command in commands:
                        ip(*command)
                    self.assert_ours()
            # Others' links come and go: no request, nothing changes.
            for i in range(10):
                veth("other%d" % i)
                ip("link", "set", "other%d" % i, "up")
            time.sleep(1)
            self.assertEqual(len(service.requests), 1)
            # A link set down stays down: that is somebody's choice.
            ip("link", "set", "eth0", "down")
            time.sleep(1.5)
            self.assertNotIn("UP", ip("-o", "link", "show", "dev", "eth0").split(">")[0])
            ip("link", "set", "eth0", "up")
            self.assert_ours()
            self.assertIsNone(run.poll(), self.read(run.err))
            self.assertNotIn("again and again", self.read(run.err))

    def test_backs_off_rather_than_fight(self):
        with Service(ok(SAMPLE)):
            run = self.keeper(None)
            deadline = time.monotonic() + 20
            while "again and again" not in self.read(run.err) and time.monotonic() < deadline:
                subprocess.run(["ip", "-6", "addr", "del", ADDRESS, "dev", "eth0"], capture_output=True)
                time.sleep(0.3)
            self.assertRegex(self.read(run.err), r"eth0: something takes ours away again and again .*putting it back in 30 s\n")
            time.sleep(2)
            self.assertNotIn(ADDRESS, ip("-6", "addr", "show", "dev", "eth0"))

    def test_refresh_replaces_ours_exactly_or_changes_nothing(self):
        new = "2001:db8:4f1:b7::5/64"
        with Service(ok(SAMPLE)) as service:
            run = self.keeper(None, {"METADATA_IPV6_REFRESH_SECONDS": "2"})
            before = state()
            # Refused or failed, a refresh keeps ours as it is.
            for failure in ([READ, response("404 Not Found")], ok(document(address="fe80::5/64"))):
                service.script = failure
                seen = len(service.requests)
                deadline = time.monotonic() + 10
                while len(service.requests) <= seen and time.monotonic() < deadline:
                    time.sleep(0.2)
                time.sleep(0.5)
                self.assertEqual(state(), before)
            self.assertIn("keeping ours as it is", self.read(run.err))
            service.script = ok(document(address=new))
            deadline = time.monotonic() + 10
            while ADDRESS in ip("-6", "addr", "show", "dev", "eth0") and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assert_ours(new)
            self.assertNotIn(ADDRESS, ip("-6", "addr", "show"))
            self.assertEqual(ip("-6", "route", "show", "table", "main", "proto", "166").count("2001:db8:4f1:a7::/64"), 0)
            self.assertIsNone(run.poll(), self.read(run.err))

    def wait_for(self, what, check, within):
        deadline = time.monotonic() + within
        while not check():
            if time.monotonic() > deadline:
                self.fail("no %s within %s s" % (what, within))
            time.sleep(0.05)

    def assert_put_back(self, within):
        """Ours in the kernel again within seconds, duplicate address
        detection under way or not: that takes a second of its own."""
        def back():
            routes = ip("-6", "route", "show", "table", "main", "proto", "166")
            return (ADDRESS in ip("-6", "-o", "addr", "show", "dev", "eth0")
                    and "default via %s dev eth0" % GATEWAY in routes and "2001:db8:4f1:a7::/64" in routes)
        self.wait_for("ours put back", back, within)
        self.assert_ours()

    def test_nothing_delays_a_put_back(self):
        # A refresh whose answer takes 14 s, and a storm of another link's
        # routes that overflows what the kernel buffers: ours is back
        # within a second all the same.
        veth("eth1")
        ip("link", "set", "eth1", "up")
        with tempfile.NamedTemporaryFile("w", suffix=".batch") as batch:
            batch.writelines("route add 2001:db8:1:%x::/64 dev eth1\n" % i for i in range(20000))
            batch.flush()
            ip("-6", "-batch", batch.name)
        with Service(ok(SAMPLE)) as service:
            run = self.keeper(None, {"METADATA_IPV6_REFRESH_SECONDS": "1"})
            service.script = [READ, 14, *ok(SAMPLE)[1:]]
            time.sleep(2.5)  # a refresh a second: one is waiting for its answer now
            ip("-6", "addr", "del", ADDRESS, "dev", "eth0")
            self.assert_put_back(within=1)
            ip("link", "set", "eth1", "down")  # its 20,000 routes go at once
            ip("-6", "addr", "del", ADDRESS, "dev", "eth0")
            self.assert_put_back(within=1)
            self.assertIsNone(run.poll(), self.read(run.err))

    def test_a_put_back_that_fails_dad_is_retried(self):
        with Service(ok(SAMPLE)):
            run = self.keeper(None)
            peer("-6", "addr", "add", ADDRESS, "dev", "peer-eth0", "nodad")
            ip("-6", "addr", "del", ADDRESS, "dev", "eth0")
            self.wait_for("report", lambda: "duplicate address detection failed" in self.read(run.err), 10)
            self.assertNotIn(ADDRESS + " ", ip("-6", "addr", "show", "dev", "eth0"))  # taken out, not left dadfailed
            peer("-6", "addr", "del", ADDRESS, "dev", "peer-eth0")
            self.assert_ours(within=12)
            self.assertIsNone(run.poll(), self.read(run.err))

    def test_others_copies_and_refused_refreshes_change_nothing_of_theirs(self):
        # Ours replaced in place by someone else is theirs: new values from
        # the service leave it, and so does --remove. New values the kernel
        # refuses leave the keeper keeping ours.
        new = "2001:db8:4f1:b7::5/64"
        veth("eth1")
        ip("link", "set", "eth1", "up")
        with open("/proc/sys/net/ipv6/conf/eth1/disable_ipv6", "w") as f:
            f.write("1")
        with Service(ok(SAMPLE)) as service:
            run = self.keeper(None, {"METADATA_IPV6_REFRESH_SECONDS": "1"})
            service.script = ok(document(name="eth1", address=new))
            self.wait_for("refused refresh", lambda: "IPv6 is disabled on eth1" in self.read(run.err), 10)
            self.assert_ours()
            ip("-6", "addr", "replace", ADDRESS, "dev", "eth0", "valid_lft", "3000", "preferred_lft", "2000")
            service.script = ok(document(address=new))
            self.wait_for("new values", lambda: "new values from the metadata service: eth0" in self.read(run.err), 10)
            self.assert_ours(new)
            self.assertIsNone(run.poll(), self.read(run.err))
        run.terminate()
        run.wait(10)
        removed = apply(SHELLS[0], None, args=("--remove",))
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertNotIn(new.split("/")[0], ip("-6", "addr", "show"))
        self.assertRegex(ip("-6", "-o", "addr", "show", "dev", "eth0"), r"inet6 %s .*valid_lft \d+sec" % ADDRESS)

    def test_seams_between_its_states(self):
        with Service(ok(SAMPLE)) as service:
            run = self.keeper(None)
            with self.subTest("a link re-created under the same name is followed by its name"):
                veth("eth0")
                ip("link", "set", "eth0", "up")
                self.assert_ours(within=5)
            with self.subTest("ours changed in place is theirs, said once and never fought"):
                ip("-6", "route", "replace", "default", "via", "fe80::2", "dev", "eth0", "metric", "1023", "proto", "166")
                time.sleep(6)
                err = self.read(run.err)
                self.assertEqual(err.count("someone else's now"), 1, err)
                self.assertNotIn("File exists", err)
                self.assertIn("via fe80::2", ip("-6", "route", "show", "default"))
                ip("-6", "route", "del", "default", "via", "fe80::2", "dev", "eth0", "metric", "1023")
                self.assert_ours()
            self.assertEqual(len(service.requests), 1)
            self.assertIsNone(run.poll(), self.read(run.err))

    def test_a_second_keeper_refuses_before_it_changes_anything(self):
        # It waits 30 s for a --once run or an old keeper to end, then
        # gives up without asking the service or touching the link.
        ip("link", "set", "eth0", "up")
        with Service(ok(SAMPLE)):
            first = self.keeper(None)
        before = state()
        with Service(ok(document(address="2001:db8:4f1:b7::5/64"))) as service:
            second = subprocess.run([*SHELLS[0], SCRIPT], env=settings(), capture_output=True, text=True, timeout=60)
        self.assertEqual((second.returncode, second.stdout), (PERMANENT, ""), second.stderr)
        self.assertEqual(second.stderr, "metadata-ipv6-apply: another metadata-ipv6-apply keeps ours in place already\n")
        self.assertEqual((service.requests, state()), ([], before))
        self.assertIsNone(first.poll())

    def test_stop_leaves_ours_and_remove_takes_it(self):
        ip("link", "set", "eth0", "up")
        before = state()
        with Service(ok(SAMPLE)):
            run = self.keeper(None)
        refused = apply(SHELLS[0], None, args=("--remove",))
        self.assertEqual(refused.returncode, PERMANENT)
        self.assertIn("Stop it first", refused.stderr)
        run.terminate()
        self.assertEqual(run.wait(10), -signal.SIGTERM)
        self.assertIn("stopped; ours stays on eth0", self.read(run.err))
        self.assert_ours()
        removed = apply(SHELLS[0], None, args=("--remove",))
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertEqual(state(), before)


if __name__ == "__main__":
    SCRIPT, TOOL_DIR = arguments(sys.argv)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    claim_address()
    PEER = peer_namespace()
    try:
        unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)  # then test names, if any
    finally:
        PEER.kill()
