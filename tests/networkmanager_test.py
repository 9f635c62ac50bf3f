"""Runs metadata-ipv6-apply beside Debian 12's real NetworkManager, unpacked
from its packages and started without a boot, with its own system bus, in
private mount and network namespaces that the test makes itself.

Usage: python3 networkmanager_test.py PATH-TO-metadata-ipv6-apply PATH-TO-metadata-ipv6 CACHE-DIR   (as root)

CACHE-DIR keeps the downloaded packages and their unpacked tree for the
next run. Every run checks that nothing but ours comes or goes on the links
(ip monitor), and that NetworkManager's profiles, on disk and in memory, its
active connections and the settings it applied to eth0 stay as they were.
"""

import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from companion import arguments, peer_namespace
from fake_metadata import Service, claim_address, ok

SCRIPT, TOOL_DIR, NM_ROOT = None, None, None  # from the command line
# python3-dbus serves the stand-in VPN plugin.
PACKAGES = "network-manager libnm0 libbluetooth3 libmm-glib0 libndp0 libnewt0.52 libteamdctl0 python3-dbus".split()
PERMANENT, TRANSIENT = 1, 75
ADDRESS, GATEWAY = "2001:db8:4f1:a7::1/64", "fe80::1"
OUR_PROTO = r"proto (166|metadata-ipv6) metric 1023 "
# What ip prints for ours: the address and its local route, the default
# route and, where no equal one was there, the on-link prefix route.
OURS = re.compile(r"2001:db8:4f1:a7::1[/ ]|default via fe80::1 dev eth0 %s|2001:db8:4f1:a7::/64 dev eth0 %s" % (OUR_PROTO, OUR_PROTO))
UUID = "6a1f1e04-2a5b-4c4e-9d1e-2b8c5a1d0e01"
KEYFILE = "/etc/NetworkManager/system-connections/admin.nmconnection"
NM_ADDRESS = "2001:db8:4f1:a7::9/64"
PROFILE = "method=manual\naddress1=%s\n" % NM_ADDRESS
PEER, NM, HELPERS = None, None, []


def said(*lines):
    return "".join("metadata-ipv6-apply: %s\n" % line for line in lines)


def configured(how="set with ip beside NetworkManager's connection on eth0"):
    return said("eth0: address %s, default route via %s, %s" % (ADDRESS, GATEWAY, how))


# A VPN plugin that connects at once and puts an IPv4 address on the
# device underneath, as plugins without a tunnel device of their own do.
VPN = "org.freedesktop.NetworkManager.stand-in"
VPN_PLUGIN = r"""
import ctypes, dbus, dbus.service, dbus.mainloop.glib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
IFACE = "org.freedesktop.NetworkManager.VPN.Plugin"
ip4 = lambda a: dbus.UInt32(int.from_bytes(bytes(map(int, a.split("."))), "little"))
class Plugin(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="a{sa{sv}}", out_signature="s")
    def NeedSecrets(self, settings): return ""
    @dbus.service.method(IFACE, in_signature="a{sa{sv}}a{sv}")
    def ConnectInteractive(self, connection, details): self.up()
    @dbus.service.method(IFACE, in_signature="a{sa{sv}}")
    def Connect(self, connection): self.up()
    @dbus.service.method(IFACE)
    def Disconnect(self): self.StateChanged(dbus.UInt32(6))
    def up(self):
        self.StateChanged(dbus.UInt32(3))
        self.Config({"gateway": ip4("192.0.2.1"), "has-ip4": True, "has-ip6": False})
        self.Ip4Config({"address": ip4("192.0.2.50"), "prefix": dbus.UInt32(32), "never-default": True})
        self.StateChanged(dbus.UInt32(4))
    @dbus.service.signal(IFACE, signature="u")
    def StateChanged(self, state): pass
    @dbus.service.signal(IFACE, signature="a{sv}")
    def Config(self, config): pass
    @dbus.service.signal(IFACE, signature="a{sv}")
    def Ip4Config(self, config): pass
name = dbus.service.BusName("%s", dbus.SystemBus())
Plugin(dbus.SystemBus(), "/org/freedesktop/NetworkManager/VPN/Plugin")
# GLib's main loop by ctypes, which spares python3-gi.
glib = ctypes.CDLL("libglib-2.0.so.0")
glib.g_main_loop_new.restype = ctypes.c_void_p
glib.g_main_loop_run(ctypes.c_void_p(glib.g_main_loop_new(None, False)))
""" % VPN


