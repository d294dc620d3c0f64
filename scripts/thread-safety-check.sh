#!/usr/bin/env bash
# The thread-safety pass of `make test`: clang's -Wthread-safety over every
# tier's sources, syntax only (no code is generated), with the include roots
# and definitions of a configured build's compile_commands.json. It reads the
# tiers' unity batches where the build has them (the sources themselves where
# it has not), not the tests. Any finding fails the run, and so does a
# planted file of reads after an unlock that the pass does not report.
#
# Usage: scripts/thread-safety-check.sh [BUILD_DIR]   (default: build-test)
# CLANGXX names the compiler (default clang++-19), JOBS the parallel runs
# (default: the number of processors).
set -euo pipefail

build_dir=${1:-build-test}
clangxx=${CLANGXX:-clang++-19}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

if ! command -v "$clangxx" >/dev/null 2>&1; then
  echo "thread-safety: $clangxx not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "thread-safety: $build_dir/compile_commands.json not found (configure the build first)" >&2
  exit 1
fi

exec python3 - "$build_dir/compile_commands.json" "$clangxx" "$jobs" "$source_dir" <<'PY'
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import time

database, clangxx, jobs, source_dir = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
src = os.path.join(source_dir, "src") + os.sep
# A tier library's unity batch: CMakeFiles/vantle_<tier>.dir/Unity/unity_<n>_cxx.cxx.
unity_batch = re.compile(r"/CMakeFiles/vantle_(?!tests\.dir)[a-z_]+\.dir/Unity/unity_[0-9]+_cxx\.cxx$")


def checked(entry):
    path = entry["file"]
    if unity_batch.search(path):
        return True
    return path.startswith(src) and not path.endswith("_test.cc")


def clang_args(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = [clangxx]
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
            continue
        if arg == "-o":
            skip = True
            continue
        # The build's warnings, sanitizers and debug information play no part
        # in the analysis; only its include roots, definitions and language
        # settings do. Its other warnings are the build's own business.
        if arg == "-c" or arg.startswith(("-W", "-fsanitize", "-fno-sanitize", "-g")):
            continue
        out.append(arg)
    return out + ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety"]


def run(entry):
    proc = subprocess.run(clang_args(entry), cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], proc.returncode, proc.stdout + proc.stderr


with open(database) as f:
    entries = [e for e in json.load(f) if checked(e)]
if not entries:
    sys.exit("thread-safety: no tier sources in " + database)

start = time.monotonic()
failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
    for path, code, output in pool.map(run, entries):
        if output:
            sys.stderr.write(output)
        if code != 0:
            failed += 1
            sys.stderr.write("thread-safety: " + os.path.relpath(path) + " failed\n")
elapsed = time.monotonic() - start

# The check must see what it claims to: a planted file whose marked lines
# touch guarded state after the lock was let go (through each way a holder
# releases it) must be reported on exactly those lines.
PLANTED = r"""
#include <utility>
#include "base/mutex.h"
namespace planted {
struct Part {
  vantle::Mutex mu;
  int value GUARDED_BY(mu) = 0;
};
vantle::MutexLock take(Part& p) ACQUIRE(p.mu);
void handOver(Part& p, vantle::MutexLock lock) RELEASE(p.mu);
void borrow(Part& p, vantle::MutexLock& lock) REQUIRES(p.mu) {
  lock.Unlock(p.mu);
  p.value++;  // REPORTED
  lock.Lock(p.mu);
}
int afterUnlock(Part& p) {
  vantle::MutexLock lock(p.mu);
  lock.Unlock();
  return p.value;  // REPORTED
}
int afterReturnedUnlock(Part& p) {
  vantle::MutexLock lock = take(p);
  lock.Unlock();
  return p.value;  // REPORTED
}
int afterHandOver(Part& p) {
  vantle::MutexLock lock(p.mu);
  handOver(p, std::move(lock));
  return p.value;  // REPORTED
}
int afterAdoptedUnlock(Part& p, vantle::MutexLock handed) RELEASE(p.mu) {
  vantle::MutexLock lock(std::move(handed), p.mu);
  lock.Unlock();
  return p.value;  // REPORTED
}
int relocked(Part& p) {
  vantle::MutexLock lock(p.mu);
  lock.Unlock();
  lock.Lock();
  return p.value;
}
}  // namespace planted
"""
expected = {i + 1 for i, line in enumerate(PLANTED.split("\n")) if "// REPORTED" in line}
standard = next((a for e in entries for a in clang_args(e) if a.startswith("-std=")), "-std=c++23")
plant = subprocess.run(
    [clangxx, standard, "-I", os.path.join(source_dir, "src"), "-x", "c++", "-", "-fsyntax-only",
     "-Wno-everything", "-Wthread-safety"],
    input=PLANTED, capture_output=True, text=True)
reported = {int(m.group(1)) for m in re.finditer(r"^<stdin>:(\d+):\d+: warning:", plant.stderr, re.M)}
if plant.returncode != 0 or reported != expected:
    sys.stderr.write(plant.stderr)
    sys.stderr.write("thread-safety: the planted reads after an unlock were reported on lines %s, "
                     "expected %s\n" % (sorted(reported), sorted(expected)))
    failed += 1

print("thread-safety: %d files checked in %.0f s, %d failed" % (len(entries), elapsed, failed))
sys.exit(1 if failed else 0)
PY
