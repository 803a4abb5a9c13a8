#!/usr/bin/env python3
"""The benchmark suite: the module against the tools users pick instead.

    bench/run_bench.py [--dir DIR] [--runs N] [--only CASE,...] [--idle-seconds S]

Builds a Release tree (build/bench-release), makes the workloads (fixed
seed), then runs every case against its peers in turn (A B C A B C ...):
one warm-up round, then N counted rounds (default 5). A destructive run gets
a freshly made tree; making it, and removing outputs, is not timed. Each
run is timed as a whole process (wall clock around spawn and wait) and its
peak resident memory is the one GNU time reports. Prints one Markdown table.

By default the workloads live on a tmpfs mounted for the run (as root; else
below /dev/shm); --dir takes any directory instead. The free-space case
mounts a small tmpfs of its own and is skipped when not root.
"""
import argparse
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
TARGETS = ["vornu_bench_tree", "vornu_bench_cleanup", "vornu_bench_archive",
           "vornu_bench_idle", "vornu_bench_remote"]
ALL_CASES = ["cleanup-w1", "cleanup-w3", "free-space", "backup-w1", "restore-w1",
             "backup-w2", "restore-w2", "scan-memory", "idle", "remote"]


def log(text):
    print(text, file=sys.stderr, flush=True)


def sh(*argv, **kw):
    subprocess.run(argv, check=True, **kw)


class Side:
    """One command of a case; prepare and after run untimed around it."""

    def __init__(self, label, argv, prepare=None, after=None):
        self.label, self.argv, self.prepare, self.after = label, argv, prepare, after
        self.walls, self.rss_kib, self.outputs = [], [], []


def timed(argv, out_path):
    # GNU time reports its child's peak RSS; a child spawned straight from
    # here would inherit this interpreter's figure at exec.
    rss_path = out_path + ".rss"
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_path, *argv],
                                stdout=out).returncode
        wall = time.perf_counter() - start
    with open(out_path, errors="replace") as f:
        text = f.read()
    if status != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(argv), text[-500:]))
    with open(rss_path) as f:
        return wall, int(f.read().split()[-1]), text


def run_case(sides, runs, scratch):
    for round_no in range(runs + 1):
        for side in sides:
            if side.prepare:
                side.prepare()
            wall, rss, text = timed(side.argv, os.path.join(scratch, "out.txt"))
            if side.after:
                side.after()
            if round_no > 0:  # round 0 is the warm-up
                side.walls.append(wall)
                side.rss_kib.append(rss)
                side.outputs.append(text)
    return sides


