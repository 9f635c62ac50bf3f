"""The keeper's cost for a storm of another link's route events: CPU time
and memory of each keeper named, while 20,000 routes are added to eth1 and
removed again (40,000 events), with ours on eth0 to keep.

Usage: unshare -rnm python3 bench/keeper.py TOOL NAME=COMMAND...
Each COMMAND is run as the keeper (split on blanks), with TOOL on PATH.
"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from companion import peer_namespace  # noqa: E402
from fake_metadata import SAMPLE, Service, claim_address, ok  # noqa: E402

ROUTES = 20000
TICK = os.sysconf("SC_CLK_TCK")


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def tree(pid):
    """pid and all its descendants."""
    pids, children = [pid], {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except OSError:
                pass
    for p in pids:
        pids += children.get(p, [])
    return pids


def cpu(pids):
    """Seconds of CPU of these processes and of the children they reaped."""
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15])
        except OSError:
            pass
    return total / TICK


def memory(pids, key):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/status" % p) as f:
                total += next(int(line.split()[1]) for line in f if line.startswith(key + ":"))
        except (OSError, StopIteration):
            pass
    return total / 1024


def measure(command, path):
    subprocess.run(["rm", "-rf", "/run/metadata-ipv6"])
    for name in ("eth0", "eth1"):
        subprocess.run(["ip", "link", "del", name], capture_output=True)
        ip("link", "add", name, "type", "veth", "peer", "name", "peer-" + name)
        ip("link", "set", "peer-" + name, "netns", str(PEER.pid))
        subprocess.run(["nsenter", "-t", str(PEER.pid), "-n", "ip", "link", "set", "peer-" + name, "up"], check=True)
        ip("link", "set", name, "up")
    env = {"PATH": path, "METADATA_IPV6_MANAGER": "none", "METADATA_IPV6_RETRY_SECONDS": "30"}
    with Service(ok(SAMPLE)), tempfile.TemporaryFile("w+") as out:
        keeper = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 30
        while "eth0: address" not in (out.seek(0) or out.read()):
            if time.monotonic() > deadline or keeper.poll() is not None:
                raise SystemExit("keeper did not start: " + (out.seek(0) or out.read()))
            time.sleep(0.1)
        time.sleep(2)
        before = cpu(tree(keeper.pid))
        with tempfile.NamedTemporaryFile("w") as add, tempfile.NamedTemporaryFile("w") as delete:
            for i in range(ROUTES):
                add.write("route add 2001:db8:1:%x::/64 dev eth1\n" % i)
                delete.write("route del 2001:db8:1:%x::/64 dev eth1\n" % i)
            add.flush()
            delete.flush()
            ip("-6", "-batch", add.name)
            ip("-6", "-batch", delete.name)
        time.sleep(5)  # whatever the storm left to do
        pids = tree(keeper.pid)
        used, peak = cpu(pids) - before, memory(pids[:1], "VmHWM")
        rss = memory(pids, "VmRSS")
        keeper.terminate()
        keeper.wait(10)
    return used, peak, rss, len(pids)


if __name__ == "__main__":
    tool_dir = tempfile.mkdtemp()
    os.symlink(os.path.abspath(sys.argv[1]), os.path.join(tool_dir, "metadata-ipv6"))
    path = tool_dir + ":/usr/sbin:/usr/bin:/sbin:/bin"
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    claim_address()
    PEER = peer_namespace()
    try:
        print("| keeper | CPU for %d route events | peak RSS of the keeper | RSS with its children (processes) |" % (2 * ROUTES))
        print("|---|---|---|---|")
        for keeper in sys.argv[2:]:
            name, command = keeper.split("=", 1)
            used, peak, rss, count = measure(command.split(), path)
            print("| %s | %.2f s | %.1f MB | %.1f MB (%d) |" % (name, used, peak, rss, count))
    finally:
        PEER.kill()
