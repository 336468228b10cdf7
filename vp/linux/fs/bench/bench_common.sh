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

# parallel_round <folder> <pid> <W>: W processes at once, each in a folder
# of its own under <folder> making 800 files of 4 KiB (open, write, close),
# stat-ing each, listing the folder 5 times and removing the files. Prints
# files per second and the CPU per file, in microseconds, of process <pid>
# (its utime and stime, all threads).
parallel_round() {
    local folder=$1 pid=$2 workers=$3
    python3 - "$folder" "$pid" "$workers" <<'PY'
import os, sys, time
from multiprocessing import Pool
root, pid, workers, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), 800
def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
def work(k):
    d = f"{root}/p{k}"
    os.mkdir(d)
    block = b"p" * 4096
    for i in range(files):
        fd = os.open(f"{d}/f{i}", os.O_CREAT | os.O_WRONLY, 0o644)
        os.write(fd, block)
        os.close(fd)
        os.stat(f"{d}/f{i}")
    for _ in range(5):
        os.listdir(d)
    for i in range(files):
        os.unlink(f"{d}/f{i}")
    os.rmdir(d)
before, start = cpu(), time.perf_counter()
with Pool(workers) as p:
    p.map(work, range(workers))
seconds, used = time.perf_counter() - start, cpu() - before
print(f"{workers * files / seconds:.0f} {used * 1e6 / (workers * files):.1f}")
PY
}
