"""Runs metadata-ipv6-apply against the real systemd-networkd, started
without a boot, on a veth pair whose inner end is eth0.

Usage: unshare --net --mount python3 networkd_test.py PATH-TO-metadata-ipv6-apply PATH-TO-metadata-ipv6 [TEST...]
(as root: networkd drops to the systemd-network user)

The companion only asks networkd, over a private system bus, and puts ours
in itself: each row starts
networkd on its own .network files, puts what others own on the links, runs
the companion once and checks with ip monitor that nothing but ours was
added or removed. The keeper then puts ours back after networkd's reload,
reconfigure and restart.
"""

import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from companion import arguments, emulator, peer_namespace
from fake_metadata import SAMPLE, Service, claim_address, ok

SCRIPT, TOOL_DIR, PEER = None, None, None
NETWORKD = "/lib/systemd/systemd-networkd"
ETC, RUN, LIB = "/etc/systemd/network", "/run/systemd/network", "/usr/lib/systemd/network"
ADDRESS, GATEWAY, PREFIX = "2001:db8:4f1:a7::1/64", "fe80::1", "2001:db8:4f1:a7:"
ME = "metadata-ipv6-apply: "
LINE = ME + "eth0: address %s, default route via %s, set with ip beside systemd-networkd\n" % (ADDRESS, GATEWAY)
# No router advertisements: networkd would wait some 13 s for one. The IPv4
# address is networkd's own, which must stay throughout.
ETH0 = "[Match]\nName=eth0\n\n[Network]\nLinkLocalAddressing=ipv6\nIPv6AcceptRA=no\nAddress=192.0.2.5/24\n"
ETH1 = ETH0.replace("eth0", "eth1").replace("192.0.2.5/24", "203.0.113.5/24")
networkd, BUS = None, None
# One try; the manager is networkd's to find. PATH comes with the tool.
ENVIRONMENT = {"METADATA_IPV6_RETRY_SECONDS": "0"}


def ip(*args):
    return subprocess.run(["ip", *args], check=True, capture_output=True, text=True).stdout


def veth(name):
    """A veth pair whose far end is up in the peer's namespace."""
    ip("link", "add", name, "type", "veth", "peer", "name", "peer-" + name)
    ip("link", "set", "peer-" + name, "netns", str(PEER.pid))
    subprocess.run(["nsenter", "-t", str(PEER.pid), "-n", "ip", "link", "set", "peer-" + name, "up"], check=True)


def link_state(name):
    """networkd's state files: only this test's wait, never the companion's."""
    index = ip("-o", "link", "show", "dev", name).split(":")[0]
    try:
        with open("/run/systemd/netif/links/" + index) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
    except FileNotFoundError:
        return {}


def stop_networkd():
    global networkd
    if networkd:
        networkd.terminate()
        networkd.wait(10)
        networkd = None


def settled(links=("eth0",)):
    """Waits until networkd has configured the links (a stopped networkd
    takes its state files with it)."""
    deadline = time.monotonic() + 20
    while not all(link_state(link).get("ADMIN_STATE") == "configured" for link in links):
        if time.monotonic() > deadline:
            with open("/run/networkd.log") as f:
                raise AssertionError("networkd did not configure %s: %s" % (links, f.read()[-2000:]))
        time.sleep(0.1)


def launch():
    global networkd
    with open("/run/networkd.log", "a") as log:
        networkd = subprocess.Popen([NETWORKD], stdout=subprocess.DEVNULL, stderr=log)


def start_networkd(links=("eth0",)):
    """networkd, once it has configured the links and their link-local
    addresses are through duplicate address detection."""
    launch()
    settled(links)
    deadline = time.monotonic() + 5
    while "tentative" in ip("-6", "addr", "show") and time.monotonic() < deadline:
        time.sleep(0.1)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def reset():
    stop_networkd()
    for name in ("eth0", "eth1"):
        subprocess.run(["ip", "link", "del", name], capture_output=True)
    for top in (ETC, RUN, LIB):
        subprocess.run(["sh", "-c", 'rm -rf "$0"/*', top], check=True)
    subprocess.run(["rm", "-rf", "/run/metadata-ipv6"], check=True)
    veth("eth0")


class Monitor:
    """ip monitor's lines about links, addresses, routes, rules, nexthops and
    neighbours, of both families, in lines as they come while the block runs."""

    def __enter__(self):
        self.process = subprocess.Popen(["ip", "-N", "-o", "monitor", "link", "address", "route", "rule", "nexthop", "neigh"],
                                        stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(line.rstrip("\n") for line in self.process.stdout))
        self.reader.start()
        time.sleep(0.3)  # listening
        return self

    def __exit__(self, *exc):
        time.sleep(0.5)  # the last changes
        self.process.terminate()
        self.reader.join(5)
        self.process.wait()
        self.process.stdout.close()


