#!/bin/bash
# Speed of a mounted pool against mergerfs over the same three tmpfs members,
# in one run: fsbench.py on the pool and on mergerfs with its defaults, then
# on mergerfs with its caching options on, each interleaved round by round.
# Prints each phase's rate, the ratio against each mergerfs and against the
# better of the two, then uncached listings of 10k and 100k files through
# the pool and through mergerfs (defaults): time per entry, then CPU time,
# page faults and system calls of the file-system process per entry (strace
# -c -f, FUSE reads and writes included); the load changes neither of the
# last two.
#
#   vp/linux/fs/bench/pool_vs_mergerfs.sh [build dir] [fsbench options...]
#
# Run as root from the top of the repository after a release build
# (default build dir: build/release). Installs mergerfs when it is missing;
# the system-call counts need strace. LISTING_ONLY=1 runs the listings only.
# Leaves no mount, process or folder behind.
set -euo pipefail

build=${1:-build/release}
shift || true
fsbench_options=("$@")
[ ${#fsbench_options[@]} -gt 0 ] || fsbench_options=(--dirs 20 --files 1000 --mb 256 --rounds 3)
# fsbench.py lives beside the repository, in ../shared/bench from its top
# (FSBENCH names another copy).
top=$(cd "$(dirname "$0")/../../../.." && pwd)
fsbench=${FSBENCH:-$top/../shared/bench/fsbench.py}
kova=$build/vp/linux/fs/kova
kova_mount=$build/vp/linux/fs/kova_mount

[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
[ -x "$kova" ] && [ -x "$kova_mount" ] || { echo "build kova and kova_mount into $build first" >&2; exit 1; }
[ -n "${LISTING_ONLY:-}" ] || [ -f "$fsbench" ] || { echo "$fsbench not found (set FSBENCH)" >&2; exit 1; }
if ! command -v mergerfs >/dev/null; then
    apt-get install -y mergerfs >/dev/null
fi

work=$(mktemp -d /tmp/talvek-bench.XXXXXX)
export TALVEK_ROOT=$work/root
kova_pid=
mergerfs_pid=
strace_pid=
cleanup() {
    [ -n "$strace_pid" ] && kill "$strace_pid" 2>/dev/null && wait "$strace_pid" 2>/dev/null
    for point in "$work/pool" "$work/mergerfs" "$work/mergerfs-cached"; do
        mountpoint -q "$point" && { umount "$point" 2>/dev/null || umount -l "$point"; }
    done
    if [ -n "$kova_pid" ]; then
        kill "$kova_pid" 2>/dev/null || true
        wait "$kova_pid" 2>/dev/null || true
    fi
    if [ -n "$mergerfs_pid" ]; then
        kill "$mergerfs_pid" 2>/dev/null || true
        wait "$mergerfs_pid" 2>/dev/null || true
    fi
    for m in "$work"/m1 "$work"/m2 "$work"/m3; do
        mountpoint -q "$m" && { umount "$m" 2>/dev/null || umount -l "$m"; }
    done
    rm -rf "$work"
}
trap cleanup EXIT
# A stopped run cleans up too: bash runs the EXIT trap only on a normal exit.
trap 'exit 130' INT TERM HUP

members=()
for i in 1 2 3; do
    mkdir -p "$work/m$i"
    mount -t tmpfs -o size=4g "bench-m$i" "$work/m$i"
    members+=("$work/m$i")
done
mkdir -p "$TALVEK_ROOT" "$work/pool" "$work/mergerfs" "$work/mergerfs-cached"

"$kova" &
kova_pid=$!
socket=$TALVEK_ROOT/run/talvek/kova_mount.sock
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || { echo "kova did not start" >&2; exit 1; }
sleep 0.1
"$kova_mount" "$work/pool" bench "${members[@]}"

branches=$(IFS=:; echo "${members[*]}")
# In the foreground, so its process is known for strace.
mergerfs -f -o allow_other "$branches" "$work/mergerfs" &
mergerfs_pid=$!
for _ in $(seq 100); do mountpoint -q "$work/mergerfs" && break; sleep 0.05; done
mergerfs -o allow_other,cache.files=auto-full,cache.readdir=true,cache.attr=120,cache.entry=120,cache.negative_entry=120,cache.statfs=10 \
    "$branches" "$work/mergerfs-cached"

echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)," \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "mergerfs: $(mergerfs --version 2>&1 | head -1)"
echo "fsbench options: ${fsbench_options[*]}"
if [ -z "${LISTING_ONLY:-}" ]; then
echo
echo "== pool against mergerfs, defaults"
python3 "$fsbench" "${fsbench_options[@]}" "$work/pool" "$work/mergerfs" | tee "$work/defaults.txt"
echo
echo "== pool against mergerfs, caching on"
python3 "$fsbench" "${fsbench_options[@]}" "$work/pool" "$work/mergerfs-cached" | tee "$work/cached.txt"
echo
echo "== against the better mergerfs (pool rate: the better of its two runs)"
awk 'FNR == 1 { next }
     FILENAME ~ /defaults/ { pool[$1] = $2; base[$1] = $3; order[++n] = $1; unit[$1] = $5 }
     FILENAME ~ /cached/ { if ($2 > pool[$1]) pool[$1] = $2; cached[$1] = $3 }
     END {
         printf "%-10s %12s %12s %12s %9s %9s %9s\n", "phase", "pool", "defaults", "cached", "x default", "x cached", "x better"
         for (i = 1; i <= n; i++) {
             k = order[i]; better = base[k] > cached[k] ? base[k] : cached[k]
             printf "%-10s %12.0f %12.0f %12.0f %9.2f %9.2f %9.2f  %s\n", k, pool[k], base[k], cached[k],
                    pool[k] / base[k], pool[k] / cached[k], pool[k] / better, unit[k]
         }
     }' "$work/defaults.txt" "$work/cached.txt"
fi

# Listings: the same folder shape at 10k and 100k files, made on one member,
# listed through the pool and through mergerfs (defaults), each listing
# uncached: a file made and removed in the folder through the mount first
# drops the kernel's copy, so the file-system process reads the members.
# Each getdents64 (32 KiB, as ls and Python ask) is timed alone, so the
# lister's own work on the entries is left out; the two mounts take turns
# (which one lists first alternates), each mount's first listing (where the
# pool gives the names their ids) is left out, and the medians of LISTINGS
# (default 9) listings count. CPU time and page faults of each file-system
# process over its own listings; system calls: one more listing under strace.
echo
echo "== uncached listing, pool against mergerfs (load $(cut -d' ' -f1-3 /proc/loadavg))"
drop_copy() { # folder
    python3 -c 'import os, sys
p = os.path.join(sys.argv[1], "drop")
os.close(os.open(p, os.O_CREAT | os.O_WRONLY, 0o644)); os.unlink(p)' "$1"
}
# Prints a line for kova, then one for mergerfs: the median ns per entry,
# the median first call and the rest in µs, CPU µs and minor page faults
# per entry.
list_both() { # kova_pid kova_folder mergerfs_pid mergerfs_folder n
    python3 - "$@" "${LISTINGS:-9}" <<'EOF'
import ctypes, os, platform, statistics, sys, time
kova_pid, kova_folder, mergerfs_pid, mergerfs_folder, n, rounds = sys.argv[1:]
n, rounds = int(n), int(rounds)
libc = ctypes.CDLL(None, use_errno=True)
getdents64 = {"x86_64": 217, "aarch64": 61}[platform.machine()]
buffer = ctypes.create_string_buffer(32768)
def usage(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[7]), int(fields[11]) + int(fields[12]) # minflt, utime + stime
def listing(folder):
    p = os.path.join(folder, "drop")
    os.close(os.open(p, os.O_CREAT | os.O_WRONLY, 0o644)); os.unlink(p)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    times, count = [], 0
    try:
        while True:
            t = time.perf_counter_ns()
            got = libc.syscall(getdents64, fd, buffer, len(buffer))
            times.append(time.perf_counter_ns() - t)
            if got < 0:
                raise OSError(ctypes.get_errno(), "getdents64")
            if got == 0:
                break
            raw, at = buffer.raw[:got], 0
            while at < got: # d_reclen at offset 16
                count += 1
                at += int.from_bytes(raw[at + 16:at + 18], "little")
    finally:
        os.close(fd)
    assert count == n + 2, (folder, count, n)
    return sum(times), times[0], sum(times[1:])
sides = [(int(kova_pid), kova_folder), (int(mergerfs_pid), mergerfs_folder)]
results = {folder: [] for _, folder in sides}
used = {folder: [0, 0] for _, folder in sides}
for pid, folder in sides:
    listing(folder) # the pool gives the names their ids
for r in range(rounds):
    for pid, folder in (sides if r % 2 == 0 else sides[::-1]):
        faults, ticks = usage(pid)
        results[folder].append(listing(folder))
        faults2, ticks2 = usage(pid)
        used[folder][0] += faults2 - faults
        used[folder][1] += ticks2 - ticks
for pid, folder in sides:
    whole, first, rest = (statistics.median(x[i] for x in results[folder]) for i in range(3))
    faults, ticks = used[folder]
    print(f"{whole / n:.1f} {first / 1000:.0f} {rest / 1000:.0f} "
          f"{ticks / os.sysconf('SC_CLK_TCK') / (rounds * n) * 1e6:.2f} {faults / (rounds * n):.4f}")
EOF
}
calls() { # pid folder n
    local table=$work/strace.$1
    drop_copy "$2"
    strace -f -c -o "$table" -p "$1" 2>/dev/null &
    strace_pid=$!
    sleep 1
    python3 -c 'import os, sys; os.listdir(sys.argv[1])' "$2"
    sleep 1
    kill -INT "$strace_pid"
    wait "$strace_pid" 2>/dev/null || true
    strace_pid=
    awk -v n="$3" '$NF=="total"{printf "%.3f", $4/n}' "$table"
}
printf '%8s %14s %9s %6s %12s %9s %12s %9s %11s %9s\n' entries "kova ns/entry" mergerfs ratio \
    "kova CPU us" mergerfs "kova faults" mergerfs "kova calls" mergerfs
for n in 10000 100000; do
    python3 -c 'import os, sys
d, n = sys.argv[1], int(sys.argv[2])
os.mkdir(d)
for i in range(n):
    os.close(os.open(os.path.join(d, f"f{i:06d}"), os.O_CREAT | os.O_WRONLY, 0o644))' "${members[0]}/list$n" "$n"
    { read -r k kfirst krest kcpu kfaults; read -r m mfirst mrest mcpu mfaults; } < <(list_both \
        "$kova_pid" "$work/pool/list$n" "$mergerfs_pid" "$work/mergerfs/list$n" "$n")
    kc=-
    mc=-
    if command -v strace >/dev/null; then
        kc=$(calls "$kova_pid" "$work/pool/list$n" "$n")
        mc=$(calls "$mergerfs_pid" "$work/mergerfs/list$n" "$n")
    fi
    printf '%8d %14s %9s %6s %12s %9s %12s %9s %11s %9s\n' "$n" "$k" "$m" \
        "$(awk -v a="$k" -v b="$m" 'BEGIN { printf "%.2f", a / b }')" "$kcpu" "$mcpu" "$kfaults" "$mfaults" \
        "$kc" "$mc"
    printf '%8s first call %s µs against %s, the later calls %s µs against %s (medians)\n' "" \
        "$kfirst" "$mfirst" "$krest" "$mrest"
done
