"""Writes the fuzz-rtnl seeds: one dump each of links, IPv6 addresses, IPv6
routes and nexthops, as the kernel sends them, from a namespace holding
two links, an altname, a peer address, multipath, a nexthop group and a
blackhole.

Usage: unshare -rn python3 tests/rtnl_seeds.py tests/fuzz-rtnl-corpus
"""

import os
import socket
import struct
import subprocess
import sys

out = sys.argv[1]
def ip(*a): subprocess.run(["ip", *a], check=True)
ip("link", "set", "lo", "up")
ip("link", "add", "eth0", "type", "veth", "peer", "name", "p0"); ip("link", "set", "eth0", "up")
ip("link", "property", "add", "dev", "eth0", "altname", "uplink0")
ip("link", "add", "eth1", "type", "veth", "peer", "name", "p1"); ip("link", "set", "p0", "up"); ip("link", "set", "p1", "up"); ip("link", "set", "eth1", "up")
ip("-6", "addr", "add", "2001:db8:4f1:a7::1/64", "dev", "eth0", "nodad", "noprefixroute")
ip("-6", "addr", "add", "2001:db8:4f1:a7::2", "peer", "2001:db8:4f1:a7::3/64", "dev", "eth1", "nodad", "valid_lft", "3000", "preferred_lft", "2000")
ip("-6", "route", "add", "default", "via", "fe80::1", "dev", "eth0", "metric", "1023", "proto", "166", "pref", "high")
ip("-6", "route", "add", "2001:db8:9::/48", "nexthop", "via", "fe80::2", "dev", "eth0", "nexthop", "via", "fe80::3", "dev", "eth1")
ip("nexthop", "add", "id", "7", "via", "fe80::4", "dev", "eth1")
ip("nexthop", "add", "id", "8", "via", "fe80::5", "dev", "eth0")
ip("nexthop", "add", "id", "9", "group", "7/8")
ip("nexthop", "add", "id", "10", "blackhole")
ip("-6", "route", "add", "2001:db8:a::/48", "nhid", "9")
ip("-6", "route", "add", "unreachable", "2001:db8:b::/48", "metric", "4000")
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
s.bind((0, 0))
def dump(name, t, body):
    msg = struct.pack("=IHHII", 16 + len(body), t, 0x301, 1, 0) + body
    s.send(msg)
    chunks = []
    while True:
        d = s.recv(65536)
        i, end = 0, False
        while i + 16 <= len(d):
            n, typ = struct.unpack("=IH", d[i:i+6])
            if typ in (2, 3): end = True
            i += (n + 3) & ~3
        if not end or len(d) > 40: chunks.append(d)
        if end: break
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"".join(chunks))
dump("links", 18, struct.pack("=BxHiII", 0, 0, 0, 0, 0))
dump("addresses", 22, struct.pack("=BBBBI", 10, 0, 0, 0, 0))
dump("routes", 26, struct.pack("=BBBBBBBBI", 10, 0, 0, 0, 0, 0, 0, 0, 0))
dump("nexthops", 106, struct.pack("=BBBBI", 0, 0, 0, 0, 0))
