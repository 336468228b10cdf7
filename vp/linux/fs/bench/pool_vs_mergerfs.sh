#!/bin/bash
# Speed of a mounted pool against mergerfs over the same three tmpfs members,
# in one run: fsbench.py on the pool and on mergerfs with its defaults, then
# on mergerfs with its caching options on, each interleaved round by round.
# Prints each phase's rate, the ratio against each mergerfs and against the
# better of the two, then the time per entry of listings of 10k and 100k
# files through the pool.
#
#   vp/linux/fs/bench/pool_vs_mergerfs.sh [build dir] [fsbench options...]
#
# Run as root from the top of the repository after a release build
# (default build dir: build/release). Installs mergerfs when it is missing.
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
[ -f "$fsbench" ] || { echo "$fsbench not found (set FSBENCH)" >&2; exit 1; }
if ! command -v mergerfs >/dev/null; then
    apt-get install -y mergerfs >/dev/null
fi

work=$(mktemp -d /tmp/talvek-bench.XXXXXX)
export TALVEK_ROOT=$work/root
kova_pid=
cleanup() {
    for point in "$work/pool" "$work/mergerfs" "$work/mergerfs-cached"; do
        mountpoint -q "$point" && { umount "$point" 2>/dev/null || umount -l "$point"; }
    done
    if [ -n "$kova_pid" ]; then
        kill "$kova_pid" 2>/dev/null || true
        wait "$kova_pid" 2>/dev/null || true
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
mergerfs -o allow_other "$branches" "$work/mergerfs"
mergerfs -o allow_other,cache.files=auto-full,cache.readdir=true,cache.attr=120,cache.entry=120,cache.negative_entry=120,cache.statfs=10 \
    "$branches" "$work/mergerfs-cached"

echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)," \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "mergerfs: $(mergerfs --version 2>&1 | head -1)"
echo "fsbench options: ${fsbench_options[*]}"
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

# Listings: the same folder shape at 10k and 100k files, made on one member,
# listed through the pool (best of 3, the first listing not counted).
echo
echo "== listing through the pool"
python3 - "$work/pool" "${members[0]}" <<'EOF'
import os, sys, time
pool, member = sys.argv[1], sys.argv[2]
per = {}
for n in (10_000, 100_000):
    name = f"list{n}"
    os.mkdir(os.path.join(member, name))
    for i in range(n):
        os.close(os.open(os.path.join(member, name, f"f{i:06d}"), os.O_CREAT | os.O_WRONLY, 0o644))
    folder = os.path.join(pool, name)
    assert len(os.listdir(folder)) == n
    times = []
    for _ in range(3):
        t = time.perf_counter(); count = len(os.listdir(folder)); times.append(time.perf_counter() - t)
        assert count == n
    per[n] = min(times) / n * 1e9
    print(f"{n:7d} files: {per[n]:8.1f} ns per entry")
print(f"100k against 10k per entry: {per[100_000] / per[10_000]:.2f}")
EOF
