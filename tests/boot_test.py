#!/usr/bin/env python3
"""Boots Debian 11, 12, 13 and testing under systemd-nspawn with the package
installed and its unit enabled, once for each row: nothing managing eth0;
systemd-networkd; a networkd .network file that eth1 shares; a catch-all
networkd file that eth1, plugged in later, comes to share; netplan;
NetworkManager; ifupdown; networkd and NetworkManager with eth0's IPv4
address from DHCP and the metadata service behind its router. Then once
more with nothing managing eth0 and no package, but the system extension
image beside the .deb in /var/lib/extensions, as the README has it (not on
Debian 11: its systemd 247 has no systemd-sysext).

Usage, as root: tests/boot_test.py DEB [ROW|RELEASE...]
(rows: %s; releases: %s)
BOOT_JOBS boots run side by side (default: half the cores this process may
use, within 2 to 6 and a boot for each 2 GiB of available memory).

Nothing listens on the metadata address until a few seconds after the unit
started; then the service answers with the sample document: soon after, the
address must be usable, and it must be so when network-online.target is
reached, with eth0's IPv4 address kept all along. Whatever the manager does
to eth0 (reload, reconfigure, restart, reapply, activate again, ifdown and
ifup), a carrier loss, a burst of other links' events, each with the service
down too: the keeper has ours usable again within 3 s of the manager
settling, with no new request, and the unit stays active. A restart of the
unit keeps ours throughout, and one that meets a 404 stays active after one
request, changing nothing. A start beside 503s is ready at once, ours being
in place and on record, and a stop while it asks again ends it inactive,
changing nothing. The image must be merged, the tool run from it,
and the machine's loop devices left as they were. The ra- rows have a
router advertise itself on eth0 from boot, the document's gateway or
another: its default route stays beside ours.

The others- rows start the unit on the running system, as a package
installed there is, with an administrator's addresses, routes of both
families, a route in another table, rules, a nexthop and a route through
it, and a permanent neighbour entry already on eth0 (and, under networkd, a
change to eth1's file saved but not applied; under NetworkManager, a change
of the connection saved but not applied; nm-never-default: a connection
that bars the IPv6 default route): nothing of theirs may be removed or added
again, whatever the unit's outcome.

The life-cycle row installs the .deb on the running system, enables it,
removes, purges, and does it all once more; the upgrade rows install it over
the previous release's, under each manager (and ifupdown with the
administrator's own inet6 static of the document's values); the image row
then refreshes and removes the image.
Each checks the unit's state, what is left on disk, and ours usable
throughout or kept as documented.
"""

import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from container import LINK, SYSEXT_STARTER, PATH, Container, install_deb, install_sysext, isolate, loop_nodes, wait_for
from fake_metadata import READ, RESET, SAMPLE, SAMPLE_LINE, Service, ok, response

DEB, RAW, TREES, QUEUE = None, None, None, None  # from the command line
# Earlier releases' .debs, for the upgrade rows (1.3.0) and the downgrade
# row (1.4.0): tests/previous_release.sh builds them.
PREVIOUS = "/var/cache/metadata-ipv6-tests/previous/metadata-ipv6_1.3.0_amd64.deb"
OLDER = "/var/cache/metadata-ipv6-tests/previous/metadata-ipv6_1.4.0_amd64.deb"
# The downgrade row's renumbering: another address in the same /64.
RENUMBERED = "2001:db8:4f1:a7::5/64"
RELEASES = {"bullseye": 247, "bookworm": 252, "trixie": 257, "forky": 262}  # their systemd
ADDRESS, GATEWAY = "2001:db8:4f1:a7::1/64", "fe80::1"
IPV4 = "169.254.0.2/16"  # eth0's, to reach the metadata service
STARTED_WITHIN = 20  # seconds after boot began, on a loaded machine
REFUSED = 3  # seconds that nothing listens after the unit started
UNHEALTHY = 4  # seconds of 503s after the first request
USABLE_WITHIN = 20  # seconds for ours to be usable: the longest wait between tries (8 s), then DAD
SETTLE = 2  # seconds for a manager to act on a restart, after it says it is done
HOT_PLUG = 10  # seconds for networkd to configure a link plugged in later
BACK_WITHIN = 3  # seconds after the manager settled, for the keeper to have ours usable again
DHCP_OUTAGE = 50  # seconds that the DHCP server is silent: NetworkManager gives up after 45
NM_RETRY = 400  # seconds for NetworkManager's retry after that, its 300 s block included
# Seconds from the service's answer (and eth0's IPv4) to the unit active:
# the wait left between refused tries (up to 0.5 s), then the kernel's
# duplicate address detection, 1 to 2 s of it at random; then up to a
# second more for this test to see it on a loaded machine.
ACTIVE_WITHIN = 4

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
%s
# Nothing sends router advertisements here; waiting for them would hold the
# link in configuring for 12 s.
IPv6AcceptRA=no
"""
NETWORKD_ADDRESS = """
[Address]
Address=%s
# Probing for IPv4 link-local conflicts takes seconds, at every reconfiguration.
DuplicateAddressDetection=none
""" % IPV4
NETWORKD_STATIC = NETWORKD % "" + NETWORKD_ADDRESS
# eth0's IPv4 link-local address under networkd's defaults: it probes for
# conflicts at each reconfiguration, and the way to the service is cut meanwhile.
NETWORKD_LL = NETWORKD % "" + "\n[Address]\nAddress=%s\n" % IPV4
# Seconds that ours may be unusable, polled, in an upgrade from 1.3.0 under
# networkd with the unit running, while networkd takes its copies back
# (IPv4 probing on or off): the duplicate address detection of ours, put in
# anew; measured 1.0 to 2.1 s.
HANDED_AWAY = 3
# Seconds after the upgrade that ours is polled with the unit stopped.
STOPPED_POLL = 8
# A router advertises itself on the link: networkd takes its default route
# (through a nexthop object from 257 on), at metric 1024.
NETWORKD_RA = "[Match]\nName=eth0\n\n[Network]\nIPv6AcceptRA=yes\n" + NETWORKD_ADDRESS
# The rows with a router advertising: the document's gateway, or another.
ADVERTISED = {"ra-same-router": "fe80::1", "ra-other-router": "fe80::2"}

# A catch-all that another link shares, now or once plugged in: a drop-in
# for it would give that link the address too. eth0's IPv4 address comes
# from outside and stays.
NETWORKD_SHARED = """[Match]
Name=eth*

[Network]
IPv6AcceptRA=no
KeepConfiguration=static
"""

# A server without public IPv4: eth0's only IPv4 address is link-local.
NETPLAN = """network:
  version: 2
  renderer: networkd
  ethernets:
    eth0:
      link-local: [ipv4]
      accept-ra: false
"""

NETWORKMANAGER = """[connection]
id=eth0
type=ethernet
interface-name=eth0

[ipv4]
%s

[ipv6]
method=auto
"""

# netplan apply asks udev, which a container has not, to reload and replay
# its rules for the links.
UDEVADM_STUB = """#!/bin/sh
case $1 in control | trigger) exit 0 ;; esac
for u in /usr/bin/udevadm /bin/udevadm; do [ ! -x "$u" ] || exec "$u" "$@"; done
"""

NETWORKD_DONE = ("/lib/systemd/systemd-networkd-wait-online", "-i", "eth0", "--timeout=30")
NM_DONE = ("nm-online", "-q", "-t", "30")
# What a manager does to eth0, each with a command that waits for it to be
# done: the keeper puts ours back after each.
KILLED = "keeper killed, then networkctl reconfigure"
NETWORKD_RESTARTS = (
    (("networkctl", "reconfigure", "eth0"), NETWORKD_DONE),
    (("systemctl", "restart", "systemd-networkd.service"), NETWORKD_DONE),
)
# An edit of eth0's own file, then a reload, which reconfigures eth0.
NETWORKD_RELOAD = ((("sh", "-c", "echo '[Address]\nAddress=192.0.2.60/32' >>/etc/systemd/network/10-eth0.network && networkctl reload"), NETWORKD_DONE),)
NETWORKMANAGER_RESTARTS = (
    (("systemctl", "restart", "NetworkManager.service"), ("nm-online", "-s", "-q", "-t", "30")),
    (("nmcli", "device", "reapply", "eth0"), NM_DONE),
    (("sh", "-c", "nmcli connection up eth0 && nmcli connection up eth0"), NM_DONE),
)
IFUPDOWN_RESTARTS = (
    (("systemctl", "restart", "networking.service"), ("true",)),
    (("sh", "-c", "ifdown eth0 && ifup eth0"), ("true",)),
)
STATIC_IPV4 = (("link", "set", "eth0", "up"), ("addr", "add", IPV4, "dev", "eth0"))
NETWORKD_FILE = "/etc/systemd/network/10-eth0.network"
IFUPDOWN = """auto eth0
iface eth0 inet static
  address %s
