"""Runs metadata-ipv6-apply's NetworkManager path against Debian 12's real
NetworkManager, unpacked from its packages and started without a boot, with
its own system bus, in private mount and network namespaces.

Usage: unshare -mn python3 networkmanager_test.py APPLY-SCRIPT PATH-TO-metadata-ipv6 CACHE-DIR

CACHE-DIR keeps the downloaded packages and their unpacked tree for the
next run. Every row checks that nothing but ours comes or goes on the links
(ip monitor), and that NetworkManager's profile, on disk and in memory, and
its active connection stay as they were.
"""

import glob
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from companion import arguments, peer_namespace
from fake_metadata import Service, claim_address, ok

SCRIPT, TOOL_DIR, NM_ROOT = None, None, None  # from the command line
PACKAGES = "network-manager libnm0 libbluetooth3 libmm-glib0 libndp0 libnewt0.52 libteamdctl0".split()
TRANSIENT, PERMANENT = 75, 1
ADDRESS, GATEWAY = "2001:db8:4f1:a7::1/64", "fe80::1"
# What ip prints for ours: the address, its local route, the default route
# and, where no route for the prefix was there, the kernel's.
OURS = re.compile(r"2001:db8:4f1:a7::1[/ ]|default via fe80::1 dev eth0 metric 1024 |2001:db8:4f1:a7::/64 dev eth0 proto kernel metric 256 ")
UUID = "6a1f1e04-2a5b-4c4e-9d1e-2b8c5a1d0e01"
KEYFILE = "/etc/NetworkManager/system-connections/admin.nmconnection"
PEER, NM = None, None


def document(gateway=GATEWAY):
    return ("config:\n  - type: physical\n    name: eth0\n    subnets:\n      - type: static\n"
            "        ipv6: true\n        address: %s\n        gateway: %s\n" % (ADDRESS, gateway)).encode()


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
    if not os.path.exists(os.path.join(root, "usr/sbin/NetworkManager")):
        os.makedirs(cache, exist_ok=True)
        subprocess.run(["apt-get", "download", *PACKAGES], cwd=cache, check=True, capture_output=True)
        for deb in glob.glob(os.path.join(cache, "*.deb")):
            run("dpkg-deb", "-x", deb, root)
    return root


def private_system():
    """NetworkManager over /usr, a private /run, /etc and /var/lib that take
    writes into a scratch tmpfs, and /sys read-only for this namespace's
    links, which makes NetworkManager do without udev."""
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
    os.makedirs("/run/dbus")
    run("dbus-daemon", "--system", "--fork", "--nopidfile")


def nmcli(*args):
    return run("nmcli", *args)


