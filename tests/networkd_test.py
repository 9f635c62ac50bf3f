"""Runs metadata-ipv6-apply against the real systemd-networkd, started
without a boot, on a veth pair whose inner end is eth0.

Usage: unshare --net --mount python3 networkd_test.py APPLY-SCRIPT PATH-TO-metadata-ipv6
(as root: networkd drops to the systemd-network user)

Each row writes its own .network files, starts networkd, puts what others
own on the links, runs the companion once and checks that nothing of
others' was removed or re-added (ip monitor) and no file of others changed.
"""

import os
import subprocess
import sys
import time
import unittest

from companion import arguments, peer_namespace
from fake_metadata import SAMPLE, Service, claim_address, ok

SCRIPT, TOOL_DIR, PEER = None, None, None
NETWORKD = "/lib/systemd/systemd-networkd"
ETC, RUN, LIB = "/etc/systemd/network", "/run/systemd/network", "/usr/lib/systemd/network"
DIRS = (ETC, RUN, LIB, "/usr/local/lib/systemd/network")
ADDRESS, GATEWAY, PREFIX = "2001:db8:4f1:a7::1/64", "fe80::1", "2001:db8:4f1:a7:"
ME = "metadata-ipv6-apply: "
LINE = ME + "eth0: address %s, default route via %s, " % (ADDRESS, GATEWAY)
# No router advertisements: networkd would wait some 13 s for one.
ETH = "[Match]\nName=eth*\n\n[Network]\nLinkLocalAddressing=ipv6\nIPv6AcceptRA=no\n"  # the catch-all
ETH0 = ETH.replace("eth*", "eth0")
COPY = RUN + "/00-metadata-ipv6-eth0.network"
NOTE = ", a copy of %s/10-eth.network and its drop-ins for eth0 alone: later changes to them reach eth0 only when metadata-ipv6-apply runs again\n" % ETC
networkd = None
# The second run under busybox sh, where it runs (not in every tree the boot test has).
SECOND = ("busybox", "sh") if subprocess.run(["busybox", "true"], capture_output=True).returncode == 0 else ("dash",)


def ip(*args):
    return subprocess.run(["ip", *args], check=True, capture_output=True, text=True).stdout


def veth(name):
    """A veth pair whose far end is up in the peer's namespace."""
    ip("link", "add", name, "type", "veth", "peer", "name", "peer-" + name)
    ip("link", "set", "peer-" + name, "netns", str(PEER.pid))
    subprocess.run(["nsenter", "-t", str(PEER.pid), "-n", "ip", "link", "set", "peer-" + name, "up"], check=True)


def link_state(name):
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


