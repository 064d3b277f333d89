#!/usr/bin/env python3
"""Another program holding a shared file set's write lock, with classic
(process-owned) fcntl locks through fcntl.lockf, as a program that is not
ours would: the gate byte 0 of the DIA file and its whole node-slot area
(from offset 3, d bytes for each of nodes 0..250).

    lock_holder.py DIA SLOT_SIZE HOLD_SECONDS

It first takes the slot of node 250 alone, as a reader would, and prints
"reading". A writer on another node then cannot get the slot area: it holds
the gate while it tries, for longer than a single operation's gate hold.
When the gate has been held that long, the holder waits for the writer to
give it up, takes the gate and the slot area itself and prints "locked".
It keeps them HOLD_SECONDS (negative: until standard input closes),
releases them, prints "released" and ends. Every line is flushed at once.
"""
import fcntl
import os
import struct
import sys
import time

NODE_LIMIT = 250
GATE = (0, 1)
# A writer trying for the slot area keeps the gate for about two seconds;
# the gate holds of an open or a read last a few milliseconds.
WRITER_HOLD = 0.3
POLL = 0.002


def say(word):
    sys.stdout.write(word + "\n")
    sys.stdout.flush()


def lock(fd, region):
    start, length = region
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, length, start)
        return True
    except OSError:
        return False


def unlock(fd, region):
    start, length = region
    fcntl.lockf(fd, fcntl.LOCK_UN, length, start)


def held_by_other(fd, region):
    # F_GETLK sees the other program's open-file-description locks too.
    start, length = region
    probe = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, start, length, 0)
    answer = fcntl.fcntl(fd, fcntl.F_GETLK, probe)
    return struct.unpack("hhqqi4x", answer)[0] != fcntl.F_UNLCK


def main():
    path, slot_size, hold = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    area = (3, slot_size * (NODE_LIMIT + 1))
    reader_slot = (3 + NODE_LIMIT * slot_size, slot_size)
    fd = os.open(path, os.O_RDWR)
    if not lock(fd, reader_slot):
        say("refused")
        return 1
    say("reading")

    # Wait for a writer that keeps the gate while it tries for the area.
    since = None
    while True:
        now = time.monotonic()
        if held_by_other(fd, GATE):
            since = since or now
            if now - since >= WRITER_HOLD:
                break
        else:
            since = None
        time.sleep(POLL)
    # It gives the gate up when the area is refused; take both then.
    while True:
        if lock(fd, GATE):
            if lock(fd, area):
                break
            unlock(fd, GATE)
        time.sleep(POLL)
    say("locked")

    if hold < 0:
        sys.stdin.read()
    else:
        time.sleep(hold)
    unlock(fd, area)
    unlock(fd, GATE)
    say("released")
    os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