def start_nm(ipv6="method=manual\naddress1=2001:db8:4f1:a7::9/64\n", autoconnect=True):
    """A fresh NetworkManager with the administrator's profile for eth0, a
    new eth0, and eth0 connected (unless not autoconnect) and out of
    duplicate address detection."""
    global NM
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
    NM = subprocess.Popen(["/usr/sbin/NetworkManager", "--no-daemon"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if autoconnect:
        settle("100 (connected)")


def settle(state):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        now = run("nmcli", "-g", "GENERAL.STATE", "device", "show", "eth0", check=False).strip()
        if now == state and "tentative" not in run("ip", "-6", "addr", "show", "dev", "eth0"):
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


def nm_state():
    """NetworkManager's profiles on disk and in memory, and eth0's active
    connection (a restarted activation gets a new one)."""
    files = {}
    for name in sorted(glob.glob("/etc/NetworkManager/system-connections/*")):
        with open(name) as f:
            files[name] = f.read()
    profile = nmcli("-t", "-f", "connection,802-3-ethernet,ipv4,ipv6", "connection", "show", "uuid", UUID)
    profile = re.sub(r"(?m)^connection\.timestamp:.*\n", "", profile)
    return files, profile, nmcli("-t", "connection", "show"), nmcli("-g", "GENERAL.CON-PATH", "device", "show", "eth0")


def links():
    return run("ip", "-o", "addr", "show"), run("ip", "route", "show", "table", "all"), run("ip", "-6", "route", "show", "table", "all")


class NetworkManager(unittest.TestCase):
    def apply(self, gateway=GATEWAY, shell=("dash",)):
        """One run of the companion, with what ip monitor saw meanwhile and
        for a second after."""
        monitor = subprocess.Popen(["ip", "-o", "monitor", "address", "route"], stdout=subprocess.PIPE, text=True)
        time.sleep(0.3)
        env = {"PATH": TOOL_DIR + ":/usr/sbin:/usr/bin:/sbin:/bin", "METADATA_IPV6_RETRY_SECONDS": "0"}
        with Service(ok(document(gateway))):
            done = subprocess.run([*shell, SCRIPT], capture_output=True, text=True, timeout=90, env=env)
        time.sleep(1)
        monitor.terminate()
        done.changes = [line for line in monitor.communicate()[0].splitlines() if line.strip()]
        return done

    def check(self, done, status, message, before, nm_before, after=lambda: []):
        """Every way the run went wrong, in one failure."""
        problems = []
        if done.returncode != status:
            problems.append("exit status %d, not %d" % (done.returncode, status))
        if status == 0 and (done.stderr or done.stdout != (message or done.stdout)):
            problems.append("reported %r" % (done.stdout + done.stderr))
        if status and (done.stdout or message not in done.stderr or done.stderr.count("\n") != 1):
            problems.append("reported %r" % (done.stdout + done.stderr))
        if status and links() != before:
            problems.append("the links' addresses or routes differ from before")
        others = [c for c in done.changes if not OURS.search(c)]
        if others:
            problems.append("%d of others' addresses or routes came or went: %s" % (len(others), others[:3]))
        if nm_state() != nm_before:
            problems.append("NetworkManager's profiles or active connection changed")
        self.assertEqual(problems + after(), [])

    def case(self, status, message, arrange=lambda: None, gateway=GATEWAY, after=lambda: [], **nm):
        """A run on a fresh NetworkManager; after() names any more problems."""
        start_nm(**nm)
        arrange()
        before, nm_before = links(), nm_state()
        done = self.apply(gateway)
        self.check(done, status, message, before, nm_before, after)
        return done

    def configured(self, how="set with ip beside NetworkManager's connection on eth0"):
        return "metadata-ipv6-apply: eth0: address %s, default route via %s, %s\n" % (ADDRESS, GATEWAY, how)

    def test_configures_beside_the_administrators_addresses_and_second_run_changes_nothing(self):
        # Finding 12 too: the administrator's address in the same prefix and
        # the link-local one stay, neither deleted nor re-added.
        done = self.case(0, self.configured())
        self.assertTrue(any(ADDRESS in c for c in done.changes), done.changes)
        routes = run("ip", "-6", "route", "show", "default")
        self.assertTrue(routes.startswith("default via fe80::1 dev eth0 "), routes)
        before, nm_before = links(), nm_state()
        again = self.apply(shell=("busybox", "sh"))
        self.check(again, 0, self.configured(), before, nm_before)
        self.assertEqual(again.changes, [])
        # NetworkManager's restart keeps them, as addresses and routes it did not make.
        global NM
        NM.terminate()
        NM.wait(20)
        NM = subprocess.Popen(["/usr/sbin/NetworkManager", "--no-daemon"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        settle("100 (connected)")
        self.assertEqual(links(), before)

    def test_others_addresses_and_routes_stay(self):
        # Another prefix, a static route and router advertisements asked for:
        # nothing of theirs is removed or re-added (finding 12).
        self.case(0, self.configured(),
                  ipv6="method=auto\naddress1=2001:db8:aa::5/64\nroute1=2001:db8:bb::/48,2001:db8:aa::1\n")

    def test_default_route_through_another_link(self):
        def other_link():
            veth("eth1")
            run("ip", "link", "set", "eth1", "up")
            run("ip", "-6", "route", "add", "default", "via", "fe80::2", "dev", "eth1")
            while "tentative" in run("ip", "-6", "addr", "show", "dev", "eth1"):
                time.sleep(0.1)
        self.case(PERMANENT, "another link has the default route", other_link)

    def test_duplicate_address(self):
        # NetworkManager never sees the address: its activation is not restarted.
        self.case(PERMANENT, "duplicate address detection failed",
                  lambda: peer("-6", "addr", "add", ADDRESS, "dev", "peer-eth0", "nodad"))

    def test_never_default(self):
        self.case(PERMANENT, "has ipv6.never-default yes; not adding a default route (clear it, or set METADATA_IPV6_MANAGER=none)",
                  ipv6="method=manual\naddress1=2001:db8:4f1:a7::9/64\nnever-default=true\n")

    def test_staged_change_stays_unapplied(self):
        staged = lambda: ["the staged address applied"] if "192.0.2.99" in run("ip", "addr", "show", "dev", "eth0") else []
        self.case(0, self.configured(), lambda: nmcli("connection", "modify", UUID, "+ipv4.addresses", "192.0.2.99/24"),
                  after=staged)

    def test_profile_never_carries_our_values(self):
        # The administrator's next edit writes the profile as it is in memory.
        def edited():
            nmcli("connection", "modify", UUID, "ipv4.dns", "192.0.2.53")
            with open(KEYFILE) as f:
                keyfile = f.read()
            return ["our values written to the keyfile"] if "2001:db8:4f1:a7::1/" in keyfile or "fe80::1" in keyfile else []
        self.case(0, self.configured(), after=edited)

    def test_gateway_in_another_text_form(self):
        for run_ in range(2):
            done = self.apply("FE80:0:0::0001") if run_ else self.case(0, None, gateway="FE80:0:0::0001")
            self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.changes, [])

    def test_link_that_networkmanager_only_watches(self):
        # Its addresses go when NetworkManager takes it over: the ip path.
        def external():
            run("ip", "addr", "add", "192.0.2.7/24", "dev", "eth0")
            run("ip", "link", "set", "eth0", "up")
            settle("100 (connected (externally))")
        self.case(0, self.configured("set with ip"), external, autoconnect=False)

    def test_default_route_in_the_profile(self):
        self.case(PERMANENT, "has a default route in ipv6.routes: ::/0 fe80::5; not adding another",
                  ipv6="method=manual\naddress1=2001:db8:4f1:a7::9/64\nroute1=::/0,fe80::5\n")


if __name__ == "__main__":
    # The download needs the network; the rest runs in namespaces of its own.
    NM_ROOT = unpack(os.path.abspath(sys.argv[3]))
    if os.environ.get("NM_TEST_NAMESPACES") != "1":
        os.environ["NM_TEST_NAMESPACES"] = "1"
        os.execvp("unshare", ["unshare", "-mn", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    SCRIPT, TOOL_DIR = arguments(sys.argv)
    private_system()
    claim_address()
    PEER = peer_namespace()
    try:
        unittest.main(argv=sys.argv[:1], verbosity=2)
    finally:
        stop_nm()
        PEER.kill()
