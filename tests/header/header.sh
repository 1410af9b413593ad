#!/bin/sh
# The public header as a user's compiler sees it: valid C99, C11 and C++
# with -Wall -Wextra -pedantic and no warning; its version macros equal the
# package's version; a comment right above every declaration.
# $1: include/rodora32.h, $2: the package's version (CMake's PROJECT_VERSION),
# $3: the C compiler, $4: the C++ compiler.
set -eu
hdr=$1 version=$2 cc=$3 cxx=$4
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rodora-header-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "header check: $*" >&2; exit 1; }
inc=$(dirname "$hdr")

cat > "$tmp/use.c" <<'C'
#include <rodora32.h>
#include <stdio.h>
int main(void)
{
    ipcpipe p;
    svc_hdr h;
    (void)p; (void)h;
    printf("%d.%d.%d\n", RODORA32_VERSION_MAJOR, RODORA32_VERSION_MINOR, RODORA32_VERSION_PATCH);
    return _svc_availchan() == 0 && sizeof h == 8 ? 0 : 1;
}
C
cp "$tmp/use.c" "$tmp/use.cpp"
warn="-Wall -Wextra -pedantic -Werror"
for std in c99 c11; do
    # shellcheck disable=SC2086
    "$cc" -std=$std $warn -I"$inc" -fsyntax-only "$tmp/use.c" 2> "$tmp/said" \
        || fail "not valid $std: $(cat "$tmp/said")"
done
for std in c++11 c++17 c++20; do
    # shellcheck disable=SC2086
    "$cxx" -std=$std $warn -I"$inc" -fsyntax-only "$tmp/use.cpp" 2> "$tmp/said" \
        || fail "not valid $std: $(cat "$tmp/said")"
done

# The macros as the preprocessor expands them for a user of the header.
"$cc" -std=c99 -I"$inc" -E -P -x c - > "$tmp/macros" <<'C' || fail "cannot preprocess the header"
#include <rodora32.h>
RODORA32_VERSION_MAJOR.RODORA32_VERSION_MINOR.RODORA32_VERSION_PATCH
C
got=$(tail -n 1 "$tmp/macros" | tr -d ' ')
[ "$got" = "$version" ] || fail "the header says version $got, the package $version"

# Every declaration has its comment: the line above each one closes a comment.
n=0
prev=""
while IFS= read -r line; do
    case $line in
    RODORA_API*)
        n=$((n + 1))
        name=$(printf '%s\n' "$line" | sed 's/^RODORA_API[^(]*[ *]\([_A-Za-z0-9]*\)(.*/\1/')
        case $prev in
        *'*/') ;;
        *) fail "$name has no comment right above it" ;;
        esac ;;
    esac
    prev=$line
done < "$hdr"
[ $n -ge 34 ] || fail "only $n declarations found"
echo "header: valid C99, C11, C++11/17/20 with -pedantic; version $got; $n declarations, each with its comment"
