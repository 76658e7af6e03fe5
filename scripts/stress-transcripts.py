#!/usr/bin/env python3
"""Chooses the console transcripts that the KEL_GC_STRESS=1 stage of test.sh runs.

Under KEL_GC_STRESS=1 every allocation collects first, so a fault of the kind that stage looks
for (an address kept across a call that may allocate) shows wherever the C++ code that holds it
runs at all. The stage therefore needs every runtime line that the transcripts run, not every
transcript. This script builds kel with line coverage, runs each transcript once (without the
stress) with its own counter files, and picks transcripts greedily, most new lines per second
under stress first, until they run every line that the whole set runs, or until the next one
would add fewer than --rate new lines per second under stress. It then names the lines that
only the others run, by file.

  scripts/stress-transcripts.py [--build DIR] [--costs CTEST_LOG] [--jobs N] [--rate R] [--curve]

--costs reads the per-test seconds of an earlier stress run from ctest's output (lines
"... Test #n: lang.name ...   Passed   12.34 sec"); without it each transcript costs 1.
It prints the transcripts to leave out, one name a line, for KEL_STRESS_COVERED in
tests/lang/CMakeLists.txt, and on stderr the lines covered and the seconds kept.
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def sh(*args, **kw):
    subprocess.run(args, check=True, **kw)


def build(build_dir):
    flags = "-O1 -DNDEBUG --coverage"
    sh("cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
       f"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO={flags}", f"-DCMAKE_C_FLAGS_RELWITHDEBINFO={flags}",
       "-DCMAKE_EXE_LINKER_FLAGS=--coverage", "-DKEL_BENCH=OFF", stdout=subprocess.DEVNULL)
    sh("cmake", "--build", str(build_dir), "--target", "kel", "kel_transcript_runner")


def runtime_objects(build_dir):
    """The .gcno files of the runtime's objects (the tests' own are not counted)."""
    objs = build_dir / "CMakeFiles"
    return sorted(p for p in objs.rglob("*.gcno")
                  if "kelrt_objects.dir" in str(p) or "kel.dir" in str(p) or "kelrt.dir" in str(p))


def run_one(build_dir, work, ktr, reuse):
    """Runs one transcript with counter files of its own; answers its name, the lines it ran and
    whether it passed (a transcript that fails, e.g. a case too slow for its time limit in the
    coverage build, may not have written all its counters, and is always kept)."""
    prefix = work / ktr.stem
    passed = prefix / "passed"
    if reuse and prefix.exists():
        return ktr.stem, covered(prefix, build_dir), passed.exists()
    shutil.rmtree(prefix, ignore_errors=True)
    prefix.mkdir(parents=True)
    env = dict(os.environ, GCOV_PREFIX=str(prefix), GCOV_PREFIX_STRIP="0", DISPLAY="")
    env.pop("KEL_GC_STRESS", None)
    runner = build_dir / "tests" / "lang" / "kel_transcript_runner"
    r = subprocess.run([str(runner), "--kel", str(build_dir / "kel"), str(ktr)], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode == 0:
        passed.touch()
    else:
        print(f"{ktr.name} failed in the coverage build; it is kept:\n{r.stdout}", file=sys.stderr)
    return ktr.stem, covered(prefix, build_dir), r.returncode == 0


def covered(prefix, build_dir):
    """The (source, line) pairs that ran, read from the counter files under prefix."""
    lines = set()
    gcdas = [p for p in prefix.rglob("*.gcda")]
    for gcda in gcdas:
        real = pathlib.Path("/" + str(gcda.relative_to(prefix)))
        gcno = real.with_suffix(".gcno")
        if not gcno.exists():
            continue
        shutil.copy(gcno, gcda.with_suffix(".gcno"))
    if not gcdas:
        return lines
    out = subprocess.run(["gcov", "--json-format", "--stdout"] + [str(g) for g in gcdas],
                         cwd=prefix, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    root = str(ROOT) + "/"
    for doc in out.splitlines():
        doc = doc.strip()
        if not doc.startswith("{"):
            continue
        for f in json.loads(doc).get("files", []):
            name = f["file"]
            if not name.startswith(root) or "/tests/" in name[len(root) - 1:]:
                continue
            rel = name[len(root):]
            for ln in f["lines"]:
                if ln["count"] > 0:
                    lines.add((rel, ln["line_number"]))
    return lines


def read_costs(path):
    costs = {}
    pat = re.compile(r"Test +#\d+: lang\.(\S+) .*?([0-9.]+) sec")
    for line in open(path, errors="replace"):
        m = pat.search(line)
        if m:
            costs[m.group(1)] = float(m.group(2))
    return costs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build-coverage"))
    ap.add_argument("--costs")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--no-build", action="store_true", help="use the coverage tree as it is")
    ap.add_argument("--rate", type=float, default=0.0,
                    help="stop at a transcript that adds fewer new lines than this per second under stress")
    ap.add_argument("--curve", action="store_true", help="print each pick with the lines and seconds so far")
    ap.add_argument("--reuse", action="store_true", help="read the counters of transcripts run before")
    a = ap.parse_args()
    build_dir = pathlib.Path(a.build).resolve()
    if not a.no_build:
        build(build_dir)
    work = build_dir / "stress-coverage"
    transcripts = sorted((ROOT / "tests" / "lang").glob("*.ktr"))
    cover, chosen = {}, []
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        for name, lines, ok in pool.map(lambda k: run_one(build_dir, work, k, a.reuse), transcripts):
            cover[name] = lines
            if not ok:
                chosen.append(name)
    costs = read_costs(a.costs) if a.costs else {}
    cost = {n: max(costs.get(n, 1.0), 0.01) for n in cover}
    everything = set().union(*cover.values())
    have = set().union(*(cover[n] for n in chosen))
    spent = sum(cost[n] for n in chosen)
    while have != everything:
        best = max((n for n in cover if n not in chosen), key=lambda n: len(cover[n] - have) / cost[n])
        new = len(cover[best] - have)
        if new / cost[best] < a.rate:
            break
        chosen.append(best)
        have |= cover[best]
        spent += cost[best]
        if a.curve:
            print(f"  {best}: +{new} lines, {len(have)} ({100 * len(have) / len(everything):.2f}%), "
                  f"{spent:.0f} s", file=sys.stderr)
    if have != everything:
        by_file = {}
        for f, ln in everything - have:
            by_file.setdefault(f, []).append(ln)
        print(f"runtime lines only the left-out transcripts run ({len(everything - have)}):", file=sys.stderr)
        for f in sorted(by_file, key=lambda f: -len(by_file[f])):
            print(f"  {f}: {len(by_file[f])}", file=sys.stderr)
    left_out = sorted(set(cover) - set(chosen))
    kept = sum(cost[n] for n in chosen)
    print(f"{len(everything)} runtime lines run by {len(cover)} transcripts; {len(chosen)} of them run "
          f"{len(have)} ({kept:.0f} of {sum(cost.values()):.0f} s under stress)", file=sys.stderr)
    for n in left_out:
        print(n)


if __name__ == "__main__":
    main()
