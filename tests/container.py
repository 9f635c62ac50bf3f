"""Boots a cached Debian tree of boot_tree.sh under systemd-nspawn, its eth0
one end of a veth pair whose other end, here, carries the metadata address
(and fe80::1, the sample document's gateway): on the link's 169.254.0.0/16,
or behind a DHCP server's router address as on a cloud without public IPv4
on the link-local net.

Needs root and namespaces of its own: isolate() re-runs the calling program
under unshare, in workers side by side, so that every mount, link and process
each makes ends with it.
Each boot starts from a fresh overlay on the cached tree; a setup function
puts the software under test and any configuration into it before boot.
Loop devices belong to the whole machine: a boot that needs them gets its
own, and the machine's set of them is put back as it was after it.
"""

import fcntl
import grp
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# With --keep-unit, nspawn puts a container in its own caller's cgroup: two
# containers side by side would have their systemd manage the same
# /system.slice. Each gets a cgroup of its own in every hierarchy there is.
CGROUP_HIERARCHIES = (
    ("/sys/fs/cgroup",)  # unified only
    if os.path.exists("/sys/fs/cgroup/cgroup.procs")
    else ("/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd")  # hybrid, as here
)
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
LINK = "md0"  # our end of the pair
LOOP_CTL_ADD, LOOP_CTL_REMOVE = 0x4C80, 0x4C81
METADATA = "169.254.169.254"
# The DHCP server's net: our end is its router, and the metadata address sits
# behind it, not on the link.
DHCP_ROUTER, DHCP_FIRST, DHCP_LAST = "192.0.2.1", "192.0.2.10", "192.0.2.20"
UDHCPD = """interface %s
start %s
end %s
lease_file %s/udhcpd.leases
pidfile %s/udhcpd.pid
opt router %s
opt subnet 255.255.255.0
"""

# What the README has an image's users add: systemd 252 plans the boot before
# systemd-sysext merges the image, so the unit it brings needs a start of its
# own. Its directory changed with the merge, so systemd finds it without a
# reload.
SYSEXT_STARTER = """[Unit]
Description=Start metadata-ipv6.service from its system extension
After=systemd-sysext.service
Before=network-online.target

[Service]
Type=oneshot
ExecStart=systemctl start --no-block metadata-ipv6.service

[Install]
WantedBy=multi-user.target
"""


def isolate(releases, jobs):
    """Builds the trees of releases, then runs the calling program again in
    jobs workers side by side, each PID 1 of private mount, network and PID
    namespaces, so that each has its own links and metadata address and
    every mount, link and process it makes ends with it. In a worker it
    returns {release: cached tree's path}; in the caller it returns only
    when all have ended, with the first failing status, if any."""
    if os.getpid() == 1 and "BOOT_TREES" in os.environ:
        # nspawn keeps state under /run and asks for a bus when it finds one.
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return dict(pair.split("=", 1) for pair in os.environ["BOOT_TREES"].split())
    # Two at a time: each mostly waits for the mirror or for dpkg.
    start, builds, trees = time.monotonic(), [], []
    for release in releases:
        if len(builds) >= 2:
            trees.append(_built(*builds.pop(0)))
        command = [os.path.join(HERE, "boot_tree.sh"), release]
        builds.append((release, subprocess.Popen(command, stdout=subprocess.PIPE, text=True)))
    trees += [_built(*build) for build in builds]
    sys.stderr.write("trees ready in %.0f s\n" % (time.monotonic() - start))
    os.environ["BOOT_TREES"] = " ".join(trees)
    argv = [sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]]
    unshare = ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc"]
    # A worker is PID 1 of its namespace and takes no SIGTERM: if this ends
    # early, each is killed with its unshare.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    workers = []
    try:
        for _ in range(jobs):
            workers.append(subprocess.Popen([*unshare, *argv]))
        return next((status for status in [w.wait() for w in workers] if status), 0)
    finally:
        for worker in workers:
            worker.kill()


def _built(release, build):
    tree = build.communicate()[0].strip()
    if build.returncode:
        sys.exit("boot_tree.sh %s: status %d" % (release, build.returncode))
    return "%s=%s" % (release, tree)


def install_deb(deb, enable=True):
    """A setup step: installs the package and, unless told not to, enables
    the unit the way a user would."""

    def setup(container):
        subprocess.run(["dpkg", "--root", container.root, "--install", deb], check=True, stdout=subprocess.DEVNULL)
        if enable:
            container.systemctl("enable", "metadata-ipv6.service")

    return setup


