#!/usr/bin/python3
"""Runs a command with a socket bound at /dev/log standing in for the syslog daemon.

usage: with_dev_log.py [--stream] [--stuck] [--socket PATH] MESSAGES COMMAND...

With --socket the socket is bound at PATH: where a test build of the program, whose system
root its environment names, finds its /dev/log. Without it, at /dev/log itself, for a program built
for a device; then it must run in a mount namespace of its own (unshare -m): /dev is replaced
there by a tmpfs that holds the socket and binds of everything the real /dev has but its log
socket. The
socket is a datagram socket, or with --stream a stream socket. Each message it received is
written to the file MESSAGES followed by a NUL byte, exactly as received (a stream's own
NUL terminators taken off; a stream's bytes after its last NUL are kept as one more message
that starts "(not ended by a NUL) "). With --stuck nothing is ever read: the datagram socket's queue,
or the stream socket's backlog, is filled before the command starts, as a daemon that hangs
leaves it. The command gets at most 60 seconds; when it runs longer it is killed and the
exit status is 124."""
import os
import socket
import subprocess
import sys
import tempfile
import threading


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def private_dev():
    mount("--make-rprivate", "/")
    real_dev = tempfile.mkdtemp()
    mount("--rbind", "/dev", real_dev)
    mount("-t", "tmpfs", "tmpfs", "/dev")
    for name in os.listdir(real_dev):
        # The machine's own syslog socket, where it has one, is what this one replaces.
        if name == "log":
            continue
        source, target = os.path.join(real_dev, name), os.path.join("/dev", name)
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
            continue
        if os.path.isdir(source):
            os.mkdir(target)
        else:
            open(target, "w").close()
        mount("--rbind", source, target)


def fill_queue(kind, path):
    """Fills the socket at PATH until a new client can no longer get anything in."""
    clients = []
    while True:
        client = socket.socket(socket.AF_UNIX, kind)
        client.setblocking(False)
        clients.append(client)
        try:
            client.connect(path)
        except BlockingIOError:
            return clients  # a stream listener's backlog is full
        if kind == socket.SOCK_STREAM:
            continue
        sent = 0
        try:
            while True:
                client.send(b"x")
                sent += 1
        except BlockingIOError:
            # Each client's own send buffer fills too; only a fresh client that cannot
            # send a single message shows the queue itself is full.
            if sent == 0:
                return clients


def read_stream(listener, messages, done):
    listener.settimeout(0.1)
    while True:
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            # Only once nothing waits: the command's last connection is read first.
            if done.is_set():
                return
            continue
        with connection:
            connection.settimeout(10)
            data = b""
            while chunk := connection.recv(65536):
                data += chunk
        # Each message on a stream must end with a NUL: a daemon joins one that does not
        # to the next. What follows the last NUL is kept, marked, so that it shows.
        *ended, rest = data.split(b"\0")
        messages.extend(part for part in ended if part)
        if rest:
            messages.append(b"(not ended by a NUL) " + rest)


def main():
    args = sys.argv[1:]
    options = set()
    path = None
    while args[0] in ("--stream", "--stuck", "--socket"):
        option = args.pop(0)
        if option == "--socket":
            path = args.pop(0)
        options.add(option)
    stream, stuck = "--stream" in options, "--stuck" in options
    messages_file, command = args[0], args[1:]
    if path is None:
        path = "/dev/log"
        private_dev()
    kind = socket.SOCK_STREAM if stream else socket.SOCK_DGRAM
    log = socket.socket(socket.AF_UNIX, kind)
    log.bind(path)
    messages = []
    reader = None
    done = threading.Event()
    if stream:
        log.listen(0 if stuck else 8)
        if not stuck:
            reader = threading.Thread(target=read_stream, args=(log, messages, done))
            reader.start()
    clients = fill_queue(kind, path) if stuck else []
    try:
        status = subprocess.run(command, check=False, timeout=60).returncode
    except subprocess.TimeoutExpired:
        print("with_dev_log.py: the command ran 60 seconds; killed", file=sys.stderr)
        status = 124
    if reader is not None:
        done.set()
        reader.join()
    elif not stuck:
        log.setblocking(False)
        while True:
            try:
                messages.append(log.recv(65536))
            except BlockingIOError:
                break
    for client in clients:
        client.close()
    log.close()
    if "--socket" in options:
        os.unlink(path)
    with open(messages_file, "wb") as out:
        for message in messages:
            out.write(message + b"\0")
    sys.exit(status)


main()
