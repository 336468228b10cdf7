#!/bin/bash
# A mounted pool against mergerfs over the same two tmpfs members, in one run:
#  1. system calls and FUSE requests of each file-system process per
#     operation (strace -c -f attached to kova, then to mergerfs, while N
#     operations of one kind run through its mount; FUSE reads and writes
#     included), figures the machine's load does not change (seqwrite: one
#     file written in N writes of 1 MiB, so its figures are per MiB);
#     then, in a second pass, the FUSE requests per operation by opcode;
#     then, untraced, the CPU time of each process per operation (perf stat
#     task-clock, and its user and system shares from /proc/<pid>/stat);
#  2. parallel load: 8 and then 32 processes making, stat-ing, listing and
#     removing files at once in folders of their own, the mounts taking
#     turns: files per second and each process's CPU per file;
#  3. fsbench.py's phases as kova/mergerfs ratios, run in both orders (pool
#     first, then mergerfs first), with the load average beside them.
#
#   vp/linux/fs/bench/pool_calls_vs_mergerfs.sh [build dir] [N] [fsbench options...]
#
# Run as root from the top of the repository after a build of kova and
# kova_mount (default build dir: build/release; N defaults to 300). Needs
# mergerfs, strace and perf (apt-get install mergerfs strace linux-perf); fsbench.py is
# ../shared/bench/fsbench.py from the top (FSBENCH names another copy).
# FSBENCH_SKIP=1 leaves fsbench out, PARALLEL_SKIP=1 the parallel load,
# CALLS_SKIP=1 the calls, requests and CPU; FSBENCH_RUNS=N runs fsbench's
# two orders N times over the same mounts (default 1).
# Runs in a private mount namespace and leaves no mount, process or folder
# behind.
set -euo pipefail

if [ -z "${POOL_CALLS_NS:-}" ]; then
    exec env POOL_CALLS_NS=1 unshare --mount --propagation private -- bash "$0" "$@"
