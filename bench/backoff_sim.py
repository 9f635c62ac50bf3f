"""Simulates a fleet of servers retrying the metadata service through an
outage, to choose the companion's retry backoff.

Usage: python3 bench/backoff_sim.py [--seed N]
       (more: --servers, --boot-window, --recovery R [R ...], --bound S,
        --fail-latency S, --caps C [C ...], --link-delay LO HI; see --help)

Model: SERVERS boot uniformly at random in [0, BOOT_WINDOW) and make their
first request at boot. The service is down from 0 until R: a request that
starts before R fails after FAIL_LATENCY s (default 0, a refused
connection), even if R comes while it waits. From R on it answers at once,
and that request configures the server. The service never slows or fails
under load here, so request rates are the load it would be offered, not
what it could bear.

A server makes no request that would start more than BOUND s after its boot;
if it had not succeeded by then it gave up. Each policy is also run without
a bound, so slow recoveries show instead of being cut off.

Columns, per policy (rates in requests per second over 1 s buckets):
  peak          busiest second of the whole run
  outage peak   busiest second that lies wholly before R
  last 10 s     mean rate over [R-10, R): what meets the service as it returns
  after-R peak  busiest second from R on: the burst of waiting servers
  requests      all requests made
  after R       seconds from R until configured, max / p99 (nearest rank),
                over servers that booted before R and did not give up
  gave up       servers whose bound ended before a request reached a healthy
                service
Jitter: "equal" sleeps uniform in [d/2, d], "full" uniform in [0, d], where d
is the delay without jitter: 0.5 s, doubling after each failure, up to the cap.

A second set of tables, for R = 0 (a healthy service) and each R above, adds
a link that is not up yet: each server's link comes up U s after its boot, U
uniform in [LO, HI] (default 0-5 s). A try before then fails at once without
leaving the server, so it is no request to the service and is counted apart,
as a local try. With the companion's backoff (cap 8 s, equal jitter), three
policies:
  old           every failure, local or not, advances the backoff
  new           a local failure is tried again after 0.25-0.5 s and leaves
                the backoff as it was; failures at the service back off as old
  reference     the first try waits for the link: no local tries at all
Here the last try is made at the bound, as the companion makes it, and a
server draws the same backoff under every policy, so with --link-delay 0 0
the three rows agree. Besides the columns above:
  local tries          tries that failed before the link was up
  ready to configured  seconds from when a try could first succeed (the
                       later of link-up and R) until configured: max, p99
                       (nearest rank) and mean, over servers that did not
                       give up
"""

import argparse
import math
import random


def fixed(interval):
    def sleeps(rng):
        while True:
            yield interval

    return sleeps


def exponential(base, cap, jitter):
    def sleeps(rng):
        d = base
        while True:
            if jitter == "equal":
                yield d / 2 + rng.random() * d / 2
            else:
                yield rng.random() * d
            d = min(cap, d * 2)

    return sleeps


def policies(caps):
    out = [("fixed 10 s, no jitter", fixed(10.0))]
    for jitter in ("equal", "full"):
        for cap in caps:
            out.append((f"exp 0.5 s, cap {cap:g} s, {jitter} jitter",
                        exponential(0.5, float(cap), jitter)))
    return out


def simulate(args, name, sleeps, recovery):
    """One pass per server; the bounded run is the unbounded one with the
    requests after the bound dropped, so both see the same random draws."""
    # Boot times come from the seed alone, so every policy meets the same fleet.
    boot_rng = random.Random(f"boot-{args.seed}")
    boots = [boot_rng.random() * args.boot_window for _ in range(args.servers)]
    rng = random.Random(f"jitter-{args.seed}-{name}")
    bound = args.bound if args.bound > 0 else math.inf
    horizon = int(recovery + args.bound + args.boot_window + 3600) + 2
    buckets = {True: [0] * horizon, False: [0] * horizon}
    waits = {True: [], False: []}
    gave_up = 0
    for t0 in boots:
        # Sums of 10 s sleeps must still land on a bound of 120 s, not past it.
        deadline = t0 + bound + 1e-9
        t = t0
        it = sleeps(rng)
        while True:
            within = t <= deadline
            b = int(t)
            buckets[False][b] += 1
            if within:
                buckets[True][b] += 1
            if t >= recovery:
                break
            t += args.fail_latency + next(it)
        if t0 < recovery:
            wait = t - recovery
            waits[False].append(wait)
            if within:
                waits[True].append(wait)
        if not within:
            gave_up += 1
    return {bounded: summarize(buckets[bounded], waits[bounded], recovery)
            for bounded in (True, False)} | {"gave_up": gave_up}


def summarize(buckets, waits, recovery):
    before = buckets[:int(math.floor(recovery))]
    after = buckets[int(math.ceil(recovery)):]
    lo = recovery - 10
    # Whole buckets only; R and R-10 are whole seconds in every run shown.
    last10 = sum(buckets[max(0, int(math.ceil(lo))):int(math.floor(recovery))])
    waits.sort()
    p99 = waits[max(0, math.ceil(0.99 * len(waits)) - 1)] if waits else 0.0
    return {
        "peak": max(buckets),
        "outage_peak": max(before) if before else 0,
        "last10": last10 / min(10, recovery) if recovery > 0 else None,
        "after_peak": max(after) if after else 0,
        "requests": sum(buckets),
        "max": waits[-1] if waits else 0.0,
        "p99": p99,
        "mean": sum(waits) / len(waits) if waits else 0.0,
    }


