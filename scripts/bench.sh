#!/bin/sh
# Runs every benchmark of a build (each prints its figures beside its anchor).
# $1: the build directory.
set -eu
build=${1:-build}
echo "machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
echo "kernel:  $(uname -sr)   date: $(date -u +%Y-%m-%d)"
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo
  echo "== $(basename "$b")"
  root=$(mktemp -d /dev/shm/rodora-bench-XXXXXX)
  RODORA_HOST=$root "$b" || echo "$(basename "$b") failed: $?"
  rm -rf "$root"
done
