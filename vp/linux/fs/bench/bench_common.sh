# Shared by the benchmark scripts here: sourced, never run.

# need_root_and_programs <build dir> <program>...: exits unless run as root
# with each program built into the build dir's vp/linux/fs.
need_root_and_programs() {
    local build=$1 program
    shift
    [ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
    for program in "$@"; do
        [ -x "$build/vp/linux/fs/$program" ] || { echo "build $* into $build first" >&2; exit 1; }
    done
}

# unmount_points <path>...: unmounts each that is a mount point, lazily
# when it is still busy.
unmount_points() {
    local point
    for point in "$@"; do
        mountpoint -q "$point" && { umount "$point" 2>/dev/null || umount -l "$point"; }
    done
    return 0
}

# stop_process [pid]: ends a process this script started, if any.
stop_process() {
    [ -n "${1:-}" ] || return 0
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# wait_for_kova: waits until the kova started with TALVEK_ROOT takes mount
# requests; exits when it never does.
wait_for_kova() {
    local socket=$TALVEK_ROOT/run/talvek/kova_mount.sock
    for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
    [ -S "$socket" ] || { echo "kova did not start" >&2; exit 1; }
    sleep 0.1
}
