#!/usr/bin/python3
"""Judges the samples of a soak run (samples.csv of scripts/soak) and prints
the summary; exit status 1 when the run failed. Can be run again on a kept
CSV:  scripts/soak.d/judge.py OUT/samples.csv --warmup 300 --streams 8

Rules (scripts/soak explains the sampling):
- memory: VmRSS of the baseline sample (the steady sample at --warmup
  seconds) against the maximum and the last of all later samples; growth
  above --limit-pct fails. The heap in use is shown beside it, not judged.
- descriptors and threads: every steady sample after the baseline against
  the baseline, zero tolerance. The HTTPS connections of the session
  facade's connection cache are the exception: the transfer library keeps a
  connection per request that ran at the same time as another, and closes
  those the server dropped, so their number moves between 1 and the number
  of threads that use the facade at once (--pool-bound). They are judged
  against that bound instead; every other descriptor kind keeps zero
  tolerance.
- health: at every steady sample after the baseline all streams play, and
  an event poll and a snapshot succeeded since the previous steady sample.
"""
import argparse
import csv
import sys


def kinds(text):
    out = {}
    for word in (text or "").split(";"):
        name, _, count = word.partition("=")
        if name:
            out[name] = int(count)
    return out


def pct(a, b):
    return 100.0 * (a - b) / b if b else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("csv")
    ap.add_argument("--warmup", type=int, required=True, help="baseline time in seconds")
    ap.add_argument("--streams", type=int, required=True)
    ap.add_argument("--limit-pct", type=float, default=5.0)
    ap.add_argument("--pool-bound", type=int, default=3,
                    help="facade users at once: event poller, snapshot taker, stream supervisor")
    ap.add_argument("--driver-status", type=int, default=0)
    ap.add_argument("--control-failures", type=int, default=0)
    ap.add_argument("--driver-out", default="")
    ap.add_argument("--context", default="", help="a line on CPU and load to print")
    a = ap.parse_args()

    rows = list(csv.DictReader(open(a.csv)))
    if not rows:
        print("soak: no samples")
        return 1
    for r in rows:
        for k in r:
            if k not in ("fault", "fd_kinds"):
                try:
                    r[k] = float(r[k]) if k == "load1" else int(float(r[k]))
                except (TypeError, ValueError):
                    r[k] = None
        r["kinds"] = kinds(r["fd_kinds"])
        r["pooled"] = r["kinds"].get("https", 0)
        r["fds_judged"] = r["fds"] - r["pooled"] if r["fds"] is not None else None

    failures = []
    base = next((r for r in rows if r["steady"] == 1 and r["t_s"] == a.warmup), None)
    if base is None:
        failures.append(f"no baseline sample at {a.warmup} s")
        base = rows[0]
    after = [r for r in rows if r["t_s"] > base["t_s"]]
    steady_after = [r for r in after if r["steady"] == 1]
    steady = [base] + steady_after

    rss_base = base["rss_kb"]
    rss_max = max((r["rss_kb"] for r in after), default=rss_base)
    rss_last = after[-1]["rss_kb"] if after else rss_base
    if pct(rss_max, rss_base) > a.limit_pct:
        failures.append(f"memory grew {pct(rss_max, rss_base):.1f} % "
                        f"(max {rss_max} kB against {rss_base} kB at {base['t_s']} s)")
    if pct(rss_last, rss_base) > a.limit_pct:
        failures.append(f"memory grew {pct(rss_last, rss_base):.1f} % at the end ({rss_last} kB against {rss_base} kB)")
    for r in steady_after:
        if r["fds_judged"] > base["fds_judged"]:
            grown = {k: v - base["kinds"].get(k, 0) for k, v in r["kinds"].items()
                     if k != "https" and v > base["kinds"].get(k, 0)}
            failures.append(f"descriptors: {r['fds_judged']} (without pooled HTTPS) at {r['t_s']} s against "
                            f"{base['fds_judged']} at {base['t_s']} s; grown: {grown}")
        if r["threads"] > base["threads"]:
            failures.append(f"threads: {r['threads']} at {r['t_s']} s against {base['threads']} at {base['t_s']} s")
    for r in steady:
        if r["pooled"] > a.pool_bound:
            failures.append(f"{r['pooled']} pooled HTTPS connections at {r['t_s']} s, more than {a.pool_bound}")
    prev = base
    for r in steady_after:
        if r["playing"] != a.streams:
            failures.append(f"only {r['playing']} of {a.streams} streams played at the steady sample of {r['t_s']} s")
        if r["events_ok"] <= prev["events_ok"]:
            failures.append(f"no successful event poll between {prev['t_s']} s and {r['t_s']} s")
        if r["snapshots_ok"] <= prev["snapshots_ok"]:
            failures.append(f"no successful snapshot between {prev['t_s']} s and {r['t_s']} s")
        prev = r
    if a.driver_status != 0:
        failures.append(f"the driver exited with status {a.driver_status}")
    if a.control_failures:
        failures.append(f"{a.control_failures} fault injections failed (see faults.log)")

    final = ""
    if a.driver_out:
        for line in open(a.driver_out):
            if line.startswith(("final ", "status ")):
                final = line.strip()

    def series(key):
        return " ".join(str(r[key]) for r in steady)

    def span(key, rs):
        vals = [r[key] for r in rs if r[key] is not None]
        return f"{min(vals)}..{max(vals)}" if vals else "-"

    last = rows[-1]
    print(f"soak summary: {last['t_s']} s, {a.streams} streams, baseline at {base['t_s']} s, "
          f"{len(rows)} samples every 10 s")
    print(f"  memory (VmRSS kB): first {rows[0]['rss_kb']}, baseline {rss_base}, max after {rss_max} "
          f"({pct(rss_max, rss_base):+.1f} %), last {rss_last} ({pct(rss_last, rss_base):+.1f} %); "
          f"limit +{a.limit_pct:g} %")
    heap_after = [r["heap_kb"] for r in after if r["heap_kb"] is not None]
    if base["heap_kb"] is not None and heap_after:
        print(f"  heap in use (kB, not judged): baseline {base['heap_kb']}, max after {max(heap_after)} "
              f"({pct(max(heap_after), base['heap_kb']):+.1f} %), last {heap_after[-1]} "
              f"({pct(heap_after[-1], base['heap_kb']):+.1f} %)")
    print(f"  descriptors: baseline {base['fds']} ({base['pooled']} pooled HTTPS), steady after "
          f"{span('fds', steady_after)}, any sample {span('fds', rows)}; pooled HTTPS at steady samples "
          f"{span('pooled', steady)} (bound {a.pool_bound})")
    print(f"  threads: baseline {base['threads']}, steady after {span('threads', steady_after)}, "
          f"any sample {span('threads', rows)}")
    print(f"  descriptor kinds: baseline {base['fd_kinds']}; last steady {steady[-1]['fd_kinds']}")
    print(f"  steady RSS kB:  {series('rss_kb')}")
    print(f"  steady heap kB: {series('heap_kb')}")
    if "heap_held_kb" in base:
        print(f"  steady kB held by the allocator (in use or kept free): {series('heap_held_kb')}")
    print(f"  steady fds:     {series('fds')}")
    print(f"  steady threads: {series('threads')}")
    print(f"  client: video frames {last['video']}, audio frames {last['audio']}, opens {last['opens']} "
          f"(re-opens {last['reopens']}), open failures {last['open_failures']}, URL failures {last['url_failures']}")
    print(f"          event polls {last['events_ok']} ok / {last['events_failed']} failed, "
          f"snapshots {last['snapshots_ok']} ok / {last['snapshots_failed']} failed")
    if final:
        print(f"  driver: {final}")
    loads = [float(r["load1"]) for r in rows if r["load1"] is not None]
    if loads:
        print(f"  load average over the samples: mean {sum(loads) / len(loads):.2f}, max {max(loads):.2f}")
    if a.context:
        print(f"  {a.context}")
    if failures:
        print("soak: FAILED")
        for f in failures:
            print("  - " + f)
        return 1
    print("soak: PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
