#!/bin/sh
# Runs the pipe demo in a fresh host root of its own, then removes the root.
# $1: the build directory.
set -eu
build=${1:-build}
root=$(mktemp -d "${TMPDIR:-/tmp}/rodora-demo-XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
RODORA_HOST="$root" "$build/pipe_demo"
