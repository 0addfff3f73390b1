#!/usr/bin/env python3
"""A tap on one AgentX connection, for host/bench/breakdown.

Listens on a UNIX socket, connects every client that comes to the master's
socket, forwards the bytes both ways unchanged, and counts the PDUs that pass
by direction and type, and their varbinds: the search ranges of a Get,
GetNext or GetBulk, the varbinds of a Response. On SIGTERM it writes the
counts as one JSON object to the file it was given and exits.

Usage: agentx_tap.py LISTEN_PATH MASTER_PATH OUT_JSON
"""
import json
import os
import selectors
import signal
import socket
import struct
import sys

TYPES = {1: "open", 2: "close", 3: "register", 4: "unregister", 5: "get", 6: "getnext", 7: "getbulk",
         8: "testset", 9: "commitset", 10: "undoset", 11: "cleanupset", 12: "notify", 13: "ping",
         14: "indexallocate", 15: "indexdeallocate", 16: "addagentcaps", 17: "removeagentcaps", 18: "response"}
FLAG_NON_DEFAULT_CONTEXT = 0x08
FLAG_NETWORK_BYTE_ORDER = 0x10
HEADER = 20


def oid_len(payload, at):
    """The bytes of the OID at payload[at:]."""
    n_subid = payload[at]
    return 4 + 4 * n_subid


def octets_len(payload, at, order):
    (n,) = struct.unpack_from(order + "I", payload, at)
    return 4 + ((n + 3) & ~3)


def value_len(vtype, payload, at, order):
    if vtype in (2, 65, 66, 67):  # Integer, Counter32, Gauge32, TimeTicks
        return 4
    if vtype == 70:  # Counter64
        return 8
    if vtype in (4, 64, 68):  # OctetString, IpAddress, Opaque
        return octets_len(payload, at, order)
    if vtype == 6:  # ObjectIdentifier
        return oid_len(payload, at)
    return 0  # Null, noSuchObject, noSuchInstance, endOfMibView


def count_varbinds(ptype, flags, payload):
    """The search ranges of a request, the varbinds of a response."""
    order = ">" if flags & FLAG_NETWORK_BYTE_ORDER else "<"
    at = 0
    if flags & FLAG_NON_DEFAULT_CONTEXT and ptype != 18:
        at += octets_len(payload, at, order)
    n = 0
    if ptype in (5, 6, 7):
        if ptype == 7:
            at += 4  # non_repeaters, max_repetitions
        while at < len(payload):
            at += oid_len(payload, at)
            at += oid_len(payload, at)
            n += 1
    elif ptype == 18:
        at += 8  # sysUpTime, error, index
        while at + 4 <= len(payload):
            (vtype,) = struct.unpack_from(order + "H", payload, at)
            at += 4
            at += oid_len(payload, at)
            at += value_len(vtype, payload, at, order)
            n += 1
    return n


class Direction:
    def __init__(self, name, counts):
        self.name = name
        self.counts = counts
        self.buf = b""

    def feed(self, data):
        self.buf += data
        while len(self.buf) >= HEADER:
            ptype, flags = self.buf[1], self.buf[2]
            order = ">" if flags & FLAG_NETWORK_BYTE_ORDER else "<"
            (plen,) = struct.unpack_from(order + "I", self.buf, 16)
            if len(self.buf) < HEADER + plen:
                return
            payload = self.buf[HEADER:HEADER + plen]
            self.buf = self.buf[HEADER + plen:]
            key = f"{self.name}.{TYPES.get(ptype, str(ptype))}"
            c = self.counts.setdefault(key, {"pdus": 0, "varbinds": 0})
            c["pdus"] += 1
            try:
                c["varbinds"] += count_varbinds(ptype, flags, payload)
            except (struct.error, IndexError):
                c.setdefault("unparsed", 0)
                c["unparsed"] += 1


def main():
    listen_path, master_path, out = sys.argv[1:4]
    counts = {}
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    if os.path.exists(listen_path):
        os.unlink(listen_path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(listen_path)
    os.chmod(listen_path, 0o666)
    srv.listen(16)
    sel = selectors.DefaultSelector()
    sel.register(srv, selectors.EVENT_READ, None)
    while not stop:
        try:
            events = sel.select(timeout=0.2)
        except InterruptedError:
            continue
        for key, _ in events:
            if key.data is None:
                client, _ = srv.accept()
                master = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                master.connect(master_path)
                sel.register(client, selectors.EVENT_READ, (master, Direction("to_master", counts)))
                sel.register(master, selectors.EVENT_READ, (client, Direction("to_subagent", counts)))
                continue
            peer, direction = key.data
            data = key.fileobj.recv(1 << 16)
            if not data:
                for s in (key.fileobj, peer):
                    try:
                        sel.unregister(s)
                    except (KeyError, ValueError):
                        pass
                    s.close()
                continue
            direction.feed(data)
            peer.sendall(data)
    with open(out, "w", encoding="ascii") as f:
        json.dump(counts, f, sort_keys=True)


if __name__ == "__main__":
    main()
