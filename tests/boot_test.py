#!/usr/bin/env python3
"""Boots Debian 12 under systemd-nspawn with the package installed and its
unit enabled: once with nothing managing eth0, once with systemd-networkd,
once with a networkd .network file that eth1 shares, and once with
NetworkManager, against the scripted metadata service. Then once
more with nothing managing eth0 and no package, but the system extension
image beside the .deb in /var/lib/extensions, as the README has it.

Usage, as root: tests/boot_test.py DEB [none|networkd|networkd-shared|networkmanager|sysext...]

The service answers 503 at first, then the sample document: soon after, the
address must be usable, and it must be so when network-online.target is
reached. The manager's own restarts keep the address and the route. A 404 on
restart fails the unit after one request and changes nothing. The image must
be merged, and the tool run from it.
"""

import os
import re
import sys
import time
import unittest

from container import SYSEXT_STARTER, Container, install_deb, install_sysext, isolate, wait_for
from fake_metadata import READ, SAMPLE, SAMPLE_LINE, Service, ok, response

DEB, RAW, TREE, CHOSEN = None, None, None, ()  # from the command line
ADDRESS, GATEWAY = "2001:db8:4f1:a7::1/64", "fe80::1"
IPV4 = "169.254.0.2/16"  # eth0's, to reach the metadata service
UNHEALTHY = 6  # seconds of 503s after the first request
USABLE_WITHIN = 20  # seconds after the service recovers: the longest wait between tries (8 s), then DAD
SETTLE = 3  # seconds for a manager to act on a restart, after it says it is done

# At network-online.target, and not ordered after the unit under test.
PROBE = """[Unit]
Wants=network-online.target
After=network-online.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=ip -6 -o addr show dev eth0
ExecStart=ip -6 route show default
StandardOutput=append:/run/probe

[Install]
WantedBy=multi-user.target
"""

NETWORKD = """[Match]
Name=eth0

[Network]
# Nothing sends router advertisements here; waiting for them would hold the
# link in configuring for 12 s.
IPv6AcceptRA=no

[Address]
Address=%s
# Probing for IPv4 link-local conflicts takes seconds, at every reconfiguration.
DuplicateAddressDetection=none
""" % IPV4

# A catch-all that another link shares: a drop-in for it would give that
# link the address too. eth0's IPv4 address comes from outside and stays.
NETWORKD_SHARED = """[Match]
Name=eth*

[Network]
IPv6AcceptRA=no
KeepConfiguration=static
"""

NETWORKMANAGER = """[connection]
id=eth0
type=ethernet
interface-name=eth0

[ipv4]
method=manual
address1=%s

[ipv6]
method=auto
""" % IPV4

NETWORKD_DONE = ("/lib/systemd/systemd-networkd-wait-online", "-i", "eth0", "--timeout=30")

# Manager -> units to enable, files (path: mode, text), ip commands on eth0
# before boot, and restarts (each with a command that waits for the manager).
MANAGERS = {
    "none": ((), {}, (("link", "set", "eth0", "up"), ("addr", "add", IPV4, "dev", "eth0")), ()),
    "networkd": (
        ("systemd-networkd.service",),
        {"/etc/systemd/network/10-eth0.network": (0o644, NETWORKD)},
        (),
        (
            (("networkctl", "reconfigure", "eth0"), NETWORKD_DONE),
            (("systemctl", "restart", "systemd-networkd.service"), NETWORKD_DONE),
        ),
    ),
    "networkd-shared": (
        ("systemd-networkd.service",),
        {"/usr/lib/systemd/network/80-ethernet.network": (0o644, NETWORKD_SHARED)},
        (
            ("link", "set", "eth0", "up"),
            ("addr", "add", IPV4, "dev", "eth0"),
            ("link", "add", "eth1", "type", "veth", "peer", "name", "peer1"),
            ("link", "set", "peer1", "up"),
        ),
        (
            (("networkctl", "reconfigure", "eth0"), NETWORKD_DONE),
            (("systemctl", "restart", "systemd-networkd.service"), NETWORKD_DONE),
        ),
    ),
    "networkmanager": (
        ("NetworkManager.service",),
        {"/etc/NetworkManager/system-connections/eth0.nmconnection": (0o600, NETWORKMANAGER)},
        (),
        (
            (("systemctl", "restart", "NetworkManager.service"), ("nm-online", "-s", "-q", "-t", "30")),
            (("nmcli", "device", "reapply", "eth0"), ("nm-online", "-q", "-t", "30")),
        ),
    ),
}


# Row -> what is installed, and the manager it boots with.
ROWS = {name: ("deb", name) for name in MANAGERS}
ROWS["sysext"] = ("raw", "none")


def problem(state):
    """What keeps eth0 from the document's address and route, in `ip -6 -o
    addr show dev eth0` and `ip -6 route show default` output; or ''."""
    line = next((l for l in state.splitlines() if " inet6 %s " % ADDRESS in l), None)
    if line is None:
        return "no address %s:\n%s" % (ADDRESS, state)
    if "tentative" in line or "dadfailed" in line:
        return "address not usable: %s" % line
    if not re.search(r"^default via %s dev eth0 " % GATEWAY, state, re.M):
        return "no default route via %s:\n%s" % (GATEWAY, state)
    return ""


