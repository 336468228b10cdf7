#!/bin/bash
# A pool of three tmpfs members exported by the kernel's NFS server and
# mounted over loopback: the client lists, reads and writes (contents checked
# on the members); an open file and the working folder keep working after the
# server drops its caches; an open file still reads after the pool is
# unmounted and mounted again.
#
#   vp/linux/fs/tests/nfs_export_check.sh [build dir]
#
# Run as root from the top of the repository after a build (default
# build/asan). Needs nfs-kernel-server and a kernel with nfsd; exits 77
# (skipped) without them. Leaves no mount, export, process or folder behind.
set -euo pipefail

build=${1:-build/asan}
kova=$build/vp/linux/fs/kova
kova_mount=$build/vp/linux/fs/kova_mount

[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
[ -x "$kova" ] && [ -x "$kova_mount" ] || { echo "build kova and kova_mount into $build first" >&2; exit 1; }
modprobe nfsd 2>/dev/null || true
if ! grep -qw nfsd /proc/filesystems || ! command -v exportfs >/dev/null || ! command -v rpc.nfsd >/dev/null; then
    echo "skipped: no nfsd in this kernel or nfs-kernel-server not installed" >&2
    exit 77
fi

work=$(mktemp -d /tmp/talvek-nfs.XXXXXX)
export TALVEK_ROOT=$work/root
kova_pid=
started_nfsd=0
cleanup() {
    cd /
    exec 3<&- 4<&- 2>/dev/null || true
    mountpoint -q "$work/client" && { umount -f "$work/client" 2>/dev/null || umount -l "$work/client"; }
    exportfs -u "127.0.0.1:$work/pool" 2>/dev/null || true
    [ "$started_nfsd" = 1 ] && rpc.nfsd 0 2>/dev/null || true
    mountpoint -q "$work/pool" && { umount "$work/pool" 2>/dev/null || umount -l "$work/pool"; }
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
trap 'exit 130' INT TERM HUP

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

members=()
for i in 1 2 3; do
    mkdir -p "$work/m$i"
    mount -t tmpfs -o size=64m "nfs-m$i" "$work/m$i"
    members+=("$work/m$i")
done
echo one >"$work/m1/one.txt"
mkdir -p "$work/m2/dir/sub"
echo two >"$work/m2/dir/sub/two.txt"
echo three >"$work/m3/three.txt"
mkdir -p "$TALVEK_ROOT" "$work/pool" "$work/client"

"$kova" &
kova_pid=$!
socket=$TALVEK_ROOT/run/talvek/kova_mount.sock
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || fail "kova did not start"
sleep 0.1
"$kova_mount" "$work/pool" nfs "${members[@]}"

if ! pgrep -x nfsd >/dev/null; then
    rpc.nfsd 8
    started_nfsd=1
fi
# FUSE mounts have no device number of their own: the export needs fsid=.
exportfs -o rw,no_root_squash,no_subtree_check,insecure,fsid=7311 "127.0.0.1:$work/pool"
mount -t nfs -o vers=4.2,hard,timeo=50 "127.0.0.1:$work/pool" "$work/client"

# Lists, reads and writes.
[ "$(ls "$work/client" | sort | tr '\n' ' ')" = "dir one.txt three.txt " ] || fail "listing"
[ "$(cat "$work/client/dir/sub/two.txt")" = two ] || fail "read"
echo written >"$work/client/new.txt"
sync
cat "${members[@]/%//new.txt}" 2>/dev/null | grep -qx written || fail "write not on a member"
echo more >>"$work/client/three.txt"
sync
[ "$(cat "$work/m3/three.txt")" = "$(printf 'three\nmore')" ] || fail "append not on its member"

# An open file and the working folder across the server's cache drop.
exec 3<"$work/client/one.txt"
cd "$work/client/dir/sub"
echo 3 >/proc/sys/vm/drop_caches
[ "$(cat <&3)" = one ] || fail "open file after the cache drop"
[ "$(cat two.txt)" = two ] || fail "working folder after the cache drop"
ls . >/dev/null || fail "listing the working folder after the cache drop"
cd /

# An open file across an unmount and mount of the pool.
exec 4<"$work/client/three.txt"
exportfs -u "127.0.0.1:$work/pool"
umount "$work/pool"
for _ in $(seq 200); do
    "$kova_mount" "$work/pool" nfs "${members[@]}" 2>/dev/null && break
    sleep 0.05
done
mountpoint -q "$work/pool" || fail "the pool did not mount again"
exportfs -o rw,no_root_squash,no_subtree_check,insecure,fsid=7311 "127.0.0.1:$work/pool"
[ "$(head -1 <&4)" = three ] || fail "open file after the pool was mounted again"

echo "PASS: NFS export of a pool"
