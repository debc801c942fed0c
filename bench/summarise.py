#!/usr/bin/env python3
"""One table of every benchmark figure beside its goal, for `./run bench`.

    summarise.py RESULTS_DIR OUTPUT_JSON

RESULTS_DIR holds one JSON file per benchmark program: Google Benchmark's own output
(a "benchmarks" list) or the figures of a program with its own main() (a "figures"
list). Prints the table and writes every row, with the notes of the run, to OUTPUT_JSON.
Each figure stands beside its anchor where it has one: the baseline measured in the same
run (a raw forwarder, plain TCP beside TLS, NATS alone, what the descriptor limit allows),
since this machine is shared and noisy and only ratios within a run say much.
Exits 1 when a program left no figures.
"""
import datetime
import glob
import json
import os
import sys

# Goals by figure name: (text, test of the value and its anchor's value). The names come
# from the programs.
AT_MOST = lambda limit: (f"<= {limit:g}", lambda v, a: v <= limit)
AT_LEAST = lambda limit: (f">= {limit:g}", lambda v, a: v >= limit)
# At least this share of the anchor: the most that the descriptor limit allows, less a
# reserve.
SHARE_OF_ANCHOR = lambda share: (f">= {100 * share:g} % of it",
                                 lambda v, a: a is not None and v >= share * a)
GOALS = {
    "relay/library/p50": AT_MOST(60),
    "relay/library/p99": AT_MOST(200),
    # The library through ktserver beside a raw forwarder with two thread wakes.
    "relay/ratio/p50": AT_MOST(1.1),
    "relay/ratio/p99": AT_MOST(1.5),
    # TLS beside plain TCP, measured in the same run.
    "relay/tls_ratio/p50": AT_MOST(1.3),
    "control/round_trip_ratio": AT_MOST(1.3),
    "control/connect_tls_ratio": AT_MOST(2),
    "library/none/idle_cpu": ("0 (< 0.1)", lambda v, a: v < 0.1),
    "server/max/clients": SHARE_OF_ANCHOR(0.97),
    "library/max/conferences": SHARE_OF_ANCHOR(0.97),
    "cluster/max/clients": AT_LEAST(25000),
    "cluster/relay/cross_ratio": AT_MOST(3),
    # Sealed beside unsealed, and NATS stopped beside running, measured in the same run.
    "cluster/relay/auth_ratio/p50": AT_MOST(1.1),
    "cluster/relay/stalled_ratio/p99": AT_MOST(2),
    # Resumable sessions beside no offer at all, measured in the same run.
    "relay/resume_taken_ratio/p50": AT_MOST(1.05),
    "relay/resume_taken_ratio/p99": AT_MOST(1.05),
    "relay/resume_offered_ratio/p50": AT_MOST(1.05),
    "relay/resume_offered_ratio/p99": AT_MOST(1.05),
    # A member away costs a reference per message kept, not a copy of the frame.
    "resume/kept/more_members_ratio": AT_MOST(0.25),
    # From the path's return after a 3 s cut to the first message missed, the library's.
    "resume/after_cut/first_message": AT_MOST(250),
    "resume/after_cut/slowest": AT_MOST(250),
    # The library with resume beside without, in the same run.
    "relay/library_resume_ratio/p50": AT_MOST(1.05),
    "relay/library_resume_ratio/p99": AT_MOST(1.05),
}
# Anchors of the Google Benchmark figures, which carry none of their own: the baseline
# each is measured against, by figure name. The programs with their own main() name the
# anchor of a figure in its "anchor" field.
GOOGLE_ANCHORS = {
    "bench_control/BM_ListParticipantsRoundTrip": "bench_control/BM_RawRoundTrip",
    "control/round_trip_ratio": "bench_control/BM_RawRoundTrip",
    "bench_control/BM_ConnectToOkTls": "bench_control/BM_ConnectToOk",
    "control/connect_tls_ratio": "bench_control/BM_ConnectToOk",
    "bench_data/BM_TextDispatchLibrary": "bench_data/BM_TextFramingRaw",
    "bench_data/text_dispatch_ratio": "bench_data/BM_TextFramingRaw",
    "bench_sender/BM_SenderOnePassHonest": "bench_sender/BM_SenderFullParseHonest",
    "bench_sender/BM_SenderOnePassRewrite": "bench_sender/BM_SenderFullParseRewrite",
}
GOAL_BY_SUFFIX = {
    "/file_ratio": AT_LEAST(0.9),
    "/tls_file_ratio": AT_LEAST(0.8),
    "/rss@server": AT_MOST(16),
    "/idle_cpu@library": AT_MOST(2),
    "/delivered@library": AT_LEAST(1),
}
# A figure stays flat as N grows when at the largest size it is at most this many times
# worse than at its best size.
FLAT = 1.5


