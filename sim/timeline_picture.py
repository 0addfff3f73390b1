#!/usr/bin/env python3
"""Draws a tarvo-sim timeline (--timeline FILE) as an SVG picture, the way a
trace viewer lays it out: a band per interface group with its fetch and
request lanes, flow arrows from riders to their fetch, sweeps, and the queue
depth on top. For the README's picture; a trace viewer is the real reader.
Usage: timeline_picture.py TIMELINE.json OUT.svg [GROUPS]"""
import json
import sys

COLOURS = {"fetch": "#4a7fc1", "reply": "#59a14f", "expiry": "#e15759", "take-down": "#f28e2b",
           "answered at once": "#9d9d9d", "clear": "#b07aa1"}
W, LEFT, LANE, TOP = 1400, 150, 9, 90
MAX_LANES = 12  # request lanes drawn per group


def main():
    src, out = sys.argv[1], sys.argv[2]
    groups = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    ev = json.load(open(src))["traceEvents"]
    names = {e["pid"]: e["args"]["name"] for e in ev if e["ph"] == "M" and e["name"] == "process_name"}
    pids = sorted({e["pid"] for e in ev if e["ph"] == "X"},
                  key=lambda p: -sum(1 for e in ev if e["ph"] == "X" and e["pid"] == p))[:groups]
    pids.sort()
    timed = [e for e in ev if e["ph"] != "M"]
    # The window is where the queue-depth samples are; slices are cut at its edges.
    span = [e["ts"] for e in timed if e["ph"] == "C"] or [e["ts"] for e in timed]
    t0, t1 = min(span), max(span)
    x = lambda ts: LEFT + (min(max(ts, t0), t1) - t0) / (t1 - t0) * (W - LEFT - 10)
    rows, y = {}, TOP
    for p in pids:
        tids = sorted({e["tid"] for e in ev if e["ph"] == "X" and e["pid"] == p}, key=lambda t: (t < 1000, t))
        for tid in [t for t in tids if t >= 1000][:3] + [t for t in tids if t < 1000][:MAX_LANES]:
            rows[(p, tid)] = y
            y += LANE
        y += 14
    H = y + 30
    svg = [f"<svg xmlns='http://www.w3.org/2000/svg' width='{W}' height='{H}' font-family='sans-serif' font-size='11'>",
           "<rect width='100%' height='100%' fill='white'/>"]
    depth = [(e["ts"], e["args"]["outstanding"]) for e in ev if e["ph"] == "C"]
    if depth:
        top = max(d for _, d in depth) or 1
        pts = " ".join(f"{x(t):.1f},{70 - 50 * d / top:.1f}" for t, d in depth)
        svg.append(f"<polyline points='{pts}' fill='none' stroke='#333'/>")
        svg.append(f"<text x='5' y='45'>queue depth (max {top})</text>")
    for p in pids:
        band = [v for (q, _), v in rows.items() if q == p]
        svg.append(f"<text x='5' y='{min(band) + 8}'>{names.get(p, p)}</text>")
    for e in ev:
        key = (e.get("pid"), e.get("tid"))
        if e["ph"] == "X" and key in rows:
            c = COLOURS.get("fetch" if e.get("cat") == "fetch" else e["name"], "#000")
            w = max(x(e["ts"] + e["dur"]) - x(e["ts"]), 0.8)
            svg.append(f"<rect x='{x(e['ts']):.1f}' y='{rows[key]}' width='{w:.1f}' height='{LANE - 2}' fill='{c}'/>")
    starts = {e["id"]: e for e in ev if e["ph"] == "s"}
    for e in ev:
        if e["ph"] == "f" and e["id"] in starts:
            s = starts[e["id"]]
            a, b = (s["pid"], s["tid"]), (e["pid"], e["tid"])
            if a in rows and b in rows:
                svg.append(f"<line x1='{x(s['ts']):.1f}' y1='{rows[a] + 3}' x2='{x(e['ts']):.1f}' y2='{rows[b] + 3}'"
                           " stroke='#555' stroke-width='0.4' opacity='0.6'/>")
    for e in ev:
        if e["ph"] == "i":
            svg.append(f"<line x1='{x(e['ts']):.1f}' y1='{TOP - 10}' x2='{x(e['ts']):.1f}' y2='{H - 30}'"
                       " stroke='#e15759' stroke-dasharray='4 3'/>")
    legend = "  ".join(f"<tspan fill='{c}'>&#9632;</tspan> {n}" for n, c in COLOURS.items())
    svg.append(f"<text x='{LEFT}' y='{H - 10}'>{legend}  <tspan fill='#555'>/</tspan> rider to its fetch"
               f"  <tspan fill='#e15759'>- -</tspan> sweep  ({(t1 - t0) / 1e6:.2f} virtual s)</text>")
    svg.append("</svg>")
    open(out, "w").write("\n".join(svg) + "\n")


main()
