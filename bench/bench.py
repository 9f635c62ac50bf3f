"""Times metadata-ipv6 against the usual ways of doing its job, inside a
private network namespace with a fast stand-in service.

Usage: unshare -rn python3 bench.py TOOL BENCH-BUILD-DIR
(bench/run builds everything and calls this.)
"""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from fake_metadata import claim_address, response  # noqa: E402

URL = "http://169.254.169.254/hetzner/v1/metadata/network-config"
YQ = (
    "first(.config[] as $i | $i.subnets[]? | select(has(\"ipv6\"))"
    ' | "\\($i.name) \\(.address) \\(.gateway)")'
)


def interface(i, ipv6):
    subnets = [f"      - type: dhcp\n        ipv4: true\n"]
    if ipv6:
        subnets.append(
            f"      - type: static\n        address: 2001:db8:{i:x}::1/64\n"
            f"        gateway: fe80::1\n        ipv6: true\n"
        )
    return (
        f"  - type: physical\n    name: eth{i}\n    mac_address: \"96:00:00:{i >> 16 & 255:02x}:{i >> 8 & 255:02x}:{i & 255:02x}\"\n"
        f"    subnets:\n" + "".join(subnets)
    )


def generated(megabytes, ipv6_last):
    """A document of about that size, the IPv6 subnet (if any) in the last interface."""
    parts, size, i = ["version: 1\nconfig:\n"], 0, 0
    while size < megabytes << 20:
        parts.append(interface(i, False))
        size += len(parts[-1])
        i += 1
    parts.append(interface(i, ipv6_last))
    return "".join(parts).encode()


def contenders(tool, build):
    return {
        "metadata-ipv6": tool,
        "curl -s (fetch only)": f"curl -s {URL}",
        "curl -s | yq": f"curl -s {URL} | yq -r '{YQ}'",
        "python3 urllib + PyYAML": f"/usr/bin/python3 {HERE}/urllib_pyyaml.py",
        "floor (C, no parsing)": f"{build}/floor",
    }


def hyperfine(commands, runs, out):
    """Medians by name. Commands without a pipe run with --shell=none, so that
    hyperfine's correction for the shell's start-up does not swamp a few
    milliseconds; a pipeline needs the shell."""
    medians = {}
    for shell in ("none", "default"):
        batch = {n: c for n, c in commands.items() if ("|" in c) == (shell == "default")}
        if not batch:
            continue
        args = ["hyperfine", "--style", "none", "-i", "--warmup", "1" if runs else "5", "--export-json", out]
        args += ["--runs", str(runs)] if runs else ["--min-runs", "30"]
        args += ["--shell=none"] if shell == "none" else []
        for name, command in batch.items():
            args += ["-n", name, command]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        medians.update({r["command"]: r["median"] for r in json.load(open(out))["results"]})
    return medians


def wait_until_serving():
    """The first contender must not race the stand-in's start-up."""
    for _ in range(100):
        try:
            with socket.create_connection(("169.254.169.254", 80), timeout=5) as conn:
                conn.sendall(b"GET / HTTP/1.1\r\n\r\n")
                while conn.recv(1 << 20):
                    pass
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the stand-in service does not answer")


def peak_rss_kib(command):
    done = subprocess.run(["/usr/bin/time", "-v", command], capture_output=True, text=True)
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1))


def instructions(command, workdir):
    out = os.path.join(workdir, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", command],
                   capture_output=True, check=False)
    with open(out) as f:
        return int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))


def main(tool, build):
    with open(os.path.join(HERE, "..", "examples", "network-config.yaml"), "rb") as f:
        sample = f.read()
    documents = [
        ("sample", sample, None),
        ("1 MB", generated(1, True), 5),
        ("10 MB", generated(10, True), 3),
        ("10 MB, no IPv6", generated(10, False), 3),
    ]
    claim_address()
    work = tempfile.mkdtemp()
    rows, rss, ir = [], {}, None
    for label, document, runs in documents:
        path = os.path.join(work, "response")
        with open(path, "wb") as f:
            f.write(response("200 OK", document))
        service = subprocess.Popen([f"{build}/serve", path])
        try:
            wait_until_serving()
            medians = hyperfine(contenders(tool, build), runs, os.path.join(work, "times.json"))
            rss[label] = peak_rss_kib(tool)
            if label == "sample":
                ir = instructions(tool, work)
        finally:
            service.kill()
            service.wait()
        rows.append((label, len(document), medians))
        print(f"measured {label}", file=sys.stderr, flush=True)

    names = list(contenders(tool, build))
    print("| document | " + " | ".join(names) + " |")
    print("|---" * (len(names) + 1) + "|")
    for label, size, medians in rows:
        ours = medians["metadata-ipv6"]
        cells = [f"{medians[n] * 1000:.2f} ms ({medians[n] / ours:.2f}×)" for n in names]
        print(f"| {label} ({size / 1e6:.2f} MB) | " + " | ".join(cells) + " |")
    print()
    print("metadata-ipv6 peak RSS: " + ", ".join(f"{k} {v / 1024:.1f} MiB" for k, v in rss.items()))
    stripped = os.path.join(work, "stripped")
    subprocess.run(["strip", "-o", stripped, tool], check=True)
    print(f"stripped executable: {os.path.getsize(stripped) / 1024:.0f} KiB")
    print(f"instructions for the sample document (callgrind): {ir:,}")
    (_, size1, one), (_, size10, ten) = rows[1], rows[2]
    print(f"1 MB -> 10 MB: size x{size10 / size1:.1f}, time x{ten['metadata-ipv6'] / one['metadata-ipv6']:.1f}, "
          f"peak RSS x{rss['10 MB'] / rss['1 MB']:.1f}")
    sample_row = rows[0][2]
    print(f"sample: {sample_row['metadata-ipv6'] / sample_row['curl -s (fetch only)']:.2f}× curl -s, "
          f"{sample_row['metadata-ipv6'] / sample_row['floor (C, no parsing)']:.2f}× the floor")


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