""" % IPV4
# The document's own values, as this cloud's installers write them.
INET6_STATIC = """iface eth0 inet6 static
  address %s
  gateway %s
""" % (ADDRESS, GATEWAY)
NM_FILE = "/etc/NetworkManager/system-connections/eth0.nmconnection"
CATCH_ALL = {"/usr/lib/systemd/network/80-ethernet.network": (0o644, NETWORKD_SHARED)}

# An administrator's state, added with ip on the running system: a floating
# IPv4 address, an IPv6 address, a route of each family, one through an
# IPv4 gateway, one in another table, rules of both families, a nexthop
# object and a route through it, and a permanent neighbour entry.
OTHERS = (
    ("addr", "add", "192.0.2.50/32", "dev", "eth0"),
    ("-6", "addr", "add", "2001:db8:ffff::5/64", "dev", "eth0", "nodad"),
    ("route", "add", "192.0.2.128/25", "dev", "eth0"),
    ("-6", "route", "add", "2001:db8:beef::/48", "via", "fe80::1", "dev", "eth0"),
    ("route", "add", "198.51.100.0/24", "via", "169.254.0.1", "dev", "eth0"),
    ("-6", "route", "add", "default", "via", "fe80::1", "dev", "eth0", "table", "100"),
    ("rule", "add", "from", "192.0.2.50", "table", "100", "priority", "500"),
    ("-6", "rule", "add", "from", "2001:db8:ffff::5", "table", "100", "priority", "500"),
    ("-6", "nexthop", "add", "id", "77", "via", "fe80::1", "dev", "eth0"),
    ("-6", "route", "add", "2001:db8:77::/48", "nhid", "77"),
    ("-6", "neigh", "add", "fe80::99", "lladdr", "02:00:00:00:00:99", "dev", "eth0", "nud", "permanent"),
)
OTHERS_SEEN = ("192.0.2.50", "2001:db8:ffff::5", "192.0.2.128/25", "2001:db8:beef::/48", "198.51.100.0/24",
               "2001:db8:77::/48", "fe80::99", "table 100", "id 77")
# A change saved to the connection but not applied: it must stay unapplied.
STAGED = ("nmcli", "connection", "modify", "eth0", "+ipv4.addresses", "192.0.2.77/24")
# A change saved to eth1's networkd file but not applied, while another tool
# has an address on eth1: neither may change.
ETH1_FILE = "/etc/systemd/network/20-eth1.network"
ETH1 = "[Match]\nName=eth1\n\n[Network]\nIPv6AcceptRA=no\nKeepConfiguration=no\n"
STAGED_ETH1 = ("sh", "-c", "echo '[Address]\nAddress=192.0.2.77/32' >>" + ETH1_FILE)
NEVER_DEFAULT = NETWORKMANAGER % ("method=manual\naddress1=" + IPV4) + "never-default=true\n"

# Row -> what is installed, units to enable, files (path: mode, text), ip
# commands on eth0 before boot, restarts (each with a command that waits for
# the manager), whether eth0's IPv4 address comes from DHCP, and for a row
# whose unit is started on the running system, what is done first: ip
# commands and a command for the manager.
ROWS = {
    "none": ("deb", (), {}, STATIC_IPV4, (), False),
    "networkd": (
        "deb", ("systemd-networkd.service",), {NETWORKD_FILE: (0o644, NETWORKD_STATIC)}, (), NETWORKD_RELOAD + NETWORKD_RESTARTS, False,
    ),
    "networkd-shared": (
        "deb",
        ("systemd-networkd.service",),
        CATCH_ALL,
        (*STATIC_IPV4, ("link", "add", "eth1", "type", "veth", "peer", "name", "peer1"), ("link", "set", "peer1", "up")),
        NETWORKD_RESTARTS,
        False,
    ),
    **{
        name: ("deb", ("systemd-networkd.service",), {NETWORKD_FILE: (0o644, NETWORKD_RA)}, (), NETWORKD_RESTARTS, False)
        for name in ADVERTISED
    },
    "hot-plug": ("deb", ("systemd-networkd.service",), CATCH_ALL, STATIC_IPV4, NETWORKD_RESTARTS, False),
    "netplan": ("deb", ("systemd-networkd.service",), {"/etc/netplan/10-eth0.yaml": (0o600, NETPLAN)}, (), NETWORKD_RESTARTS, False),
    "dhcp-networkd": (
        "deb",
        ("systemd-networkd.service",),
        {NETWORKD_FILE: (0o644, NETWORKD % "DHCP=ipv4")},
        (),
        NETWORKD_RELOAD + NETWORKD_RESTARTS,
        True,
    ),
    "networkmanager": (
        "deb",
        ("NetworkManager.service",),
        {NM_FILE: (0o600, NETWORKMANAGER % ("method=manual\naddress1=" + IPV4))},
        (),
        NETWORKMANAGER_RESTARTS,
        False,
    ),
    "dhcp-networkmanager": ("deb", ("NetworkManager.service",), {NM_FILE: (0o600, NETWORKMANAGER % "method=auto")}, (), NETWORKMANAGER_RESTARTS, True),
    "ifupdown": ("deb", ("networking.service",), {"/etc/network/interfaces.d/eth0": (0o644, IFUPDOWN)}, (), IFUPDOWN_RESTARTS, False),
    "sysext": ("raw", (), {}, STATIC_IPV4, (), False),
    "others-networkd": (
        "late",
        ("systemd-networkd.service",),
        {NETWORKD_FILE: (0o644, NETWORKD_STATIC), ETH1_FILE: (0o644, ETH1)},
        (("link", "add", "eth1", "type", "veth", "peer", "name", "peer1"), ("link", "set", "peer1", "up")),
        (),
        False,
        (OTHERS + (("addr", "add", "192.0.2.88/32", "dev", "eth1"),), STAGED_ETH1, False),
    ),
    "others-networkmanager": (
        "late",
        ("NetworkManager.service",),
        {NM_FILE: (0o600, NETWORKMANAGER % ("method=manual\naddress1=" + IPV4))},
        (),
        (),
        False,
        (OTHERS, STAGED, False),
    ),
    "nm-never-default": ("late", ("NetworkManager.service",), {NM_FILE: (0o600, NEVER_DEFAULT)}, (), (), False, ((), (), True)),
    "life-cycle": ("bare", (), {}, STATIC_IPV4, (), False, "life_cycle"),
    "upgrade": ("previous", (), {}, STATIC_IPV4, (), False, "upgrade"),
    "downgrade": ("deb", (), {}, STATIC_IPV4, (), False, "downgrade"),
    "upgrade-networkd": (
        "previous", ("systemd-networkd.service",), {NETWORKD_FILE: (0o644, NETWORKD_STATIC)}, (), (), False, "upgrade",
    ),
    "upgrade-networkd-stopped": (
        "previous", ("systemd-networkd.service",), {NETWORKD_FILE: (0o644, NETWORKD_STATIC)}, (), (), False, "upgrade",
    ),
    "upgrade-networkd-ll": (
        "previous", ("systemd-networkd.service",), {NETWORKD_FILE: (0o644, NETWORKD_LL)}, (), (), False, "upgrade",
    ),
    "upgrade-networkmanager": (
        "previous", ("NetworkManager.service",), {NM_FILE: (0o600, NETWORKMANAGER % ("method=manual\naddress1=" + IPV4))}, (), (), False, "upgrade",
    ),
    "upgrade-ifupdown": (
        "previous", ("networking.service",), {"/etc/network/interfaces.d/eth0": (0o644, IFUPDOWN + INET6_STATIC)}, (), (), False, "upgrade",
    ),
}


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


def unit_status(c):
    """What the unit says it is doing (its STATUS=)."""
    return c.show("StatusText", unit="metadata-ipv6.service")["StatusText"]


def document(address, gateway):
    return ("config:\n  - type: physical\n    name: eth0\n    subnets:\n      - type: static\n"
            "        ipv6: true\n        address: %s\n        gateway: %s\n" % (address, gateway)).encode()


def everything(c):
    """Every address, route, rule, nexthop and permanent neighbour entry in
    the container, lifetimes aside."""
    addresses = re.sub(r"\s+valid_lft.*", "", c.in_link("ip", "-o", "addr", "show"))
    return addresses, [
        *(re.sub(r" expires \S+", "", c.in_link("ip", family, "route", "show", "table", "all")) for family in ("-4", "-6")),
        *(c.in_link("ip", family, "rule", "show") for family in ("-4", "-6")),
        c.in_link("ip", "nexthop", "show"),
        c.in_link("ip", "neigh", "show", "nud", "permanent"),
    ]


def unit(c):
    return c.show("ActiveState", "ExecMainStatus", unit="metadata-ipv6.service")


def seconds(c, name, unit="metadata-ipv6.service"):
    """A monotonic time stamp of the container's systemd, in seconds: the
    container shares our clock."""
    return int(c.show(name, unit=unit)[name]) / 1e6


def started(c):
    """When the unit's companion started, once it has; systemd may not answer yet."""
    try:
        return seconds(c, "ExecMainStartTimestampMonotonic")
    except AssertionError:
        return 0


