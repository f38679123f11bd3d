#!/usr/bin/python3
"""Draws a kvx-play trace (kvx-play --trace FILE.json) as a picture.

    tools/plot-trace.py TRACE.json OUT.png

The top panel is each audio stream's counter of the audio written ahead of
the play position, in ms; below it, one row per state track (buffering,
rebuffer, seek, pause, source stall) with its spans as bars, and the
instants of the source and the audio streams as ticks. Times are the
session clock's, in seconds. Runs on Debian's python3 with its
python3-matplotlib (tools/install-deps.sh installs it).
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# The state tracks and the instant kinds drawn, in the order of the rows.
STATES = ["buffering", "rebuffer", "seek", "pause", "source stall"]
INSTANTS = ["lost packet", "gap", "refused write", "write repaired", "dry notice",
            "format change", "sub-stream switch"]
COLOURS = {"buffering": "tab:gray", "rebuffer": "tab:red", "seek": "tab:blue",
           "pause": "tab:purple", "source stall": "tab:orange"}


def read(path):
    with open(path, encoding="utf-8") as f:
        events = json.load(f)["traceEvents"]
    counters = {}  # name -> ([t], [ahead ms])
    spans = {name: [] for name in STATES}  # name -> [(start, length)]
    instants = {name: [] for name in INSTANTS}
    open_spans = {}  # tid -> (name, start)
    for e in events:
        ph, ts = e["ph"], e.get("ts", 0) / 1e6
        if ph == "C" and "ahead ms" in e.get("args", {}):
            t, v = counters.setdefault(e["name"], ([], []))
            t.append(ts)
            v.append(e["args"]["ahead ms"])
        elif ph == "B":
            open_spans[e["tid"]] = (e["name"], ts)
        elif ph == "E" and e["tid"] in open_spans:
            name, start = open_spans.pop(e["tid"])
            if name in spans:
                spans[name].append((start, ts - start))
        elif ph == "X" and e["name"] in spans:
            spans[e["name"]].append((ts, e["dur"] / 1e6))
        elif ph == "i" and e["name"] in instants:
            instants[e["name"]].append(ts)
    return counters, spans, instants


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plot-trace.py TRACE.json OUT.png")
    counters, spans, instants = read(sys.argv[1])
    rows = [name for name in STATES if spans[name]] + [n for n in INSTANTS if instants[n]]
    fig, (top, bottom) = plt.subplots(
        2, 1, sharex=True, figsize=(8, 4.2), dpi=80,
        gridspec_kw={"height_ratios": [3, max(2, len(rows))]})
    for name, (t, v) in sorted(counters.items()):
        top.step(t, v, where="post", label=name + ": written ahead of the play position")
    top.set_ylabel("ms")
    top.legend(loc="upper right", fontsize="small")
    top.grid(alpha=0.3)
    for row, name in enumerate(rows):
        y = len(rows) - 1 - row
        if name in spans:
            bars = [(s, max(d, 0.02)) for s, d in spans[name]]
            bottom.broken_barh(bars, (y - 0.35, 0.7), color=COLOURS[name])
        else:
            bottom.plot(instants[name], [y] * len(instants[name]), "|", color="black",
                        markersize=9)
    bottom.set_yticks(range(len(rows)))
    bottom.set_yticklabels(list(reversed(rows)), fontsize="small")
    bottom.set_xlabel("session clock (s)")
    bottom.grid(axis="x", alpha=0.3)
    fig.tight_layout()
    fig.savefig(sys.argv[2])


if __name__ == "__main__":
    main()