def goal_of(name):
    if name in GOALS:
        return GOALS[name]
    area = name.split("/", 1)[0]
    for suffix, goal in GOAL_BY_SUFFIX.items():
        tail, _, where = suffix.partition("@")
        if name.endswith(tail) and (not where or where == area):
            return goal
    return None


def mean_runs(benchmarks):
    """Google Benchmark's mean aggregate of each run, or the single run without one."""
    runs = {}
    for b in benchmarks:
        if b.get("error_occurred"):
            continue
        key = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "mean":
            continue
        if b.get("run_type") == "aggregate" or key not in runs:
            runs[key] = b
    return runs


def short(run_name):
    for part in ("/repeats:", "/real_time", "/min_time:"):
        run_name = run_name.split(part)[0]
    return run_name


def google_rows(program, benchmarks):
    runs = mean_runs(benchmarks)
    rows = []
    by_name = {short(k): v for k, v in runs.items()}
    for name, b in sorted(by_name.items()):
        rows.append({"name": f"{program}/{name}", "label": f"{program}: {name}",
                     "value": b["real_time"], "unit": b.get("time_unit", "ns")})
    raw_file = by_name.get("BM_FileSendRaw", {}).get("bytes_per_second")
    for name, b in sorted(by_name.items()):
        if name.startswith("BM_FileSendLibrary/") and raw_file:
            args = name.split("/", 1)[1].replace(":", " ").replace("/", ", ")
            rows.append({"name": f"{program}/{name}/file_ratio",
                         "label": f"file throughput / raw ({args})",
                         "value": b["bytes_per_second"] / raw_file, "unit": "x",
                         "anchor": f"{program}/BM_FileSendRaw"})
    for name, b in sorted(by_name.items()):
        if not name.startswith("BM_FileSendLibraryTls/"):
            continue
        args = name.split("/", 1)[1]
        plain = by_name.get("BM_FileSendLibrary/" + args, {}).get("bytes_per_second")
        if plain and b.get("bytes_per_second"):
            rows.append({"name": f"{program}/{name}/tls_file_ratio",
                         "label": "file throughput TLS / plain (%s)" %
                                  args.replace(":", " ").replace("/", ", "),
                         "value": b["bytes_per_second"] / plain, "unit": "x",
                         "anchor": f"{program}/BM_FileSendLibrary/{args}"})
    connect, connect_tls = by_name.get("BM_ConnectToOk"), by_name.get("BM_ConnectToOkTls")
    if connect and connect_tls and connect["real_time"] > 0:
        rows.append({"name": "control/connect_tls_ratio",
                     "label": "connect+login TLS / plain",
                     "value": connect_tls["real_time"] / connect["real_time"], "unit": "x"})
    text, text_raw = by_name.get("BM_TextDispatchLibrary"), by_name.get("BM_TextFramingRaw")
    if text and text_raw and text_raw.get("items_per_second"):
        rows.append({"name": f"{program}/text_dispatch_ratio",
                     "label": "text dispatch / raw framing",
                     "value": text["items_per_second"] / text_raw["items_per_second"],
                     "unit": "x"})
    trip, trip_raw = by_name.get("BM_ListParticipantsRoundTrip"), by_name.get("BM_RawRoundTrip")
    if trip and trip_raw and trip_raw["real_time"] > 0:
        rows.append({"name": "control/round_trip_ratio",
                     "label": "command round trip / raw round trip",
                     "value": trip["real_time"] / trip_raw["real_time"], "unit": "x"})
    return rows


