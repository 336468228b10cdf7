#!/usr/bin/env python3
"""One caller of the pool stress run (pool_stress.sh): a writer or the lister.

  pool_stress_caller.py writer <folder> <seconds> <seed>
  pool_stress_caller.py lister <folder> <seconds>

A writer keeps files of its own in <folder> (some names not UTF-8): it
creates, rewrites, appends to, truncates, renames, reads back and removes
them, with a model of every file's bytes; at the end every file it holds is
read and compared, and nothing else may be there. The lister walks <folder>
again and again, every entry looked at. Each prints one line: its calls,
the longest a call waited (and which), and for a writer the files checked
and the wrong ones. Exit 0 when nothing was wrong.
"""
import os
import random
import sys
import time

MAX_FILES = 24
MAX_SIZE = 256 * 1024


class Timer:
    def __init__(self):
        self.calls = 0
        self.longest_ns = 0
        self.longest_what = "-"

    def call(self, what, function, *arguments):
        began = time.monotonic_ns()
        try:
            return function(*arguments)
        finally:
            took = time.monotonic_ns() - began
            self.calls += 1
            if took > self.longest_ns:
                self.longest_ns, self.longest_what = took, what

    def line(self, who):
        return "%s: %d calls, the longest %.1f ms (%s)" % (
            who, self.calls, self.longest_ns / 1e6, self.longest_what)


def name_of(number):
    # Every third name carries a byte that is not UTF-8.
    return b"f%d" % number + (b"\xff\xfe" if number % 3 == 0 else b".bin")


def writer(folder, seconds, seed):
    folder = os.fsencode(folder)
    random.seed(seed)
    timer = Timer()
    model = {}
    numbered = 0
    wrong = []
    end = time.monotonic() + seconds

    def path(name):
        return os.path.join(folder, name)

    def write_whole(fd, data):
        at = 0
        while at < len(data):
            piece = min(len(data) - at, random.choice((512, 4096, 65536, 262144)))
            written = timer.call("write", os.pwrite, fd, data[at:at + piece], at)
            at += written

    def check(name):
        fd = timer.call("open", os.open, path(name), os.O_RDONLY)
        try:
            held = bytearray()
            while True:
                piece = timer.call("read", os.read, fd, 131072)
                if not piece:
                    break
                held += piece
        finally:
            timer.call("close", os.close, fd)
        if held != model[name]:
            where = next((i for i in range(min(len(held), len(model[name])))
                          if held[i] != model[name][i]), min(len(held), len(model[name])))
            wrong.append("%r: %d bytes held, %d expected, first difference at %d"
                         % (name, len(held), len(model[name]), where))

    while time.monotonic() < end and len(wrong) < 5:
        names = list(model)
        choice = random.random()
        if not names or (choice < 0.25 and len(names) < MAX_FILES):
            numbered += 1
            name = name_of(numbered)
            data = random.randbytes(random.randrange(MAX_SIZE))
            fd = timer.call("create", os.open, path(name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            write_whole(fd, data)
            timer.call("close", os.close, fd)
            model[name] = bytearray(data)
            continue
        name = random.choice(names)
        if choice < 0.40:  # a rewrite of a range, through a read-write open
            data = model[name]
            at = random.randrange(len(data) + 1)
            piece = random.randbytes(random.randrange(1, 65536))
            fd = timer.call("open", os.open, path(name), os.O_RDWR)
            timer.call("write", os.pwrite, fd, piece, at)
            if random.random() < 0.2:
                timer.call("fsync", os.fsync, fd)
            timer.call("close", os.close, fd)
            if at > len(data):
                data += bytes(at - len(data))
            data[at:at + len(piece)] = piece
        elif choice < 0.50:  # an append
            piece = random.randbytes(random.randrange(1, 16384))
            if len(model[name]) + len(piece) <= MAX_SIZE:
                fd = timer.call("open", os.open, path(name), os.O_WRONLY | os.O_APPEND)
                timer.call("write", os.write, fd, piece)
                timer.call("close", os.close, fd)
                model[name] += piece
        elif choice < 0.58:  # a truncation
            size = random.randrange(MAX_SIZE)
            timer.call("truncate", os.truncate, path(name), size)
            data = model[name]
            model[name] = data[:size] + bytearray(max(0, size - len(data)))
        elif choice < 0.72:  # a rename, over another file or to a new name
            if len(names) > 1 and random.random() < 0.5:
                target = random.choice([n for n in names if n != name])
            else:
                numbered += 1
                target = name_of(numbered)
            timer.call("rename", os.rename, path(name), path(target))
            model[target] = model.pop(name)
        elif choice < 0.92:
            check(name)
        else:
            timer.call("unlink", os.unlink, path(name))
            del model[name]
    for name in list(model):
        check(name)
    extra = set(os.listdir(folder)) - set(model)
    if extra:
        wrong.append("names not made: %r" % sorted(extra))
    print("%s; %d files checked, %d wrong" % (timer.line("writer " + os.fsdecode(os.path.basename(folder))),
                                              len(model), len(wrong)))
    for w in wrong:
        print("  wrong: " + w)
    return 0 if not wrong else 1


def lister(folder, seconds):
    timer = Timer()
    end = time.monotonic() + seconds
    walks = 0
    while time.monotonic() < end:
        pending = [os.fsencode(folder)]
        while pending:
            here = pending.pop()
            try:
                entries = timer.call("list", lambda p: list(os.scandir(p)), here)
            except FileNotFoundError:
                continue
            for entry in entries:
                try:
                    st = timer.call("stat", os.lstat, entry.path)
                except FileNotFoundError:
                    continue  # a writer removed or renamed it meanwhile
                if (st.st_mode & 0o170000) == 0o040000:
                    pending.append(entry.path)
        walks += 1
    print("%s; %d walks" % (timer.line("lister"), walks))
    return 0


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "writer":
        return writer(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]))
    if len(sys.argv) >= 4 and sys.argv[1] == "lister":
        return lister(sys.argv[2], float(sys.argv[3]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
