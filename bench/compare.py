"""Training and inference speed of two built checkouts, side by side.

    /usr/bin/python3 bench/compare.py OLD_TREE NEW_TREE
    /usr/bin/python3 bench/compare.py OLD_TREE NEW_TREE --sizes tiny,small --threads 1 --rounds 5
    /usr/bin/python3 bench/compare.py OLD_TREE NEW_TREE --quick     # smoke run: seconds

Each tree's own bench/train_step.py runs in a process of this interpreter, started from the
tree with the tree first on PYTHONPATH (so it imports the silver_kestrel built there), once per
round for each tree in turn, with the same --threads, --sizes and --variants (defaults: 1,4
threads; sizes tiny, small, large and long; variants heavy and fu). The order alternates from
round to round (old, new; new, old; ...) so that a drift in the machine's load falls on both alike.

Its printed tables are read back (the per-model rows of each thread count and size: training and
inference tokens/s), so an older tree whose train_step.py prints the same table can be compared
without changes. One table is printed at the end: per variant, size and thread count, the median
training tokens/s of each tree over the rounds and the median of the rounds' ratios new / old
(each round's new run against the old run next to it), the same for inference, and the least
ratio the speed targets allow for that size (0.95 for small, large and long, 0.85 for tiny; "-"
where none is set) with whether both ratios reach it. That verdict is information only: the exit
status is 0 whenever every run succeeded.

The machine's other work shows in every time; train_step.py keeps the best of several repeats, and
the median over rounds takes out a round that was slowed as a whole, but ratios within a few per
cent of 1 on a busy machine are noise.
"""
import argparse
import os
import statistics
import subprocess
import sys

DEFAULT_SIZES = "tiny,small,large,long"
DEFAULT_VARIANTS = "heavy,fu"
BOUNDS = {"tiny": 0.85, "small": 0.95, "large": 0.95, "long": 0.95}  # size: least new / old


def parse_train_step(text):
    """The training and inference tokens/s of each model in train_step.py's printed output:
    {(model, size, threads): {"train": tok/s, "infer": tok/s}}."""
    results = {}
    threads = size = None
    in_table = False
    for line in text.splitlines():
        fields = line.split()
        if line.startswith("=== "):
            # "=== 4 thread(s): ..." opens a thread count; "=== targets" closes the tables.
            threads = int(fields[1]) if len(fields) > 2 and fields[2].startswith("thread") else None
            size, in_table = None, False
        elif line.startswith("-- ") and threads is not None:
            size, in_table = fields[1].rstrip(":"), False
        elif fields[:2] == ["model", "params"] and size is not None:
            in_table = True
        elif not fields:
            in_table = False
        elif in_table and len(fields) >= 6:
            results[(fields[0], size, threads)] = {"train": float(fields[2]), "infer": float(fields[5])}
    return results


def compare(old_runs, new_runs, variants):
    """One row per (variant, size, threads) measured in every run, in the order variant, size,
    threads: the median tokens/s of each tree and the median of the paired rounds' ratios."""
    runs = list(old_runs) + list(new_runs)
    common = [key for key in runs[0] if key[0] in variants and all(key in run for run in runs)]
    sizes = list(dict.fromkeys(size for _, size, _ in common))
    common.sort(key=lambda k: (variants.index(k[0]), sizes.index(k[1]), k[2]))
    rows = []
    for key in common:
        variant, size, threads = key
        row = dict(variant=variant, size=size, threads=threads, bound=BOUNDS.get(size))
        for mode in ("train", "infer"):
            old = [run[key][mode] for run in old_runs]
            new = [run[key][mode] for run in new_runs]
            row[mode + "_old"] = statistics.median(old)
            row[mode + "_new"] = statistics.median(new)
            row[mode + "_ratio"] = statistics.median(n / o for n, o in zip(new, old))
        if row["bound"] is None:
            row["holds"] = "-"
        else:
            short = [m for m in ("train", "infer") if row[m + "_ratio"] < row["bound"]]
            row["holds"] = "yes" if not short else "no (" + ", ".join(short) + ")"
        rows.append(row)
    return rows


