#!/usr/bin/python3
"""Runs a command with a datagram socket bound at /dev/log, then prints each message the
socket received, one a line. Must run in a mount namespace of its own (unshare -m): /dev is
replaced there by a tmpfs that holds the socket and binds of everything the real /dev has."""
import os
import socket
import subprocess
import sys
import tempfile


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def main():
    mount("--make-rprivate", "/")
    real_dev = tempfile.mkdtemp()
    mount("--rbind", "/dev", real_dev)
    mount("-t", "tmpfs", "tmpfs", "/dev")
    for name in os.listdir(real_dev):
        source, target = os.path.join(real_dev, name), os.path.join("/dev", name)
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
            continue
        if os.path.isdir(source):
            os.mkdir(target)
        else:
            open(target, "w").close()
        mount("--rbind", source, target)
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind("/dev/log")
    status = subprocess.run(sys.argv[1:], check=False).returncode
    log.setblocking(False)
    messages = []
    while True:
        try:
            messages.append(log.recv(65536).decode("utf-8", "replace"))
        except BlockingIOError:
            break
    # The command's own output came first, on its own streams.
    sys.stdout.flush()
    for message in messages:
        print(message.replace("\n", "\\n"))
    sys.exit(status)


main()
