#!/bin/bash
# kova's threads and resident memory with 1, 4 and 16 pools mounted (two
# tmpfs members each), idle; then after a burst (on every pool at once:
# 4 MiB written in 1 MiB writes and read back, 300 small files made, stat-ed,
# listed and removed, the writers spread over the CPUs) once kova is idle
# again; then the pools are unmounted one by one and the figures read with
# none left.
#
#   vp/linux/fs/bench/pool_footprint.sh [build dir] [idle seconds]
#
# Run as root from the top of the repository after a build of kova and
# kova_mount (default build dir: build/release; kova waits idle for the
# given seconds, 12 by default, before each reading). TALVEK_FUSE_PASSTHROUGH=0
# sends the data through kova too (and TALVEK_FUSE_CLASSIC=1 beside it keeps
# every request on /dev/fuse: Debian 12's road). BURST_SECONDS=S makes each
# burst S seconds of WORKERS (default 8) writers a pool, each looping over
# the work above; CYCLES=N then mounts the 16 pools again N times, with a
# burst and their unmount each time, read after each unmount. Resident
# memory is given whole and its anonymous part. Runs in a private mount
# namespace and leaves no mount, process or folder behind.
set -euo pipefail

if [ -z "${POOL_FOOTPRINT_NS:-}" ]; then
    exec env POOL_FOOTPRINT_NS=1 unshare --mount --propagation private -- bash "$0" "$@"
fi
build=${1:-build/release}
idle=${2:-12}
kova=$build/vp/linux/fs/kova
kova_mount=$build/vp/linux/fs/kova_mount
source "$(dirname "$0")/bench_common.sh"
need_root_and_programs "$build" kova kova_mount

work=$(mktemp -d /tmp/pool-footprint.XXXXXX)
export TALVEK_ROOT=$work/root
mkdir -p "$TALVEK_ROOT"
kova_pid=
mounted=0
cleanup() {
    for ((p = 0; p < mounted; ++p)); do unmount_points "$work/p$p"; done
    stop_process "$kova_pid"
    unmount_points "$work"/m*
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

"$kova" >"$work/kova.out" 2>&1 &
kova_pid=$!
wait_for_kova

mount_pools() { # up to $1 pools
    for ((; mounted < $1; ++mounted)); do
        local p=$mounted
        mkdir -p "$work/m${p}a" "$work/m${p}b" "$work/p$p"
        mountpoint -q "$work/m${p}a" || mount -t tmpfs -o size=64m "fp${p}a" "$work/m${p}a"
        mountpoint -q "$work/m${p}b" || mount -t tmpfs -o size=64m "fp${p}b" "$work/m${p}b"
        "$kova_mount" --pool "$p" "$work/p$p" footprint "$work/m${p}a" "$work/m${p}b"
        stat "$work/p$p" >/dev/null
    done
}
unmount_pools() {
    for ((p = mounted - 1; p >= 0; --p)); do
        umount "$work/p$p"
        mounted=$p
    done
}
reading() { # label
    sleep "$idle"
    local threads ring rss anon
    threads=$(ls "/proc/$kova_pid/task" | wc -l)
    ring=$(cat /proc/"$kova_pid"/task/*/comm 2>/dev/null | grep -c '^kova-ring' || true)
    rss=$(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$kova_pid/status")
    anon=$(awk '/^RssAnon/ {printf "%.1f", $2 / 1024}' "/proc/$kova_pid/status")
    printf '%-28s %8s %12s %10s %10s\n' "$1" "$threads" "$ring" "$rss" "$anon"
}
burst() {
    local cpus p w pids=() seconds=${BURST_SECONDS:-0} workers=${WORKERS:-8}
    cpus=$(nproc)
    ((seconds > 0)) || workers=1
    for ((p = 0; p < mounted; ++p)); do
        for ((w = 0; w < workers; ++w)); do
            taskset -c $(((p + w) % cpus)) bash -c '
                end=$((SECONDS + $2))
                d=$1/burst$3; mkdir -p "$d"
                while :; do
                    dd if=/dev/urandom of="$d/big" bs=1M count=4 conv=fsync status=none
                    dd if="$d/big" of=/dev/null bs=1M status=none
                    for i in $(seq 300); do : >"$d/f$i"; done
                    stat "$d"/f* >/dev/null; ls "$d" >/dev/null
                    rm -f "$d"/f*
                    ((SECONDS < end)) || break
                done
                rm -rf "$d"' _ "$work/p$p" "$seconds" "$w" &
            pids+=($!)
        done
    done
    wait "${pids[@]}" # kova runs in the background too
}

printf '%-28s %8s %12s %10s %10s\n' state threads ring-threads "RSS (MiB)" "anon (MiB)"
reading "no pool"
for n in 1 4 16; do
    mount_pools "$n"
    reading "$n pools, idle"
    burst
    reading "$n pools, idle after a burst"
done
unmount_pools
reading "unmounted again"
for ((c = 1; c <= ${CYCLES:-0}; ++c)); do
    mount_pools 16
    burst
    unmount_pools
    reading "cycle $c, unmounted"
done