def document():
    return ("config:\n  - type: physical\n    name: eth0\n    subnets:\n      - type: static\n"
            "        ipv6: true\n        address: %s\n        gateway: %s\n" % (ADDRESS, GATEWAY)).encode()


def run(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True).stdout


def peer(*args):
    return run("nsenter", "-t", str(PEER.pid), "-n", "ip", *args)


def veth(name):
    run("ip", "link", "del", name, check=False)
    run("ip", "link", "add", name, "type", "veth", "peer", "name", "peer-" + name)
    run("ip", "link", "set", "peer-" + name, "netns", str(PEER.pid))
    peer("link", "set", "peer-" + name, "up")


def unpack(cache):
    """Debian 12's NetworkManager and the libraries it needs that the
    system lacks, unpacked once into the cache."""
    root = os.path.join(cache, "root")
    if not all(os.path.exists(os.path.join(root, p)) for p in ("usr/sbin/NetworkManager", "usr/lib/python3/dist-packages/dbus")):
        os.makedirs(cache, exist_ok=True)
        subprocess.run(["apt-get", "download", *PACKAGES], cwd=cache, check=True, capture_output=True)
        for deb in glob.glob(os.path.join(cache, "*.deb")):
            run("dpkg-deb", "-x", deb, root)
    return root


def private_system():
    """NetworkManager over /usr, a private /run, /etc and /var/lib that take
    writes into a scratch tmpfs, and /sys read-only for this namespace's
    links, which makes NetworkManager do without udev. The stand-in VPN
    plugin may take its name on the bus, and NetworkManager knows it. The
    bus daemon forks away: its process id, for the end."""
    scratch = tempfile.mkdtemp()
    run("mount", "-t", "tmpfs", "tmpfs", scratch)
    run("mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s/usr:/usr" % NM_ROOT, "/usr")
    for d in ("etc", "var/lib"):
        upper, work = os.path.join(scratch, d.replace("/", "-")), os.path.join(scratch, d.replace("/", "-") + ".w")
        os.makedirs(upper)
        os.makedirs(work)
        run("mount", "-t", "overlay", "overlay", "-o", "lowerdir=/%s,upperdir=%s,workdir=%s" % (d, upper, work), "/" + d)
    run("mount", "-t", "tmpfs", "tmpfs", "/run")
    run("mount", "-t", "sysfs", "-o", "ro", "sysfs", "/sys")
    for d in ("/run/dbus", "/etc/dbus-1/system.d", "/etc/NetworkManager/VPN"):
        os.makedirs(d, exist_ok=True)
    with open("/etc/dbus-1/system.d/stand-in-vpn.conf", "w") as f:
        f.write('<busconfig><policy user="root"><allow own="%s"/><allow send_destination="%s"/></policy></busconfig>\n' % (VPN, VPN))
    with open("/etc/NetworkManager/VPN/stand-in.name", "w") as f:
        f.write("[VPN Connection]\nname=stand-in\nservice=%s\nprogram=/bin/false\n" % VPN)
    return int(run("dbus-daemon", "--system", "--fork", "--nopidfile", "--print-pid"))


def nmcli(*args):
    return run("nmcli", *args)


def start_nm(ipv6=PROFILE, autoconnect=True):
    """A fresh NetworkManager with the administrator's profile for eth0, a
    new eth0, and eth0 connected (unless not autoconnect) and out of
    duplicate address detection."""
    stop_nm()
    run("ip", "link", "del", "eth1", check=False)
    veth("eth0")
    os.makedirs("/etc/NetworkManager/system-connections", exist_ok=True)
    os.makedirs("/var/lib/NetworkManager", exist_ok=True)
    for old in glob.glob("/etc/NetworkManager/system-connections/*") + glob.glob("/run/NetworkManager/*/*"):
        os.remove(old)
    with open("/etc/NetworkManager/NetworkManager.conf", "w") as f:
        f.write("[main]\nplugins=keyfile\nno-auto-default=*\n[keyfile]\nunmanaged-devices=except:interface-name:eth0\n")
    with open(KEYFILE, "w") as f:
        f.write("[connection]\nid=admin\nuuid=%s\ntype=ethernet\ninterface-name=eth0\nautoconnect=%s\n"
                "[ipv4]\nmethod=manual\naddress1=192.0.2.5/24\n[ipv6]\n%s" % (UUID, str(autoconnect).lower(), ipv6))
    os.chmod(KEYFILE, 0o600)
    restart_nm(stop=False)
    if not autoconnect:
        return
    settle()


