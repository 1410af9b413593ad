#!/bin/sh
# Every relative link of the project's Markdown documents must resolve: the
# file or folder it names exists, and an anchor (#heading) names a heading
# of that file, as the forge makes them (lower case, punctuation dropped,
# spaces as hyphens, -1, -2 ... for repeats). Links to other sites are not
# followed. Links inside code (fenced blocks, `spans`) are not links.
# $1: the source tree (default .); further arguments: the documents to check
# (default: every *.md of the tree outside build directories).
set -eu
top=${1:-.}
[ $# -gt 0 ] && shift
cd "$top"
if [ $# -eq 0 ]; then
    set -- $(find . -name '*.md' -not -path './build*' -not -path './.git/*' -not -path './obj-*' \
        | sed 's|^\./||' | sort)
fi

# The link targets of a document, one a line, with the line number.
links() {
    awk '
    /^[ \t]*(```|~~~)/ { fence = !fence; next }
    fence { next }
    {
        line = $0
        gsub(/`[^`]*`/, "", line)
        while (match(line, /\]\([^) \t]+(\)| )/)) {
            t = substr(line, RSTART + 2, RLENGTH - 3)
            print NR "\t" t
            line = substr(line, RSTART + RLENGTH)
        }
        # reference definitions: [name]: target
        if (match($0, /^ *\[[^]]+\]: *[^ ]+/)) {
            t = $0
            sub(/^ *\[[^]]+\]: */, "", t)
            sub(/ .*/, "", t)
            print NR "\t" t
        }
    }' "$1"
}

# The anchors of a document's headings.
anchors() {
    awk '
    /^[ \t]*(```|~~~)/ { fence = !fence; next }
    fence { next }
    /^#+[ \t]/ {
        h = $0
        sub(/^#+[ \t]+/, "", h)
        sub(/[ \t]+#*[ \t]*$/, "", h)
        h = tolower(h)
        gsub(/`/, "", h)
        gsub(/[^a-z0-9 _-]/, "", h)
        gsub(/ /, "-", h)
        if (h in seen) { seen[h]++; print h "-" seen[h] } else { seen[h] = 0; print h }
    }' "$1"
}

bad=0 n=0
for doc in "$@"; do
    [ -f "$doc" ] || { echo "linkcheck: no document $doc" >&2; bad=1; continue; }
    dir=$(dirname "$doc")
    links "$doc" > "${TMPDIR:-/tmp}/linkcheck.$$" || true
    while IFS="$(printf '\t')" read -r line target; do
        case $target in
        http://* | https://* | mailto:* | ftp://*) continue ;;
        esac
        n=$((n + 1))
        path=${target%%#*}
        anchor=""
        case $target in *'#'*) anchor=${target#*#} ;; esac
        if [ -z "$path" ]; then
            file=$doc
        else
            case $path in
            /*) file=.$path ;;
            *) file=$dir/$path ;;
            esac
        fi
        if [ ! -e "$file" ]; then
            echo "$doc:$line: $target: no such file" >&2
            bad=1
        elif [ -n "$anchor" ]; then
            if [ -d "$file" ] || ! anchors "$file" | grep -qxF "$anchor"; then
                echo "$doc:$line: $target: no heading with the anchor #$anchor in $file" >&2
                bad=1
            fi
        fi
    done < "${TMPDIR:-/tmp}/linkcheck.$$"
    rm -f "${TMPDIR:-/tmp}/linkcheck.$$"
done
[ $bad = 0 ] && echo "linkcheck: $n relative links in $# documents resolve"
exit $bad