def format_table(rows):
    lines = [f"{'variant':<16}{'size':<7}{'thr':>4}{'train old':>12}{'new':>10}{'new/old':>9}"
             f"{'infer old':>12}{'new':>10}{'new/old':>9}{'bound':>7}  holds"]
    for r in rows:
        bound = "-" if r["bound"] is None else f"{r['bound']:.2f}"
        lines.append(f"{r['variant']:<16}{r['size']:<7}{r['threads']:>4}"
                     f"{r['train_old']:>12.0f}{r['train_new']:>10.0f}{r['train_ratio']:>9.3f}"
                     f"{r['infer_old']:>12.0f}{r['infer_new']:>10.0f}{r['infer_ratio']:>9.3f}"
                     f"{bound:>7}  {r['holds']}")
    return "\n".join(lines)


def run_tree(tree, options):
    """train_step.py of the tree, run from the tree with its own silver_kestrel first on the path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (tree, env.get("PYTHONPATH")) if p)
    run = subprocess.run([sys.executable, os.path.join(tree, "bench", "train_step.py")] + options,
                         cwd=tree, env=env, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"compare: train_step.py of {tree} failed (exit status {run.returncode}):\n{run.stderr}")
    results = parse_train_step(run.stdout)
    if not results:
        sys.exit(f"compare: no model rows in the output of {tree}'s train_step.py:\n{run.stdout}")
    return results


def commit_of(tree):
    try:
        run = subprocess.run(["git", "-C", tree, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    except FileNotFoundError:  # no git on this machine
        return "commit unknown"
    return run.stdout.strip() if run.returncode == 0 else "not a git checkout"


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("old", metavar="OLD_TREE", help="built checkout measured as the reference")
    p.add_argument("new", metavar="NEW_TREE", help="built checkout compared with it")
    p.add_argument("--rounds", type=int, default=3, help="runs of each tree, alternating (default: 3)")
    p.add_argument("--threads", default="1,4", help="comma-separated thread counts (default: 1,4)")
    p.add_argument("--sizes", default=DEFAULT_SIZES, help=f"comma-separated sizes (default: {DEFAULT_SIZES})")
    p.add_argument("--variants", default=DEFAULT_VARIANTS,
                   help=f"comma-separated models (default: {DEFAULT_VARIANTS})")
    p.add_argument("--quick", action="store_true", help="train_step.py's smoke run (tiny size, one thread)")
    args = p.parse_args(argv)
    if args.rounds < 1:
        p.error(f"--rounds must be at least 1, not {args.rounds}")
    trees = {}
    for name in ("old", "new"):
        tree = os.path.abspath(getattr(args, name))
        if not os.path.isfile(os.path.join(tree, "bench", "train_step.py")):
            p.error(f"{name.upper()}_TREE {tree} has no bench/train_step.py")
        trees[name] = tree
    variants = [v for v in args.variants.split(",") if v]
    options = ["--threads", args.threads, "--sizes", args.sizes, "--variants", ",".join(variants)]
    if args.quick:
        options.append("--quick")

    runs = {"old": [], "new": []}
    for i in range(args.rounds):
        for name in ("old", "new") if i % 2 == 0 else ("new", "old"):
            print(f"round {i + 1}/{args.rounds}: {name} {trees[name]}", file=sys.stderr, flush=True)
            runs[name].append(run_tree(trees[name], options))
    rows = compare(runs["old"], runs["new"], variants)
    print(f"old: {trees['old']} ({commit_of(trees['old'])})")
    print(f"new: {trees['new']} ({commit_of(trees['new'])})")
    print(f"tokens/s: median of {args.rounds} round(s); new/old: median of the rounds' ratios; "
          "load average now " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    print(format_table(rows))
    return rows


if __name__ == "__main__":
    main()
