#!/bin/bash
# The random-operation data checker, 100,000 operations with mapped I/O and
# 100,000 without, on a file of a mounted pool over two tmpfs members, then
# the same on a plain tmpfs folder (the checker's own soundness). Prints each
# run's seed, result and time; the pool's file is then compared byte for byte
# with its copy on the member that holds it.
#
#   vp/linux/fs/bench/io_check_100k.sh [build dir] [seed]
#
# Run as root from the top of the repository after a release build of kova,
# kova_mount and kova_io_check (default build dir: build/release; default
# seed: from the clock, printed). COUNT changes the number of operations.
# Leaves no mount, process or folder behind.
set -euo pipefail

build=${1:-build/release}
seed=${2:-$(($(date +%s%N) % 1000000007))}
count=${COUNT:-100000}
kova=$build/vp/linux/fs/kova
kova_mount=$build/vp/linux/fs/kova_mount
check=$build/vp/linux/fs/kova_io_check

source "$(dirname "$0")/bench_common.sh"
need_root_and_programs "$build" kova kova_mount kova_io_check

work=$(mktemp -d /tmp/talvek-io-check.XXXXXX)
export TALVEK_ROOT=$work/root
kova_pid=
cleanup() {
    unmount_points "$work/pool"
    stop_process "$kova_pid"
    unmount_points "$work"/m1 "$work"/m2 "$work"/plain
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

for m in m1 m2 plain; do
    mkdir -p "$work/$m"
    mount -t tmpfs -o size=256m "io-check-$m" "$work/$m"
done
mkdir -p "$TALVEK_ROOT" "$work/pool"
"$kova" &
kova_pid=$!
wait_for_kova
"$kova_mount" "$work/pool" io-check "$work/m1" "$work/m2"

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r)"
failed=0
run() { # label file options...
    local label=$1 file=$2
    shift 2
    local start end
    start=$(date +%s.%N)
    if ! "$check" -s "$seed" -n "$count" "$@" "$file"; then
        failed=1
    fi
    end=$(date +%s.%N)
    awk -v l="$label" -v s="$start" -v e="$end" 'BEGIN { printf "%s: %.1f s\n\n", l, e - s }'
}
same_on_member() { # name
    local held
    held=$(ls "$work"/m1/"$1" "$work"/m2/"$1" 2>/dev/null || true)
    if [ "$(echo "$held" | wc -l)" = 1 ] && cmp "$work/pool/$1" "$held"; then
        echo "pool file $1 and its member copy ($held): the same bytes"
    else
        echo "pool file $1: not on exactly one member, or its copy differs" >&2
        failed=1
    fi
}
run "pool, mapped I/O on" "$work/pool/mapped"
same_on_member mapped
run "pool, no mmap" "$work/pool/plain" --no-mmap
same_on_member plain
run "plain tmpfs, mapped I/O on" "$work/plain/mapped"
run "plain tmpfs, no mmap" "$work/plain/plain" --no-mmap
exit "$failed"