def loop_devices():
    """Each loop device's name, and whether a file is attached to it."""
    names = [name for name in os.listdir("/sys/block") if re.fullmatch(r"loop\d+", name)]
    return {name: os.path.exists("/sys/block/%s/loop/backing_file" % name) for name in names}


def loop_nodes():
    """The machine's loop devices and their /dev nodes, by name."""
    return sorted(loop_devices()), sorted(name for name in os.listdir("/dev") if re.fullmatch(r"loop\d+", name))


def install_sysext(raw):
    """A setup step: the system extension image in place of a package, merged
    at boot, and the unit started the way the README says."""

    def setup(container):
        path = os.path.join(container.root, "var/lib/extensions/metadata-ipv6.raw")
        os.makedirs(os.path.dirname(path))
        shutil.copyfile(raw, path)
        container.write("/etc/systemd/system/metadata-ipv6-sysext.service", SYSEXT_STARTER)
        container.systemctl("enable", "systemd-sysext.service", "metadata-ipv6-sysext.service")
        container.pass_loop_devices(path)

    return setup


def wait_for(what, check, timeout, interval=0.2):
    """check()'s first true result, polled until timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while not (result := check()):
        if time.monotonic() > deadline:
            raise AssertionError("no %s within %s s" % (what, timeout))
        time.sleep(interval)
    return result


class Container:
    """with Container(tree, setup) as c: c.boot(); c.run(...)"""

    def __init__(self, tree, *setups, dhcp=False):
        self.tree, self.setups, self.dhcp = tree, setups, dhcp
        self.dir = self.root = self.console = self.holder = self.nspawn = self.pid = self.udhcpd = self.started = None
        self.options, self.image, self.loops = [], None, None  # for systemd-nspawn; loop devices before
        self.events, self.monitor = [], None  # (time.monotonic(), line) of `ip -o monitor` in the container
        self.cgroups = []  # the container's own, in each cgroup hierarchy
        self.links = []  # added on our side
        self.routers = {}  # link-local address -> event that stops its advertisements

    def __enter__(self):
        try:
            self._prepare()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _prepare(self):
        self.dir = tempfile.mkdtemp(dir="/run")
        self.root = os.path.join(self.dir, "root")
        for name in ("upper", "work", "root"):
            os.mkdir(os.path.join(self.dir, name))
        options = "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (self.tree, self.dir, self.dir)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options, self.root], check=True)
        # The container's network namespace, held open by a process of ours:
        # nspawn would need udev to move a link in itself.
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        ours = os.readlink("/proc/self/ns/net")
        wait_for("network namespace", lambda: os.readlink("/proc/%d/ns/net" % self.holder.pid) != ours, 10, 0.02)
        self.ip("link", "add", LINK, "type", "veth", "peer", "name", "eth0", "netns", str(self.holder.pid))
        if self.dhcp:
            self.ip("addr", "add", DHCP_ROUTER + "/24", "dev", LINK)
            self.ip("addr", "add", METADATA + "/32", "dev", LINK)
        else:
            self.ip("addr", "add", METADATA + "/16", "dev", LINK)
        self.ip("addr", "add", "fe80::1/64", "dev", LINK, "nodad")
        # Up, so that eth0 has carrier and its addresses get through duplicate address detection.
        self.ip("link", "set", LINK, "up")
        if self.dhcp:
            config = os.path.join(self.dir, "udhcpd.conf")
            with open(config, "w") as f:
                f.write(UDHCPD % (LINK, DHCP_FIRST, DHCP_LAST, self.dir, self.dir, DHCP_ROUTER))
            open(os.path.join(self.dir, "udhcpd.leases"), "w").close()
            self.udhcpd = subprocess.Popen(["busybox", "udhcpd", "-f", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.monitor = subprocess.Popen(
            ["nsenter", "--net=/proc/%d/ns/net" % self.holder.pid, "ip", "-o", "monitor", "address", "route", "rule", "nexthop", "neigh"],
            stdout=subprocess.PIPE,
            text=True,
        )
        self.watcher = threading.Thread(target=self._watch, daemon=True)
        self.watcher.start()
        for setup in self.setups:
            setup(self)

    def advertise(self, router):
        """Router advertisements from router (a link-local address, added
        here) every second, without prefixes or DHCPv6 flags: only a
        default router for eth0, for 30 minutes."""
        if router != "fe80::1":
            self.ip("addr", "add", router + "/64", "dev", LINK, "nodad")
        self.routers[router] = threading.Event()
        threading.Thread(target=self._advertise, args=(router, self.routers[router]), daemon=True).start()

    def _advertise(self, router, stop):
        index = socket.if_nametoindex(LINK)
        # /sys shows another network namespace's links.
        link = json.loads(subprocess.run(["ip", "-j", "link", "show", "dev", LINK], capture_output=True, check=True).stdout)
        mac = bytes.fromhex(link[0]["address"].replace(":", ""))
        with socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
            s.bind((router, 0, 0, index))
            while not stop.is_set():
                # Type 134, hop limit 64, no flags, 1800 s as a router, no
                # reachable or retransmit time; its link-layer address. The
                # kernel fills in the checksum.
                ra = bytes([134, 0, 0, 0, 64, 0]) + (1800).to_bytes(2, "big") + bytes(8) + bytes([1, 1]) + mac
                try:
                    s.sendto(ra, ("ff02::1", 0, 0, index))
                except OSError:  # eth0 not up yet: no carrier here
                    pass
                stop.wait(1)

    def dhcp_silent(self, silent):
        """The DHCP server stops answering, or answers again."""
        self.udhcpd.send_signal(signal.SIGSTOP if silent else signal.SIGCONT)

    def _watch(self):
        for line in self.monitor.stdout:
            self.events.append((time.monotonic(), line.strip()))

    def ip(self, *args):
        """ip on our side, where links added are taken away at the end."""
        if args[:2] == ("link", "add"):
            self.links.append(args[2])
        subprocess.run(["ip", *args], check=True)

    def pass_loop_devices(self, image):
        """Lets systemd in the container attach image. It asks the kernel for
        a free loop device, which is the free one with the lowest number, and
        opens its node: the container's /dev gets the control device and a
        node for each loop device free now, two of them new lest none be."""
        self.image, self.loops = os.stat(image), loop_devices()
        with open("/dev/loop-control", "rb", buffering=0) as control:
            for _ in range(2):
                fcntl.ioctl(control, LOOP_CTL_ADD, -1)
        os.mkdir(os.path.join(self.dir, "dev"))
        for name, bound in loop_devices().items():
            if not bound:
                with open("/sys/block/%s/dev" % name) as f:
                    major, minor = map(int, f.read().split(":"))
                node = os.path.join(self.dir, "dev", name)
                os.mknod(node, stat.S_IFBLK | 0o600, os.makedev(major, minor))
                self.options.append("--bind=%s:/dev/%s" % (node, name))
        self.options.append("--bind=/dev/loop-control")

    def _release_loop_devices(self):
        """Detaches the image if the container left it attached (it asks for
        autoclear, so it should not), removes the loop devices that were not
        there before, those added for it and any the kernel made for it, and
        makes again those that the container's systemd removed."""
        image = "%d:%d %d" % (os.major(self.image.st_dev), os.minor(self.image.st_dev), self.image.st_ino)
        for name, bound in loop_devices().items():
            if bound:
                back = subprocess.run(["losetup", "-n", "-O", "BACK-MAJ:MIN,BACK-INO", "/dev/" + name], capture_output=True, text=True)
                if " ".join(back.stdout.split()) == image:
                    subprocess.run(["losetup", "-d", "/dev/" + name])
        with open("/dev/loop-control", "rb", buffering=0) as control:
            for name in loop_devices().keys() - self.loops.keys():
                for _ in range(10):  # a detach may still be under way
                    try:
                        fcntl.ioctl(control, LOOP_CTL_REMOVE, int(name[len("loop") :]))
                        break
                    except OSError:
                        time.sleep(0.2)
            for name in self.loops.keys() - loop_devices().keys():
                fcntl.ioctl(control, LOOP_CTL_ADD, int(name[len("loop") :]))
        for name in self.loops:
            node = "/dev/" + name
            if not os.path.exists(node):  # devtmpfs makes it, unless /dev is another file system
                with open("/sys/block/%s/dev" % name) as f:
                    major, minor = map(int, f.read().split(":"))
                os.mknod(node, stat.S_IFBLK | 0o660, os.makedev(major, minor))
                os.chown(node, 0, grp.getgrnam("disk").gr_gid)

    def in_link(self, *command):
        """Runs command in the container's network namespace; its output."""
        net = "--net=/proc/%d/ns/net" % self.holder.pid
        return subprocess.run(["nsenter", net, *command], check=True, capture_output=True, text=True).stdout

    def systemctl(self, *args):
        """Offline systemctl on the tree, before boot."""
        subprocess.run(["systemctl", "--root", self.root, "--quiet", *args], check=True)

    def write(self, path, text, mode=0o644):
        path = os.path.join(self.root, path.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as f:
            f.write(text)

    def boot(self):
        # Started inside the link's namespace rather than pointed at it with
        # --network-namespace-path, with which the container's /sys/class/net
        # lists our links instead of its own. So no private network as nspawn
        # sees it: CAP_NET_ADMIN is asked for. Without the BPF filter systemd
        # in the container drops IPAddressDeny=.
        command = ["nsenter", "--net=/proc/%d/ns/net" % self.holder.pid, "systemd-nspawn", "--quiet"]
        command += ["--directory", self.root, "--boot", "--register=no", "--keep-unit", "--link-journal=no"]
        command += ["--capability=CAP_NET_ADMIN", "--system-call-filter=bpf", "--console=read-only", *self.options]
        self.console = os.path.join(self.dir, "console")
        # The unified cgroup hierarchy, as Debian boots since 11, rather than
        # this machine's hybrid one: systemd 262 boots on no other, and 247
        # cannot manage the hybrid one's controllers from a container.
        # /proc/sys/net writable, as on a server: NetworkManager's IPv6
        # settings go there.
        env = dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1", SYSTEMD_NSPAWN_API_VFS_WRITABLE="network")
        self.cgroups = [os.path.join(h, "boot-test-" + os.path.basename(self.dir)) for h in CGROUP_HIERARCHIES if os.path.isdir(h)]
        for cgroup in self.cgroups:
            os.mkdir(cgroup)

        def enter_cgroups():
            for cgroup in self.cgroups:
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                    f.write("0")

        with open(self.console, "w") as console:
            self.started = time.monotonic()
            self.nspawn = subprocess.Popen(
                command, stdin=subprocess.DEVNULL, stdout=console, stderr=console, env=env, preexec_fn=enter_cgroups
            )
        self.pid = wait_for("container init", self._init, 30)

    def _init(self):
        if self.nspawn.poll() is not None:
            with open(self.console) as f:
                raise AssertionError("systemd-nspawn ended with status %d:\n%s" % (self.nspawn.returncode, f.read()))
        with open("/proc/%d/task/%d/children" % (self.nspawn.pid, self.nspawn.pid)) as f:
            children = f.read().split()
        for child in children:
            try:
                with open("/proc/%s/comm" % child) as comm:
                    if comm.read().strip() == "systemd":
                        return int(child)
            except OSError:  # gone already
                pass
        return None

    def show(self, *properties, unit=None):
        """Properties of unit, or of the container's service manager."""
        args = [arg for name in properties for arg in ("-p", name)]
        done = self.run("systemctl", "show", *args, *([unit] if unit else []))
        return dict(line.split("=", 1) for line in done.stdout.splitlines())

    def run(self, *command, check=True, timeout=60):
        """Runs command in all the container's namespaces; the CompletedProcess."""
        done = subprocess.run(
            ["nsenter", "-t", str(self.pid), "-a", *command],
            capture_output=True,
            text=True,
            timeout=timeout,
            env={"PATH": PATH},
        )
        if check and done.returncode != 0:
            raise AssertionError("%s: status %d\n%s%s" % (" ".join(command), done.returncode, done.stdout, done.stderr))
        return done

    def wait_running(self, timeout):
        """Waits for boot to end; the system state, running or degraded."""
        deadline = time.monotonic() + timeout

        def state():
            try:
                left = max(1, deadline - time.monotonic())
                done = self.run("systemctl", "is-system-running", "--wait", check=False, timeout=left)
            except subprocess.TimeoutExpired:
                return None
            return done.stdout.strip() if done.stdout.strip() in ("running", "degraded") else None

        return wait_for("end of boot", state, timeout, 0.5)

    def journal(self, *units):
        args = [arg for unit in units for arg in ("-u", unit)]
        done = self.run("journalctl", "-b", "--no-pager", *args, check=False)
        return done.stdout + done.stderr

    def __exit__(self, *exc):
        for stop in self.routers.values():
            stop.set()
        if self.nspawn:
            self.nspawn.terminate()  # nspawn asks the container to power off
            try:
                self.nspawn.wait(30)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()
        # Our ends of the links, at once: the kernel takes them away with the
        # container's namespace only later, and the next boot adds them again.
        for link in self.links:
            subprocess.run(["ip", "link", "del", link], capture_output=True)
        for process in (self.udhcpd, self.monitor, self.holder):
            if process:
                process.kill()
                process.wait()
        if self.monitor:
            self.watcher.join(5)
            self.monitor.stdout.close()
        for cgroup in self.cgroups:  # what the container's systemd left, deepest first
            for path, _, _ in sorted(os.walk(cgroup), reverse=True):
                for _ in range(10):
                    try:
                        os.rmdir(path)
                        break
                    except OSError:
                        time.sleep(0.2)
        if self.image:
            self._release_loop_devices()
        if self.dir:
            subprocess.run(["umount", self.root], capture_output=True)
            shutil.rmtree(self.dir)