def count_files(top):
    return sum(len(files) for _, _, files in os.walk(top))


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.bin = os.path.join(self.build, "bin")
        self.rows = []
        self.notes = []
        self.mounts = []

    # --- set-up -------------------------------------------------------------

    def make_build(self):
        log("building %s (Release)" % self.build)
        sh("cmake", "-S", ROOT, "-B", self.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
           "-DVORNU_BUILD_BENCH=ON", "-DVORNU_BUILD_TESTS=OFF", stdout=subprocess.DEVNULL)
        sh("cmake", "--build", self.build, "--target", *TARGETS, stdout=subprocess.DEVNULL)

    def mount_tmpfs(self, path, size):
        os.makedirs(path, exist_ok=True)
        sh("mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", path)
        self.mounts.append(path)

    def make_pool(self):
        if self.args.dir:
            self.pool = tempfile.mkdtemp(prefix="vornu-bench.", dir=self.args.dir)
            self.where = "%s (chosen)" % self.args.dir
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

    def p(self, *parts):
        return os.path.join(self.pool, *parts)

    def tool(self, name):
        return os.path.join(self.bin, name)

    def make(self, kind, root, count=None):
        argv = [self.tool("vornu_bench_tree"), kind, root]
        if count:
            argv.append(str(count))
        sh(*argv)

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
        return after

    # --- table --------------------------------------------------------------

    def add(self, case, sides, target=None, note=""):
        base = statistics.median(sides[0].walls)
        for i, side in enumerate(sides):
            med = statistics.median(side.walls)
            ratio = "" if i == 0 else "%.2f" % (base / med)
            self.rows.append([case if i == 0 else "", side.label, "%.3f" % med,
                              "%.3f" % min(side.walls), "%.3f" % max(side.walls),
                              ratio, target if i > 0 and target else "",
                              "%.1f" % (max(side.rss_kib) / 1024.0), note if i == 0 else ""])
        return sides

    def table(self):
        head = ["case", "side", "median s", "min s", "max s", "vornu/side", "target",
                "peak RSS MiB", "note"]
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines)

    # --- cases --------------------------------------------------------------

    def cleanup_w1(self):
        tree = self.p("out", "w1")
        prep = self.fresh("w1", tree)
        gone = self.remove(tree)
        vornu = Side("vornu keep_days 30", [self.tool("vornu_bench_cleanup"), "--keep-days", "30",
                                            "--work", self.p("work"), tree], prep, gone)
        find = Side("find -mtime +30 -delete",
                    ["find", tree, "-type", "f", "-mtime", "+30", "-delete"], prep, gone)
        sides = [vornu, find]
        if shutil.which("tmpreaper"):
            sides.append(Side("tmpreaper 30d", ["tmpreaper", "30d", tree], prep, gone))
        else:
            self.notes.append("tmpreaper is not installed: its row is missing")
        left = []
        for side in sides:  # what each leaves, from one untimed extra run
            prep()
            subprocess.run(side.argv, stdout=subprocess.DEVNULL, check=True)
            left.append("%s %d" % (side.label.split()[0], count_files(tree)))
            gone()
        run_case(sides, self.args.runs, self.p("work"))
        self.add("cleanup W1 (100,000 files)", sides[:2], "<= 1.0",
                 "files left of 100,000: " + ", ".join(left))
        if len(sides) > 2:
            self.add("", [sides[0], sides[2]], "<= 0.5")
            del self.rows[-2]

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
            left.append("%s %d (%.0f %% free)" % (side.label.split()[0], count_files(tree),
                                                  100.0 * st.f_bavail / st.f_blocks))
            gone()
        run_case(sides, self.args.runs, self.p("work"))
        self.add("free space, tmpfs 90 % full", sides, "",
                 "%d files of 16 KiB; left: %s" % (files, ", ".join(left)))

    def archives(self, name):
        src = self.p("src", name)
        if not os.path.isdir(src):
            self.make(name, src)
        return src

    def backup(self, name, label, target, dd_target=None):
        src = self.archives(name)
        bkp, tar = self.p("out", name + ".bkp"), self.p("out", name + ".tar")
        sides = [Side("vornu backup", [self.tool("vornu_bench_archive"), "backup", src, bkp,
                                       self.p("work")], None, self.remove(bkp)),
                 Side("tar -cf", ["tar", "-cf", tar, "-C", self.p("src"), name], None,
                      self.remove(tar))]
        if dd_target:
            cat = self.p("arch", name + ".cat")
            if not os.path.exists(cat):
                with open(cat, "wb") as out:
                    for f in sorted(os.listdir(src)):
                        with open(os.path.join(src, f), "rb") as part:
                            shutil.copyfileobj(part, out, 1 << 20)
            dd_out = self.p("out", "dd.out")
            sides.append(Side("dd bs=1M (same bytes)", ["dd", "if=" + cat, "of=" + dd_out,
                                                       "bs=1M", "status=none"], None,
                              self.remove(dd_out)))
        run_case(sides, self.args.runs, self.p("work"))
        self.add(label, sides[:2], target)
        if dd_target:
            self.add("", [sides[0], sides[2]], dd_target)
            del self.rows[-2]

    def restore(self, name, label, target):
        src = self.archives(name)
        bkp, tar = self.p("arch", name + ".bkp"), self.p("arch", name + ".tar")
        if not os.path.exists(bkp):
            sh(self.tool("vornu_bench_archive"), "backup", src, bkp, self.p("work"),
               stdout=subprocess.DEVNULL)
            sh("tar", "-cf", tar, "-C", self.p("src"), name)
        out = self.p("out", "r")
        gone = self.remove(out)
        sides = [Side("vornu restore", [self.tool("vornu_bench_archive"), "restore", bkp, out,
                                        self.p("work")], None, gone),
                 Side("tar -xf", ["tar", "-xf", tar, "-C", out],
                      lambda: os.makedirs(out), gone)]
        run_case(sides, self.args.runs, self.p("work"))
        self.add(label, sides, target)

    def scan_memory(self):
        empty = self.p("src", "empty")
        self.make("empty", empty, 1000000)
        for label, tree, runs in (("W1", self.archives("w1"), self.args.runs),
                                  ("1,000,000 empty files", empty, 3)):
            side = Side("vornu, selects nothing",
                        [self.tool("vornu_bench_cleanup"), "--keep-days", "36500", "--path-text",
                         "--work", self.p("work"), tree])
            run_case([side], runs, self.p("work"))
            per_item = [float(re.search(r"([\d.]+) beyond the path text", t).group(1))
                        for t in side.outputs]
            total = [float(re.search(r"([\d.]+) bytes per item", t).group(1))
                     for t in side.outputs]
            self.add("scan memory, " + label, [side], None,
                     "%.1f bytes/item beyond the path text (%.1f with it; target <= 100)"
                     % (statistics.median(per_item), statistics.median(total)))
        shutil.rmtree(empty)

    def idle(self):
        seconds = self.args.idle_seconds
        text = subprocess.run([self.tool("vornu_bench_idle"), "1000", str(seconds)],
                              check=True, capture_output=True, text=True,
                              cwd=self.p("work")).stdout
        share = re.search(r"= ([\d.]+) %", text).group(1)
        self.rows.append(["idle scheduler, 1,000 rules", "vornu, %d s" % seconds, "", "", "",
                          "", "", "", "%s %% of one core (target <= 0.1 %%)" % share])

    def remote(self):
        ours, echo = [], []
        for _ in range(max(3, self.args.runs)):
            text = subprocess.run([self.tool("vornu_bench_remote")], check=True,
                                  capture_output=True, text=True, cwd=self.p("work")).stdout
            rates = [float(x) for x in re.findall(r"([\d.]+) calls/s", text)]
            ours.append(rates[0])
            echo.append(rates[1])
        ratios = [a / b for a, b in zip(ours, echo)]
        self.rows.append(["remote calls, 8 connections", "vornu / Unix-socket echo", "", "", "",
                          "%.2f" % statistics.median(ratios), ">= 0.5",
                          "", "%.0f vs %.0f calls/s (medians of %d)"
                          % (statistics.median(ours), statistics.median(echo), len(ours))])

    def run(self):
        cases = self.args.only.split(",") if self.args.only else ALL_CASES
        plan = {
            "cleanup-w1": self.cleanup_w1,
            "cleanup-w3": self.cleanup_w3,
            "free-space": self.free_space,
            "backup-w1": lambda: self.backup("w1", "backup W1", "<= 0.8"),
            "restore-w1": lambda: self.restore("w1", "restore W1", "<= 0.8"),
            "backup-w2": lambda: self.backup("w2", "backup W2 (20 x 50 MiB)", "<= 0.5",
                                             "<= 1.5"),
            "restore-w2": lambda: self.restore("w2", "restore W2", "<= 0.5"),
            "scan-memory": self.scan_memory,
            "idle": self.idle,
            "remote": self.remote,
        }
        for case in cases:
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
    parser.add_argument("--runs", type=int, default=5, help="counted runs per side")
    parser.add_argument("--only", help="comma-separated cases: " + ",".join(ALL_CASES))
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench-release"))
    parser.add_argument("--no-build", action="store_true", help="use --build as it is")
    args = parser.parse_args()
    bench = Bench(args)
    if not args.no_build:
        bench.make_build()
    bench.make_pool()
    started = time.time()
    try:
        bench.run()
    finally:
        bench.close()
    print("%d counted runs per side after one warm-up, sides in turn; workloads on %s; "
          "%.0f s in all.\n" % (args.runs, bench.where, time.time() - started))
    print(bench.table())
    for note in bench.notes:
        print("\n- " + note)


if __name__ == "__main__":
    main()