def table(args, recovery, rows):
    bound = f"{args.bound:g} s bound" if args.bound > 0 else "no bound"
    print(f"### Recovery at R = {recovery:g} s ({args.servers} servers booting "
          f"in {args.boot_window:g} s, failed try {args.fail_latency:g} s, "
          f"seed {args.seed})\n")
    print(f"| policy | peak | outage peak | last 10 s | after-R peak | requests "
          f"| after R max / p99 ({bound}) | gave up | after R max / p99 (no bound) |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|")
    for name, r in rows:
        b, u = r[True], r[False]
        last10 = f"{b['last10']:.0f}" if b["last10"] is not None else "-"
        print(f"| {name} | {b['peak']} | {b['outage_peak']} | {last10} "
              f"| {b['after_peak']} | {b['requests']} "
              f"| {b['max']:.1f} / {b['p99']:.1f} | {r['gave_up']} "
              f"| {u['max']:.1f} / {u['p99']:.1f} |")
    print()


# The companion's backoff: 0.5 s doubling to 8 s, equal jitter.
CAP = 8.0
LINK_POLICIES = [
    ("old: every failure backs off", "old"),
    ("new: local failure retried in 0.25-0.5 s", "new"),
    ("reference: first try at link-up", "reference"),
]


def simulate_link(args, mode, recovery):
    """Like simulate, with each server's link coming up U s after its boot;
    the companion runs from boot and makes its last try at the bound."""
    boot_rng = random.Random(f"boot-{args.seed}")
    boots = [boot_rng.random() * args.boot_window for _ in range(args.servers)]
    link_rng = random.Random(f"link-{args.seed}")
    lo, hi = args.link_delay
    ups = [t0 + lo + link_rng.random() * (hi - lo) for t0 in boots]
    bound = args.bound if args.bound > 0 else math.inf
    horizon = int(recovery + args.bound + args.boot_window + hi + 3600) + 2
    buckets = [0] * horizon
    waits = []
    local = gave_up = 0
    for i, (t0, up) in enumerate(zip(boots, ups)):
        # Each server draws its backoff from a stream of its own, the same
        # under every policy, so that rows differ by policy and not by luck.
        jitter = random.Random(f"link-jitter-{args.seed}-{i}")
        quick = random.Random(f"link-quick-{args.seed}-{i}")
        deadline = t0 + bound
        t = min(up, deadline) if mode == "reference" else t0
        d = 0.5
        while True:
            if t < up:
                # Refused or unreachable before leaving the server: the
                # service never sees it.
                local += 1
                end = t
            else:
                buckets[int(t)] += 1
                if t >= recovery:
                    waits.append(t - max(recovery, up))
                    break
                end = t + args.fail_latency
            if end >= deadline:
                gave_up += 1
                break
            if t < up and mode == "new":
                # Nothing to spare the service from, so wait little and keep
                # the backoff for when requests reach it.
                s = 0.25 + quick.random() * 0.25
            else:
                s = d / 2 + jitter.random() * d / 2
                d = min(CAP, d * 2)
            t = min(end + s, deadline)
    return summarize(buckets, waits, recovery) | {"local": local,
                                                   "gave_up": gave_up}


def link_table(args, recovery, rows):
    lo, hi = args.link_delay
    bound = f"{args.bound:g} s bound" if args.bound > 0 else "no bound"
    print(f"### Link up {lo:g}-{hi:g} s after boot, recovery at R = "
          f"{recovery:g} s ({args.servers} servers booting in "
          f"{args.boot_window:g} s, failed try {args.fail_latency:g} s, "
          f"cap {CAP:g} s, {bound}, seed {args.seed})\n")
    print("| policy | peak | outage peak | last 10 s | after-R peak | requests "
          "| local tries | ready to configured max / p99 / mean | gave up |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|")
    for name, r in rows:
        outage = r["outage_peak"] if recovery >= 1 else "-"
        last10 = f"{r['last10']:.0f}" if r["last10"] is not None else "-"
        print(f"| {name} | {r['peak']} | {outage} | {last10} "
              f"| {r['after_peak']} | {r['requests']} | {r['local']} "
              f"| {r['max']:.2f} / {r['p99']:.2f} / {r['mean']:.2f} "
              f"| {r['gave_up']} |")
    print()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--servers", type=int, default=10000)
    p.add_argument("--boot-window", type=float, default=60.0)
    p.add_argument("--recovery", type=float, nargs="+", default=[30.0, 60.0, 120.0])
    p.add_argument("--bound", type=float, default=120.0,
                   help="seconds from boot after which no request starts; 0: none")
    p.add_argument("--fail-latency", type=float, default=0.0,
                   help="seconds a failed try takes before the sleep")
    p.add_argument("--caps", type=float, nargs="+", default=[2, 4, 8, 16, 32])
    p.add_argument("--link-delay", type=float, nargs=2, default=[0.0, 5.0],
                   metavar=("LO", "HI"),
                   help="each server's link comes up uniformly LO-HI s after boot")
    args = p.parse_args()
    for recovery in args.recovery:
        rows = [(name, simulate(args, name, sleeps, recovery))
                for name, sleeps in policies(args.caps)]
        table(args, recovery, rows)
    # R = 0 too: a healthy service is the usual boot, and there only the
    # link keeps a server waiting.
    for recovery in sorted({0.0, *args.recovery}):
        rows = [(name, simulate_link(args, mode, recovery))
                for name, mode in LINK_POLICIES]
        link_table(args, recovery, rows)


if __name__ == "__main__":
    main()
