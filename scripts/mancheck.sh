#!/bin/sh
# Every man page must be well-formed roff: groff with all warnings must say
# nothing, and man(1) with its warnings neither when it is there.
# $1: the folder of pages. Exit 77 (skipped) when groff is missing.
set -eu
dir=${1:-man}
command -v groff >/dev/null 2>&1 || { echo "mancheck: no groff (Debian: groff-base)" >&2; exit 77; }
bad=0 n=0
for page in "$dir"/*.[1-8]; do
    n=$((n + 1))
    said=$(groff -ww -z -man "$page" 2>&1) || said="groff failed. $said"
    if [ -z "$said" ] && command -v man >/dev/null 2>&1; then
        said=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || said="man failed. $said"
    fi
    if [ -n "$said" ]; then
        echo "$page: $said" >&2
        bad=1
    fi
done
[ $n -gt 0 ] || { echo "mancheck: no pages in $dir" >&2; exit 1; }
[ $bad = 0 ] && echo "mancheck: $n pages well formed"
exit $bad
