#!/usr/bin/env python3
"""The transfer service's memory under hostile clients on its Unix socket.

usage: hostile_clients.py PATH/TO/tidewell-transfer [CONNECTIONS]

Starts the service for a throwaway container, then
  1. opens CONNECTIONS (default 1000) connections that each announce a 1 MiB frame and send all of
     it but its last byte, and never say hello;
  2. says hello on one more connection and sends 64 MiB of requests without ever reading;
and prints the service's resident memory (VmRSS, and the peak VmHWM) after each step, and whether
a fresh client is still welcomed. Every loop is bounded; nothing leaves the machine.
"""
import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time


def memory(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return f"VmRSS {fields.get('VmRSS', '?')}, VmHWM {fields.get('VmHWM', '?')}"


def frame(text):
    body = b"\x01" + text.encode()
    return struct.pack(">I", len(body)) + body


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.setblocking(False)
    return s


def send_for(s, data, seconds):
    """Sends as much of data as the peer takes within `seconds`; gives the bytes taken."""
    sent, deadline = 0, time.monotonic() + seconds
    while sent < len(data) and time.monotonic() < deadline:
        try:
            sent += s.send(data[sent:sent + (1 << 16)])
        except BlockingIOError:
            time.sleep(0.001)
        except OSError:
            break
    return sent


def welcomed(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect(path)
        s.sendall(frame('{"type":"hello","session":"probe"}'))
        return len(s.recv(5)) == 5
    except OSError:
        return False
    finally:
        s.close()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    service = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 64)), hard))
    home = tempfile.mkdtemp(prefix="tidewell-hostile-")
    env = dict(os.environ, TIDEWELL_HOME=home, TIDEWELL_TRANSFER_IDLE_MS="600000")
    process = subprocess.Popen([service], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    path = os.path.join(home, "Library", "Transfer", "service.sock")
    sockets = []
    try:
        for _ in range(500):
            if os.path.exists(path) and welcomed(path):
                break
            time.sleep(0.01)
        print(f"started:                 {memory(process.pid)}")
        partial = struct.pack(">I", 1 << 20) + b"\x01" + b" " * ((1 << 20) - 2)
        for _ in range(count):
            try:
                s = connect(path)
            except OSError:
                break
            sockets.append(s)
            send_for(s, partial, 0.05)
        time.sleep(0.5)
        print(f"{len(sockets)} partial frames:    {memory(process.pid)}")
        for s in sockets:
            s.close()
        sockets.clear()
        time.sleep(0.5)
        mute = connect(path)
        sockets.append(mute)
        send_for(mute, frame('{"type":"hello","session":"mute"}'), 1)
        request = frame('{"type":"resume","task":"t","url":"file:///x"}')
        taken = send_for(mute, request * ((64 << 20) // len(request)), 10)
        time.sleep(0.5)
        print(f"mute client ({taken >> 10} KiB taken): {memory(process.pid)}")
        print(f"a new client is welcomed: {welcomed(path)}")
    finally:
        for s in sockets:
            s.close()
        process.kill()
        process.wait()
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
