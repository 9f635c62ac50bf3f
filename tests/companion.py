"""What the companion's tests share: the companion and the tool named on the
command line, and a network namespace for the far ends of their veth pairs."""

import os
import shlex
import subprocess
import tempfile
import time


def arguments(argv):
    """The companion's path from argv[1], and a directory for the
    front of PATH that holds the tool of argv[2] as metadata-ipv6."""
    tool_dir = tempfile.mkdtemp()
    os.symlink(os.path.abspath(argv[2]), os.path.join(tool_dir, "metadata-ipv6"))
    return os.path.abspath(argv[1]), tool_dir


def emulator():
    """What runs the companion, from COMPANION_EMULATOR (split as the shell
    would): an arm64 build's under qemu-user; nothing for a native one."""
    return shlex.split(os.environ.get("COMPANION_EMULATOR", ""))


def peer_namespace():
    """A process in a network namespace of its own, once it has it: it holds
    the far ends of the veth pairs, so that the near ends get carrier."""
    peer = subprocess.Popen(["unshare", "-n", "sleep", "infinity"])
    while os.readlink("/proc/%d/ns/net" % peer.pid) == os.readlink("/proc/self/ns/net"):
        time.sleep(0.01)
    return peer
