#!/usr/bin/python3
"""Judges the samples of a soak run (samples.csv of scripts/soak) and prints
the summary; exit status 1 when the run failed. Can be run again on a kept
CSV:  scripts/soak.d/judge.py OUT/samples.csv --warmup 300 --streams 8

Rules (scripts/soak explains the sampling):
- memory: judged by medians, so that no single lucky or unlucky sample
  decides. The samples after the warm-up are taken in windows of one fault
  cycle (--cycle seconds). The median VmRSS of the first window is the
  baseline; the median of every later window, the highest and the last of
  them, must stay within --limit-pct of it. The memory the allocator holds
  (in use or kept free: mallinfo2 arena + hblkhd) is judged the same way
  within --held-limit-pct. The heap in use is shown beside them, not
  judged. A CSV without the held column is judged on VmRSS alone.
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
import statistics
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
    ap.add_argument("--limit-pct", type=float, default=5.0, help="VmRSS growth allowed")
    ap.add_argument("--held-limit-pct", type=float, default=10.0, help="growth of the allocator's held memory allowed")
    ap.add_argument("--cycle", type=int, default=100, help="fault cycle in seconds: the window of one median")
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

    # Windows of one cycle each after the warm-up: (base, base + cycle], ...
    windows = []
    for r in after:
        i = (r["t_s"] - base["t_s"] - 1) // a.cycle
        while len(windows) <= i:
            windows.append([])
        windows[i].append(r)
    windows = [w for w in windows if w]

    def medians(key):
        """Per window: (end time, median) of the samples that have the value."""
        out = []
        for w in windows:
            vals = [r[key] for r in w if r.get(key) is not None]
            if vals:
                out.append((w[-1]["t_s"], statistics.median(vals)))
        return out

    def judge_medians(key, what, limit):
        """Returns (baseline median, later medians) and records failures."""
        ms = medians(key)
        if not ms:
            return None, []
        ref = ms[0][1]
        later = ms[1:]
        if not later:
            failures.append(f"{what}: only one window after the warm-up, nothing to judge against its median")
            return ref, later
        top_t, top = max(later, key=lambda m: m[1])
        if pct(top, ref) > limit:
            failures.append(f"{what} grew {pct(top, ref):.1f} % (median {top:.0f} kB of the window ending at "
                            f"{top_t} s against {ref:.0f} kB of the first window after the warm-up)")
        last_t, last_m = later[-1]
        if pct(last_m, ref) > limit and (last_t, last_m) != (top_t, top):
            failures.append(f"{what} grew {pct(last_m, ref):.1f} % at the end (median {last_m:.0f} kB of the "
                            f"last window against {ref:.0f} kB)")
        return ref, later

    rss_ref, rss_later = judge_medians("rss_kb", "memory (VmRSS)", a.limit_pct)
    has_held = any(r.get("heap_held_kb") is not None for r in after)
    held_ref, held_later = (judge_medians("heap_held_kb", "memory held by the allocator", a.held_limit_pct)
                            if has_held else (None, []))
    rss_max = max((r["rss_kb"] for r in after), default=base["rss_kb"])
    rss_last = after[-1]["rss_kb"] if after else base["rss_kb"]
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
    def median_line(ref, later, limit):
        if ref is None:
            return "-"
        text = f"first window {ref:.0f}"
        if later:
            top = max(m for _, m in later)
            text += (f", highest later window {top:.0f} ({pct(top, ref):+.1f} %), last window {later[-1][1]:.0f} "
                     f"({pct(later[-1][1], ref):+.1f} %)")
        return text + f"; limit +{limit:g} %"

    print(f"  memory (VmRSS kB, medians per {a.cycle} s window after the warm-up): "
          f"{median_line(rss_ref, rss_later, a.limit_pct)}")
    print(f"    samples: first {rows[0]['rss_kb']}, at the warm-up's end {base['rss_kb']}, max after {rss_max}, "
          f"last {rss_last}")
    if has_held:
        print(f"  held by the allocator (kB, arena + mapped, medians per window): "
              f"{median_line(held_ref, held_later, a.held_limit_pct)}")
        held_after = [r["heap_held_kb"] for r in after if r.get("heap_held_kb") is not None]
        print(f"    samples after the warm-up: {min(held_after)}..{max(held_after)}")
    else:
        print("  held by the allocator: not in this CSV, not judged")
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