fi
build=${1:-build/release}
count=${2:-300}
shift 2 || shift $# || true
fsbench_options=("$@")
[ ${#fsbench_options[@]} -gt 0 ] || fsbench_options=(--dirs 20 --files 1000 --mb 256 --rounds 3)
top=$(cd "$(dirname "$0")/../../../.." && pwd)
fsbench=${FSBENCH:-$top/../shared/bench/fsbench.py}
kova=$build/vp/linux/fs/kova
kova_mount=$build/vp/linux/fs/kova_mount

source "$(dirname "$0")/bench_common.sh"
need_root_and_programs "$build" kova kova_mount
command -v mergerfs >/dev/null || { echo "needs mergerfs (apt-get install mergerfs)" >&2; exit 1; }
command -v strace >/dev/null || { echo "needs strace (apt-get install strace)" >&2; exit 1; }
command -v perf >/dev/null || { echo "needs perf (apt-get install linux-perf)" >&2; exit 1; }
[ -n "${FSBENCH_SKIP:-}" ] || [ -f "$fsbench" ] || { echo "$fsbench not found (set FSBENCH)" >&2; exit 1; }

work=$(mktemp -d /tmp/talvek-calls.XXXXXX)
export TALVEK_ROOT=$work/root
kova_pid=
strace_pid=
perf_pid=
cleanup() {
    stop_process "$strace_pid"
    stop_process "$perf_pid"
    unmount_points "$work/pool" "$work/mergerfs"
    stop_process "$kova_pid"
    unmount_points "$work"/m1 "$work"/m2
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/m1" "$work/m2" "$work/pool" "$work/mergerfs"
for m in m1 m2; do mount -t tmpfs -o size=1g "bench-$m" "$work/$m"; done
"$kova" >"$work/kova.out" 2>&1 &
kova_pid=$!
wait_for_kova
"$kova_mount" "$work/pool" bench "$work/m1" "$work/m2"
mergerfs -o allow_other,use_ino,cache.files=off,category.create=mfs,minfreespace=1M \
    "$work/m1:$work/m2" "$work/mergerfs"
mergerfs_pid=$(pgrep -n -x mergerfs)

# N operations of one kind on fresh names in one folder of the mount.
run_ops() {
    python3 - "$1" "$2" "${3:-$count}" <<'PY'
import os, sys
d, op, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(n if op != "seqwrite" else 0):
    p = f"{d}/f{i}"
    if op == "create": os.close(os.open(p, os.O_CREAT | os.O_WRONLY, 0o644))
    elif op == "write":
        fd = os.open(p, os.O_WRONLY); os.write(fd, b"x" * 4096); os.close(fd)
    elif op == "read":
        fd = os.open(p, os.O_RDONLY); os.read(fd, 4096); os.close(fd)
    elif op == "stat": os.stat(p)
    elif op == "rename": os.rename(p, p + "r")
    elif op == "unlink": os.unlink(p + "r")
    elif op == "mkdir": os.mkdir(f"{d}/m{i}")
if op == "seqwrite":  # one file, N writes of 1 MiB: figures per MiB
    chunk = os.urandom(1 << 20)
    fd = os.open(f"{d}/seq", os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
    for _ in range(n): os.write(fd, chunk)
    os.fsync(fd); os.close(fd); os.unlink(f"{d}/seq")
PY
}

# System calls per operation of process $1 while run_ops runs on folder $2.
calls_per_op() {
    local pid=$1 folder=$2 op=$3
    local table=$work/strace.$op.$pid
    strace -f -c -o "$table" -p "$pid" 2>/dev/null &
    strace_pid=$!
    sleep 1
    run_ops "$folder" "$op"
    sleep 1
    kill -INT "$strace_pid"
    wait "$strace_pid" 2>/dev/null || true
    strace_pid=
    # Both processes take each FUSE request with one read(2) of /dev/fuse
    # and read nothing else on these paths: the reads that succeeded are
    # the requests the kernel sent. Over io_uring kova takes each with one
    # io_uring_enter (the answer to the one before and the fetch of it).
    awk -v n="$count" '$NF=="total"{calls=$4/n}
        $NF=="read"||$NF=="io_uring_enter"{taken+=($4-($5~/^[0-9]+$/?$5:0))/n}
        END{printf "%.1f %.1f\n", calls, taken}' "$table"
}

if [ -z "${CALLS_SKIP:-}" ]; then
echo "System calls and FUSE requests per operation ($count operations each; strace -c -f on the file-system process)"
printf '%-8s %8s %10s %14s %18s\n' op kova mergerfs "kova requests" "mergerfs requests"
mkdir -p "$work/pool/calls" "$work/mergerfs/calls.m"
for op in create write read stat rename unlink mkdir seqwrite; do
    read -r k kr < <(calls_per_op "$kova_pid" "$work/pool/calls" "$op")
    read -r m mr < <(calls_per_op "$mergerfs_pid" "$work/mergerfs/calls.m" "$op")
    printf '%-8s %8s %10s %14s %18s\n' "$op" "$k" "$m" "$kr" "$mr"
done
rm -rf "$work/pool/calls" "$work/mergerfs/calls.m"

# FUSE requests per operation by opcode: a second pass on fresh folders with
# only the reads of /dev/fuse traced, the first 8 bytes of each (length,
# opcode) shown; kova's other reads (a thread's /proc record) are no requests.
opcodes_per_op() {
    local pid=$1 folder=$2 op=$3
    local trace=$work/reads.$op.$pid
    strace -f -qq -e trace=read -P /dev/fuse -s 8 -xx -o "$trace" -p "$pid" 2>/dev/null &
    strace_pid=$!
    sleep 1
    run_ops "$folder" "$op"
    sleep 1
    kill -INT "$strace_pid"
    wait "$strace_pid" 2>/dev/null || true
    strace_pid=
    python3 - "$trace" "$count" <<'PY'
import re, sys
names = {1: "LOOKUP", 2: "FORGET", 3: "GETATTR", 4: "SETATTR", 9: "MKDIR", 10: "UNLINK",
         12: "RENAME", 14: "OPEN", 15: "READ", 16: "WRITE", 18: "RELEASE", 20: "FSYNC",
         22: "GETXATTR", 25: "FLUSH", 35: "CREATE", 42: "BATCH_FORGET", 45: "RENAME2"}
counts = {}
for line in open(sys.argv[1]):
    m = re.search(r'(?:read\(\d+, |<\.\.\. read resumed>)"((?:\\x[0-9a-f]{2}){8})".* = (\d+)', line)
    if not m or int(m.group(2)) < 40:
        continue
    b = bytes(int(x, 16) for x in m.group(1).split("\\x")[1:])
    op = int.from_bytes(b[4:8], "little")
    counts[op] = counts.get(op, 0) + 1
n = int(sys.argv[2])
print(" ".join(f"{names.get(k, k)}:{v / n:.1f}" for k, v in sorted(counts.items()) if v / n >= 0.05) or "-")
PY
}

echo
echo "FUSE requests per operation by opcode (a second pass, reads of /dev/fuse alone traced;"
echo "requests over io_uring are not seen, only the FORGETs that still come through /dev/fuse:"
echo "TALVEK_FUSE_CLASSIC=1 shows all of kova's)"
mkdir -p "$work/pool/ops" "$work/mergerfs/ops.m"
for op in create write read stat rename unlink mkdir seqwrite; do
    printf '%-8s kova     %s\n' "$op" "$(opcodes_per_op "$kova_pid" "$work/pool/ops" "$op")"
    printf '%-8s mergerfs %s\n' "" "$(opcodes_per_op "$mergerfs_pid" "$work/mergerfs/ops.m" "$op")"
done
rm -rf "$work/pool/ops" "$work/mergerfs/ops.m"

# CPU time of process $1 per operation while run_ops runs on folder $2, in
# microseconds: the task-clock perf counts over all its threads, then the
# user and system shares (utime and stime of /proc/<pid>/stat, which the
# kernel keeps in clock ticks: the shares only, over the same run; ten times
# N operations, so the ticks are enough to tell them). These move less with
# the machine's load than the timings do.
cpu_count=$((count * 10))
cpu_per_op() {
    local pid=$1 folder=$2 op=$3
    local out=$work/perf.$op.$pid
    local before after
    before=$(awk '{print $14, $15}' "/proc/$pid/stat")
    perf stat -x, -e task-clock -p "$pid" -o "$out" 2>/dev/null &
    perf_pid=$!
    sleep 0.5
    run_ops "$folder" "$op" "$cpu_count"
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
    perf_pid=
    after=$(awk '{print $14, $15}' "/proc/$pid/stat")
    awk -F, -v n="$cpu_count" -v b="$before" -v a="$after" '$3=="task-clock"{
        split(b, x, " "); split(a, y, " "); u = y[1] - x[1]; s = y[2] - x[2]
        us = $1 * 1000 / n; share = u + s ? u / (u + s) : 0
        printf "%.1f %.1f %.1f\n", us, us * share, us * (1 - share)}' "$out"
}

echo
echo "CPU time per operation in microseconds, total (user + system), $cpu_count operations each, untraced"
printf '%-8s %22s %22s\n' op kova mergerfs
mkdir -p "$work/pool/cpu" "$work/mergerfs/cpu.m"
for op in create write read stat rename unlink mkdir; do
    read -r k ku ks < <(cpu_per_op "$kova_pid" "$work/pool/cpu" "$op")
    read -r m mu ms < <(cpu_per_op "$mergerfs_pid" "$work/mergerfs/cpu.m" "$op")
    printf '%-8s %22s %22s\n' "$op" "$k ($ku + $ks)" "$m ($mu + $ms)"
done
rm -rf "$work/pool/cpu" "$work/mergerfs/cpu.m"
fi

# Parallel load (parallel_round): the mounts take turns, 3 rounds; files
# per second of the best round and the CPU per file over the rounds.
if [ -z "${PARALLEL_SKIP:-}" ]; then
    echo
    echo "Parallel load (load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores)"
    printf '%-8s %14s %14s %7s %16s %16s\n' workers "kova files/s" "mergerfs" ratio "kova CPU/file" "mergerfs CPU/file"
    for workers in 8 32; do
        best_k=0 best_m=0 cpu_k=0 cpu_m=0
        for _ in 1 2 3; do
            read -r rate used < <(parallel_round "$work/pool" "$kova_pid" "$workers")
            best_k=$(awk -v a="$best_k" -v b="$rate" 'BEGIN{print (b > a ? b : a)}')
            cpu_k=$(awk -v a="$cpu_k" -v b="$used" 'BEGIN{print a + b / 3}')
            read -r rate used < <(parallel_round "$work/mergerfs" "$mergerfs_pid" "$workers")
            best_m=$(awk -v a="$best_m" -v b="$rate" 'BEGIN{print (b > a ? b : a)}')
            cpu_m=$(awk -v a="$cpu_m" -v b="$used" 'BEGIN{print a + b / 3}')
        done
        awk -v w="$workers" -v k="$best_k" -v m="$best_m" -v ck="$cpu_k" -v cm="$cpu_m" \
            'BEGIN{printf "%-8s %14.0f %14.0f %7.2f %13.1f us %13.1f us\n", w, k, m, k / m, ck, cm}'
    done
fi
[ -z "${FSBENCH_SKIP:-}" ] || exit 0

echo
echo "fsbench.py ${fsbench_options[*]}, ratio kova/mergerfs (load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores)"
for run in $(seq "${FSBENCH_RUNS:-1}"); do
[ "${FSBENCH_RUNS:-1}" = 1 ] || echo "run $run (load average before: $(cut -d' ' -f1-3 /proc/loadavg))"
python3 "$fsbench" "$work/pool" "$work/mergerfs" "${fsbench_options[@]}" >"$work/pool-first"
python3 "$fsbench" "$work/mergerfs" "$work/pool" "${fsbench_options[@]}" >"$work/mergerfs-first"
python3 - "$work/pool-first" "$work/mergerfs-first" <<'PY'
import sys
def rows(path):
    out = {}
    for line in open(path).read().splitlines()[1:]:
        f = line.split()
        if len(f) >= 5:
            out[f[0]] = (float(f[1]), float(f[2]), f[4])
    return out
a, b = rows(sys.argv[1]), rows(sys.argv[2])
print(f"{'phase':10s} {'pool first':>11s} {'mergerfs first':>15s}  unit")
for k in a:
    ka, ma, unit = a[k]
    mb, kb, _ = b.get(k, (0.0, 0.0, unit))
    r1 = ka / ma if ma else 0.0
    r2 = kb / mb if mb else 0.0
    print(f"{k:10s} {r1:11.2f} {r2:15.2f}  {unit}")
PY
done
echo "(load average after: $(cut -d' ' -f1-3 /proc/loadavg))"
