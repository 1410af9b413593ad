#!/bin/sh
# The cross-process tests on a crowded machine: every test of the pipe,
# record channel, queue, host, crash, caller and tool programs, eight at a time on
# two CPUs, three times over. A test that passes only when the CPUs are free
# fails here. $1: the build directory.
set -eu
build=${1:-build}
labels=${STRESS_LABELS:-'^(pipe|svc|queue|host|crash|tools|caller)$'}
# The first two CPUs this process may run on.
cpus=$(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status | tr ',' '\n' |
  awk -F- '{ hi = $2 == "" ? $1 : $2; for (c = $1; c <= hi; c++) print c }' | head -n 2 | paste -sd, -)
echo "stress: tests labelled $labels on CPUs $cpus, ctest -j 8, three rounds"
cd "$build"
for round in 1 2 3; do
  echo "== round $round"
  taskset -c "$cpus" ctest -j 8 -L "$labels" --output-on-failure --timeout 300 --no-tests=error
done
