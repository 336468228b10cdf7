#!/bin/bash
# Two builds of kova under the same parallel load, taking turns in one run:
# each build's kova serves a pool of two tmpfs members of its own, and each
# round runs parallel_round (bench_common.sh) on the first pool, then on the
# second. Files per second of every round, so a change is judged against the
# tree before it in the same conditions.
#
#   vp/linux/fs/bench/pool_parallel_ab.sh <build A> <build B> [W] [rounds]
#
# Run as root from the top of the repository after a build of kova and
# kova_mount into both build dirs (a git worktree of the older tree holds
# its own); W defaults to 8 processes, rounds to 4. Runs in a private mount
# namespace and leaves no mount, process or folder behind.
set -euo pipefail

if [ -z "${POOL_AB_NS:-}" ]; then
    exec env POOL_AB_NS=1 unshare --mount --propagation private -- bash "$0" "$@"
fi
[ $# -ge 2 ] || { sed -n '8p' "$0" >&2; exit 2; }
build_a=$1
build_b=$2
workers=${3:-8}
rounds=${4:-4}

source "$(dirname "$0")/bench_common.sh"
need_root_and_programs "$build_a" kova kova_mount
need_root_and_programs "$build_b" kova kova_mount

work=$(mktemp -d /tmp/talvek-ab.XXXXXX)
pid_a=
pid_b=
cleanup() {
    unmount_points "$work/a/pool" "$work/b/pool"
    stop_process "$pid_a"
    stop_process "$pid_b"
    unmount_points "$work"/a/m1 "$work"/a/m2 "$work"/b/m1 "$work"/b/m2
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# start_kova <a|b> <build>: its kova, its members, its pool; prints kova's pid.
start_kova() {
    local side=$1 build=$2
    mkdir -p "$work/$side/root" "$work/$side/m1" "$work/$side/m2" "$work/$side/pool"
    for m in m1 m2; do mount -t tmpfs -o size=1g "ab-$side-$m" "$work/$side/$m"; done
    export TALVEK_ROOT=$work/$side/root
    "$build/vp/linux/fs/kova" >"$work/$side/kova.out" 2>&1 &
    local pid=$!
    wait_for_kova
    "$build/vp/linux/fs/kova_mount" "$work/$side/pool" bench "$work/$side/m1" "$work/$side/m2" >&2
    echo "$pid"
}
pid_a=$(start_kova a "$build_a")
pid_b=$(start_kova b "$build_b")

echo "Parallel load, $workers processes (load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores)"
printf '%-6s %14s %14s %8s\n' round "A files/s" "B files/s" "load"
for round in $(seq "$rounds"); do
    read -r rate_a _ < <(parallel_round "$work/a/pool" "$pid_a" "$workers")
    read -r rate_b _ < <(parallel_round "$work/b/pool" "$pid_b" "$workers")
    printf '%-6s %14s %14s %8s\n' "$round" "$rate_a" "$rate_b" "$(cut -d' ' -f1 /proc/loadavg)"
done
