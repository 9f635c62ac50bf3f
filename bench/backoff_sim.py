"""Simulates a fleet of servers retrying the metadata service through an
outage, to choose the companion's retry backoff.

Usage: python3 bench/backoff_sim.py [--seed N]
       (more: --servers, --boot-window, --recovery R [R ...], --bound S,
        --fail-latency S, --caps C [C ...]; see --help)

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
        "last10": last10 / min(10, recovery),
        "after_peak": max(after) if after else 0,
        "requests": sum(buckets),
        "max": waits[-1] if waits else 0.0,
        "p99": p99,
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
        print(f"| {name} | {b['peak']} | {b['outage_peak']} | {b['last10']:.0f} "
              f"| {b['after_peak']} | {b['requests']} "
              f"| {b['max']:.1f} / {b['p99']:.1f} | {r['gave_up']} "
              f"| {u['max']:.1f} / {u['p99']:.1f} |")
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
    args = p.parse_args()
    for recovery in args.recovery:
        rows = [(name, simulate(args, name, sleeps, recovery))
                for name, sleeps in policies(args.caps)]
        table(args, recovery, rows)


if __name__ == "__main__":
    main()
