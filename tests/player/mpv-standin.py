#!/usr/bin/env python3
# Plays mpv's part on its IPC socket for the faults mpv itself cannot be made to show. It takes
# the options a player session gives mpv; the target is a file of the bytes to send once the
# session has asked for time-pos, duration and pause. Its own options:
#   --never-connect   never makes the socket (runs until a signal ends it)
#   --other-process   a process it started holds the socket, not itself
#   --then=close      after the bytes, closes the connection and exits (the default: waits for
#                     the session to close it first, then exits)
#   --exit=N          the exit status
import os
import signal
import socket
import sys

options = {"then": "wait", "exit": "0"}
flags = set()
server = None
target = None
args = sys.argv[1:]
for i, arg in enumerate(args):
    if arg == "--":
        target = args[i + 1]
        break
    if arg.startswith("--input-ipc-server="):
        server = arg.split("=", 1)[1]
    elif "=" in arg:
        key, value = arg[2:].split("=", 1)
        options[key] = value
    else:
        flags.add(arg[2:])

if "never-connect" in flags:
    while True:
        signal.pause()
if server is None:
    sys.exit(int(options["exit"]))

if "other-process" in flags:
    child = os.fork()
    if child != 0:
        os.waitpid(child, 0)
        sys.exit(int(options["exit"]))

listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(server)
listener.listen(1)
connection, _ = listener.accept()
asked = b""
wanted = [b'"time-pos"', b'"duration"', b'"pause"']
while b"observe_property" not in asked or not all(w in asked for w in wanted):
    got = connection.recv(4096)
    if not got:
        sys.exit(3)
    asked += got
with open(target, "rb") as f:
    payload = f.read()
try:
    connection.sendall(payload)
    if options["then"] == "wait":
        while connection.recv(4096):
            pass
except OSError:
    pass
connection.close()
os.unlink(server)
sys.exit(int(options["exit"]))