def ipv6_state(c):
    """eth0's IPv6 addresses and the default routes, as the probe records them."""
    addresses = c.in_link("ip", "-6", "-o", "addr", "show", "dev", "eth0")
    return addresses + c.in_link("ip", "-6", "route", "show", "default")


def everything(c):
    """Every address and route in the container, lifetimes aside."""
    addresses = re.sub(r"\s+valid_lft.*", "", c.in_link("ip", "-o", "addr", "show"))
    return addresses, [c.in_link("ip", family, "route", "show", "table", "all") for family in ("-4", "-6")]


def unit(c):
    done = c.run("systemctl", "show", "-p", "ActiveState", "-p", "ExecMainStatus", "metadata-ipv6.service")
    return dict(line.split("=", 1) for line in done.stdout.splitlines())


class Boot(unittest.TestCase):
    def test_readme_has_the_starter(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")) as f:
            self.assertIn(SYSEXT_STARTER, f.read())

    def test_boots(self):
        for name, (installed, manager) in ROWS.items():
            if not CHOSEN or name in CHOSEN:
                with self.subTest(name):
                    install = install_deb(DEB) if installed == "deb" else install_sysext(RAW)
                    self.boot(name, install, *MANAGERS[manager])

    def boot(self, name, install, units, files, link, restarts):
        def configure(c):
            c.write("/etc/systemd/system/probe.service", PROBE)
            c.systemctl("enable", "probe.service", *units)
            for path, (mode, text) in files.items():
                c.write(path, text, mode)
            for args in link:
                c.in_link("ip", *args)

        start = time.monotonic()
        with Container(TREE, install, configure) as c, Service([READ, response("503 Unavailable")]) as service:
            c.boot()
            try:
                self.check(name, c, service, restarts)
            except BaseException:
                extension = ("systemd-sysext.service", "metadata-ipv6-sysext.service") if name == "sysext" else ()
                sys.stderr.write(c.journal("metadata-ipv6.service", *units, *extension))
                raise
        sys.stderr.write("%s: whole boot %.1f s\n" % (name, time.monotonic() - start))

    def check(self, name, c, service, restarts):
        booted = time.monotonic()
        wait_for("request to the metadata service", lambda: service.requests, 60)
        time.sleep(UNHEALTHY)
        unhealthy = len(service.requests)
        service.script = ok(SAMPLE)
        healthy = time.monotonic()
        wait_for("usable address and route", lambda: not problem(ipv6_state(c)), USABLE_WITHIN)
        usable = time.monotonic()
        state = c.wait_running(90)
        sys.stderr.write(
            "%s: %d answers of 503, healthy %.1f s after boot began, usable %.1f s later; %s %.1f s after boot began\n"
            % (name, unhealthy, healthy - booted, usable - healthy, state, time.monotonic() - booted)
        )
        self.assertEqual(unit(c), {"ActiveState": "active", "ExecMainStatus": "0"})
        probe = c.run("cat", "/run/probe").stdout
        self.assertEqual(problem(probe), "", "at network-online.target")
        if name == "sysext":
            self.check_merged(c)
        if name == "networkd-shared":
            self.assertEqual(c.in_link("ip", "-6", "addr", "show", "dev", "eth1", "scope", "global"), "")
            c.run("test", "-s", "/run/systemd/network/00-metadata-ipv6-eth0.network")

        for command, done in restarts:
            c.run(*command)
            c.run(*done)
            time.sleep(SETTLE)
            self.assertEqual(problem(ipv6_state(c)), "", "after " + " ".join(command))

        before = everything(c)
        service.script = [READ, response("404 Not Found")]
        del service.requests[:]
        restart = c.run("systemctl", "restart", "metadata-ipv6.service", check=False)
        time.sleep(SETTLE)  # room for a retry that must not come
        self.assertNotEqual(restart.returncode, 0)
        self.assertEqual(unit(c), {"ActiveState": "failed", "ExecMainStatus": "1"})
        self.assertEqual(len(service.requests), 1)
        self.assertEqual(everything(c), before)

    def check_merged(self, c):
        """The tool and its companion's parts are in the container's /usr,
        merged from the image: the tree itself has none of them."""
        status = c.run("systemd-sysext", "status").stdout
        self.assertRegex(status, r"(?m)^/usr\s+metadata-ipv6\s", status)
        for path in ("/usr/bin/metadata-ipv6", "/usr/sbin/metadata-ipv6-apply", "/usr/lib/metadata-ipv6/check.sh"):
            self.assertFalse(os.path.exists(c.root + path), path)
            c.run("test", "-s", path)
        self.assertEqual(c.run("metadata-ipv6").stdout, SAMPLE_LINE.decode())


def image_beside(deb):
    """The system extension image that scripts/release writes next to the .deb."""
    name, version, arch = os.path.basename(deb)[: -len(".deb")].split("_")
    return os.path.join(os.path.dirname(deb), "%s-%s-%s.raw" % (name, version, arch.replace("amd64", "x86-64")))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TREE = isolate()
    DEB, CHOSEN = os.path.abspath(sys.argv[1]), sys.argv[2:]
    RAW = image_beside(DEB)
    unittest.main(argv=sys.argv[:1], verbosity=2)