def ipv4_lost(events, until):
    """How often eth0 lost an IPv4 address in `ip -o monitor` events up to
    until, and for how many seconds in all it had one less."""
    lost, gap, gone = 0, 0.0, None
    for at, line in events:
        change = re.match(r"(Deleted )?\d+: eth0\s+inet ", line)
        if at > until or not change:
            continue
        if change.group(1):
            lost += 1
            gone = at if gone is None else gone
        elif gone is not None:
            gap, gone = gap + at - gone, None
    return lost, gap + (until - gone if gone is not None else 0)


def away_polled(c, during, after):
    """Runs during() with ours polled every 100 ms, until `after` seconds
    past its end: the longest time that ours was not usable, in seconds,
    and what during() returned."""
    longest, gone, done = 0.0, None, []
    worker = threading.Thread(target=lambda: done.append(during()))
    worker.start()
    end = None
    while end is None or time.monotonic() < end:
        if end is None and not worker.is_alive():
            end = time.monotonic() + after
        now = time.monotonic()
        if problem(ipv6_state(c)):
            gone = now if gone is None else gone
            longest = max(longest, now - gone)
        else:
            gone = None
        time.sleep(0.1)
    worker.join()
    if not done:
        raise AssertionError("failed while polled")
    return longest, done[0]


def ours_away(events, since, until):
    """For how long, at most, our address was away between since and until,
    in `ip -o monitor` events."""
    longest, gone = 0.0, None
    for at, line in events:
        if " inet6 %s " % ADDRESS not in line + " ":
            continue
        if line.startswith("Deleted"):
            gone = at if gone is None else gone
        elif gone is not None:
            longest, gone = max(longest, at - max(gone, since)), None
    return max(longest, until - max(gone, since) if gone is not None else 0)


