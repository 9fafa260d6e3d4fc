#!/usr/bin/env python3
# A probe address for the capture benchmark that answers at once or behind a
# delay, switched by lines on standard input ("instant", "delayed"); it ends
# when its input closes. Prints "127.0.0.1:<port>" first.
#
# The delay needs no privileges: while delayed, the listener's backlog is kept
# full, so a connection attempt's first SYN is dropped; once the attempt shows
# in the kernel's socket table, room is made and its retransmission, about a
# second later (the first SYN time-out), is answered.

import select
import socket
import sys


def fill(listener):
    """Connections the listener never accepts, until one hangs: full."""
    address = listener.getsockname()
    fillers = []
    for _ in range(64):
        client = socket.socket()
        client.setblocking(False)
        fillers.append(client)
        if client.connect_ex(address) == 0:
            continue
        if not select.select([], [client], [], 0.2)[1]:
            break
    return fillers


def attempt_waiting(port, own):
    """A socket other than ours whose SYN to `port` is still unanswered."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            remote_port = int(fields[2].split(":")[1], 16)
            if fields[3] == "02" and remote_port == port and local_port not in own:
                return True
    return False


def drain(listener):
    listener.setblocking(False)
    while True:
        try:
            connection, _ = listener.accept()
        except BlockingIOError:
            break
        connection.close()
    listener.setblocking(True)


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    print(f"127.0.0.1:{port}", flush=True)
    delayed = False
    fillers = []
    while True:
        ready = select.select([sys.stdin, listener] if not delayed else [sys.stdin], [], [], 0.005)[0]
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line:
                return
            delayed = line.strip() == "delayed"
            for client in fillers:
                client.close()
            drain(listener)
            fillers = fill(listener) if delayed else []
            print("ok", flush=True)
            continue
        if not delayed:
            if listener in ready:
                drain(listener)
            continue
        own = {client.getsockname()[1] for client in fillers}
        if attempt_waiting(port, own):
            for client in fillers:
                client.close()
            drain(listener)
            # The retransmitted SYN comes within about a second, or never.
            if select.select([listener], [], [], 3)[0]:
                drain(listener)
            fillers = fill(listener)


if __name__ == "__main__":
    main()
