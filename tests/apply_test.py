"""Runs metadata-ipv6-apply against the scripted metadata service, on a veth
pair whose inner end is the document's eth0.

Usage: unshare -rn python3 apply_test.py APPLY-SCRIPT PATH-TO-metadata-ipv6

The script runs under dash and under busybox sh; a failure must leave links,
addresses and routes exactly as they were.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

from fake_metadata import READ, SAMPLE, Service, claim_address, ok, response

SCRIPT, TOOL_DIR = None, None  # from the command line
SHELLS = (["dash"], ["busybox", "sh"])
TRANSIENT, PERMANENT = 75, 1
ADDRESS, GATEWAY = "2001:db8:4f1:a7::1/64", "fe80::1"


def document(name="eth0", address=ADDRESS, gateway=GATEWAY):
    """A network configuration with these values, quoted as JSON strings."""
    return (
        "config:\n  - type: physical\n    name: %s\n    subnets:\n      - type: dhcp\n"
        "      - type: static\n        ipv6: true\n        address: %s\n        gateway: %s\n"
        % tuple(json.dumps(value) for value in (name, address, gateway))
    ).encode()


def ip(*args):
    return subprocess.run(["ip", *args], check=True, capture_output=True, text=True).stdout


def state():
    """Links' flags, addresses and routes. (A link that has once been up keeps
    the queueing discipline the kernel gave it; that is no setting of ours.)"""
    links = re.findall(r"^\d+: (\S+) <([^>]*)>", ip("-o", "link", "show"), re.M)
    return links, ip("-6", "addr", "show"), ip("-6", "route", "show", "table", "all")


def reset():
    subprocess.run(["ip", "link", "del", "eth0"], capture_output=True)
    # The far end stays down: the near one has no carrier, like a link whose
    # peer is not ours, and nothing on it reacts to ours coming up.
    ip("link", "add", "eth0", "type", "veth", "peer", "name", "peer0")


def apply(shell, script, env=None, wrapper=()):
    """Runs the companion while the service follows script (None: nothing listens)."""
    env = {"PATH": TOOL_DIR + ":/usr/sbin:/usr/bin:/sbin:/bin", **(env or {})}
    command = [*wrapper, *shell, SCRIPT]
    if script is None:
        return subprocess.run(command, capture_output=True, text=True, timeout=60, env=env)
    with Service(script):
        return subprocess.run(command, capture_output=True, text=True, timeout=60, env=env)


# What the service does -> exit status and a text that standard error must hold.
FAILURES = {
    "service down": (None, TRANSIENT, "HTTP error: Could not establish connection"),
    "503": ([READ, response("503 Service Unavailable")], TRANSIENT, "HTTP error: 503"),
    "404": ([READ, response("404 Not Found")], PERMANENT, "HTTP error: 404"),
    "no IPv6 subnet": (ok(b"config: []\n"), PERMANENT, "config not found: config: []"),
    "unreadable document": (ok(b"config: {a: 1}\n"), PERMANENT, "YAML error: "),
    "missing interface": (ok(document(name="ens3")), PERMANENT, "interface ens3 does not exist"),
    "address with a space": (ok(document(address="2001:db8::1 /64")), PERMANENT, "not three fields"),
    "address with a leading -": (ok(document(address="-6")), PERMANENT, "refusing '-6'"),
    "IPv4 address": (ok(document(address="192.0.2.10/24")), PERMANENT, "refusing '192.0.2.10/24'"),
    "gateway with a line break": (ok(document(gateway="fe80::1\nfe80::2")), PERMANENT, "not three fields"),
    "interface name with a space": (ok(document(name="eth0 x")), PERMANENT, "not three fields"),
    "interface name that is an option": (ok(document(name="-all")), PERMANENT, "refusing interface name '-all'"),
    # Accepted values the kernel refuses: the address that went in comes out again.
    "gateway off the link": (ok(document(gateway="2001:db8:ffff::1")), PERMANENT, "cannot configure"),
}

# Address values -> whether they pass as an IPv6 address with a prefix length.
ADDRESSES = {
    "2001:db8::1/64": True,
    "2001:0db8:0000:0000:0000:0000:0000:0001/128": True,
    "::/0": True,
    "::1/128": True,
    "fe80::/10": True,
    "1:2:3:4:5:6:7::/64": True,
    "::ffff:192.0.2.1/96": True,
    "2001:DB8::A/64": True,
    "2001:db8::1": False,
    "2001:db8::1/129": False,
    "2001:db8::1/064": False,
    "2001:db8::1/": False,
    "2001:db8::1/64/64": False,
    "1:2:3:4:5:6:7:8:9/64": False,
    "1:2:3:4:5:6:7/64": False,
    "1:2:3:4:5:6:7:8::/64": False,
    "2001:db8:::1/64": False,
    "2001::db8::1/64": False,
    "2001:db8::12345/64": False,
    ":1:2:3:4:5:6:7/64": False,
    "1:2:3:4:5:6:7:/64": False,
    "::ffff:192.0.2.256/96": False,
    "::ffff:192.0.02.1/96": False,
    "::192.0.2/96": False,
    "192.0.2.1/24": False,
    "null": False,
    "help": False,
    "--/64": False,
}

GATEWAYS = {address.split("/")[0]: True for address, valid in ADDRESSES.items() if valid}
GATEWAYS.update({"fe80::1/64": False, "192.0.2.1": False, "null": False, "-fe80::1": False, "fe80::1%eth0": False})


class Apply(unittest.TestCase):
    def setUp(self):
        reset()

    def assert_configured_once(self):
        addresses = ip("-6", "addr", "show", "dev", "eth0", "scope", "global")
        self.assertEqual(addresses.count("inet6 " + ADDRESS + " "), 1, addresses)
        routes = ip("-6", "route", "show", "default").splitlines()
        self.assertEqual(len(routes), 1, routes)
        self.assertTrue(routes[0].startswith("default via %s dev eth0 " % GATEWAY), routes)

    def test_configures_and_second_run_changes_nothing(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                reset()
                done = apply(shell, ok(SAMPLE))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(
                    done.stdout,
                    "metadata-ipv6-apply: eth0: address %s, default route via %s\n" % (ADDRESS, GATEWAY),
                )
                self.assertEqual(done.stderr, "")
                self.assert_configured_once()
                before = state()
                again = apply(shell, ok(SAMPLE))
                self.assertEqual((again.returncode, again.stdout, again.stderr), (0, done.stdout, ""))
                self.assertEqual(state(), before)

    def test_interface_named_by_the_image(self):
        done = apply(SHELLS[0], ok(document(name="ens3")), env={"METADATA_IPV6_INTERFACE": "eth0"})
        self.assertEqual(done.returncode, 0, done.stderr)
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
                    done = apply(shell, script)
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertTrue(done.stderr.startswith("metadata-ipv6-apply: "), done.stderr)
                    self.assertEqual(done.stdout, "")
                    self.assertEqual(state(), before)

    def test_failure_on_a_link_that_was_up(self):
        # Taking the link down again would hide an address left behind.
        ip("link", "set", "eth0", "up")
        ip("-6", "addr", "add", "2001:db8:4f1:a7::2/64", "dev", "eth0", "nodad")
        before = state()
        done = apply(SHELLS[0], ok(document(gateway="2001:db8:ffff::1")))
        self.assertEqual(done.returncode, PERMANENT, done.stderr)
        self.assertEqual(state(), before)

    def test_service_that_never_answers_is_transient(self):
        done = apply(SHELLS[0], [READ, 30])
        self.assertEqual(done.returncode, TRANSIENT, done.stderr)
        self.assertIn("no answer within 15 seconds", done.stderr)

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


if __name__ == "__main__":
    SCRIPT = os.path.abspath(sys.argv[1])
    TOOL_DIR = tempfile.mkdtemp()
    os.symlink(os.path.abspath(sys.argv[2]), os.path.join(TOOL_DIR, "metadata-ipv6"))
    claim_address()
    unittest.main(argv=sys.argv[:1], verbosity=2)