def ours(line):
    """Whether a line of ip -N is about ours."""
    return PREFIX in line or "default via %s dev eth0 proto 166 " % GATEWAY in line


def state():
    """All that ip -N shows of links' addresses, routes, rules, nexthops and
    permanent neighbours, lifetimes aside."""
    shown = [re.sub(r"\d+sec", "", ip("-o", "addr", "show"))]
    for family in ("-4", "-6"):
        shown += [ip("-N", family, "route", "show", "table", "all"), ip(family, "rule", "show")]
    shown += [ip("nexthop", "show"), ip("neigh", "show", "nud", "permanent")]
    return "".join(shown).splitlines()


def once():
    """The companion once, watched by ip monitor."""
    with Service(ok(SAMPLE)), Monitor() as monitor:
        done = subprocess.run([*emulator(), SCRIPT, "--once"], capture_output=True, text=True, timeout=60, env=ENVIRONMENT)
    done.monitor = monitor.lines
    return done


def others_everywhere():
    """Rules of both families, nexthops and a route through one, permanent
    neighbours, a route in another table and an IPv4 route through eth0's
    IPv4 gateway: networkd drops such foreign things when it reconfigures
    eth0."""
    for command in (
        "rule add from 192.0.2.0/24 table 100 priority 100",
        "-6 rule add from 2001:db8:55::/48 table 100 priority 100",
        "nexthop add id 7 via 192.0.2.1 dev eth0",
        "-6 nexthop add id 8 via fe80::8 dev eth0",
        "route add 203.0.113.0/24 nhid 7",
        "-6 route add 2001:db8:88::/64 nhid 8",
        "neigh add 192.0.2.77 lladdr 02:00:00:00:00:77 dev eth0 nud permanent",
        "-6 neigh add fe80::77 lladdr 02:00:00:00:00:77 dev eth0 nud permanent",
        "-6 route add default via fe80::100 dev eth0 table 100",
        "route add 198.51.100.0/24 via 192.0.2.1 dev eth0",
    ):
        ip(*command.split())


def pending_edit_of_eth1():
    """eth1 with another tool's address and an edit of its file that
    networkd has not been asked to apply."""
    ip("addr", "add", "203.0.113.99/24", "dev", "eth1")
    write(ETC + "/20-eth1.network", ETH1 + "Address=203.0.113.7/24\n")


# name -> (.network files, set-up once networkd has configured them, the
# companion's exit status, the start of what it prints).
ROWS = {
    "a pending edit of eth1's file stays unapplied": (
        {ETC + "/10-eth0.network": ETH0, ETC + "/20-eth1.network": ETH1}, pending_edit_of_eth1, 0, LINE,
    ),
    "others' rules, nexthops, neighbours, tables and IPv4 stay": (
        {ETC + "/10-eth0.network": ETH0}, others_everywhere, 0, LINE,
    ),
    # At metric 1024 it is a fallback behind ours.
    "networkd's default route via another gateway": (
        {ETC + "/10-eth0.network": ETH0 + "Gateway=fe80::2\n"}, None, 0, LINE,
    ),
    "KeepConfiguration=dynamic": (
        {ETC + "/10-eth0.network": ETH0 + "KeepConfiguration=dynamic\n"}, None, 0, LINE,
    ),
}


