#!/usr/bin/env python3
"""The tables of host/bench/breakdown, from the files of its work folder.

Usage: breakdown.py WORK_DIR TITLE
"""
import json
import re
import sys

SUBS = ["tarvo-agentx", "snmpd-X"]
PERF_LINE = re.compile(r"^\s*([\d.]+)%\s+(\S+)\s+\[([.k])\]\s+(.*?)\s*$")
PERF_DSO_LINE = re.compile(r"^\s*([\d.]+)%\s+(\S+)\s*$")
# Kernel functions that build the answer to an rtnetlink request, or serve
# the counters it carries.
NETLINK_ANSWER = re.compile(r"rtnl|rtnetlink|if_nlmsg|nla_|nlmsg|netlink_rcv|netlink_dump|get_stats64|dev_get_stats"
                            r"|dev_fetch|stats_fill|if_stats|netdev_stats|veth_|macvlan_")
ALLOCATOR = re.compile(r"malloc|free|calloc|realloc|_int_|tcache|operator new|operator delete|cfree|memalign")
ROLES = ["own code", "libtarvo", "Net-SNMP", "allocator", "C library", "libmnl", "kernel: netlink answers",
         "kernel: the rest (system calls, sockets, scheduling)", "other"]


def walk_figures(path):
    with open(path, encoding="ascii") as f:
        text = f.read()
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", text)}


def role(dso, kind, sym):
    if kind == "k" or dso.startswith("[kernel"):
        return ROLES[6] if NETLINK_ANSWER.search(sym) else ROLES[7]
    if dso.startswith("tarvo-agentx"):
        return ROLES[0]
    if dso.startswith("libtarvo"):
        return ROLES[1]
    if dso.startswith("libnetsnmp") or dso == "snmpd":
        return ROLES[2]
    if ALLOCATOR.search(sym) and (dso.startswith("libc") or dso.startswith("libstdc++")):
        return ROLES[3]
    if dso.startswith("libc"):
        return ROLES[4]
    if dso.startswith("libmnl"):
        return ROLES[5]
    return ROLES[8]


def perf_roles(path):
    shares = {r: 0.0 for r in ROLES}
    total = 0.0
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = PERF_LINE.match(line)
            if not m:
                continue
            pct, dso, kind, sym = float(m.group(1)), m.group(2), m.group(3), m.group(4)
            shares[role(dso, kind, sym)] += pct
            total += pct
    return {r: (v / total if total else 0.0) for r, v in shares.items()}


def strace_calls(path):
    calls = {}
    with open(path, encoding="ascii", errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and re.match(r"^[\d.]+$", parts[0]) and parts[-1] != "total":
                # % time, seconds, usecs/call, calls, [errors], syscall
                try:
                    calls[parts[-1]] = int(parts[3])
                except ValueError:
                    pass
    return calls


def main():
    work, title = sys.argv[1], sys.argv[2]
    data = {}
    for sub in SUBS:
        d = f"{work}/{sub}"
        prof = walk_figures(f"{d}/profile.walk")
        with open(f"{d}/profile.cpu", encoding="ascii") as f:
            master_ns, sub_ns = (int(x) for x in f.read().split())
        walks = prof["walks"]
        vb = prof["varbinds"] / walks
        count = walk_figures(f"{d}/count.walk")
        with open(f"{d}/tap.json", encoding="ascii") as f:
            tap = json.load(f)
        st = walk_figures(f"{d}/strace.walk")
        data[sub] = {
            "walks_per_s": prof["walks_per_s"],
            "vb": vb,
            "master_us_vb": master_ns / walks / vb / 1e3,
            "sub_us_vb": sub_ns / walks / vb / 1e3,
            "roles": perf_roles(f"{d}/perf.sub.txt"),
            "tap": {k: {"pdus": v["pdus"] / count["walks"], "varbinds": v["varbinds"] / count["walks"]}
                    for k, v in tap.items()},
            "sys": {k: v / st["walks"] for k, v in strace_calls(f"{d}/strace.txt").items()},
            "master_us_walk": master_ns / walks / 1e3,
        }
    t, p = data["tarvo-agentx"], data["snmpd-X"]
    print(f"## Where a varbind's time goes ({title})\n")
    print(f"Walks/s (profile pass): tarvo-agentx {t['walks_per_s']:.0f}, snmpd -X {p['walks_per_s']:.0f}; "
          f"varbinds answered per walk: {t['vb']:.1f} and {p['vb']:.1f}.\n")
    print("| per varbind answered (µs) | tarvo-agentx | snmpd -X |")
    print("|---|---:|---:|")
    print(f"| master snmpd, all | {t['master_us_vb']:.2f} | {p['master_us_vb']:.2f} |")
    # The master's CPU per AgentX request it sent and per varbind in them.
    def requests(d, what):
        return sum(v[what] for k, v in d["tap"].items() if k in ("to_subagent.get", "to_subagent.getnext",
                                                                   "to_subagent.getbulk"))
    for what in ("pdus", "varbinds"):
        tp, pp = requests(t, what), requests(p, what)
        print(f"| master, per AgentX request {what[:-1]} it sent | "
              f"{t['master_us_walk'] / tp if tp else 0:.2f} | {p['master_us_walk'] / pp if pp else 0:.2f} |")
    print(f"| subagent, all | {t['sub_us_vb']:.2f} | {p['sub_us_vb']:.2f} |")
    for r in ROLES:
        print(f"| subagent: {r} | {t['sub_us_vb'] * t['roles'][r]:.2f} | {p['sub_us_vb'] * p['roles'][r]:.2f} |")
    print("\n| AgentX exchange per walk | tarvo-agentx PDUs | varbinds | snmpd -X PDUs | varbinds |")
    print("|---|---:|---:|---:|---:|")
    for k in sorted(set(t["tap"]) | set(p["tap"])):
        a, b = t["tap"].get(k, {"pdus": 0, "varbinds": 0}), p["tap"].get(k, {"pdus": 0, "varbinds": 0})
        if a["pdus"] < 0.01 and b["pdus"] < 0.01:
            continue
        print(f"| {k} | {a['pdus']:.2f} | {a['varbinds']:.2f} | {b['pdus']:.2f} | {b['varbinds']:.2f} |")
    print("\n| system calls per walk (strace -c) | tarvo-agentx | snmpd -X |")
    print("|---|---:|---:|")
    for k in sorted(set(t["sys"]) | set(p["sys"]), key=lambda k: -(t["sys"].get(k, 0) + p["sys"].get(k, 0))):
        a, b = t["sys"].get(k, 0), p["sys"].get(k, 0)
        if a < 0.05 and b < 0.05:
            continue
        print(f"| {k} | {a:.2f} | {b:.2f} |")


if __name__ == "__main__":
    main()