def restart_nm(stop=True):
    global NM
    if stop:
        stop_nm()
    NM = subprocess.Popen(["/usr/sbin/NetworkManager", "--no-daemon"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def settle(state="100 (connected)"):
    """Waits for eth0 in state, and no address of eth0 but ours in duplicate
    address detection."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        now = run("nmcli", "-g", "GENERAL.STATE", "device", "show", "eth0", check=False).strip()
        others = [a for a in run("ip", "-6", "-o", "addr", "show", "dev", "eth0").splitlines() if not OURS.search(a)]
        if now == state and not any("tentative" in a for a in others):
            time.sleep(0.5)  # and whatever NetworkManager does once connected
            return
        time.sleep(0.2)
    raise AssertionError("eth0 not %s: %s" % (state, now))


def stop_nm():
    global NM
    if NM:
        NM.terminate()
        NM.wait(20)
        NM = None
    while HELPERS:
        helper = HELPERS.pop()
        helper.kill()
        helper.wait()


def applied():
    """busctl's line for the settings NetworkManager applied to eth0, with
    their version: any reapply counts it up."""
    device = run("busctl", "call", "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                 "org.freedesktop.NetworkManager", "GetDeviceByIpIface", "s", "eth0", check=False)
    return run("busctl", "call", "org.freedesktop.NetworkManager", device.strip()[3:-1],
               "org.freedesktop.NetworkManager.Device", "GetAppliedConnection", "u", "0", check=False)


def nm_state():
    """NetworkManager's profiles on disk and in memory, its active
    connections (a restarted activation gets a new path) and what it
    applied to eth0."""
    files = {}
    for name in sorted(glob.glob("/etc/NetworkManager/system-connections/*")):
        with open(name) as f:
            files[name] = f.read()
    profile = nmcli("-t", "-f", "connection,802-3-ethernet,ipv4,ipv6", "connection", "show", "uuid", UUID)
    profile = re.sub(r"(?m)^connection\.timestamp:.*\n", "", profile)
    active = nmcli("-t", "-f", "UUID,DEVICE,STATE,ACTIVE-PATH", "connection", "show", "--active")
    return files, profile, active, applied()


def links():
    return run("ip", "-o", "addr", "show"), run("ip", "route", "show", "table", "all"), run("ip", "-6", "route", "show", "table", "all")


def ours_usable():
    addresses = run("ip", "-6", "-o", "addr", "show", "dev", "eth0", "to", ADDRESS.split("/")[0] + "/128")
    routes = run("ip", "-6", "route", "show", "default", "table", "main")
    return (ADDRESS in addresses and "tentative" not in addresses
            and re.search(r"^default via %s dev eth0 %s" % (GATEWAY, OUR_PROTO), routes, re.M))


def device_modify(*settings):
    # A reapply: NetworkManager 1.42 turns IPv6 off and on.
    nmcli("device", "modify", "eth0", *settings)
    time.sleep(1)
    settle()


def other_links_default_route():
    veth("eth1")
    run("ip", "link", "set", "eth1", "up")
    run("ip", "-6", "route", "add", "default", "via", "fe80::2", "dev", "eth1", "metric", "100")
    while "tentative" in run("ip", "-6", "addr", "show", "dev", "eth1"):
        time.sleep(0.1)


def vpn_over_eth0():
    """A second active connection whose device is eth0."""
    HELPERS.append(subprocess.Popen(["/usr/bin/python3", "-c", VPN_PLUGIN]))
    deadline = time.monotonic() + 10
    while VPN not in run("busctl", "list", "--acquired") and time.monotonic() < deadline:
        time.sleep(0.1)
    nmcli("connection", "add", "type", "vpn", "con-name", "vpn", "ifname", "*", "vpn-type", VPN, "vpn.data", "stand-in=yes")
    nmcli("connection", "up", "vpn", "ifname", "eth0")
    devices = run("nmcli", "-t", "-f", "TYPE,DEVICE", "connection", "show", "--active").split()
    assert sorted(devices) == ["802-3-ethernet:eth0", "vpn:eth0"], devices


def watched_only():
    run("ip", "addr", "add", "192.0.2.7/24", "dev", "eth0")
    run("ip", "link", "set", "eth0", "up")
    settle("100 (connected (externally))")


REFUSED = "eth0: NetworkManager applied "
EDIT = "nmcli connection modify 'admin' ... && nmcli device reapply eth0"
# What is on eth0: (the profile's [ipv6], or None for no activation; what
# is done then) -> (exit status, the report: standard output on success,
# standard error on failure). What NetworkManager applied counts, whatever
# its profile says.
CASES = {
    "the administrator's address in our prefix": (PROFILE, None, 0, configured()),
    "another prefix, a route, router solicitations": (
        "method=auto\naddress1=2001:db8:aa::5/64\nroute1=2001:db8:bb::/48,2001:db8:aa::1\n", None, 0, configured()),
    "never-default applied, not in the profile": (
        PROFILE, lambda: device_modify("ipv6.never-default", "yes"), PERMANENT,
        said(REFUSED + "ipv6.never-default: no default route there",
             "Clear it (%s), or have ours go in regardless: systemctl edit metadata-ipv6.service, "
             "then [Service] Environment=METADATA_IPV6_MANAGER=none" % EDIT)),
    "another gateway applied, not in the profile": (
        PROFILE, lambda: device_modify("ipv6.gateway", "fe80::7"), PERMANENT,
        said(REFUSED + "ipv6.gateway fe80::7, not fe80::1", "Clear it (%s), or set it to fe80::1." % EDIT)),
    "IPv6 off": ("method=disabled\n", None, PERMANENT,
                 said(REFUSED + "ipv6.method disabled", "Set ipv6.method to auto, manual, link-local or ignore: " + EDIT)),
    # Its own default route through our gateway is the same way out.
    "our gateway": (PROFILE + "gateway=fe80::1\n", None, 0, configured()),
    "a VPN over eth0 too": (PROFILE, vpn_over_eth0, 0, configured()),
    "::/0 in another table, and an unreachable fallback": (
        PROFILE + "route1=::/0,fe80::9\nroute1_options=table=100\nroute2=::/0,::,4000\nroute2_options=type=unreachable\n",
        None, 0, configured()),
    # A reply far larger than ours, with more values than the bus reader once took.
    "6,000 routes in the profile": (
        PROFILE + "".join("route%d=2001:db8:%x::/48\n" % (k + 1, 0x1000 + k) for k in range(6000)),
        None, 0, configured()),
    "link-local only": ("method=link-local\n", None, 0, configured()),
    "IPv6 ignored": ("method=ignore\n", None, 0, configured()),
    "another link's default route": (
        PROFILE, other_links_default_route, PERMANENT,
        said("a default route of others' is in the way: default via fe80::2 dev eth1 metric 100 pref medium",
             "It carries this host's IPv6 through another link. Remove it if eth0 should, "
             "or leave metadata-ipv6.service disabled.")),
    "our address taken on the link": (
        PROFILE, lambda: peer("-6", "addr", "add", ADDRESS, "dev", "peer-eth0", "nodad"), PERMANENT,
        said("duplicate address detection failed: another host on eth0's link has 2001:db8:4f1:a7::1")),
    # Not the administrator's connection: ours stays out, and the run says how to change that.
    "a link NetworkManager only watches": (
        None, watched_only, TRANSIENT,
        said("NetworkManager has eth0 connected externally, not with a connection of the administrator's "
             "after 15 seconds (gave up after 1 tries in 0 s)",
             "Activate the administrator's connection (nmcli connection up NAME), or have ours go in regardless: "
             "systemctl edit metadata-ipv6.service, then [Service] Environment=METADATA_IPV6_MANAGER=none")),
}


class NetworkManager(unittest.TestCase):
    def apply(self, *args):
        """One run of the companion, with what ip monitor saw meanwhile and
        for a second after."""
        monitor = subprocess.Popen(["ip", "-o", "monitor", "address", "route"], stdout=subprocess.PIPE, text=True)
        time.sleep(0.3)
        with Service(ok(document())):
            done = subprocess.run([SCRIPT, *(args or ["--once"])], capture_output=True, text=True, timeout=90, env=env())
        time.sleep(1)
        monitor.terminate()
        done.changes = [line for line in monitor.communicate()[0].splitlines() if line.strip()]
        return done

    def check(self, done, status, report, before, nm_before):
        """Every way the run went wrong, in one failure."""
        problems = []
        if done.returncode != status:
            problems.append("exit status %d, not %d" % (done.returncode, status))
        said_on, silent = (done.stderr, done.stdout) if status else (done.stdout, done.stderr)
        if (said_on, silent) != (report, ""):
            problems.append("reported %r" % (done.stdout + done.stderr))
        if status and links() != before:
            problems.append("the links' addresses or routes differ from before")
        if not status and not ours_usable():
            problems.append("ours not usable")
        others = [c for c in done.changes if not OURS.search(c)]
        if others:
            problems.append("%d of others' addresses or routes came or went: %s" % (len(others), others[:3]))
        if nm_state() != nm_before:
            problems.append("NetworkManager's profiles, active connections or applied settings changed")
        self.assertEqual(problems, [])

    def test_what_networkmanager_applied(self):
        for name, (ipv6, arrange, status, report) in CASES.items():
            with self.subTest(name):
                start_nm(ipv6 or PROFILE, autoconnect=ipv6 is not None)
                if arrange:
                    arrange()
                before, nm_before = links(), nm_state()
                self.check(self.apply(), status, report, before, nm_before)

    def test_second_run_and_restart_change_nothing(self):
        start_nm()
        # Saved, not applied: it stays so.
        nmcli("connection", "modify", UUID, "+ipv4.addresses", "192.0.2.99/24")
        before, nm_before = links(), nm_state()
        done = self.apply()
        self.check(done, 0, configured(), before, nm_before)
        self.assertTrue(any(ADDRESS in c for c in done.changes), done.changes)
        ours = links()
        again = self.apply()
        self.check(again, 0, configured(), ours, nm_before)
        self.assertEqual(again.changes, [])
        # Its restart keeps addresses and routes it did not make (and
        # would apply the staged change).
        nmcli("connection", "modify", UUID, "-ipv4.addresses", "192.0.2.99/24")
        restart_nm()
        settle()
        self.assertEqual(links(), ours)
        # The administrator's next edit writes the profile as it is in memory.
        nmcli("connection", "modify", UUID, "ipv4.dns", "192.0.2.53")
        with open(KEYFILE) as f:
            keyfile = f.read()
        self.assertNotRegex(keyfile, r"2001:db8:4f1:a7::1/|fe80::1\b")
        # --remove takes exactly ours.
        # NetworkManager's equal prefix route serves: ours has none.
        removed = subprocess.run([SCRIPT, "--remove"], capture_output=True, text=True, env=env())
        self.assertEqual((removed.returncode, removed.stdout, removed.stderr),
                         (0, said("eth0: took away our default route via %s, address %s" % (GATEWAY, ADDRESS)), ""))
        self.assertEqual(links(), before)

    def test_keeper_puts_ours_back_after_networkmanager_drops_it(self):
        start_nm()
        log = tempfile.TemporaryFile("w+")
        self.addCleanup(log.close)
        with Service(ok(document())) as service:
            keeper = subprocess.Popen([SCRIPT], env=env(), stdout=log, stderr=subprocess.STDOUT, text=True)
            self.addCleanup(lambda: keeper.poll() is None and (keeper.send_signal(signal.SIGTERM), keeper.wait(10)))
            deadline = time.monotonic() + 10
            while configured() not in read(log) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(read(log), configured())
            self.wait_ours(0)
            asked = len(service.requests)
            # Each drops ours, but a restart: that keeps what it did not make.
            disturbances = {
                "a change reapplied": [("connection", "modify", UUID, "+ipv4.addresses", "192.0.2.99/24"),
                                       ("device", "reapply", "eth0")],
                "the connection activated again, twice": [("connection", "up", UUID)] * 2,
                "NetworkManager restarted": [],
            }
            for name, commands in disturbances.items():
                with self.subTest(name):
                    mark = len(read(log))
                    for command in commands:
                        nmcli(*command)
                    if not commands:
                        restart_nm()
                    time.sleep(1)  # a reapply is under way once nmcli returns
                    settle()
                    self.wait_ours(3)
                    self.assertEqual("eth0: put back our" in read(log)[mark:], bool(commands))
            self.assertEqual(len(service.requests), asked)
            self.assertIsNone(keeper.poll())
            self.assertNotIn("again and again", read(log))

    def wait_ours(self, within):
        deadline = time.monotonic() + within
        while not ours_usable():
            if time.monotonic() > deadline:
                self.fail("ours not usable within %s s: %s" % (within, links()[0]))
            time.sleep(0.1)


def read(f):
    f.seek(0)
    return f.read()


def env():
    return {"PATH": TOOL_DIR + ":/usr/sbin:/usr/bin:/sbin:/bin", "METADATA_IPV6_RETRY_SECONDS": "0"}


if __name__ == "__main__":
    # The download needs the network; the rest runs in namespaces of its own.
    NM_ROOT = unpack(os.path.abspath(sys.argv[3]))
    if os.environ.get("NM_TEST_NAMESPACES") != "1":
        os.environ["NM_TEST_NAMESPACES"] = "1"
        os.execvp("unshare", ["unshare", "-mn", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    SCRIPT, TOOL_DIR = arguments(sys.argv)
    bus = private_system()
    claim_address()
    PEER = peer_namespace()
    try:
        unittest.main(argv=sys.argv[:1], verbosity=2)
    finally:
        stop_nm()
        PEER.kill()
        PEER.wait()
        os.kill(bus, signal.SIGTERM)
