#!/bin/sh
# librodora32.so exports only functions the interface declares, under the
# soname librodora32.so.1: the family's 34 (RODORA_API) and the caller's own
# rodora32_* calls (RODORA32_API), every one of them exported.
# $1: the library, $2: include/rodora32.h
set -eu
lib=$1 hdr=$2
names() { sed -n "s/^$1[^(]*[ *]\([_A-Za-z0-9]*\)(.*/\1/p" "$hdr" | sort; }
family=$(names RODORA_API)
[ "$(echo "$family" | wc -l)" -eq 34 ] || { echo "header declares $(echo "$family" | wc -l) functions, not 34"; exit 1; }
caller=$(names RODORA32_API)
want=$(printf '%s\n' rodora32_clearerror rodora32_interrupt rodora32_lastsender rodora32_lasterror \
       rodora32_peer rodora32_resume rodora32_strerror rodora32_timeout | sort)
[ "$caller" = "$want" ] || { echo "caller's calls declared:"; echo "$caller"; exit 1; }
declared=$(printf '%s\n%s\n' "$family" "$caller" | sort)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBR]$/ {print $3}' | sed 's/@.*//' | sort -u)
extra=$(printf '%s\n' "$exported" | grep -vxF "$declared" || true)
[ -z "$extra" ] || { echo "exported but not declared:"; echo "$extra"; exit 1; }
missing=$(printf '%s\n' "$caller" | grep -vxF "$exported" || true)
[ -z "$missing" ] || { echo "declared but not exported:"; echo "$missing"; exit 1; }
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = librodora32.so.1 ] || { echo "soname is '$soname'"; exit 1; }
echo "$(printf '%s\n' "$exported" | grep -c . || true) of 34 + 8 declared functions exported, soname $soname"
