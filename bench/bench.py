#!/usr/bin/env python3
"""The benchmark of the three utilities against the process floor and SQLite.

Run it through scripts/bench, which installs what it needs, makes a release
build of the programs, the tools and the comparison programs, and then runs
this driver. It prints five sections:

  fixtures   hosts filled by fillhost (users, file entries, messages) and
             SQLite tables of the same user rows, with the time each took;
  timings    every command of the three utilities and its anchors, run in
             interleaved rounds (each round runs every case once, in an order
             of its own): median and minimum wall time of one run, and the
             median of the per-round ratios against the anchors of the same
             round (/bin/true, a static C++ program that does nothing, the
             sqlite3 shell and a static C program on libsqlite3 doing the same
             lookup, insert, update, delete or post);
  syscalls   the system calls of one run of each command by kind (strace -c),
             in network types 0 and 2 and database modes 0 and 2;
  contention N = 1, 2, 4, 8 processes, each on its own node with its own
             user, updating or exporting on one shared journaled host for a
             fixed time: commands per second, the worst command's time and
             the lock-retry lines the programs showed;
  rebuild    tandrix rebuild of ALLUSERS with the most users (four indexes)
             against SQLite's REINDEX of four equivalent indexes on the same
             rows.

Times are whole processes started from here (posix_spawn and wait), page
cache warm. Shared machines are noisy: compare ratios from one run, not
absolute times across runs. Nothing here judges a figure.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

SEED = 1
SLOTS = 8  # conference slots: the post marks new mail in the recipient's record
RECORD_LENGTH = 870 + 4 * SLOTS
CONFERENCE = "1"
NODES = 8
NEW_USER = "NEW CALLER"  # never a generated name (no C or W in them)
NEW_FILE = "NEWFILE.ZIP"
T3_COUNT_LINE = 45  # a 16-bit count of the user record, in no key
T1_NUMBER_LINE = 15  # a 16-bit number of the file entry, in no key

FULL = {
    "users": [1000, 100000, 1000000],
    "files": 100000,
    "messages": 50000,
    "rounds": 30,
    "seconds": 10.0,
}
QUICK = {
    "users": [1000, 10000, 100000],
    "files": 10000,
    "messages": 5000,
    "rounds": 5,
    "seconds": 2.0,
}


def size_label(n):
    for unit, name in ((1000000, "M"), (1000, "K")):
        if n >= unit and n % unit == 0:
            return f"{n // unit}{name}"
    return str(n)


def say(text=""):
    print(text, flush=True)


# ---- Running programs -------------------------------------------------------------

DEVNULL = os.open(os.devnull, os.O_RDWR)
SPAWN_QUIET = [
    (os.POSIX_SPAWN_DUP2, DEVNULL, 0),
    (os.POSIX_SPAWN_DUP2, DEVNULL, 1),
    (os.POSIX_SPAWN_DUP2, DEVNULL, 2),
]


def environment(node=1):
    env = dict(os.environ)
    env["WCNODEID"] = str(node)
    return env


def timed_run(argv, cwd, env):
    """Wall milliseconds and exit code of one run, output thrown away."""
    os.chdir(cwd)
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=SPAWN_QUIET)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    return elapsed / 1e6, os.waitstatus_to_exitcode(status)


def run(argv, cwd="/", env=None, expect=0):
    """Runs a set-up step; its output is returned, a wrong exit code ends the benchmark."""
    r = subprocess.run(argv, cwd=cwd, env=env or environment(), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    if expect is not None and r.returncode != expect:
        sys.exit(f"bench: {' '.join(argv)} (in {cwd}) ended with {r.returncode}, "
                 f"not {expect}:\n{r.stdout.decode(errors='replace')}")
    return r.stdout.decode(errors="replace")


def write_lines(path, lines):
    with open(path, "wb") as f:
        f.write("".join(line + "\r\n" for line in lines).encode("latin-1"))


def read_lines(path):
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    return text.split("\r\n")[:-1]


# ---- Fixtures ------------------------------------------------------------------------


class Bench:
    def __init__(self, build, work, plan):
        self.build = os.path.abspath(build)
        self.work = os.path.abspath(work)
        self.plan = plan
        bin_dir = os.path.join(self.build, "programs")
        tools = os.path.join(self.build, "tools")
        anchors = os.path.join(self.build, "bench")
        self.t1 = os.path.join(bin_dir, "TANDRIX1")
        self.t2 = os.path.join(bin_dir, "TANDRIX2")
        self.t3 = os.path.join(bin_dir, "TANDRIX3")
        self.makehost = os.path.join(tools, "makehost")
        self.fillhost = os.path.join(tools, "fillhost")
        self.isamcheck = os.path.join(tools, "isamcheck")
        self.nothing = os.path.join(anchors, "bench_nothing")
        self.sqlite = os.path.join(anchors, "bench_sqlite")
        self.true = shutil.which("true")
        self.shell = shutil.which("sqlite3")
        self.strace = shutil.which("strace")
        for p in (self.t1, self.t2, self.t3, self.makehost, self.fillhost, self.isamcheck,
                  self.nothing, self.sqlite):
            if not os.access(p, os.X_OK):
                sys.exit(f"bench: {p} is not built (run scripts/bench)")
        if not self.shell:
            sys.exit("bench: no sqlite3 shell (scripts/setup --bench installs it)")
        self.names = []  # users 0..9 of the seed
        self.file_name = ""  # file entry 0

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def make_host(self, host, network, mode):
        """Host files only: makehost leaves the databases in the directory alone."""
        options = ["--network", str(network), "--mode", str(mode), "--slots", str(SLOTS),
                   "--level", "GOLD:1:9,10,11", "--level", "NEWUSER:2:9",
                   "--area", "Uploads", "--area", "Games", "--area", "Texts",
                   "--conf", f"{CONFERENCE}::0"]
        for node, name in enumerate(self.names[1:NODES + 1], start=1):
            options += ["--node", f"{node}:GOLD:{name}"]
        run([self.makehost, host] + options)

    def fill(self, host, users):
        argv = [self.fillhost, host, "--users", str(users), "--files", str(self.plan["files"]),
                "--messages", str(self.plan["messages"]), "--conference", CONFERENCE,
                "--seed", str(SEED), "--show", "10"]
        start = time.perf_counter()
        out = run(argv)
        seconds = time.perf_counter() - start
        shown = [line.split(" ", 1) for line in out.splitlines() if line.startswith(("user ", "file "))]
        self.names = [v for k, v in shown if k == "user"]
        self.file_name = next(v for k, v in shown if k == "file")
        for line in out.splitlines():
            if "filled in" in line:
                say(f"  {os.path.basename(host.rstrip('/'))}: {line}")
        say(f"  {os.path.basename(host.rstrip('/'))}: fillhost ran {seconds:.2f} s in all")

    def copy_host(self, source, host, network, mode):
        """A host in other modes with the same databases (copies of a fill)."""
        shutil.rmtree(host, ignore_errors=True)
        os.makedirs(host)
        self.make_host(host, network, mode)
        for name in os.listdir(source):
            if name.startswith(("ALLUSERS.", "ALLFILES.", "MSG")):
                shutil.copyfile(os.path.join(source, name), os.path.join(host, name))

    def make_fixtures(self):
        say("== fixtures")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.hosts = {}
        self.tables = {}
        for users in self.plan["users"]:
            label = size_label(users)
            host = self.path(f"host-{label}") + "/"
            os.makedirs(host)
            self.make_host(host, 0, 0)  # without nodes: the names come from the fill
            self.fill(host, users)
            self.make_host(host, 0, 0)
            self.hosts[users] = host
            table = self.path(f"users-{label}.sqlite")
            start = time.perf_counter()
            run([self.sqlite, "build", table, host + "ALLUSERS.DAT", str(self.plan["messages"])])
            say(f"  {os.path.basename(table)}: {users} user rows and {self.plan['messages']} "
                f"message rows in {time.perf_counter() - start:.2f} s")
            self.tables[users] = table
        say()


# ---- The commands ------------------------------------------------------------------------


class Case:
    """One command or anchor: where it runs and what it must end with."""

    def __init__(self, name, argv, cwd, expect=0, node=1):
        self.name = name
        self.argv = argv
        self.cwd = cwd
        self.expect = expect  # None: whatever the first run gave, every time
        self.env = environment(node)
        self.times = []
        self.variants = []  # (path, lines) written in turn before each run, untimed
        self.runs = 0

    def run_once(self):
        if self.variants:
            path, lines = self.variants[self.runs % len(self.variants)]
            write_lines(path, lines)
        self.runs += 1
        ms, code = timed_run(self.argv, self.cwd, self.env)
        if self.expect is None:
            self.expect = code
        if code != self.expect:
            sys.exit(f"bench: {self.name} ({' '.join(self.argv)} in {self.cwd}) ended with "
                     f"{code}, not {self.expect}")
        return ms


def utility_cases(b, host, front, message):
    """Every command of the three programs on `host`, each with a current
    directory of its own under `front` holding its exchange files; returns
    (reads, groups of changes that leave the host as it was)."""
    x = b.names[0]
    f = b.file_name
    dirs = {}
    for d in ("t3-1", "t3-N", "t3-A", "t3-U", "t3-D", "t1-1", "t1-N", "t1-A", "t1-U", "t1-D",
              "t2-A", "t2-1"):
        dirs[d] = os.path.join(front, d)
        os.makedirs(dirs[d], exist_ok=True)
    for d in ("t3-1", "t3-U", "t3-N"):  # /N, too, reads the name file
        write_lines(os.path.join(dirs[d], "TANDRIX3.NAM"), [x])
    for d in ("t3-A", "t3-D"):
        write_lines(os.path.join(dirs[d], "TANDRIX3.NAM"), [NEW_USER])
    # The updates write back what the export gave (a number changed in every
    # other run, below); the adds take the same record under a new name (and
    # no second name, which is unique).
    run([b.t3, "/1", host], dirs["t3-U"])
    user = read_lines(os.path.join(dirs["t3-U"], "TANDRIX3.TXT"))
    exported_user = list(user)
    user[1], user[16] = NEW_USER, ""
    write_lines(os.path.join(dirs["t3-A"], "TANDRIX3.TXT"), user)
    run([b.t1, "/1", f, host], dirs["t1-U"])
    entry = read_lines(os.path.join(dirs["t1-U"], "TANDRIX1.TXT"))
    exported_entry = list(entry)
    entry[0] = NEW_FILE
    write_lines(os.path.join(dirs["t1-A"], "TANDRIX1.TXT"), entry)
    post = ["0", b.names[9], "", b.names[2], "", "Benchmark post", "", ""]
    post += ["NO"] * 11 + ["0", "0", "", "", ""]
    post += [f"Line {k} of the benchmark's post, about as long as a line is." for k in range(12)]
    write_lines(os.path.join(dirs["t2-A"], "TANDRIX2.TXT"), post)

    # An update that writes back the bytes a record holds changes nothing
    # (SQLite then writes nothing at all): each run of /U writes the other of
    # two versions of a line that no key covers.
    def alternating(lines, index):
        other = list(lines)
        other[index] = str((int(lines[index] or 0) + 1) % 65536)
        return [lines, other]

    reads = [
        Case("TANDRIX3 /1", [b.t3, "/1", host], dirs["t3-1"]),
        Case("TANDRIX3 /N", [b.t3, "/N", host], dirs["t3-N"], expect=None),
        Case("TANDRIX1 /1", [b.t1, "/1", f, host], dirs["t1-1"]),
        Case("TANDRIX1 /N", [b.t1, "/N", f, host], dirs["t1-N"], expect=None),
        Case("TANDRIX2 /1", [b.t2, "/1", host, CONFERENCE, str(message)], dirs["t2-1"], expect=1),
    ]
    t3u = Case("TANDRIX3 /U", [b.t3, "/U", host], dirs["t3-U"])
    t3u.variants = [(os.path.join(dirs["t3-U"], "TANDRIX3.TXT"), v)
                    for v in alternating(exported_user, T3_COUNT_LINE - 1)]
    t1u = Case("TANDRIX1 /U", [b.t1, "/U", f, host], dirs["t1-U"])
    t1u.variants = [(os.path.join(dirs["t1-U"], "TANDRIX1.TXT"), v)
                    for v in alternating(exported_entry, T1_NUMBER_LINE - 1)]
    changes = [
        [Case("TANDRIX3 /A", [b.t3, "/A", host], dirs["t3-A"]),
         t3u,
         Case("TANDRIX3 /D", [b.t3, "/D", host], dirs["t3-D"])],
        [Case("TANDRIX1 /A", [b.t1, "/A", NEW_FILE, host], dirs["t1-A"]),
         t1u,
         Case("TANDRIX1 /D", [b.t1, "/D", NEW_FILE, host], dirs["t1-D"])],
        [Case("TANDRIX2 /A", [b.t2, "/A", host, CONFERENCE], dirs["t2-A"])],
    ]
    return reads, changes


def sqlite_cases(b, table, front):
    """The SQLite anchors on `table`: the two lookups, and the changes in
    groups that leave the table as it was (insert, update, delete; post)."""
    os.makedirs(front, exist_ok=True)
    x = b.names[0]
    out = os.path.join(front, "ROW.TXT")
    shell = Case("sqlite3 shell lookup",
                 [b.shell, table, f".output {out}", f"SELECT * FROM users WHERE name = '{x}';"],
                 front)
    lookup = Case("C lookup", [b.sqlite, "lookup", table, x, out], front)
    changes = [
        [Case("C insert", [b.sqlite, "insert", table, NEW_USER, str(RECORD_LENGTH)], front),
         Case("C update", [b.sqlite, "update", table, x, str(RECORD_LENGTH)], front),
         Case("C delete", [b.sqlite, "delete", table, NEW_USER], front)],
        [Case("C post", [b.sqlite, "post", table, b.names[9], b.names[2]], front)],
    ]
    return shell, lookup, changes


# ---- Timings -------------------------------------------------------------------------------


def median_ratio(case, anchor):
    return statistics.median(a / b for a, b in zip(case.times, anchor.times))


def print_rows(title, rows, anchor_names):
    """rows: (label, case, [anchor cases in the order of anchor_names])."""
    head = f"{title:<30}{'median':>9}{'min':>9}" + "".join(f"{n:>11}" for n in anchor_names)
    say(head)
    for label, case, anchors in rows:
        line = f"{label:<30}{statistics.median(case.times):9.3f}{min(case.times):9.3f}"
        line += "".join(f"{median_ratio(case, a):11.2f}" if a else f"{'':>11}" for a in anchors)
        say(line)
    say()


def timings(b):
    plan = b.plan
    sizes = plan["users"]
    largest = sizes[-1]
    message = max(1, plan["messages"] // 2)
    true = Case("/bin/true", [b.true], b.work)
    nothing = Case("static nothing", [b.nothing], b.work)
    groups = [[true], [nothing]]
    read_rows = []
    for users in sizes:
        front = b.path("front", f"read-{size_label(users)}")
        reads, _ = utility_cases(b, b.hosts[users], front, message)
        shell, lookup, _ = sqlite_cases(b, b.tables[users], os.path.join(front, "sqlite"))
        groups += [[c] for c in reads] + [[shell], [lookup]]
        read_rows.append((users, reads, shell, lookup))

    # The changes on a journaled single-user host of the largest size.
    write_host = b.path("host-journaled") + "/"
    b.copy_host(b.hosts[largest], write_host, 0, 2)
    _, changes = utility_cases(b, write_host, b.path("front", "write"), message)
    _, _, sql_changes = sqlite_cases(b, b.tables[largest], b.path("front", "write", "sqlite"))
    groups += changes + sql_changes

    rounds = plan["rounds"]
    say(f"== timings: wall ms of one run; {rounds} rounds after one warm-up round, each round "
        "every case once in an order of its own")
    say("   ratios: the median of the per-round ratios ours / anchor (below 1: ours is faster)")
    order = random.Random(SEED)
    for r in range(rounds + 1):
        order.shuffle(groups)
        for group in groups:
            for case in group:
                ms = case.run_once()
                if r > 0:
                    case.times.append(ms)
    say(f"anchors: /bin/true {statistics.median(true.times):.3f} "
        f"(min {min(true.times):.3f}), static nothing {statistics.median(nothing.times):.3f} "
        f"(min {min(nothing.times):.3f})")
    say()

    rows = []
    for users, reads, shell, lookup in read_rows:
        for c in reads:
            rows.append((f"{c.name}  {size_label(users)} users", c, [true, nothing, shell, lookup]))
        for c in (shell, lookup):
            rows.append((f"{c.name}  {size_label(users)}", c, [true, nothing, None, None]))
    say(f"   every host also holds {plan['files']} file entries and {plan['messages']} messages; "
        f"the exports read user 0, file entry 0 and message {message}")
    say()
    print_rows("reads (network 0, mode 0)", rows,
               ["/true", "/nothing", "/sqlite3", "/C lookup"])

    sql = {c.name: c for group in sql_changes for c in group}
    match = {"/A": "C insert", "/U": "C update", "/D": "C delete"}
    rows = []
    for group in changes:
        for c in group:
            anchor = sql["C post"] if c.name.startswith("TANDRIX2") else sql[match[c.name[-2:]]]
            rows.append((f"{c.name}  {size_label(largest)} users", c, [true, nothing, anchor]))
    for c in sql.values():
        rows.append((f"{c.name}  {size_label(largest)}", c, [true, nothing, None]))
    print_rows("changes (network 0, mode 2)", rows, ["/true", "/nothing", "/SQLite"])
    say("   /SQLite: TANDRIX3 and TANDRIX1 /A, /U, /D against the C program's insert, update, "
        "delete;")
    say("   TANDRIX2 /A against its post (a message row inserted and the recipient's row "
        "updated, one transaction)")
    say()
    check_sets(b, write_host)


def check_sets(b, host):
    for base in ("ALLUSERS", "ALLFILES", "MSG001"):
        out = run([b.isamcheck, host + base], expect=None).strip().splitlines()
        summary = out[-1] if out else "(no output)"
        say(f"isamcheck {os.path.basename(host.rstrip('/'))}/{base}: {summary.split(';')[0]}")
    say()


# ---- System calls ---------------------------------------------------------------------------

KINDS = [
    ("reads", {"read", "pread64", "readv", "preadv", "preadv2"}),
    ("writes", {"write", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate", "truncate"}),
    ("commits", {"fsync", "fdatasync", "sync_file_range", "syncfs", "sync", "msync"}),
    ("locks", {"fcntl", "flock"}),
    ("opens", {"open", "openat", "creat"}),
    ("seeks", {"lseek", "_llseek"}),
]


def strace_counts(b, case):
    """System calls of one run of `case` by kind, from strace -c."""
    out = os.path.join(b.work, "strace.txt")
    run([b.strace, "-f", "-c", "-o", out, "--"] + case.argv, case.cwd, case.env, expect=None)
    counts = {kind: 0 for kind, _ in KINDS}
    counts["other"] = 0
    counts["total"] = 0
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not parts[3].isdigit() or parts[-1] == "total":
                continue
            calls, name = int(parts[3]), parts[-1]
            kind = next((k for k, names in KINDS if name in names), "other")
            counts[kind] += calls
            counts["total"] += calls
    return counts


def print_counts(label, counts):
    say(f"{label:<36}" + "".join(f"{counts[k]:>8}" for k in [k for k, _ in KINDS] + ["other", "total"]))


def syscalls(b):
    if not b.strace:
        say("== syscalls: strace is not installed (scripts/setup --bench installs it); skipped")
        say()
        return
    middle = b.plan["users"][len(b.plan["users"]) // 2]
    label = size_label(middle)
    message = max(1, b.plan["messages"] // 2)
    say(f"== syscalls: one run of each command by kind (strace -f -c), {label} users; locks are "
        "fcntl calls (the OFD locks)")
    say(f"{'':<36}" + "".join(f"{k:>8}" for k in [k for k, _ in KINDS] + ["other", "total"]))
    for network, mode in ((0, 0), (0, 2), (2, 0), (2, 2)):
        host = b.path(f"host-n{network}m{mode}") + "/"
        b.copy_host(b.hosts[middle], host, network, mode)
        reads, changes = utility_cases(b, host, b.path("front", f"n{network}m{mode}"), message)
        # Every command once untraced first, so that each traced run finds
        # the files as a running host leaves them (DIA files made).
        for case in reads + [c for g in changes for c in g]:
            case.run_once()
        say(f"network {network}, mode {mode}:")
        for case in reads:
            print_counts(f"  {case.name}", strace_counts(b, case))
        for group in changes:
            for case in group:
                print_counts(f"  {case.name}", strace_counts(b, case))
        if (network, mode) == (2, 2):
            check_sets(b, host)
    say("anchors:")
    shell, lookup, changes = sqlite_cases(b, b.tables[middle], b.path("front", "strace-sqlite"))
    for case in [Case("/bin/true", [b.true], b.work), Case("static nothing", [b.nothing], b.work),
                 shell, lookup] + [c for g in changes for c in g]:
        print_counts(f"  {case.name}", strace_counts(b, case))
    say()


# ---- Contention ---------------------------------------------------------------------------


def worker(job):
    """One process of the contention case: its command, again and again,
    from job["start"] to job["end"] (time.time()), then a JSON summary."""
    env = dict(os.environ)
    env.update(job["env"])
    times, retries, failures = [], 0, 0
    while time.time() < job["start"]:
        time.sleep(0.001)
    while time.time() < job["end"]:
        t0 = time.perf_counter()
        r = subprocess.run(job["argv"], cwd=job["cwd"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        times.append((time.perf_counter() - t0) * 1000)
        retries += r.stdout.count(b"Lock retry")
        failures += r.returncode != job["expect"]
    print(json.dumps({"count": len(times), "worst": max(times, default=0),
                      "median": statistics.median(times) if times else 0,
                      "retries": retries, "failures": failures}))


def contention(b):
    middle = b.plan["users"][len(b.plan["users"]) // 2]
    seconds = b.plan["seconds"]
    host = b.path("host-shared") + "/"
    b.copy_host(b.hosts[middle], host, 2, 2)
    say(f"== contention: one shared journaled host (network 2, mode 2, {size_label(middle)} users), "
        f"each process on its own node with its own user, {seconds:g} s per row")
    say(f"{'command':<14}{'N':>3}{'commands/s':>12}{'per process':>13}{'median ms':>11}"
        f"{'worst ms':>10}{'lock-retry lines':>18}{'failures':>10}")
    fronts = {}
    for node in range(1, NODES + 1):
        front = b.path("front", f"node{node}")
        os.makedirs(front, exist_ok=True)
        write_lines(os.path.join(front, "TANDRIX3.NAM"), [b.names[node]])
        run([b.t3, "/1", host], front, environment(node))  # the update writes this back
        fronts[node] = front
    for command in ("/U", "/1"):
        for n in (1, 2, 4, 8):
            start = time.time() + 0.5
            procs = []
            for node in range(1, n + 1):
                job = {"argv": [b.t3, command, host], "cwd": fronts[node],
                        "env": {"WCNODEID": str(node)}, "start": start, "end": start + seconds,
                        "expect": 0}
                procs.append(subprocess.Popen([sys.executable, __file__, "--worker", json.dumps(job)],
                                              stdout=subprocess.PIPE))
            results = [json.loads(p.communicate()[0]) for p in procs]
            count = sum(r["count"] for r in results)
            say(f"TANDRIX3 {command:<5}{n:>3}{count / seconds:12.1f}{count / seconds / n:13.1f}"
                f"{statistics.median(r['median'] for r in results):11.2f}"
                f"{max(r['worst'] for r in results):10.1f}"
                f"{sum(r['retries'] for r in results):18}{sum(r['failures'] for r in results):10}")
    say()
    check_sets(b, host)


# ---- tandrix ---------------------------------------------------------------------------


def tandrix_listing(b):
    """users list --json of each host against sqlite3 -json of the same user rows: the
    median and minimum time of a run (output thrown away) and its peak memory."""
    tandrix = os.path.join(b.build, "tools", "tandrix")
    rounds = max(3, min(b.plan["rounds"], 5))

    def measure(argv):
        times, peak = [], 0
        for _ in range(rounds):
            start = time.perf_counter()
            with open(os.devnull, "wb") as null:
                proc = subprocess.Popen(argv, stdout=null, stderr=subprocess.PIPE)
                _, status, usage = os.wait4(proc.pid, 0)
            times.append((time.perf_counter() - start) * 1000)
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit(f"bench: {' '.join(argv)} failed: {proc.stderr.read().decode()}")
            proc.stderr.close()
            peak = max(peak, usage.ru_maxrss)
        return times, peak

    # A child's peak resident size counts the benchmark's own memory before
    # the exec (the kernel keeps the high-water mark across it): /bin/true run
    # the same way shows that floor, and a peak at the floor reads "floor".
    _, floor = measure(["/bin/true"])
    say(f"== tandrix: users list --json against sqlite3 -json 'select * from users' "
        f"({rounds} rounds; ms, peak KiB; floor {floor} KiB)")
    say(f"{'case':<34}{'median':>10}{'min':>10}{'peak':>10}{'ratio':>8}")

    def shown(peak):
        return f"{peak:10d}" if peak > floor else f"{'floor':>10}"
    for users in b.plan["users"]:
        label = size_label(users)
        ours, ours_peak = measure([tandrix, "users", "list", b.hosts[users], "--json"])
        theirs, theirs_peak = measure([b.shell, "-json", b.tables[users], "select * from users"])
        ratio = statistics.median(ours) / statistics.median(theirs)
        say(f"{'tandrix users list ' + label:<34}{statistics.median(ours):10.1f}"
            f"{min(ours):10.1f}{shown(ours_peak)}{ratio:8.2f}")
        say(f"{'sqlite3 -json ' + label:<34}{statistics.median(theirs):10.1f}"
            f"{min(theirs):10.1f}{shown(theirs_peak)}")
    say()


# ---- Main ------------------------------------------------------------------------------------


# ---- Dump and load ------------------------------------------------------------------------


def dump_load(b):
    """tandrix dump and load of the largest host's users against sqlite3 .dump and its load.

    The same user rows both ways: ALLUSERS of the largest host (a SET, network
    type 0, mode 0) and the SQLite table of its rows (the table and its name
    index, ".dump users"). Each round dumps into a file and loads that file
    into a new, empty set or database file; the loaded set is checked
    afterwards. Whole processes through the shell (for the redirections), one
    round for each size above 100,000 users.
    """
    users = b.plan["users"][-1]
    tandrix = os.path.join(b.build, "tools", "tandrix")
    if not os.access(tandrix, os.X_OK):
        sys.exit(f"bench: {tandrix} is not built (run scripts/bench)")
    say(f"== dump and load ({size_label(users)} users; seconds, ratio ours / sqlite3)")
    work = b.path("dump")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    source = b.hosts[users] + "ALLUSERS"
    table = b.tables[users]
    ours_dump, ours_load = os.path.join(work, "users.jsonl"), os.path.join(work, "load")
    sql_dump, sql_load = os.path.join(work, "users.sql"), os.path.join(work, "load.sqlite")
    cases = {
        "tandrix dump": f"'{tandrix}' dump '{source}' > '{ours_dump}'",
        "tandrix load": f"rm -rf '{ours_load}' && mkdir '{ours_load}' && "
                        f"'{tandrix}' load '{ours_load}/ALLUSERS' < '{ours_dump}' 2>/dev/null",
        "sqlite3 .dump": f"'{b.shell}' '{table}' '.dump users' > '{sql_dump}'",
        "sqlite3 load": f"rm -f '{sql_load}' && '{b.shell}' '{sql_load}' < '{sql_dump}'",
    }
    rounds = 1 if users > 100000 else max(1, min(b.plan["rounds"], 3))
    seconds = {name: [] for name in cases}
    for _ in range(rounds):
        for name, command in cases.items():
            start = time.perf_counter()
            r = subprocess.run(["sh", "-c", command], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
            if r.returncode != 0:
                sys.exit(f"bench: {name} ended with {r.returncode}: {r.stderr.decode(errors='replace')}")
            seconds[name].append(time.perf_counter() - start)
    run([b.isamcheck, os.path.join(ours_load, "ALLUSERS")])
    say(f"{'':<16}{'tandrix':>10}{'sqlite3':>10}{'ratio':>8}{'dump size MB':>14}")
    for step, size in (("dump", None), ("load", None)):
        ours = statistics.median(seconds[f"tandrix {step}"])
        theirs = statistics.median(seconds["sqlite3 .dump" if step == "dump" else "sqlite3 load"])
        sizes = f"{os.path.getsize(ours_dump) / 1e6:7.0f} /{os.path.getsize(sql_dump) / 1e6:5.0f}"
        say(f"{step:<16}{ours:10.2f}{theirs:10.2f}{ours / theirs:8.2f}"
            f"{sizes if step == 'dump' else '':>14}")
    say("  the loaded ALLUSERS is clean (isamcheck)")
    say()


# ---- Index rebuild -----------------------------------------------------------------------


def rebuild(b):
    """tandrix rebuild of ALLUSERS (four indexes, the largest fill) against SQLite's REINDEX of
    four equivalent indexes on the same user rows: the name (the table's own index), level and
    name, the index date (two bytes of the record) and the second name where there is one. Both
    run on copies; the backups a rebuild leaves are removed between rounds, out of the timing."""
    users = max(b.plan["users"])
    tandrix = os.path.join(b.build, "tools", "tandrix")
    if not os.access(tandrix, os.X_OK):
        sys.exit(f"bench: {tandrix} is not built (run scripts/bench)")
    work = b.path("rebuild")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    base = os.path.join(work, "ALLUSERS")
    for ext in ("DAT", "IX"):
        shutil.copyfile(os.path.join(b.hosts[users], "ALLUSERS." + ext), f"{base}.{ext}")
    table = os.path.join(work, "users.sqlite")
    shutil.copyfile(b.tables[users], table)
    run([b.shell, table,
         "CREATE UNIQUE INDEX IF NOT EXISTS users_name ON users(name);"
         " CREATE UNIQUE INDEX IF NOT EXISTS users_level ON users(level, name);"
         " CREATE INDEX IF NOT EXISTS users_date ON users(substr(rec, 805, 2));"
         " CREATE UNIQUE INDEX IF NOT EXISTS users_second ON users(second) WHERE second <> '';"])
    ours = Case("tandrix rebuild", [tandrix, "rebuild", base], work)
    theirs = Case("sqlite3 REINDEX", [b.shell, table, "REINDEX;"], work)
    rounds = max(3, b.plan["rounds"] // 10)
    for i in range(rounds + 1):  # round 0 warms the page cache
        for case in (ours, theirs) if i % 2 else (theirs, ours):
            ms = case.run_once()
            if i:
                case.times.append(ms)
        for name in os.listdir(work):
            if ".IX.bak-" in name:
                os.remove(os.path.join(work, name))
    say(f"== rebuild: {size_label(users)} users, four indexes, {rounds} rounds (ms)")
    print_rows("command", [(f"tandrix rebuild  {size_label(users)} users", ours, [theirs]),
                           (f"sqlite3 REINDEX  {size_label(users)} users", theirs, [theirs])],
               ["/REINDEX"])


def machine():
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=os.path.dirname(__file__),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode().strip()
    return (f"{time.strftime('%Y-%m-%d %H:%M')}, commit {commit or '?'}, {os.cpu_count()} CPUs "
            f"({model}), Linux {os.uname().release}, load {os.getloadavg()[0]:.2f}")


def main():
    p = argparse.ArgumentParser(description="The benchmark (run it through scripts/bench).")
    p.add_argument("--build", default="build-bench", help="the release build directory")
    p.add_argument("--work", help="where the fixtures go (default BUILD/bench-work)")
    p.add_argument("--quick", action="store_true",
                   help=f"smaller sizes ({', '.join(size_label(n) for n in QUICK['users'])} users) "
                        "and fewer rounds, about a minute")
    p.add_argument("--rounds", type=int, help="timing rounds (after the warm-up round)")
    p.add_argument("--seconds", type=float, help="seconds per contention row")
    p.add_argument("--only", choices=["timings", "syscalls", "contention", "tandrix"],
                   action="append",
                   help="run only these sections (repeatable; the fixtures are always made)")
    p.add_argument("--worker", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return
    plan = dict(QUICK if args.quick else FULL)
    if args.rounds:
        plan["rounds"] = args.rounds
    if args.seconds:
        plan["seconds"] = args.seconds
    b = Bench(args.build, args.work or os.path.join(args.build, "bench-work"), plan)
    say(f"benchmark{' (quick)' if args.quick else ''}: {machine()}")
    say()
    b.make_fixtures()
    sections = args.only or ["timings", "syscalls", "contention", "tandrix"]
    if "timings" in sections:
        timings(b)
    if "syscalls" in sections:
        syscalls(b)
    if "contention" in sections:
        contention(b)
    if "tandrix" in sections:
        tandrix_listing(b)
        dump_load(b)
        rebuild(b)


if __name__ == "__main__":
    main()