def start_networkd(links=("eth0",)):
    """networkd, once it has configured the links."""
    global networkd
    with open("/run/networkd.log", "w") as log:
        networkd = subprocess.Popen([NETWORKD], stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 20
    # eth0 configured, the others at least taken up (the macvlan gets no carrier).
    while link_state("eth0").get("ADMIN_STATE") != "configured" or not all(link_state(l).get("NETWORK_FILE") for l in links):
        if time.monotonic() > deadline:
            with open("/run/networkd.log") as f:
                raise AssertionError("networkd did not configure %s: %s" % (links, f.read()[-2000:]))
        time.sleep(0.1)
    while "tentative" in ip("-6", "addr", "show") and time.monotonic() < deadline:
        time.sleep(0.1)  # link-local addresses through detection


def files():
    """Every file under the directories networkd reads, with its content or link target."""
    found = {}
    for top in DIRS:
        for root, dirs, names in os.walk(top):
            for name in names + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
                path = os.path.join(root, name)
                if os.path.islink(path):
                    found[path] = "-> " + os.readlink(path)
                else:
                    with open(path, "rb") as f:
                        found[path] = f.read()
    return found


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(content, str) and content.startswith("-> "):
        os.symlink(content[3:], path)
        return
    with open(path, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)


def reset():
    stop_networkd()
    for name in ("eth0", "eth1"):
        subprocess.run(["ip", "link", "del", name], capture_output=True)
    for top in DIRS:
        subprocess.run(["sh", "-c", 'rm -rf "$0"/* "$0"/.[!.]*', top], check=True)
    veth("eth0")


def run(shell=("dash",)):
    """The companion once, with ip monitor watching addresses and routes."""
    monitor = subprocess.Popen(["ip", "-o", "monitor", "address", "route"], stdout=subprocess.PIPE, text=True)
    time.sleep(0.3)  # listening
    environment = {"PATH": ":".join([TOOL_DIR, "/usr/sbin:/usr/bin:/sbin:/bin"]), "METADATA_IPV6_RETRY_SECONDS": "0"}
    start = time.monotonic()
    with Service(ok(SAMPLE)):
        done = subprocess.run([*shell, SCRIPT], capture_output=True, text=True, timeout=60, env=environment)
    done.seconds = time.monotonic() - start
    time.sleep(0.5)  # networkd's last changes
    monitor.terminate()
    done.monitor = monitor.communicate()[0].splitlines()
    return done


def others(monitor, own=()):
    """The monitor's lines about anything but ours (and networkd's own static
    addresses in own: it re-adds them on a reconfigure, a known limit)."""
    return [line for line in monitor if PREFIX not in line and "default via " + GATEWAY not in line
            and not any(item in line for item in own)]


def mac():
    return ip("-o", "link", "show", "dev", "eth0").split("link/ether ")[1].split()[0]


# name -> (files, set-up after networkd has configured the links, links
# networkd must have configured, exit status, what the report holds,
# networkd's own addresses, a check of what follows).
ROWS = {
    # What others own stays when the file keeps it; a second run changes nothing.
    "configures, second run changes nothing": (
        {ETC + "/10-eth0.network": ETH0 + "KeepConfiguration=yes\nAddress=192.0.2.5/24\n"},
        lambda: (ip("addr", "add", "198.51.100.99/24", "dev", "eth0"),
                 ip("-6", "route", "add", "2001:db8:99::/64", "via", "fe80::9", "dev", "eth0", "proto", "static")),
        ("eth0",), 0, LINE + "handed to systemd-networkd in %s/10-eth0.network.d/60-metadata-ipv6.conf\n" % RUN,
        ("192.0.2.",), "second run",
    ),
    # Finding 1: a reload would make networkd drop them.
    "others' addresses and routes": (
        {ETC + "/10-eth0.network": ETH0},
        lambda: (ip("addr", "add", "192.0.2.99/24", "dev", "eth0"),
                 ip("-6", "addr", "add", "2001:db8:77::7/64", "dev", "eth0"),
                 ip("-6", "route", "add", "2001:db8:99::/64", "via", "fe80::9", "dev", "eth0"),
                 ip("route", "add", "198.51.100.0/24", "via", "192.0.2.1", "dev", "eth0")),
        ("eth0",), 1,
        ME + "eth0 has addresses or routes that systemd-networkd did not make and would drop on taking up ours: ",
        (), (" 192.0.2.99/24,", " 2001:db8:77::7/64,", "route 2001:db8:99::/64 via fe80::9 (boot)", "route 198.51.100.0/24 via 192.0.2.1 (boot)",
             "set KeepConfiguration=yes in [Network] of %s/10-eth0.network or a drop-in, or METADATA_IPV6_MANAGER=none\n" % ETC),
    ),
    # Finding 2: networkd reads past a byte order mark and CR line ends;
    # the copy must match eth0 alone, not eth1 as well.
    "catch-all with CR line ends": (
        {ETC + "/10-eth.network": ETH.replace("\n", "\r\n")}, None, ("eth0", "eth1"), 0, LINE + "handed to systemd-networkd in " + COPY, (), "eth1 left alone",
    ),
    "catch-all with a byte order mark": (
        {ETC + "/10-eth.network": "\ufeff" + ETH}, None, ("eth0", "eth1"), 0, LINE + "handed to systemd-networkd in " + COPY, (), "eth1 left alone",
    ),
    # A macvlan on eth0 shares its MAC address: the file is no file for eth0 alone.
    "MACAddress= that a macvlan shares": (
        {ETC + "/10-eth.network": lambda: ETH.replace("Name=eth*", "MACAddress=" + mac())},
        None, ("eth0", "mv0"), 0, LINE + "handed to systemd-networkd in " + COPY, (), "mv0 left alone",
    ),
    # Finding 3: masked in /etc, the drop-in under /usr/lib is not read.
    "masked drop-in": (
        {ETC + "/10-eth.network": ETH, ETC + "/10-eth.network.d/50-extra.conf": "-> /dev/null",
         LIB + "/10-eth.network.d/50-extra.conf": "[Network]\nAddress=192.0.2.77/24\n"},
        None, ("eth0",), 0, LINE + "handed to systemd-networkd in " + COPY, (), "no 192.0.2.77",
    ),
    # Finding 4: the copy, with the file's drop-ins, says that it is one.
    "catch-all copy": (
        {ETC + "/10-eth.network": ETH, ETC + "/10-eth.network.d/50-extra.conf": "[Network]\nLLMNR=no\n"},
        None, ("eth0", "eth1"), 0, LINE + "handed to systemd-networkd in " + COPY + NOTE, (), "eth1 left alone",
    ),
    # Finding 5: networkd stopped after running takes the ip path at once.
    "networkd stopped": (
        {ETC + "/10-eth0.network": ETH0}, stop_networkd, ("eth0",), 0, LINE + "set with ip\n", (), "soon",
    ),
    # Finding 14: networkd keeps the administrator's default route, not ours.
    "administrator's default route": (
        {ETC + "/10-eth0.network": ETH0, ETC + "/10-eth0.network.d/50-route.conf": "[Route]\nGateway=fe80::99\n"},
        None, ("eth0",), 1,
        ME + "%s/10-eth0.network or its drop-ins set an IPv6 default route ([Route] Gateway=fe80::99), "
        "which systemd-networkd would keep in place of ours; remove it or set METADATA_IPV6_MANAGER=none\n" % ETC,
        (), None,
    ),
}


class Networkd(unittest.TestCase):
    def test_rows(self):
        for name, (texts, setup, links, status, report, own, then) in ROWS.items():
            with self.subTest(name):
                started = time.monotonic()
                reset()
                if "eth1" in links:
                    veth("eth1")
                if "mv0" in links:
                    ip("link", "add", "link", "eth0", "name", "mv0", "address", mac(), "type", "macvlan", "mode", "bridge")
                for path, text in texts.items():
                    write(path, text() if callable(text) else text)
                start_networkd(links)
                if setup:
                    setup()
                theirs = {path: text for path, text in files().items() if path != COPY and "60-metadata-ipv6" not in path}
                done = run()
                # First what others own, then the row's own check, then the report.
                self.assertEqual(others(done.monitor, own), [])
                self.assertEqual({p: t for p, t in files().items() if p != COPY and "60-metadata-ipv6" not in p}, theirs)
                if status:
                    self.assertEqual([line for line in done.monitor if "Deleted" in line or PREFIX in line], [])
                if then == "second run":
                    before = files()
                    again = run(SECOND)
                    self.assertEqual((again.returncode, again.stdout, again.stderr), (0, done.stdout, ""))
                    self.assertEqual(again.monitor, [])
                    self.assertEqual(files(), before)
                elif then in ("eth1 left alone", "mv0 left alone"):
                    # Neither the copy nor a drop-in of ours reaches the other link.
                    other = link_state(then.split()[0]).get("NETWORK_FILE", "")
                    self.assertNotEqual(other, COPY)
                    self.assertFalse(os.path.exists(RUN + "/" + os.path.basename(other) + ".d/60-metadata-ipv6.conf"))
                    self.assertNotIn(PREFIX, ip("-6", "addr", "show", "dev", then.split()[0]))
                    with open(COPY) as f:
                        self.assertEqual(f.read().split("[Match]\n")[1].split("\n\n")[0], "Name=eth0")
                elif then == "no 192.0.2.77":
                    self.assertNotIn("192.0.2.77", ip("addr", "show", "dev", "eth0"))
                elif then == "soon":
                    self.assertLess(done.seconds, 8)
                self.assertEqual(done.returncode, status, done.stderr)
                for text in then if isinstance(then, tuple) else ():  # more the report holds
                    self.assertIn(text, done.stderr)
                self.assertTrue((done.stdout if status == 0 else done.stderr).startswith(report), done.stdout + done.stderr)
                self.assertEqual(done.stderr.count("\n") if status else len(done.stderr), 1 if status else 0, done.stderr)
                print("%s: %.1f s" % (name, time.monotonic() - started), file=sys.stderr)


def namespace():
    """Private /run, network directories and a read-only /sys (networkd does
    without udev there), and a system bus of our own."""
    for command in (
        "mount --make-rprivate /",
        "mount -t tmpfs tmpfs /run",
        "mount -t sysfs -o ro sysfs /sys",
        *("mount -t tmpfs tmpfs " + d for d in (ETC, LIB, "/usr/local/lib")),
        "mkdir -p /run/dbus %s /usr/local/lib/systemd/network" % RUN,
        "dbus-daemon --system --fork",
    ):
        subprocess.run(command.split(), check=True)


if __name__ == "__main__":
    for ns in ("mnt", "net"):  # its mounts over /run and /etc must stay private
        if os.readlink("/proc/self/ns/" + ns) == os.readlink("/proc/%d/ns/%s" % (os.getppid(), ns)):
            sys.exit("run it under unshare --net --mount")
    SCRIPT, TOOL_DIR = arguments(sys.argv)
    namespace()
    claim_address()
    PEER = peer_namespace()
    try:
        unittest.main(argv=sys.argv[:1], verbosity=2)
    finally:
        stop_networkd()
        PEER.kill()
        with open("/run/dbus/pid") as f:
            os.kill(int(f.read()), 15)
