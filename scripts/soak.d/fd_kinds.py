#!/usr/bin/python3
"""Prints what the open descriptors of a process are, as "kind=count" words
separated by ';' (sorted by kind), so that a growing count can be traced to
its source: TCP connections by the server port they reach (as named on the
command line, else tcp), udp, other sockets, pipe, the anonymous kinds
(eventfd, eventpoll, timerfd, ...) and file.

usage: fd_kinds.py PID [NAME=PORT ...]   e.g. fd_kinds.py 123 https=443 rtsp=554
"""
import os
import sys


def socket_table(pid, proto):
    """inode -> remote port of /proc/PID/net/PROTO (IPv4 and IPv6)."""
    table = {}
    for name in (proto, proto + "6"):
        try:
            with open(f"/proc/{pid}/net/{name}") as f:
                next(f)
                for line in f:
                    parts = line.split()
                    remote_port = int(parts[2].rsplit(":", 1)[1], 16)
                    table[parts[9]] = remote_port
        except (OSError, StopIteration, IndexError, ValueError):
            pass
    return table


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    pid = sys.argv[1]
    ports = {}
    for word in sys.argv[2:]:
        name, _, port = word.partition("=")
        ports[int(port)] = name
    tcp = socket_table(pid, "tcp")
    udp = socket_table(pid, "udp")
    counts = {}
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        fds = []
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed while listing
        if target.startswith("socket:["):
            inode = target[8:-1]
            if inode in tcp:
                kind = ports.get(tcp[inode], "tcp")
            elif inode in udp:
                kind = "udp"
            else:
                kind = "socket"
        elif target.startswith("pipe:"):
            kind = "pipe"
        elif target.startswith("anon_inode:"):
            kind = target[len("anon_inode:"):].strip("[]")
        else:
            kind = "file"
        counts[kind] = counts.get(kind, 0) + 1
    print(";".join(f"{k}={v}" for k, v in sorted(counts.items())))


if __name__ == "__main__":
    main()
