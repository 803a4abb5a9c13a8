#!/usr/bin/env python3
"""The benchmark suite: the module against the tools users pick instead.

    bench/run_bench.py [--dir DIR] [--runs N] [--only CASE,...] [--million]
                       [--threads N] [--pool-env NAME=VALUE ...] [--modes-owners]

Builds a Release tree (build/bench-release), makes the workloads (fixed
seed), then runs each case in pairs of adjacent runs: vornu and one peer,
the order inside a pair alternating and the peers' order rotated from round
to round; one warm-up round, then N counted rounds (default 9). A case's
figure is the median of its pairs' ratios (vornu's run over the peer's run
next to it), its spread their least and greatest, so drift of a loaded
machine over minutes falls out of the figure. A destructive run gets a
freshly made tree; making it, removing outputs and the sync after both
(when the workloads are on a disk) are not timed. Each run is timed as a
whole process (wall clock around spawn and wait); peak resident memory is
the one GNU time reports. Prints the commit measured, one table of sides
and one of the targets.

By default the workloads live on a tmpfs mounted for the run (as root; else
below /dev/shm); --dir takes any directory instead. The free-space case
mounts a small tmpfs of its own and is skipped when not root.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TARGETS = ["mirdel", "vornu_bench_tree", "vornu_bench_cleanup", "vornu_bench_floor", "vornu_bench_archive",
           "vornu_bench_copy_floor", "vornu_bench_idle", "vornu_bench_remote",
           "vornu_bench_hostile", "vornu_bench_rules"]
ALL_CASES = ["cleanup-w1", "plan-w1", "exclude-w1", "cleanup-scale", "cleanup-w3", "free-space",
             "backup-w1",
             "restore-w1", "backup-w2", "restore-w2", "scan-memory", "idle", "remote", "hostile",
             "rules"]
# The rows of the pool's targets: the module with the host setting [vornu]
# threads unset (each job's own choice) or --threads; every other row runs
# it with threads=1, one thread per job.
POOL_CASES = ["pool-cleanup-w1", "pool-cleanup-1m", "pool-restore-w1", "pool-backup-w1",
              "pool-backup-w2", "pool-restore-w2"]
KEEP_DAYS = 30
SCALES = [10000, 100000]
MILLION = 1000000


def log(text):
    print(text, file=sys.stderr, flush=True)


def sh(*argv, **kw):
    subprocess.run(argv, check=True, **kw)


def calendar_cutoff(days):
    """The local midnight `days` days ago, in seconds since the epoch.

    keep_days counts calendar days: a file dated D is deleted once today is
    later than D + days, that is when it was modified before this midnight
    (find's -mtime +30 counts 24-hour units instead and selects another set).
    """
    day = datetime.date.today() - datetime.timedelta(days=days)
    return int(time.mktime(day.timetuple()))


def find_before(cutoff):
    # ! -newermt T keeps T itself in the set; one nanosecond less leaves the
    # set "modified before T", the module's.
    return ["!", "-newermt", "@%d.999999999" % (cutoff - 1)]


def commit_line():
    def git(*argv):
        return subprocess.run(["git", "-C", ROOT, *argv], capture_output=True,
                              text=True).stdout.strip()
    head = git("log", "-1", "--format=%H %s")
    if not head:
        return "measured outside a git checkout"
    dirty = git("status", "--porcelain", "--untracked-files=no")
    return "measured at commit %s%s" % (head, " (with uncommitted changes)" if dirty else "")


class Side:
    """One command of a case; prepare and after run untimed around it."""

    def __init__(self, label, argv, prepare=None, after=None, env=None):
        self.label, self.argv, self.prepare, self.after = label, argv, prepare, after
        self.env = dict(os.environ, **env) if env else None
        self.walls, self.rss_kib, self.outputs = [], [], []
        self.ratios = []  # vornu's run over this side's adjacent run, one per pair


def timed(side, out_path):
    # GNU time reports its child's peak RSS; a child spawned straight from
    # here would inherit this interpreter's figure at exec.
    rss_path = out_path + ".rss"
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_path, *side.argv],
                                stdout=out, env=side.env).returncode
        wall = time.perf_counter() - start
    with open(out_path, errors="replace") as f:
        text = f.read()
    if status != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(side.argv), text[-500:]))
    with open(rss_path) as f:
        return wall, int(f.read().split()[-1]), text


def run_once(side, scratch, counted):
    if side.prepare:
        side.prepare()
    wall, rss, text = timed(side, os.path.join(scratch, "out.txt"))
    if side.after:
        side.after()
    if counted:
        side.walls.append(wall)
        side.rss_kib.append(rss)
        side.outputs.append(text)
    return wall


def run_case(sides, runs, scratch):
    """sides[0] is vornu. Each counted round runs it once next to each peer."""
    for side in sides:  # the warm-up round
        run_once(side, scratch, False)
    vornu, peers = sides[0], sides[1:]
    for round_no in range(runs):
        if not peers:
            run_once(vornu, scratch, True)
            continue
        shift = round_no % len(peers)
        for k, peer in enumerate(peers[shift:] + peers[:shift]):
            pair = (vornu, peer) if (round_no + k) % 2 == 0 else (peer, vornu)
            walls = {id(side): run_once(side, scratch, True) for side in pair}
            peer.ratios.append(walls[id(vornu)] / walls[id(peer)])
    return sides


def tree_items(top, relative_to):
    """Entries below top and the bytes of their path text (one per character
    and the terminator), paths taken relative to relative_to ("" for whole)."""
    items = text = 0
    for where, dirs, files in os.walk(top):
        base = os.path.relpath(where, relative_to) if relative_to else where
        for name in dirs + files:
            items += 1
            text += len(os.path.join(base, name).encode()) + 1
    return items, text


def rss_growth_bytes(output):
    before, after = re.search(r"peak rss (\d+) -> (\d+) KiB", output).groups()
    return (int(after) - int(before)) * 1024.0


def tree_state(top, modes_owners):
    """relative path -> what a restore must get right (times in whole seconds)."""
    state = {}
    for where, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(where, name)
            st = os.lstat(path)
            kind = "d" if name in dirs else "f"
            fields = (kind, st.st_size if kind == "f" else 0, int(st.st_mtime))
            if modes_owners:
                fields += (st.st_mode, st.st_uid, st.st_gid)
            state[os.path.relpath(path, top)] = fields
    return state


def compare_restores(ours, theirs):
    """What differs between two restored trees, named by kind of difference."""
    if ours == theirs:
        return "restored alike (%d entries)" % len(ours)
    only_one = len(set(ours) ^ set(theirs))
    differ = {"file times": 0, "directory times": 0, "sizes": 0, "modes or owners": 0}
    for path in set(ours) & set(theirs):
        a, b = ours[path], theirs[path]
        if a[1] != b[1]:
            differ["sizes"] += 1
        if a[2] != b[2]:
            differ["directory times" if a[0] == "d" else "file times"] += 1
        if a[3:] != b[3:]:
            differ["modes or owners"] += 1
    parts = ["%d %s" % (n, what) for what, n in differ.items() if n]
    if only_one:
        parts.insert(0, "%d entries in one tree only" % only_one)
    return "restores differ: " + ", ".join(parts)


def left_alike(trees):
    """Whether the sides of a cleanup left the same files (checked untimed)."""
    counts = [len(files) for files in trees.values()]
    first = next(iter(trees.values()))
    same = all(files == first for files in trees.values())
    return "files left: %s; %s" % (
        ", ".join("%s %d" % (label, n) for label, n in zip(trees, counts)),
        "the same set" if same else "NOT the same set")


def files_below(top):
    return {os.path.relpath(os.path.join(where, name), top)
            for where, _, files in os.walk(top) for name in files}


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.bin = os.path.join(self.build, "bin")
        self.rows = []
        self.targets = []
        self.notes = []
        self.mounts = []
        self.on_disk = False
        self.cutoff = calendar_cutoff(KEEP_DAYS)
        self.now = int(time.time())  # every tree's times are relative to this
        self.pool_env = dict(item.split("=", 1) for item in args.pool_env)

    # --- set-up -------------------------------------------------------------

    def make_build(self):
        log("building %s (Release)" % self.build)
        sh("cmake", "-S", ROOT, "-B", self.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
           "-DVORNU_BUILD_BENCH=ON", "-DVORNU_BUILD_TESTS=OFF", stdout=subprocess.DEVNULL)
        sh("cmake", "--build", self.build, "-j", str(self.args.jobs), "--target", *TARGETS,
           stdout=subprocess.DEVNULL)

    def mount_tmpfs(self, path, size):
        os.makedirs(path, exist_ok=True)
        sh("mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", path)
        self.mounts.append(path)

    def make_pool(self):
        if self.args.dir:
            self.pool = tempfile.mkdtemp(prefix="vornu-bench.", dir=self.args.dir)
            kind = subprocess.run(["stat", "-f", "-c", "%T", self.pool], capture_output=True,
                                  text=True, check=True).stdout.strip()
            self.on_disk = kind not in ("tmpfs", "ramfs")
            self.where = "%s (chosen, %s)" % (self.args.dir, kind)
        elif os.geteuid() == 0:
            self.pool = tempfile.mkdtemp(prefix="vornu-bench.")
            self.mount_tmpfs(self.pool, "14g")
            self.where = "tmpfs mounted for the run"
        else:
            self.pool = tempfile.mkdtemp(prefix="vornu-bench.", dir="/dev/shm")
            self.where = "tmpfs (/dev/shm)"
        for sub in ("src", "work", "out", "arch"):
            os.makedirs(os.path.join(self.pool, sub))
        log("pool %s on %s" % (self.pool, self.where))
        self.write_thread_settings()

    def write_thread_settings(self):
        # Every vornu run reads [vornu] threads: 1 for the one-thread rows
        # (inherited by every side), the pool rows' own file beside it.
        one = self.p("one-thread.ini")
        with open(one, "w") as f:
            f.write("[vornu]\nthreads=1\n")
        os.environ["VORNU_CONFIG"] = one
        pooled = self.p("pool.ini")
        with open(pooled, "w") as f:
            f.write("[vornu]\n" + ("threads=%d\n" % self.args.threads if self.args.threads else ""))
        self.pool_env.setdefault("VORNU_CONFIG", pooled)
        self.pool_threads = ("threads=%d" % self.args.threads if self.args.threads
                             else "threads unset")

    def p(self, *parts):
        return os.path.join(self.pool, *parts)

    def tool(self, name):
        return os.path.join(self.bin, name)

    def settle(self):
        # On a disk the pages a tree or a removal left dirty are written
        # back now, not inside the next timed run.
        if self.on_disk:
            sh("sync")

    def make(self, kind, root, count=None):
        argv = [self.tool("vornu_bench_tree"), "--now", str(self.now), kind, root]
        if count:
            argv.append(str(count))
        sh(*argv)
        self.settle()

    def fresh(self, kind, root, count=None):
        def prepare():
            shutil.rmtree(root, ignore_errors=True)
            self.make(kind, root, count)
        return prepare

    def remove(self, *paths):
        def after():
            for path in paths:
                if os.path.isdir(path):
                    shutil.rmtree(path)
                elif os.path.exists(path):
                    os.unlink(path)
            self.settle()
        return after

    # --- tables -------------------------------------------------------------

    def add(self, case, sides, note=""):
        """One row per side; a peer's row carries the pairs' ratios."""
        for i, side in enumerate(sides):
            ratio = spread = ""
            if i > 0:
                ratio = "%.2f" % statistics.median(side.ratios)
                spread = "%.2f-%.2f" % (min(side.ratios), max(side.ratios))
            self.rows.append([case if i == 0 else "", side.label,
                              "%.3f" % statistics.median(side.walls), "%.3f" % min(side.walls),
                              "%.3f" % max(side.walls), str(len(side.walls)), ratio, spread,
                              "%.1f" % (max(side.rss_kib) / 1024.0), note if i == 0 else ""])
        return sides

    def target(self, name, figure, spread, bound=None, basis=""):
        """A target of the round; bound (a number) decides met, else a reader compares."""
        if figure is None:
            met = ""
        elif bound is None:
            met = "compare"
        else:
            met = "yes" if figure <= bound else "no"
        shown = "" if figure is None else "%.2f" % figure
        self.targets.append([name, shown, spread, met, basis])

    def pool_label(self, pool):
        if not pool:
            return ""
        return " pool (%s)" % self.pool_threads

    def ratio_target(self, name, peer, bound, placeholder=False):
        self.target(name + (" [placeholder: one thread, no pool switch]" if placeholder else ""),
                    statistics.median(peer.ratios),
                    "%.2f-%.2f (%d pairs)" % (min(peer.ratios), max(peer.ratios),
                                              len(peer.ratios)),
                    None if placeholder else bound, "vornu / " + peer.label)

    def tables(self):
        def markdown(head, rows):
            lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
            return "\n".join(lines + ["| " + " | ".join(row) + " |" for row in rows])
        sides = markdown(["case", "side", "median s", "min s", "max s", "runs", "vornu/side",
                          "pair ratios", "peak RSS MiB", "note"], self.rows)
        if not self.targets:
            return sides
        targets = markdown(["target", "figure", "spread", "met", "measured as"], self.targets)
        return sides + "\n\n" + targets

    # --- cases --------------------------------------------------------------

    def cleanup_sides(self, tree, kind, count=None, env=None, floor=False):
        prep = self.fresh(kind, tree, count)
        gone = self.remove(tree)
        sides = [Side("vornu keep_days %d" % KEEP_DAYS,
                      [self.tool("vornu_bench_cleanup"), "--keep-days", str(KEEP_DAYS),
                       "--work", self.p("work"), tree], prep, gone, env),
                 Side("find ! -newermt <midnight %d days ago> -delete" % KEEP_DAYS,
                      ["find", tree, "-type", "f", *find_before(self.cutoff), "-delete"],
                      prep, gone)]
        if floor:
            sides.append(Side("oldest-first unlinkat floor",
                              [self.tool("vornu_bench_floor"), "--before", str(self.cutoff),
                               tree], prep, gone))
        return sides

    def what_is_left(self, sides, tree):
        left = {}
        for side in sides:  # one untimed extra run each
            side.prepare()
            subprocess.run(side.argv, stdout=subprocess.DEVNULL, check=True, env=side.env)
            left[side.label.split()[0]] = files_below(tree)
            side.after()
        return left_alike(left)

    def cleanup_w1(self, pool=False):
        tree = self.p("out", "w1")
        env = self.pool_env if pool else None
        sides = self.cleanup_sides(tree, "w1", env=env, floor=not pool)
        if not pool and shutil.which("tmpreaper"):
            sides.append(Side("tmpreaper %dd (24-hour units, atime)" % KEEP_DAYS,
                              ["tmpreaper", "%dd" % KEEP_DAYS, tree], sides[0].prepare,
                              sides[0].after))
        elif not pool:
            self.notes.append("tmpreaper is not installed: its row is missing")
        note = self.what_is_left(sides[:2 if pool else 3], tree)  # tmpreaper's set differs
        run_case(sides, self.args.runs, self.p("work"))
        self.add("cleanup W1 (100,000 files)" + self.pool_label(pool), sides, note)
        if pool:
            self.ratio_target("pool: cleanup W1 <= 0.7 x find (equal set)", sides[1], 0.7,
                              False)
        else:
            self.ratio_target("cleanup W1 <= 1.1 x the oldest-first unlinkat floor", sides[2],
                              1.1)

    def cleanup_scale(self, counts=None, pool=False):
        counts = counts or SCALES + ([MILLION] if self.args.million else [])
        env = self.pool_env if pool else None
        per_file = {}
        for count in counts:
            tree = self.p("out", "scale")
            sides = self.cleanup_sides(tree, "scale", count, env)
            note = self.what_is_left(sides, tree)
            runs = self.args.runs
            run_case(sides, runs, self.p("work"))
            costs = [wall / count * 1e6 for wall in sides[0].walls]
            per_file[count] = costs
            self.add("cleanup of %s files%s" % (format(count, ","), self.pool_label(pool)), sides, "%.2f us per file (%.2f-%.2f); %s" % (
                         statistics.median(costs), min(costs), max(costs), note))
            if pool:
                self.ratio_target("pool: cleanup of %s files <= 0.7 x find (equal set)"
                                  % format(count, ","), sides[1], 0.7, False)
        if pool:
            return
        medians = {n: statistics.median(c) for n, c in per_file.items()}
        spread = "; ".join("%s: %.2f-%.2f us" % (format(n, ","), min(c), max(c))
                           for n, c in per_file.items())
        scope = "" if MILLION in per_file else " [1,000,000 only with --million]"
        self.target("cleanup cost per file within 20 % from 10k to 1M files" + scope,
                    max(medians.values()) / min(medians.values()), spread, 1.2,
                    "greatest over least median cost per file in the tree")

    def plan_w1(self):
        # Neither side changes the tree: it is made once.
        tree = self.p("out", "w1")
        self.fresh("w1", tree)()
        tool, work = self.tool("vornu_bench_cleanup"), self.p("work")
        sides = [Side("vornu plan keep_days %d" % KEEP_DAYS,
                      [tool, "--plan", "--keep-days", str(KEEP_DAYS), "--work", work, tree]),
                 Side("vornu run selecting nothing (the scan alone)",
                      [tool, "--keep-days", "36500", "--work", work, tree])]
        run_case(sides, self.args.runs, work)
        planned = re.search(r"planned (\d+)", sides[0].outputs[-1]).group(1)
        self.add("dry run of W1 (100,000 files)", sides, "%s items planned" % planned)
        self.ratio_target("dry run of W1 <= 1.1 x the scan of a real run", sides[1], 1.1)
        self.remove(tree)()

    def exclude_w1(self):
        # The globs match no name: both runs delete the same files.
        tree = self.p("out", "w1")
        prep, gone = self.fresh("w1", tree), self.remove(tree)
        tool, work = self.tool("vornu_bench_cleanup"), self.p("work")
        run = [tool, "--keep-days", str(KEEP_DAYS), "--work", work]
        sides = [Side("vornu keep_days %d, 1,000 exclusion globs" % KEEP_DAYS,
                      run[:1] + ["--exclude-mix", "1000"] + run[1:] + [tree], prep, gone),
                 Side("vornu keep_days %d, no globs" % KEEP_DAYS, run + [tree], prep, gone)]
        run_case(sides, self.args.runs, work)
        self.add("cleanup W1 with 1,000 exclusion globs", sides)
        self.ratio_target("1,000 exclusion globs add <= 20 % to a W1 run", sides[1], 1.2)
        # The globs' cost alone, against the smallest run: a scan that deletes
        # nothing, on one tree made once.
        prep()
        scan = [tool, "--keep-days", "36500", "--work", work]
        sides = [Side("vornu scan of W1, 1,000 exclusion globs",
                      scan[:1] + ["--exclude-mix", "1000"] + scan[1:] + [tree]),
                 Side("vornu scan of W1, no globs", scan + [tree])]
        run_case(sides, self.args.runs, work)
        self.add("scan of W1 with 1,000 exclusion globs", sides)
        self.ratio_target("1,000 exclusion globs add <= 20 % to a W1 scan", sides[1], 1.2)
        gone()

    def cleanup_w3(self):
        tree = self.p("out", "w3")
        prep = self.fresh("w3", tree)
        gone = self.remove(tree)
        sides = [Side("vornu ext .tmp", [self.tool("vornu_bench_cleanup"), "--ext", ".tmp",
                                         "--work", self.p("work"), tree], prep, gone),
                 Side("find -name '*.tmp' -delete",
                      ["find", tree, "-name", "*.tmp", "-delete"], prep, gone)]
        run_case(sides, self.args.runs, self.p("work"))
        self.add("cleanup W3 (20,000 in one dir)", sides)

    def free_space(self):
        if os.geteuid() != 0:
            self.notes.append("free-space case skipped: mounting its tmpfs needs root")
            return
        full = self.p("full")
        files = 20000
        # Size the file system so that the tree fills 90 % of it.
        self.mount_tmpfs(full, "1g")
        self.make("fill", os.path.join(full, "t"), files)
        st = os.statvfs(full)
        used = (st.f_blocks - st.f_bfree) * st.f_frsize
        shutil.rmtree(os.path.join(full, "t"))
        size = (int(used / 0.90) // 4096 + 1) * 4096
        sh("mount", "-o", "remount,size=%d" % size, full)
        tree = os.path.join(full, "t")
        prep = self.fresh("fill", tree, files)
        gone = self.remove(tree)
        sides = [Side("vornu disk_free 20", [self.tool("vornu_bench_cleanup"), "--disk-free", "20",
                                             "--keep-days", "3650", "--work", self.p("work"),
                                             tree], prep, gone),
                 Side("find|sort|awk|xargs rm", ["sh", os.path.join(HERE, "oldest_first.sh"),
                                                 tree, "20"], prep, gone)]
        left = []
        for side in sides:
            prep()
            subprocess.run(side.argv, stdout=subprocess.DEVNULL, check=True)
            st = os.statvfs(full)
            left.append("%s %d (%.0f %% free)" % (side.label.split()[0], len(files_below(tree)),
                                                  100.0 * st.f_bavail / st.f_blocks))
            gone()
        run_case(sides, self.args.runs, self.p("work"))
        self.add("free space, tmpfs 90 % full", sides,
                 "%d files of 16 KiB; left: %s" % (files, ", ".join(left)))

    def archives(self, name):
        src = self.p("src", name)
        if not os.path.isdir(src):
            self.make(name, src)
        return src

    def backup(self, name, label, pool=False):
        src = self.archives(name)
        env = self.pool_env if pool else None
        bkp, tar = self.p("out", name + ".bkp"), self.p("out", name + ".tar")
        sides = [Side("vornu backup", [self.tool("vornu_bench_archive"), "backup", src, bkp,
                                       self.p("work")], None, self.remove(bkp), env),
                 Side("tar -cf", ["tar", "-cf", tar, "-C", self.p("src"), name], None,
                      self.remove(tar))]
        if name == "w2":
            cat = self.p("arch", name + ".cat")
            if not os.path.exists(cat):
                with open(cat, "wb") as out:
                    for f in sorted(os.listdir(src)):
                        with open(os.path.join(src, f), "rb") as part:
                            shutil.copyfileobj(part, out, 1 << 20)
                self.settle()
            dd_out = self.p("out", "dd.out")
            sides.append(Side("dd bs=1M (same bytes)", ["dd", "if=" + cat, "of=" + dd_out,
                                                       "bs=1M", "status=none"], None,
                              self.remove(dd_out)))
            # Read, XXH64 and write in 256 KiB pieces, nothing else: what the
            # content checksum costs next to dd on one core.
            floor_out = self.p("out", "floor.out")
            if not pool:
                sides.append(Side("floor: read, XXH64, write",
                                  [self.tool("vornu_bench_copy_floor"), src, floor_out], None,
                                  self.remove(floor_out)))
        run_case(sides, self.args.runs, self.p("work"))
        note = ""
        if name == "w1" and not pool:
            # The gathered headers: growth of peak memory per file and
            # directory, beyond its stored path (counted here, untimed).
            items, text = tree_items(src, self.p("src"))
            per_item = [(rss_growth_bytes(out) - text) / items for out in sides[0].outputs]
            note = "%.1f bytes per item gathered beyond its path" % statistics.median(per_item)
        self.add(label + self.pool_label(pool), sides, note)
        if pool and name == "w1":
            self.ratio_target("pool: backup W1 <= 0.8 x tar -cf", sides[1], 0.8,
                              False)
        elif pool:
            self.ratio_target("pool: backup W2 <= 1.05 x a write-only dd of the archive's size",
                              sides[2], 1.05)
        elif name == "w1":
            self.ratio_target("backup W1 <= 1.0 x tar -cf", sides[1], 1.0)
            self.target("gathered backup memory <= 100 bytes per file plus its path",
                        statistics.median(per_item),
                        "%.1f-%.1f bytes" % (min(per_item), max(per_item)), 100,
                        "peak RSS growth per item beyond its stored path text")
        else:
            self.ratio_target("backup W2 <= 1.05 x a write-only dd of the archive's size",
                              sides[2], 1.05)

    def restore(self, name, label, target, pool=False):
        modes = self.args.modes_owners
        src = self.archives(name)
        env = self.pool_env if pool else None
        bkp, tar = self.p("arch", name + ".bkp"), self.p("arch", name + ".tar")
        if not os.path.exists(bkp):
            sh(self.tool("vornu_bench_archive"), "backup", src, bkp, self.p("work"),
               stdout=subprocess.DEVNULL)
            sh("tar", "-cf", tar, "-C", self.p("src"), name)
            self.settle()
        out = self.p("out", "r")
        gone = self.remove(out)
        # Equal work: tar sets owners and modes only when the module does.
        keep = ["--same-owner", "--same-permissions"] if modes else [
            "--no-same-owner", "--no-same-permissions"]
        sides = [Side("vornu restore", [self.tool("vornu_bench_archive"), "restore", bkp, out,
                                        self.p("work")], None, gone, env),
                 Side("tar -xf " + " ".join(keep), ["tar", "-xf", tar, *keep, "-C", out],
                      lambda: os.makedirs(out), gone)]
        states = []
        for side in sides:  # what each restores, from one untimed extra run
            if side.prepare:
                side.prepare()
            subprocess.run(side.argv, stdout=subprocess.DEVNULL, check=True, env=side.env)
            states.append(tree_state(out, modes))
            side.after()
        run_case(sides, self.args.runs, self.p("work"))
        self.add(label + self.pool_label(pool), sides, compare_restores(*states))
        if target:
            bound = float(re.search(r"<= ([\d.]+)", target).group(1))
            self.ratio_target(target, sides[1], bound, pool and False)

    def scan_memory(self):
        empty = self.p("src", "empty")
        self.make("empty", empty, MILLION)
        for label, tree, runs, today in (("W1", self.archives("w1"), self.args.runs, 33.4),
                                         ("1,000,000 empty files", empty, 3, 32.2)):
            items, text = tree_items(tree, "")
            side = Side("vornu, selects nothing",
                        [self.tool("vornu_bench_cleanup"), "--keep-days", "36500",
                         "--work", self.p("work"), tree])
            run_case([side], runs, self.p("work"))
            beyond = [(rss_growth_bytes(out) - text) / items for out in side.outputs]
            whole = [rss_growth_bytes(out) / items for out in side.outputs]
            self.add("scan memory, " + label, [side],
                     "%.1f bytes/item beyond the path text (%.1f with it)"
                     % (statistics.median(beyond), statistics.median(whole)))
            self.target("scan memory, %s: no worse than before the round (%.1f bytes per item "
                        "beyond the path text)" % (label, today), statistics.median(beyond),
                        "%.1f-%.1f bytes (%d runs)" % (min(beyond), max(beyond), len(beyond)),
                        None, "peak RSS growth per item beyond the path text")
        shutil.rmtree(empty)

    def idle(self):
        seconds = self.args.idle_seconds
        text = subprocess.run([self.tool("vornu_bench_idle"), "1000", str(seconds)],
                              check=True, capture_output=True, text=True,
                              cwd=self.p("work")).stdout
        share = float(re.search(r"= ([\d.]+) %", text).group(1))
        self.rows.append(["idle scheduler, 1,000 rules", "vornu, %d s" % seconds, "", "", "",
                          "1", "", "", "", "%.2f %% of one core" % share])
        self.target("idle scheduler, 1,000 rules: no worse than before the round (0.09 % of a "
                    "core)", share, "one run of %d s" % seconds, None, "% of one core")

    def rules(self):
        """Rule changes per second with the write-through rule file, 1 and 8 host threads."""
        for threads in (1, 8):
            # On the disk, not the run's tmpfs: a write-through costs an fsync.
            work = tempfile.mkdtemp(prefix="vornu-bench-rules-")
            try:
                text = subprocess.run([self.tool("vornu_bench_rules"), str(threads), "5", "100",
                                       work], check=True, capture_output=True, text=True).stdout
            finally:
                shutil.rmtree(work, ignore_errors=True)
            got = json.loads(text)
            self.rows.append(["rule changes, write-through, %d thread%s" %
                              (threads, "" if threads == 1 else "s"), "vornu_bench_rules", "",
                              "", "", "", "", "", "",
                              "%.0f changes/s; floor %.0f atomic file writes/s" %
                              (got["changes_per_s"], got["file_writes_per_s_floor"])])

    def remote(self):
        for reads, label in ((False, "remote calls, 8 connections"),
                             (True, "remote calls, 8 connections, list and read only")):
            ours, echo = [], []
            for run_no in range(max(3, self.args.runs)):
                order = ["--echo-first"] if run_no % 2 else []
                if reads:
                    order.append("--reads")
                text = subprocess.run([self.tool("vornu_bench_remote"), *order], check=True,
                                      capture_output=True, text=True, cwd=self.p("work")).stdout
                rates = [float(x) for x in re.findall(r"([\d.]+) calls/s", text)]
                ours.append(rates[0])
                echo.append(rates[1])
            # Each run measures the module and the echo one after the other, the
            # order alternating from run to run: an adjacent pair.
            ratios = [a / b for a, b in zip(ours, echo)]
            self.rows.append([label, "vornu / Unix-socket echo", "", "", "",
                              str(len(ours)), "%.2f" % statistics.median(ratios),
                              "%.2f-%.2f" % (min(ratios), max(ratios)), "",
                              "%.0f vs %.0f calls/s (medians)"
                              % (statistics.median(ours), statistics.median(echo))])
            self.target(label + ": no worse than before the round (0.50 x the echo's rate; "
                        "higher is better)", statistics.median(ratios),
                        "%.2f-%.2f (%d pairs)" % (min(ratios), max(ratios), len(ratios)), None,
                        "vornu calls/s / echo calls/s")

    def hostile(self):
        """A good client among hostile peers, and memory with 64 whole frames held."""
        p99s, peaks, unanswered = [], [], 0
        for _ in range(max(3, self.args.runs // 3)):
            text = subprocess.run([self.tool("vornu_bench_hostile")], check=False,
                                  capture_output=True, text=True, cwd=self.p("work")).stdout
            p99s.append(float(re.search(r"p99 ([\d.]+) us", text).group(1)) / 1000)
            unanswered += int(re.search(r"(\d+) unanswered", text).group(1))
            peaks.append(float(re.search(r"peak ([\d.]+) MiB \(now", text).group(1)))
        self.rows.append(["good client among hostile peers", "p99 ms", "", "", "",
                          str(len(p99s)), "", "", "", "%.2f ms (%.2f-%.2f), %d unanswered" % (
                              statistics.median(p99s), min(p99s), max(p99s), unanswered)])
        self.target("good client's p99 with a 9 s subscriber, a non-reading peer and 64 bare "
                    "connections (ms, < 10; every call answered)", max(p99s),
                    "%.2f-%.2f (%d runs), %d unanswered" % (min(p99s), max(p99s), len(p99s),
                                                             unanswered), 10.0, "ms")
        self.target("service peak resident memory with 64 peers each sending a whole 16 MiB "
                    "frame (MiB, < 64)", max(peaks), "%.1f-%.1f (%d runs)" % (
                        min(peaks), max(peaks), len(peaks)), 64.0, "MiB (VmHWM)")

    def plan(self):
        return {
            "cleanup-w1": self.cleanup_w1,
            "plan-w1": self.plan_w1,
            "exclude-w1": self.exclude_w1,
            "cleanup-scale": self.cleanup_scale,
            "cleanup-w3": self.cleanup_w3,
            "free-space": self.free_space,
            "backup-w1": lambda: self.backup("w1", "backup W1"),
            "restore-w1": lambda: self.restore("w1", "restore W1",
                                               "restore W1 <= 1.0 x tar -xf (equal work)"),
            "backup-w2": lambda: self.backup("w2", "backup W2 (20 x 50 MiB)"),
            "restore-w2": lambda: self.restore("w2", "restore W2", None),
            "scan-memory": self.scan_memory,
            "idle": self.idle,
            "rules": self.rules,
            "remote": self.remote,
            "hostile": self.hostile,
            "pool-cleanup-w1": lambda: self.cleanup_w1(pool=True),
            "pool-cleanup-1m": lambda: self.cleanup_scale([MILLION], pool=True),
            "pool-restore-w1": lambda: self.restore("w1", "restore W1",
                                                    "pool: restore W1 <= 0.7 x tar -xf", True),
            "pool-backup-w1": lambda: self.backup("w1", "backup W1", pool=True),
            "pool-backup-w2": lambda: self.backup("w2", "backup W2", pool=True),
            "pool-restore-w2": lambda: self.restore("w2", "restore W2",
                                                    "pool: restore W2 <= 0.8 x tar -xf", True),
        }

    def cases(self):
        if self.args.only:
            return self.args.only.split(",")
        cases = list(ALL_CASES)
        cases += [c for c in POOL_CASES if c != "pool-cleanup-1m" or self.args.million]
        return cases

    def run(self):
        plan = self.plan()
        for case in self.cases():
            log("case %s" % case)
            started = time.time()
            plan[case]()
            log("  %.0f s" % (time.time() - started))

    def close(self):
        for path in reversed(self.mounts):
            subprocess.run(["umount", path])
        shutil.rmtree(self.pool, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dir", help="directory for the workloads (default: a tmpfs)")
    parser.add_argument("--runs", type=int, default=9,
                        help="counted rounds, each a pair of adjacent runs per peer (default 9)")
    parser.add_argument("--only", help="comma-separated cases: " + ",".join(ALL_CASES + POOL_CASES))
    parser.add_argument("--million", action="store_true",
                        help="also clean up 1,000,000 files (slow; about 5 GiB of tmpfs)")
    parser.add_argument("--threads", type=int, default=0,
                        help="[vornu] threads for the pool rows (default: unset, each job's choice)")
    parser.add_argument("--pool-env", action="append", default=[], metavar="NAME=VALUE",
                        help="more environment for vornu's side of the pool rows")
    parser.add_argument("--modes-owners", action="store_true",
                        help="backups keep modes and owners: tar -xf keeps them too (as root)")
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--jobs", type=int, default=6, help="build jobs")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench-release"))
    parser.add_argument("--no-build", action="store_true", help="use --build as it is")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.modes_owners and os.geteuid() != 0:
        parser.error("--modes-owners compares with tar keeping owners, which needs root")
    bench = Bench(args)
    unknown = set(bench.cases()) - set(bench.plan())
    if unknown:
        parser.error("unknown cases: " + ",".join(sorted(unknown)))
    if not args.no_build:
        bench.make_build()
    bench.make_pool()
    started = time.time()
    try:
        bench.run()
    finally:
        bench.close()
    print("%s.\n%d counted rounds after one warm-up; in each, vornu runs next to each peer "
          "(order alternating, peers rotated); ratios are medians of the pairs; workloads on %s; "
          "%.0f s in all.%s\n" % (commit_line(), args.runs, bench.where, time.time() - started,
                                  "" if args.runs >= 9 else " (fewer than 9 rounds: a smoke run)"))
    print(bench.tables())
    for note in bench.notes:
        print("\n- " + note)


if __name__ == "__main__":
    main()
