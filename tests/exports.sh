#!/bin/sh
# librodora32.so exports only functions the interface declares, under the
# soname librodora32.so.1. $1: the library, $2: include/rodora32.h
set -eu
lib=$1 hdr=$2
declared=$(sed -n 's/^RODORA_API[^(]*[ *]\([_A-Za-z0-9]*\)(.*/\1/p' "$hdr" | sort)
[ "$(echo "$declared" | wc -l)" -eq 34 ] || { echo "header declares $(echo "$declared" | wc -l) functions, not 34"; exit 1; }
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBR]$/ {print $3}' | sed 's/@.*//' | sort -u)
extra=$(printf '%s\n' "$exported" | grep -vxF "$declared" || true)
[ -z "$extra" ] || { echo "exported but not declared:"; echo "$extra"; exit 1; }
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = librodora32.so.1 ] || { echo "soname is '$soname'"; exit 1; }
echo "$(printf '%s\n' "$exported" | grep -c . || true) of 34 declared functions exported, soname $soname"