class Networkd(unittest.TestCase):
    def test_rows(self):
        for name, (texts, setup, status, report) in ROWS.items():
            with self.subTest(name):
                started = time.monotonic()
                reset()
                links = [link for link in ("eth0", "eth1") if any(link in path for path in texts)]
                if "eth1" in links:
                    veth("eth1")
                for path, text in texts.items():
                    write(path, text)
                start_networkd(links)
                if setup:
                    setup()
                before = state()
                done = once()
                # Nothing of others' went or came, then the report.
                self.assertEqual([line for line in done.monitor if not ours(line)], [])
                self.assertEqual([line for line in state() if not ours(line)], before)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertTrue((done.stdout if status == 0 else done.stderr).startswith(report), done.stdout + done.stderr)
                if status:
                    self.assertEqual(done.monitor, [])
                else:
                    self.assertTrue(any(map(ours, done.monitor)), "ip monitor heard nothing")
                    self.assertEqual(done.stderr, "")
                    # A second run finds ours in place and changes nothing.
                    again = once()
                    self.assertEqual((again.returncode, again.stdout, again.stderr, again.monitor), (0, done.stdout, "", []))
                print("%s: %.1f s" % (name, time.monotonic() - started), file=sys.stderr)

    def test_keeper_puts_ours_back_after_networkd(self):
        reset()
        write(ETC + "/10-eth0.network", ETH0)
        start_networkd()
        # name -> (what is done to networkd, whether it drops ours: started
        # without udev, networkd configures eth0 before it has enumerated
        # the addresses and routes, so a restart finds nothing foreign)
        steps = {
            "file edited, networkctl reload": (lambda: (
                write(ETC + "/10-eth0.network", ETH0 + "Address=192.0.2.9/24\n"), networkctl("reload")), True),
            "networkctl reconfigure eth0": (lambda: networkctl("reconfigure", "eth0"), True),
            "networkd restarted": (lambda: (stop_networkd(), launch()), False),
        }
        with Service(ok(SAMPLE)) as service, tempfile.TemporaryFile("w+") as err:
            keeper = subprocess.Popen([*emulator(), SCRIPT], stdout=subprocess.PIPE, stderr=err, text=True, env=ENVIRONMENT)
            self.addCleanup(lambda: (keeper.terminate(), keeper.wait(10), keeper.stdout.close()))
            self.assertEqual(keeper.stdout.readline(), LINE)
            for name, (step, drops) in steps.items():
                with self.subTest(name), Monitor() as monitor:
                    step()
                    taken = time.monotonic() + 10
                    while drops and not any(line.startswith("Deleted") and ADDRESS in line for line in monitor.lines):
                        self.assertLess(time.monotonic(), taken, "networkd left ours in place")
                        time.sleep(0.1)
                    settled()
                    print("%s: ours usable %.1f s after networkd settled" % (name, self.assert_ours(within=3)), file=sys.stderr)
                    self.assertEqual((len(service.requests), keeper.poll()), (1, None))
            self.assertIn("192.0.2.9/24", ip("addr", "show", "dev", "eth0"))
            # It said what it put back, and nothing else.
            err.seek(0)
            self.assertRegex(err.read(), r"\A(metadata-ipv6-apply: eth0: put back our address, prefix route, default route\n)+\Z")

    def assert_ours(self, within):
        """Ours usable within seconds: how long it took."""
        start = time.monotonic()
        deadline = start + within
        while True:
            addresses = ip("-6", "-o", "addr", "show", "dev", "eth0", "to", ADDRESS.split("/")[0] + "/128")
            routes = ip("-6", "route", "show", "table", "main", "proto", "166")
            if ADDRESS in addresses and "tentative" not in addresses and "default via %s dev eth0" % GATEWAY in routes:
                return time.monotonic() - start
            if time.monotonic() > deadline:
                self.fail("ours not back within %s s:\n%s%s" % (within, addresses, routes))
            time.sleep(0.1)


def networkctl(*args):
    subprocess.run(["networkctl", *args], check=True, capture_output=True)


def namespace():
    """Private /run, network directories and a read-only /sys (networkd does
    without udev there), and a system bus of our own."""
    for command in (
        "mount --make-rprivate /",
        "mount -t tmpfs tmpfs /run",
        "mount -t sysfs -o ro sysfs /sys",
        *("mount -t tmpfs tmpfs " + d for d in (ETC, LIB, "/usr/local/lib")),
        "mkdir -p /run/dbus %s /usr/local/lib/systemd/network" % RUN,
    ):
        subprocess.run(command.split(), check=True)
    # Before networkd starts, so that it takes org.freedesktop.network1.
    return int(subprocess.run(["dbus-daemon", "--system", "--fork", "--nopidfile", "--print-pid"],
                              check=True, capture_output=True, text=True).stdout)


if __name__ == "__main__":
    for ns in ("mnt", "net"):  # its mounts over /run and /etc must stay private
        if os.readlink("/proc/self/ns/" + ns) == os.readlink("/proc/%d/ns/%s" % (os.getppid(), ns)):
            sys.exit("run it under unshare --net --mount")
    SCRIPT, TOOL_DIR = arguments(sys.argv)
    ENVIRONMENT["PATH"] = ":".join([TOOL_DIR, "/usr/sbin:/usr/bin:/sbin:/bin"])
    BUS = namespace()
    claim_address()
    PEER = peer_namespace()
    try:
        unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)  # then test names, if any
    finally:
        stop_networkd()
        PEER.kill()
        os.kill(BUS, 15)