class Boot(unittest.TestCase):
    def test_readme_has_the_starter(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")) as f:
            self.assertIn(SYSEXT_STARTER, f.read())

    def test_boots(self):
        # Each worker takes the next boot that no other has taken yet.
        for entry in sorted(e for e in os.listdir(QUEUE) if not e.startswith(".")):
            try:
                os.unlink(os.path.join(QUEUE, entry))
            except FileNotFoundError:
                continue
            _, release, name = entry.split()
            installed, *row = ROWS[name]
            with self.subTest(release=release, row=name):
                if installed == "raw":
                    # Loop devices are the machine's: one such boot at a time,
                    # and nothing else changes them meanwhile.
                    with open(os.path.join(QUEUE, ".loop-lock"), "w") as lock:
                        fcntl.flock(lock, fcntl.LOCK_EX)
                        loops = loop_nodes()
                        self.boot(release, name, install_sysext(RAW), *row)
                        self.assertEqual(loop_nodes(), loops, "the machine's loop devices")
                elif installed == "bare":
                    self.boot(release, name, lambda c: None, *row)
                else:
                    self.boot(release, name, install_deb(PREVIOUS if installed == "previous" else DEB, enable=installed != "late"), *row)

    def boot(self, release, name, install, units, files, link, restarts, dhcp, late=None):
        def configure(c):
            c.write("/etc/systemd/system/probe.service", PROBE)
            c.systemctl("enable", "probe.service", *units)
            for path, (mode, text) in files.items():
                c.write(path, text, mode)
            for args in link:
                c.in_link("ip", *args)

        start = time.monotonic()
        with Container(TREES[release], install, configure, dhcp=dhcp) as c:
            if name in ADVERTISED:
                c.advertise(ADVERTISED[name])
            c.boot()
            try:
                if isinstance(late, str):
                    getattr(self, "check_" + late)(release, name, c)
                elif late:
                    self.check_late(release, name, c, *late)
                else:
                    self.check(release, name, c, restarts)
                    if name == "sysext":
                        self.check_refresh_unmerge(release, name, c)
            except BaseException:
                extension = ("systemd-sysext.service", "metadata-ipv6-sysext.service") if name == "sysext" else ()
                sys.stderr.write(c.journal("metadata-ipv6.service", *units, *extension))
                raise
            finally:
                sys.stderr.write("%s %s: whole boot %.1f s\n" % (release, name, time.monotonic() - start))

    def check_late(self, release, name, c, commands, manager, refused):
        """The unit started by hand on the running system, with others'
        state on eth0: none of it removed or added again. refused: whether
        the unit must refuse, as before a reload that networkd would follow by
        dropping it all."""
        state = c.wait_running(90)
        if "NetworkManager.service" in ROWS[name][1]:
            c.run("nm-online", "-q", "-t", "30")
        else:
            c.run(*NETWORKD_DONE)
        for args in commands:
            c.in_link("ip", *args)
        if manager:
            c.run(*manager)
        time.sleep(SETTLE)
        before, seen = everything(c), len(c.events)
        files = c.run("sh", "-c", "cat /etc/NetworkManager/system-connections/* /etc/systemd/network/* 2>/dev/null", check=False).stdout
        with Service(ok(SAMPLE)):
            begun = time.monotonic()
            c.run("systemctl", "start", "metadata-ipv6.service", check=False, timeout=200)
            took = time.monotonic() - begun
            time.sleep(SETTLE)
            after, events = everything(c), [e for _, e in c.events[seen:]]
        outcome = unit(c)
        journal = c.journal("metadata-ipv6.service")
        mentions = re.compile(r"(^|\s)(%s)[/\s]" % "|".join(re.escape(o) for o in (*OTHERS_SEEN, "192.0.2.77", "192.0.2.88")))
        touched = [e for e in events if mentions.search(e + " ")]
        self.assertEqual(touched, [], "others' addresses and routes removed or added again\n" + journal[-1500:])
        text = after[0] + "".join(after[1])
        on_eth1 = ("192.0.2.88",) if any("eth1" in args for args in commands) else ()
        for other in (*OTHERS_SEEN, *on_eth1) if commands else ():
            self.assertRegex(text, r"(?m)(^|\s)%s[/\s]" % re.escape(other), "still there")
        self.assertNotIn("192.0.2.77", text, "the saved change applied\n" + journal[-1500:])
        self.assertEqual(c.run("sh", "-c", "cat /etc/NetworkManager/system-connections/* /etc/systemd/network/* 2>/dev/null", check=False).stdout, files)
        self.assertEqual(outcome["ActiveState"], "failed" if refused else "active", journal[-1500:])
        if outcome["ActiveState"] == "active":
            self.assertEqual(problem(ipv6_state(c)), "")
        else:
            # Refused before any change, saying what is in the way.
            self.assertEqual(outcome, {"ActiveState": "failed", "ExecMainStatus": "1"}, journal[-1500:])
            self.assertEqual(after, before, journal[-1500:])
            self.assertIn("METADATA_IPV6_MANAGER=none", journal)
        report = re.findall(r"metadata-ipv6-apply\[\d+\]: (.*)", journal)
        self.add_summary(
            "%-8s %-21s started on the running system: %s after %.1f s (%s); others' state kept; %s"
            % (release, name, outcome["ActiveState"], took, report[-1][:150] if report else "", state)
        )

    def add_summary(self, line):
        sys.stderr.write(line + "\n")
        with open(os.path.join(QUEUE, ".summary"), "a") as f:
            f.write(line + "\n")

    def check(self, release, name, c, restarts):
        # Nothing listens at first, as before a cloud's link is up: the
        # companion must come back soon once the service does.
        # Timed by what the test sees: systemd 247 keeps some of its time
        # stamps in whole seconds.
        begun = wait_for("start of the unit", lambda: started(c) and time.monotonic(), 60)
        time.sleep(max(0, begun + REFUSED - time.monotonic()))
        if name in ADVERTISED:  # the router's route comes first
            wait_for("the router's default route", lambda: c.in_link("ip", "-6", "route", "show", "default", "proto", "ra"), 30)
        with Service(ok(SAMPLE)) as service:
            listening = time.monotonic()
            wait_for("usable address and route", lambda: not problem(ipv6_state(c)), USABLE_WITHIN)
            usable = time.monotonic()
            active = wait_for("unit active", lambda: unit(c)["ActiveState"] == "active" and time.monotonic(), 30, 0.1)
            state = c.wait_running(90)
            lost, gap = ipv4_lost(c.events, active)
            ipv4_at = next((at for at, e in c.events if re.match(r"\d+: eth0\s+inet ", e)), 0)
            numbers = [begun - c.started, active - begun, usable - listening, active - max(listening, ipv4_at)]
            self.assertEqual(unit(c), {"ActiveState": "active", "ExecMainStatus": "0"})
            self.assertLess(begun - c.started, STARTED_WITHIN, "unit started, in seconds after boot")
            self.assertLess(numbers[3], ACTIVE_WITHIN, "unit active, in seconds after the service and eth0's IPv4 were there")
            probe = c.run("cat", "/run/probe").stdout
            self.assertEqual(problem(probe), "", "at network-online.target")
            if name == "sysext":
                self.check_merged(c)
            if name == "networkd-shared":
                self.assertEqual(c.in_link("ip", "-6", "addr", "show", "dev", "eth1", "scope", "global"), "")
            gaps = self.check_kept(c, name, service, restarts)
            if name in ADVERTISED:
                router = [l for l in c.in_link("ip", "-6", "route", "show", "default").splitlines() if " proto ra " in l]
                self.assertRegex("".join(router), r"via %s dev eth0 proto ra " % ADVERTISED[name], "the router's route")
                gaps += "; beside the router's " + re.sub(r" expires.*", "", router[0])
            if name in ("networkd", "networkmanager"):
                self.check_renumbering(c, name, service)

            # With the service healthy, a restart finds its work done.
            before, seen = everything(c), len(c.events)
            c.run("systemctl", "restart", "metadata-ipv6.service")
            time.sleep(SETTLE)
            self.assertEqual(everything(c), before, "after a restart")
            self.assertEqual([e for _, e in c.events[seen:] if e.startswith("Deleted")], [], "after a restart")

            # A restart that finds ours in place is ready at once and asks
            # the service beside that: its 404 changes nothing.
            service.script = [READ, response("404 Not Found")]
            del service.requests[:]
            restart = c.run("systemctl", "restart", "metadata-ipv6.service", check=False)
            time.sleep(SETTLE)  # room for a retry that must not come
            self.assertEqual(restart.returncode, 0)
            self.assertEqual(unit(c), {"ActiveState": "active", "ExecMainStatus": "0"})
            self.assertEqual(len(service.requests), 1)
            self.assertEqual(everything(c), before)
            c.run("systemctl", "stop", "metadata-ipv6.service")

            with self.subTest("stop during retries"):
                service.script = [READ, response("503 Unavailable")]
                del service.requests[:]
                c.run("systemctl", "start", "--no-block", "metadata-ipv6.service")
                try:
                    wait_for("request to the metadata service", lambda: service.requests, 30)
                except AssertionError:
                    sys.stderr.write(c.journal("metadata-ipv6.service"))
                    raise
                c.run("systemctl", "stop", "metadata-ipv6.service")
                self.assertEqual(unit(c)["ActiveState"], "inactive", c.journal("metadata-ipv6.service")[-1500:])
                self.assertEqual(everything(c), before)

            # A start that finds ours in place and on record is ready while
            # the service still answers 503, and stays so once it is healthy.
            service.script = [READ, response("503 Unavailable")]
            del service.requests[:]
            start = time.monotonic()
            c.run("systemctl", "start", "--no-block", "metadata-ipv6.service")
            numbers.append(wait_for("unit active", lambda: unit(c)["ActiveState"] == "active" and time.monotonic(), ACTIVE_WITHIN, 0.1) - start)
            wait_for("request to the metadata service", lambda: service.requests, 30)
            time.sleep(UNHEALTHY)
            service.script = ok(SAMPLE)
            time.sleep(SETTLE)
            self.assertEqual(unit(c)["ActiveState"], "active", "after 503s")
            self.assertEqual(everything(c), before, "after 503s")

        ipv4 = "IPv4 kept" if not lost else "IPv4 lost %d times, %.2f s without" % (lost, gap)
        self.add_summary(
            "%-8s %-21s unit started %4.1f s after boot, active %4.1f s after; usable %4.1f s after listening "
            "(%d s refused), active %4.1f s after it and IPv4; %s; a start beside 503s active after %3.1f s; %s; %s"
            % (release, name, *numbers[:3], REFUSED, numbers[3], gaps, numbers[4], ipv4, state)
        )
        with self.subTest("IPv4 kept"):
            deleted = [e for _, e in c.events if re.match(r"Deleted \d+: eth0\s+inet ", e)]
            self.assertEqual(lost, 0, "eth0 lost IPv4 during the hand-over, %.2f s in all: %s" % (gap, deleted))
        if name == "netplan":
            self.check_netplan_apply(c)
        if name == "hot-plug":
            self.check_hot_plug(c)

    def check_kept(self, c, name, service, restarts):
        """What the manager does to eth0, and for some rows a carrier loss, a
        burst of other links' events and an event with the service down:
        after each, ours is usable again soon, the unit is the same running
        one, and only a carrier's return asks the service again. Returns how
        long ours was away at most, as text for the summary."""
        done = restarts[0][1] if restarts else ("true",)

        def carrier_loss():
            c.ip("link", "set", LINK, "down")
            time.sleep(10)
            c.ip("link", "set", LINK, "up")
            return time.monotonic()  # without carrier, ours waits

        def burst():
            for i in range(10):
                c.in_link("ip", "link", "add", "o%d" % i, "type", "veth", "peer", "name", "p%d" % i)
                c.in_link("ip", "link", "set", "o%d" % i, "up")
                c.in_link("ip", "link", "set", "p%d" % i, "up")
            time.sleep(1)
            for i in range(10):
                c.in_link("ip", "link", "del", "o%d" % i)

        def outage():
            service.script = [RESET]
            try:
                if restarts:
                    c.run(*restarts[0][0])
                else:
                    c.in_link("ip", "-6", "addr", "del", ADDRESS, "dev", "eth0")
                c.run(*done)
                time.sleep(SETTLE)
                wait_for("ours back", lambda: not problem(ipv6_state(c)), BACK_WITHIN)
            finally:
                service.script = ok(SAMPLE)

        def let_go(down, up):
            """The administrator takes eth0 from NetworkManager and gives it
            back: meanwhile ours stays out, so that NetworkManager never
            takes the device over as externally connected; then ours comes
            back with the administrator's connection and its IPv4."""
            def act():
                c.run(*down)
                time.sleep(SETTLE)
                device = c.run("nmcli", "-g", "GENERAL.STATE,GENERAL.CONNECTION", "device", "show", "eth0").stdout
                self.assertNotIn("externally", device)
                self.assertNotIn(" inet6 %s " % ADDRESS, c.in_link("ip", "-6", "-o", "addr", "show", "dev", "eth0"))
                self.assertIn("NetworkManager has eth0", unit_status(c))
                c.run(*up)
                self.assertIn(" inet ", c.in_link("ip", "-4", "-o", "addr", "show", "dev", "eth0"))
                return time.monotonic()  # ours is out until the manager brings eth0 back
            return act

        events = [(" ".join(command), lambda command=command: c.run(*command) and None, wait) for command, wait in restarts]
        if name in ("none", "networkd", "networkmanager", "ifupdown"):
            events += [("10 s carrier loss", carrier_loss, done), ("ten other links", burst, ("true",)), ("service down", outage, done)]
        def barred():
            """NetworkManager's applied settings now bar ours: out, and why;
            allowed again: back."""
            c.run("nmcli", "device", "modify", "eth0", "ipv6.never-default", "yes")
            time.sleep(SETTLE)
            self.assertNotIn(" inet6 %s " % ADDRESS, c.in_link("ip", "-6", "-o", "addr", "show", "dev", "eth0"))
            self.assertIn("ipv6.never-default", unit_status(c))
            c.run("nmcli", "device", "modify", "eth0", "ipv6.never-default", "no")
            return time.monotonic()

        notes = []

        def dhcp_outage():
            """The DHCP server is silent for 50 s while NetworkManager
            activates eth0 again: ours stays out all along, NetworkManager
            never takes the device over as externally connected, and eth0's
            IPv4 is back when NetworkManager's own retry brings it."""
            c.dhcp_silent(True)
            states = []
            try:
                c.run("nmcli", "--wait", "0", "connection", "up", "eth0")
                silent = time.monotonic()
                while time.monotonic() < silent + DHCP_OUTAGE:
                    time.sleep(1)
                    device = c.run("nmcli", "-g", "GENERAL.STATE,GENERAL.CONNECTION", "device", "show", "eth0").stdout
                    state = re.sub(r"^\d+ |\n.*", "", device, flags=re.S)
                    states += [state] if state not in states else []
                    self.assertNotIn("externally", device)
                    self.assertNotIn(" inet6 %s " % ADDRESS, c.in_link("ip", "-6", "-o", "addr", "show", "dev", "eth0"), device)
                    self.assertRegex(unit_status(c), "NetworkManager (has|is connecting)")
            finally:
                c.dhcp_silent(False)
            back = time.monotonic()
            wait_for("eth0's IPv4 from NetworkManager's retry", lambda: " inet " in c.in_link("ip", "-4", "-o", "addr", "show", "dev", "eth0"), NM_RETRY)
            notes.append("DHCP silent %d s: NetworkManager %s, IPv4 back %.0f s after the server" % (DHCP_OUTAGE, ", ".join(states), time.monotonic() - back))
            return time.monotonic()

        def killed():
            """The keeper killed, as the OOM killer does: systemd starts it
            again, and the new run keeps ours through networkd's next
            reconfigure."""
            def pid():
                return c.show("MainPID", unit="metadata-ipv6.service")["MainPID"]

            before = pid()
            c.run("systemctl", "kill", "--signal", "KILL", "metadata-ipv6.service")
            wait_for("the keeper started again", lambda: pid() not in ("0", before) and unit(c)["ActiveState"] == "active", 10)
            c.run("networkctl", "reconfigure", "eth0")
            return time.monotonic()

        if name == "networkd":
            events += [(KILLED, killed, NETWORKD_DONE)]
        if name == "dhcp-networkmanager":
            events += [("DHCP server silent for %d s" % DHCP_OUTAGE, dhcp_outage, NM_DONE)]
        if name == "networkmanager":
            events += [
                ("never-default applied, then cleared", barred, NM_DONE),
                ("nmcli connection down, then up", let_go(("nmcli", "connection", "down", "eth0"), ("nmcli", "connection", "up", "eth0")), NM_DONE),
                ("nmcli device disconnect, then connect", let_go(("nmcli", "device", "disconnect", "eth0"), ("nmcli", "device", "connect", "eth0")), NM_DONE),
            ]
        main = c.show("MainPID", unit="metadata-ipv6.service")
        longest = 0.0
        for label, act, wait in events:
            with self.subTest(label):
                del service.requests[:]
                seen, begun = len(c.events), time.monotonic()
                since = act() or begun
                c.run(*wait)
                time.sleep(SETTLE)
                wait_for("ours back after " + label, lambda: not problem(ipv6_state(c)), BACK_WITHIN)
                if label == KILLED:  # a new keeper, which asks the service beside keeping ours
                    main = c.show("MainPID", unit="metadata-ipv6.service")
                self.assertEqual(c.show("MainPID", unit="metadata-ipv6.service"), main, "the same keeper")
                self.assertEqual(unit(c)["ActiveState"], "active")
                if label not in ("10 s carrier loss", KILLED):
                    self.assertEqual(service.requests, [], "requests after " + label)
                away = ours_away(c.events[seen:], since, time.monotonic())
                self.assertLess(away, BACK_WITHIN, "ours away after " + label)
                longest = max(longest, away)
        journal = c.journal("metadata-ipv6.service")
        self.assertNotIn("again and again", journal)
        return "; ".join(["ours away %.1f s at most in %d events" % (longest, len(events))] + notes)

    def check_renumbering(self, c, name, service):
        """New values at a restart, and then at the keeper's refresh, each in
        one step: what old and new share is never taken away, the old parts
        go once the new serve, and eth0 ends with exactly the new values.
        Then back to the first ones."""
        cases = [("2001:db8:4f1:a7::5/64", GATEWAY), ("2001:db8:4f1:b7::5/64", GATEWAY), (ADDRESS, GATEWAY)]
        if name == "networkd":  # NetworkManager's profile applies no gateway of its own either way
            cases[2:2] = [("2001:db8:4f1:b7::5/64", "fe80::2")]
        dropin = "/etc/systemd/system/metadata-ipv6.service.d/refresh.conf"
        for at in ("restart", "refresh"):
            if at == "refresh":
                c.write(dropin, "[Service]\nEnvironment=METADATA_IPV6_REFRESH_SECONDS=2\n")
                c.run("systemctl", "daemon-reload")
                c.run("systemctl", "restart", "metadata-ipv6.service")
                main = c.show("MainPID", unit="metadata-ipv6.service")
            old_address, old_gateway = ADDRESS, GATEWAY
            for address, gateway in cases:
                with self.subTest("renumbered to %s via %s at a %s" % (address, gateway, at)):
                    service.script = ok(document(address, gateway))
                    seen = len(c.events)
                    if at == "restart":
                        c.run("systemctl", "restart", "metadata-ipv6.service")

                    def done():
                        addresses = c.in_link("ip", "-6", "-o", "addr", "show", "dev", "eth0", "scope", "global")
                        routes = c.in_link("ip", "-6", "route", "show", "default", "proto", "166")
                        return (" inet6 %s " % address in addresses and "tentative" not in addresses.split(address)[1].split("\n")[0]
                                and (address == old_address or " inet6 %s " % old_address not in addresses)
                                and routes.startswith("default via %s dev eth0 " % gateway) and routes.count("\n") == 1)
                    wait_for("renumbered", done, 10)
                    if gateway == old_gateway:
                        deleted = [e for _, e in c.events[seen:]
                                   if re.match(r"Deleted default via %s dev eth0 proto (166|metadata-ipv6) " % gateway, e)]
                        self.assertEqual(deleted, [], "our default route, shared, was taken away")
                    self.assertEqual(unit(c)["ActiveState"], "active")
                    if at == "refresh":
                        self.assertEqual(c.show("MainPID", unit="metadata-ipv6.service"), main, "the same keeper")
                    old_address, old_gateway = address, gateway
            # These restarts come faster than systemd's start limit allows others.
            c.run("systemctl", "reset-failed", "metadata-ipv6.service")
        service.script = ok(SAMPLE)
        c.run("rm", dropin)
        c.run("systemctl", "daemon-reload")
        c.run("systemctl", "restart", "metadata-ipv6.service")

    def apt(self, c, *args):
        """apt-get in the container, as an administrator runs it."""
        c.run("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q", *args, timeout=240)

    def add_deb(self, c, deb):
        """Copies deb into the container's /root; its path there."""
        shutil.copyfile(deb, os.path.join(c.root, "root", os.path.basename(deb)))
        return "/root/" + os.path.basename(deb)

    def check_gone(self, c, before, what):
        """Nothing of the package on the tree's file system that was not
        there before, and nothing in /run but systemd's own records."""
        listing = set(c.run("find", "/", "-xdev").stdout.splitlines()) - before
        self.assertEqual(sorted(p for p in listing if "metadata-ipv6" in p and not p.startswith("/root/")), [], what)
        found = c.run("find", "/run", "-path", "/run/systemd", "-prune", "-o", "-path", "/run/log", "-prune", "-o", "-name", "*metadata-ipv6*", "-print").stdout
        self.assertEqual(found, "", what)

    def kept_throughout(self, c, seen, what):
        """ours usable now, and its address never deleted since event seen."""
        self.assertEqual(problem(ipv6_state(c)), "", what)
        deleted = [e for _, e in c.events[seen:] if e.startswith("Deleted") and " inet6 %s " % ADDRESS in e]
        self.assertEqual(deleted, [], what)

    def check_life_cycle(self, release, name, c):
        """The .deb installed on the running system as the README has it,
        enabled, removed, purged, installed again and enabled again:
        installing enables nothing, even after a purge; removal stops the
        unit and leaves ours until reboot; purge leaves nothing of the
        package; enabled again, the unit takes over ours as it is."""
        state = c.wait_running(90)
        before = set(c.run("find", "/", "-xdev").stdout.splitlines())
        deb = self.add_deb(c, DEB)
        steps = []
        with Service(ok(SAMPLE)) as service:
            for round in ("install", "install after purge"):
                self.apt(c, "install", deb)
                enabled = c.run("systemctl", "is-enabled", "metadata-ipv6.service", check=False).stdout.strip()
                self.assertEqual((enabled, unit(c)["ActiveState"]), ("disabled", "inactive"), round)
                seen, begun = len(c.events), time.monotonic()
                c.run("systemctl", "enable", "--now", "metadata-ipv6.service", timeout=200)
                steps.append("%s: active after %.1f s" % (round, time.monotonic() - begun))
                self.assertEqual(unit(c), {"ActiveState": "active", "ExecMainStatus": "0"}, round)
                if round == "install":
                    self.assertEqual(problem(ipv6_state(c)), "", round)
                    steps.append(self.check_upgrades(c, service, deb))
                else:
                    self.kept_throughout(c, seen, "ours, left by the purge, taken over")

                seen = len(c.events)
                self.apt(c, "remove", "metadata-ipv6")
                self.assertEqual(c.show("ActiveState", "LoadState", unit="metadata-ipv6.service"),
                                 {"ActiveState": "inactive", "LoadState": "not-found"}, "after remove")
                self.kept_throughout(c, seen, "ours stays after remove, until reboot")
                c.run("test", "!", "-e", "/usr/sbin/metadata-ipv6-apply")
                self.apt(c, "purge", "metadata-ipv6")
                self.check_gone(c, before, "after purge")
        self.assertEqual(c.run("systemctl", "list-units", "--failed", "--plain", "--no-legend", "metadata-ipv6*").stdout, "")
        self.add_summary("%-8s %-21s %s; removed and purged each time: nothing left, ours kept; %s" % (release, name, "; ".join(steps), state))

    def check_upgrades(self, c, service, deb):
        """Upgrades (the same package again) never wait on the service: with
        it answering 503, the running unit is restarted, ready at once, and
        ours kept throughout. A stopped unit stays stopped, and what the
        administrator took away stays away. Returns the first one's time."""
        service.script = [READ, response("503 Service Unavailable")]
        main, seen, begun = c.show("MainPID", unit="metadata-ipv6.service"), len(c.events), time.monotonic()
        self.apt(c, "install", "--reinstall", deb)
        took = time.monotonic() - begun
        self.assertLess(took, 5, "upgrade with the service down, in seconds")
        self.assertEqual(unit(c), {"ActiveState": "active", "ExecMainStatus": "0"}, "after the upgrade")
        self.assertNotEqual(c.show("MainPID", unit="metadata-ipv6.service"), main, "a new keeper")
        self.kept_throughout(c, seen, "across an upgrade with the service down")
        service.script = ok(SAMPLE)
        c.run("systemctl", "stop", "metadata-ipv6.service")
        c.run("metadata-ipv6-apply", "--remove")
        self.apt(c, "install", "--reinstall", deb)
        self.assertEqual(unit(c)["ActiveState"], "inactive", "a stopped unit after an upgrade")
        self.assertNotIn(" inet6 %s " % ADDRESS, ipv6_state(c), "ours, taken away, after an upgrade")
        c.run("systemctl", "start", "metadata-ipv6.service", timeout=200)
        return "upgraded with the service down in %.1f s" % took

    def check_upgrade(self, release, name, c):
        """The previous release's .deb, enabled, configured eth0 at boot;
        this .deb installed over it on the running system: systemd runs the
        new unit, which takes over what the old one set with ip, with ours
        usable throughout. What it handed to networkd goes, networkd takes
        its copies back, and ours comes in their place. An administrator's
        own copy of the address, there before, stays theirs, as does
        NetworkManager's copy of what it was handed: the new unit refuses
        and changes nothing."""
        manager = name.split("-")[1] if "-" in name else "none"
        with Service(ok(SAMPLE)):
            state = c.wait_running(200)
            wait_for("the previous release's unit active", lambda: unit(c)["ActiveState"] == "active", 60)
            wait_for("eth0's addresses out of duplicate address detection",
                     lambda: "tentative" not in c.in_link("ip", "-6", "addr", "show", "dev", "eth0"), 10)
            self.assertEqual(problem(ipv6_state(c)), "", "before the upgrade")
            deb, polled = self.add_deb(c, DEB), None
            if name == "upgrade-networkd-stopped":
                c.run("systemctl", "stop", "metadata-ipv6.service")
            before, seen, begun = everything(c), len(c.events), time.monotonic()
            if manager == "networkd":
                # 1.4.0 to 1.5.1 had networkd drop ours at once; a running unit is ready before apt ends.
                after = STOPPED_POLL if name == "upgrade-networkd-stopped" else 3
                polled = away_polled(c, lambda: (self.apt(c, "install", deb), time.monotonic())[1], after)
                took = polled[1] - begun
                polled = polled[0]
            else:
                self.apt(c, "install", deb)
                took = time.monotonic() - begun
            if name == "upgrade-networkd-stopped":
                # 1.3.0's files stay until the unit starts: ours with them.
                self.assertEqual(polled, 0.0, "ours away with the unit stopped")
                self.assertEqual(unit(c)["ActiveState"], "inactive", "a stopped unit after the upgrade")
                self.assertNotEqual(c.run("find", "/run/systemd/network", "-name", "*metadata-ipv6*").stdout, "", "1.3.0's files")
                seen, begun = len(c.events), time.monotonic()
                c.run("systemctl", "start", "metadata-ipv6.service", timeout=200)
            journal = c.journal("metadata-ipv6.service")
            if manager in ("ifupdown", "networkmanager"):
                self.assertEqual(unit(c), {"ActiveState": "failed", "ExecMainStatus": "1"}, journal[-1500:])
                self.assertIn("is already configured, not as ours", journal)
                self.assertEqual(everything(c), before, "nothing changed")
                removed = c.run("metadata-ipv6-apply", "--remove").stdout
                self.assertEqual(removed, "metadata-ipv6-apply: nothing of ours is configured\n")
                self.assertEqual(everything(c), before, "nothing changed by --remove")
                outcome = "refused, nothing changed (%s)" % ("the administrator's inet6 static" if manager == "ifupdown" else "NetworkManager's copy")
            else:
                self.assertEqual(c.show("ActiveState", "SubState", "Type", "NeedDaemonReload", unit="metadata-ipv6.service"),
                                 {"ActiveState": "active", "SubState": "running", "Type": "notify", "NeedDaemonReload": "no"}, journal[-1500:])
                if manager == "none":
                    self.kept_throughout(c, seen, "across the upgrade")
                    outcome = "ours kept throughout"
                else:
                    wait_for("ours usable", lambda: not problem(ipv6_state(c)), USABLE_WITHIN)
                    self.assertEqual(c.run("find", "/run/systemd/network", "-name", "*metadata-ipv6*").stdout, "", "1.3.0's files")
                    self.assertEqual(c.in_link("ip", "-6", "route", "show", "default", "proto", "static"), "", "networkd's copy")
                    outcome = "1.3.0's files gone, ours away %.1f s while networkd took its copies back" % ours_away(c.events[seen:], begun, time.monotonic())
                    if name == "upgrade-networkd-stopped":
                        outcome = "the unit stopped: ours kept, polled, for %.0f s; then started: %s" % (took + STOPPED_POLL, outcome)
                    if name != "upgrade-networkd-stopped":
                        self.assertLess(polled, HANDED_AWAY, "ours unusable, polled, while networkd took its copies back")
                        outcome += "; unusable %.1f s at most, polled" % polled
                address = c.in_link("ip", "-6", "-o", "addr", "show", "dev", "eth0", "to", ADDRESS.split("/")[0] + "/128")
                self.assertIn(" noprefixroute ", address)
                routes = c.in_link("ip", "-6", "route", "show", "table", "main", "proto", "166", "metric", "1023")
                self.assertRegex(routes, r"(?m)^default via %s dev eth0 " % GATEWAY)
                c.run("test", "!", "-e", "/run/metadata-ipv6/earlier")
        self.add_summary("%-8s %-21s from 1.3.0 on the running system in %.1f s: %s; %s" % (release, name, took, outcome, state))

    def check_downgrade(self, release, name, c):
        """1.4.0's .deb installed over this one with the unit stopped, first
        with ours in place, then (this one installed and started again)
        with the unit stopped while a renumbering's new values go in: the
        stopped unit stays stopped, and 1.4.0's --remove takes away exactly
        what the kernel has of ours (address, prefix route, default route),
        as 1.4.0's record names it, and nothing else."""
        dropin = "/etc/systemd/system/metadata-ipv6.service.d/refresh.conf"
        older, deb, outcomes = self.add_deb(c, OLDER), self.add_deb(c, DEB), []
        with Service(ok(SAMPLE)) as service:
            state = c.wait_running(200)
            wait_for("the unit active", lambda: unit(c)["ActiveState"] == "active", 60)
            # eth0's link-local address too, so that nothing else changes around --remove.
            wait_for("eth0's addresses out of duplicate address detection",
                     lambda: "tentative" not in c.in_link("ip", "-6", "addr", "show", "dev", "eth0"), 10)
            self.assertEqual(problem(ipv6_state(c)), "", "before the downgrade")
            for case in ("stopped", "stopped during a renumbering"):
                address = ADDRESS
                if case != "stopped":
                    c.run("dpkg", "-i", deb)
                    c.write(dropin, "[Service]\nEnvironment=METADATA_IPV6_REFRESH_SECONDS=2\n")
                    c.run("systemctl", "daemon-reload")
                    c.run("systemctl", "start", "metadata-ipv6.service", timeout=200)
                    wait_for("ours usable", lambda: not problem(ipv6_state(c)), USABLE_WITHIN)
                    seen = len(c.events)
                    service.script = ok(document(RENUMBERED, GATEWAY))

                    def going_in():
                        return any(" inet6 %s " % RENUMBERED in e and not e.startswith("Deleted") for _, e in c.events[seen:])
                    wait_for("the new address going in", going_in, 10, 0.02)
                c.run("systemctl", "stop", "metadata-ipv6.service", timeout=100)
                if case != "stopped":
                    kept = " inet6 %s " % RENUMBERED in c.in_link("ip", "-6", "-o", "addr", "show", "dev", "eth0")
                    address = RENUMBERED if kept else ADDRESS
                    case += " (the new values %s)" % ("taken before the stop" if kept else "taken out by the stop")
                self.outcome_downgrade(c, older, address, case)
                outcomes.append(case)
            c.run("rm", dropin)
            c.run("systemctl", "daemon-reload")
        self.add_summary("%-8s %-21s to 1.4.0, the unit stopped, --remove took ours exactly: %s; %s" % (release, name, "; ".join(outcomes), state))

    def outcome_downgrade(self, c, older, address, case):
        """1.4.0's .deb over this one, the unit stopped; then its --remove."""
        record = c.run("cat", "/run/metadata-ipv6/ours").stdout
        self.assertEqual(record.split(), ["eth0", address, GATEWAY], case + ": the record in 1.4.0's form")
        addresses = c.in_link("ip", "-6", "-o", "addr", "show", "dev", "eth0", "scope", "global")
        self.assertIn(" inet6 %s " % address, addresses, case + ": ours as recorded, in the kernel after the stop")
        c.run("dpkg", "-i", older, timeout=120)
        self.assertEqual(c.run("dpkg-query", "-W", "-f", "${Version}", "metadata-ipv6").stdout, "1.4.0", case)
        self.assertEqual(unit(c)["ActiveState"], "inactive", case + ": a stopped unit after the downgrade")
        before = everything(c)
        c.run("metadata-ipv6-apply", "--remove")
        after = everything(c)
        lines = lambda state: set((state[0] + "".join(state[1])).splitlines())
        removed, added = lines(before) - lines(after), lines(after) - lines(before)
        case += "\nbefore --remove:\n%s\nafter:\n%s\n" % ("\n".join(sorted(lines(before))), "\n".join(sorted(lines(after))))
        self.assertEqual(added, set(), case + ": added by --remove")
        # The address's own local route goes with it, as the kernel has it.
        host, prefix = address.split("/")[0], "2001:db8:4f1:a7::/64"
        ours = {l for l in lines(before) if re.search(r"(^|\s)(%s)[/\s]" % "|".join(map(re.escape, (host, prefix))), l + " ")
                or re.search(r"proto (166|metadata-ipv6)\b", l)}
        self.assertEqual(removed, ours, case + ": what --remove took away")
        self.assertTrue(any(" inet6 %s " % address in l for l in removed), case + ": ours' address taken away")
        self.assertTrue(any(re.match(r"default via %s dev eth0 proto (166|metadata-ipv6) metric 1023\b" % GATEWAY, l) for l in removed),
                        case + ": ours' default route taken away")
        self.assertTrue(any(l.startswith(prefix + " ") for l in removed), case + ": ours' prefix route taken away")
        left = "\n".join(sorted(lines(after)))
        self.assertNotRegex(left, r"2001:db8:4f1:|proto (166|metadata-ipv6)\b", case + ": left in the kernel")

    def check_refresh_unmerge(self, release, name, c):
        """The image replaced and refreshed, then taken away, as the README
        has users do it: the refresh runs the new unit with ours usable
        throughout; after the removal nothing of it is left in /usr or in
        systemd, and ours stays until reboot."""
        seen = len(c.events)
        with Service(ok(SAMPLE)):
            c.run("cp", "/var/lib/extensions/metadata-ipv6.raw", "/root/new.raw")
            c.run("rm", "/var/lib/extensions/metadata-ipv6.raw")
            c.run("install", "-m", "0644", "/root/new.raw", "/var/lib/extensions/metadata-ipv6.raw")
            c.run("systemd-sysext", "refresh")
            c.run("systemctl", "daemon-reload")
            c.run("systemctl", "restart", "metadata-ipv6.service", timeout=200)
            self.assertEqual(unit(c), {"ActiveState": "active", "ExecMainStatus": "0"})
            self.kept_throughout(c, seen, "across the refresh")
        seen = len(c.events)
        c.run("systemctl", "disable", "metadata-ipv6-sysext.service")
        c.run("systemctl", "stop", "metadata-ipv6.service")
        c.run("rm", "/var/lib/extensions/metadata-ipv6.raw", "/etc/systemd/system/metadata-ipv6-sysext.service")
        c.run("systemd-sysext", "refresh")
        c.run("systemctl", "daemon-reload")
        self.assertEqual(c.show("ActiveState", "LoadState", unit="metadata-ipv6.service"), {"ActiveState": "inactive", "LoadState": "not-found"})
        c.run("test", "!", "-e", "/usr/bin/metadata-ipv6")
        self.assertNotIn("metadata-ipv6", c.run("systemd-sysext", "status").stdout)
        self.kept_throughout(c, seen, "ours stays after the image's removal, until reboot")
        self.add_summary("%-8s %-21s refreshed with ours kept throughout; removed, nothing left in /usr" % (release, name))

    def check_netplan_apply(self, c):
        """netplan apply writes networkd's files anew and restarts it: the
        keeper puts ours back, and the unit is not started again for it."""
        begun = seconds(c, "ExecMainStartTimestampMonotonic")
        c.write("/opt/udevadm-stub/udevadm", UDEVADM_STUB, 0o755)
        c.run("env", "PATH=/opt/udevadm-stub:" + PATH, "netplan", "apply")
        c.run(*NETWORKD_DONE)
        time.sleep(SETTLE)
        wait_for("ours back after netplan apply", lambda: not problem(ipv6_state(c)), BACK_WITHIN)
        self.assertEqual(seconds(c, "ExecMainStartTimestampMonotonic"), begun)
        # The directory holds netplan's files: the unit writes there, but
        # cleaning up after it must not take them.
        generated = c.run("ls", "/run/systemd/network").stdout
        self.assertIn("netplan", generated)
        c.run("systemctl", "stop", "metadata-ipv6.service")
        c.run("systemctl", "clean", "--what=runtime", "metadata-ipv6.service")
        self.assertEqual(c.run("ls", "/run/systemd/network").stdout, generated)

    def check_hot_plug(self, c):
        """A link plugged in later that the catch-all matches gets neither the
        address nor a default route; eth0 keeps them."""
        c.ip("link", "add", "peer1", "type", "veth", "peer", "name", "eth1", "netns", str(c.holder.pid))
        c.ip("link", "set", "peer1", "up")
        index = c.in_link("ip", "-o", "link", "show", "dev", "eth1").split(":")[0]
        deadline, configured = time.monotonic() + HOT_PLUG, None
        while time.monotonic() < deadline and not (configured and time.monotonic() > configured + 1):
            self.assertEqual(c.in_link("ip", "-6", "addr", "show", "dev", "eth1", "scope", "global"), "", "eth1")
            self.assertEqual(c.in_link("ip", "-6", "route", "show", "default", "dev", "eth1"), "", "eth1")
            state = c.run("cat", "/run/systemd/netif/links/" + index, check=False).stdout
            if configured is None and "ADMIN_STATE=configured" in state:
                configured = time.monotonic()
            time.sleep(0.3)
        self.assertIsNotNone(configured, "networkd configured eth1")
        self.assertEqual(problem(ipv6_state(c)), "", "after eth1 was plugged in")

    def check_merged(self, c):
        """The tool and its companion are in the container's /usr/bin,
        merged from the image: the tree itself has none of them."""
        status = c.run("systemd-sysext", "status").stdout
        self.assertRegex(status, r"(?m)^/usr\s+metadata-ipv6\s", status)
        for path in ("/usr/bin/metadata-ipv6", "/usr/bin/metadata-ipv6-apply"):
            self.assertFalse(os.path.exists(c.root + path), path)
            c.run("test", "-s", path)
        # The image has no /usr/sbin of its own to lay over the system's.
        self.assertEqual(c.run("ls", "-A", "/usr/sbin").stdout.split(), sorted(os.listdir(c.root + "/usr/sbin")))
        self.assertEqual(c.run("metadata-ipv6").stdout, SAMPLE_LINE.decode())


def default_jobs():
    """Boots mostly wait: half the cores, at least 2, at most 6, and no more
    than the available memory holds at 2 GiB each. The image's boots still
    take the loop devices one at a time."""
    with open("/proc/meminfo") as f:
        available = next(int(l.split()[1]) for l in f if l.startswith("MemAvailable:")) // (2 << 20)
    return max(2, min(len(os.sched_getaffinity(0)) // 2, 6, available))


def image_beside(deb):
    """The system extension image that scripts/release writes next to the .deb."""
    name, version, arch = os.path.basename(deb)[: -len(".deb")].split("_")
    return os.path.join(os.path.dirname(deb), "%s-%s-%s.raw" % (name, version, arch.replace("amd64", "x86-64")))


def queue(rows, releases):
    """A directory with a file for each boot, which a worker takes by
    removing it."""
    directory = tempfile.mkdtemp(prefix="boot-test-")
    boots = [(r, n) for r in releases for n in rows if not (ROWS[n][0] == "raw" and RELEASES[r] < 248)]
    for i, (release, name) in enumerate(boots):
        open(os.path.join(directory, "%03d %s %s" % (i, release, name)), "w").close()
    return directory


if __name__ == "__main__":
    chosen = sys.argv[2:]
    if len(sys.argv) < 2 or set(chosen) - ROWS.keys() - RELEASES.keys():
        sys.exit(__doc__ % (", ".join(ROWS), ", ".join(RELEASES)))
    DEB = os.path.abspath(sys.argv[1])
    RAW = image_beside(DEB)
    releases = [release for release in RELEASES if release in chosen] or list(RELEASES)
    if "BOOT_TREES" not in os.environ:
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "previous_release.sh")
        for prefix, deb, version in (("upgrade", PREVIOUS, "1.3.0"), ("downgrade", OLDER, "1.4.0")):
            if any(n.startswith(prefix) for n in chosen) or not set(chosen) & ROWS.keys():
                subprocess.run([script, version, os.path.dirname(deb)], check=True)
        os.environ["BOOT_QUEUE"] = queue([name for name in ROWS if name in chosen] or list(ROWS), releases)
        start = time.monotonic()
        status = isolate(releases, int(os.environ.get("BOOT_JOBS", default_jobs())))
        summary = os.path.join(os.environ["BOOT_QUEUE"], ".summary")
        with open(summary, "a+") as f:
            f.seek(0)
            sys.stderr.write("\n" + "".join(sorted(f, key=lambda line: (RELEASES[line.split()[0]], line))))
        sys.stderr.write("all boots: %.0f s\n" % (time.monotonic() - start))
        shutil.rmtree(os.environ["BOOT_QUEUE"])
        sys.exit(status)
    TREES, QUEUE = isolate(releases, 0), os.environ["BOOT_QUEUE"]
    unittest.main(argv=sys.argv[:1], verbosity=2)
