"""Serves the real executable responses derived from valid ones by seeded
random mutations, and checks that each run ends in one orderly outcome.

Usage: unshare -rn python3 mutation_campaign.py [--count N] [--prefix-step K]
                                                [--seconds S] [--seed SEED] COMMAND...

Every prefix (or every Kth) of each valid response is served too. The seed is printed; pass
it back with --seed to replay a run.
"""

import argparse
import os
import random
import re
import subprocess
import sys
import time

from fake_metadata import READ, SAMPLE, Service, chunked, claim_address, response


HTTP_ERROR = re.compile(
    rb"HTTP error: (\d+|Could not establish connection|Connection timed out"
    rb"|Failed to write connection|Failed to read connection)\n\Z"
)


def valid_responses(rng):
    return [
        response("200 OK", SAMPLE, ["Content-Type: text/yaml"]),
        response("200 OK", chunked(SAMPLE, lambda: rng.randint(1, 40)), ["Transfer-Encoding: chunked"]),
        b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + SAMPLE,
        response("404 Not Found", b"not here"),
        response("200 OK", SAMPLE.replace(b"ipv6", b"ipv4")),
    ]


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(data) + 1)
        kind = rng.choice(("flip", "insert", "delete"))
        if kind == "flip" and at < len(data):
            data[at] ^= 1 << rng.randrange(8)
        elif kind == "insert":
            data[at:at] = rng.choice(
                [bytes([rng.randrange(256)]), b"\r\n", b":", b" ", b"0", b"9" * rng.randint(1, 30)]
            )
        else:
            del data[at : at + rng.randint(1, 8)]
    return bytes(data)


def orderly(stdout, status):
    """Exactly one of the tool's outputs, with its exit status."""
    if status == 0:
        # Three values as YAML gave them, which may hold spaces themselves.
        return stdout.endswith(b"\n") and stdout.count(b" ") >= 2
    if status != 1:
        return False
    if stdout.startswith(b"config not found: "):
        return stdout.endswith(b"\n")
    if stdout.startswith(b"YAML error: "):
        return stdout.endswith(b"\n") and stdout.count(b"\n") == 1
    return HTTP_ERROR.match(stdout) is not None


# Under ASan or valgrind (MEMORY_CHECKER=1), a declared length too large to
# hold aborts in the allocator where the normal one makes new throw, which the
# tool reports as a read error. Such runs are counted, not failed.
CANNOT_THROW = (
    b"allocator is out of memory",
    b"exceeds maximum supported size",
    b"cannot throw exceptions",
)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=2000, help="random mutations to serve")
    parser.add_argument("--prefix-step", type=int, default=1, help="serve every Nth prefix only")
    parser.add_argument("--seconds", type=float, default=600, help="stop after this long")
    parser.add_argument("--seed", type=int, default=random.SystemRandom().randrange(1 << 32))
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    print(f"seed {args.seed}", flush=True)
    rng = random.Random(args.seed)
    bases = valid_responses(rng)
    cases = [base[:n] for base in bases for n in range(0, len(base), args.prefix_step)]
    cases += [mutate(rng.choice(bases), rng) for _ in range(args.count)]

    claim_address()
    deadline = time.monotonic() + args.seconds
    failures = runs = unchecked = 0
    outcomes = {}
    for case in cases:
        if time.monotonic() > deadline:
            break
        with Service([READ, case]):
            done = subprocess.run(args.command, capture_output=True, timeout=60)
        runs += 1
        if os.environ.get("MEMORY_CHECKER") and any(m in done.stderr for m in CANNOT_THROW):
            unchecked += 1
            continue
        ok = done.stderr == b"" and orderly(done.stdout, done.returncode)
        if not ok:
            failures += 1
            print(f"not orderly: served {case!r}\n  got {done.returncode}, {done.stdout[:300]!r}, "
                  f"{done.stderr[:300]!r}")
        kind = done.stdout.split(b":")[0] if done.returncode else b"subnet line"
        outcomes[kind] = outcomes.get(kind, 0) + 1
    print("outcomes:", {k.decode(errors="replace"): v for k, v in sorted(outcomes.items())})
    if unchecked:
        print(f"{unchecked} runs with a huge declared length left unchecked under the memory checker")
    print(f"{runs - failures - unchecked} passed, {failures} failed")
    return 1 if failures or runs == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
