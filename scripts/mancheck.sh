#!/bin/sh
# Every man page must be well-formed roff: groff with all warnings must say
# nothing, and man(1) with its warnings neither when it is there. A link
# page (one line, ".so manN/PAGE.N") must name a page of the folder whose
# NAME section lists the link's name, so whatis and man find it, and every
# function of include/rodora32.h has a page under its name. Then the
# relative links of the tree's Markdown documents (scripts/linkcheck.sh).
# $1: the folder of pages. Exit 77 (skipped) when groff is missing.
set -eu
dir=${1:-man}
command -v groff >/dev/null 2>&1 || { echo "mancheck: no groff (Debian: groff-base)" >&2; exit 77; }
bad=0 n=0 links=0
for page in "$dir"/*.[1-8]; do
    n=$((n + 1))
    base=$(basename "$page")
    if [ "$(wc -l < "$page")" -le 1 ] && grep -q '^\.so ' "$page"; then
        links=$((links + 1))
        said=""
        target=$(sed -n 's/^\.so man\([1-8]\)\/\([^ /]*\)$/\2/p' "$page")
        sect=${base##*.}
        if [ -z "$target" ]; then
            said="a link page must be one line .so manN/PAGE.N"
        elif [ "${target##*.}" != "$sect" ] || ! grep -q "^\.so man$sect/" "$page"; then
            said="links to $target outside its own section $sect"
        elif [ ! -f "$dir/$target" ]; then
            said="links to $target, which is not in $dir"
        elif ! sed -n '/^\.SH NAME/,/^\.SH/p' "$dir/$target" | sed 's/\\-/-/g' \
                | grep -q "\(^\|[ ,]\)${base%.*}\([ ,]\|$\)"; then
            said="$target does not list ${base%.*} in its NAME section"
        fi
    else
        said=$(groff -ww -z -man "$page" 2>&1) || said="groff failed. $said"
        if [ -z "$said" ] && command -v man >/dev/null 2>&1; then
            said=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || said="man failed. $said"
        fi
    fi
    if [ -n "$said" ]; then
        echo "$page: $said" >&2
        bad=1
    fi
done
[ $n -gt 0 ] || { echo "mancheck: no pages in $dir" >&2; exit 1; }
# Every function the public header beside the pages declares has a page of
# section 3 under its own name.
hdr=$dir/../include/rodora32.h
if [ -f "$hdr" ]; then
    for name in $(sed -n 's/^RODORA\(32\)\{0,1\}_API[^(]*[ *]\([_A-Za-z0-9]*\)(.*/\2/p' "$hdr"); do
        [ -f "$dir/$name.3" ] || { echo "$dir: no page $name.3 for $name of rodora32.h" >&2; bad=1; }
    done
fi
[ $bad = 0 ] && echo "mancheck: $((n - links)) pages well formed, $links link pages resolve"
# The documents beside the pages point into each other: their links too.
if [ -f "$dir/../README.md" ]; then
    sh "$(dirname "$0")/linkcheck.sh" "$dir/.." || bad=1
fi
exit $bad