def flatness_rows(rows):
    """For each server figure measured at several sizes, how much worse it is at the
    largest size than at its best: a cost (CPU, memory, set-up per client) that only
    falls as N grows is flat, a rate (deliveries per second) that only rises too."""
    series = {}
    for r in rows:
        parts = r["name"].split("/")
        if len(parts) == 3 and parts[0] == "server" and parts[2] != "clients":
            series.setdefault(parts[2], []).append(r["value"])
    out = []
    for metric, values in sorted(series.items()):
        if len(values) < 2 or min(values) <= 0:
            continue
        rate = "deliver" in metric
        worse = max(values) / values[-1] if rate else values[-1] / min(values)
        out.append({"name": f"server/flat/{metric}",
                    "label": f"server: {metric} at the largest size / at its best",
                    "value": worse, "unit": "x",
                    "goal": (f"flat (<= {FLAT:g})", lambda v, a: v <= FLAT)})
    return out


def number(v):
    if v == 0:
        return "0"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    return f"{v:.3g}" if abs(v) < 10 else f"{v:.1f}"


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    results, output = sys.argv[1], sys.argv[2]
    rows, notes, empty = [], [], []
    for path in sorted(glob.glob(os.path.join(results, "*.json"))):
        program = os.path.splitext(os.path.basename(path))[0]
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            empty.append(program)
            notes.append(f"{program}: unreadable results ({e})")
            continue
        if "benchmarks" in data:
            got = google_rows(program, data["benchmarks"])
        else:
            got = [dict(f) for f in data.get("figures", [])]
            notes += [f"{program}: {n}" for n in data.get("notes", [])]
        if not got:
            empty.append(program)
        rows += got
    rows += flatness_rows(rows)

    by_name = {r["name"]: r for r in rows}
    table = []
    for r in rows:
        goal = r.pop("goal", None) or goal_of(r["name"])
        anchor = by_name.get(r.get("anchor") or GOOGLE_ANCHORS.get(r["name"], ""))
        anchor_value = anchor["value"] if anchor else None
        met = goal[1](r["value"], anchor_value) if goal else None
        table.append({"figure": r["label"], "name": r["name"], "value": r["value"],
                      "unit": r["unit"],
                      "anchor": anchor["name"] if anchor else "",
                      "anchor_value": anchor_value,
                      "anchor_unit": anchor["unit"] if anchor else "",
                      "goal": goal[0] if goal else "", "met": met})
    width = max([len(t["figure"]) for t in table] + [6])
    anchors = [f"{number(t['anchor_value'])} {t['anchor_unit']} {t['anchor']}"
               if t["anchor"] else "" for t in table]
    awidth = max([len(a) for a in anchors] + [6])
    uwidth = max([len(t["unit"]) for t in table] + [4])
    print(f"\n{'figure':<{width}}  {'value':>12} {'unit':<{uwidth}} "
          f"{'anchor (same run)':<{awidth}}  {'goal':<14} met?")
    for t, a in zip(table, anchors):
        met = "" if t["met"] is None else ("yes" if t["met"] else "NO")
        print(f"{t['figure']:<{width}}  {number(t['value']):>12} {t['unit']:<{uwidth}} "
              f"{a:<{awidth}}  {t['goal']:<14} {met}")
    for n in notes:
        print(f"note: {n}")
    for p in empty:
        print(f"note: {p} left no figures")
    with open(output, "w") as f:
        json.dump({"generated": datetime.datetime.now(datetime.timezone.utc).isoformat(
                       timespec="seconds"),
                   "figures": table, "notes": notes, "without_figures": empty}, f, indent=2)
        f.write("\n")
    print(f"wrote {output}")
    return 1 if empty else 0


if __name__ == "__main__":
    sys.exit(main())
