#!/bin/bash
# The pool stress run: through one pool over two tmpfs members, the data
# checker with mapped I/O (seed after seed), 8 writers and a lister
# (pool_stress_caller.py), beside two busy loops per CPU, for DURATION
# seconds (default 600), on each road: the default one (passthrough and
# requests over io_uring where the kernel has them) and Debian 12's
# (TALVEK_FUSE_PASSTHROUGH=0 TALVEK_FUSE_CLASSIC=1). Prints, per road:
#  - each caller's longest wait for one call, and the checker's results;
#  - the pool's requests as the kernel timed them (its fuse tracepoints,
#    from sending a request to kova to its answer): how many, the longest,
#    and how many took over a second;
#  - every file checked (writers: against their model; the checker: against
#    its model and, at the end, byte for byte against its member copy);
#  - kova's CPU over 10 idle seconds after the load.
#
#   vp/linux/fs/bench/pool_stress.sh [build dir] [road...]
#
# Roads: default, debian12 (both unless named). Run as root from the top of
# the repository after a release build of kova, kova_mount and
# kova_io_check (default build dir: build/release). Leaves no mount,
# process or folder behind. Exit 0 when nothing was wrong.
set -euo pipefail

build=${1:-build/release}
shift || true
roads=("$@")
[ ${#roads[@]} -gt 0 ] || roads=(default debian12)
duration=${DURATION:-600}
here=$(cd "$(dirname "$0")" && pwd)
kova=$build/vp/linux/fs/kova
kova_mount=$build/vp/linux/fs/kova_mount
check=$build/vp/linux/fs/kova_io_check

source "$(dirname "$0")/bench_common.sh"
need_root_and_programs "$build" kova kova_mount kova_io_check
tracing=/sys/kernel/tracing
mountpoint -q "$tracing" || mount -t tracefs nodev "$tracing" 2>/dev/null || true

work=$(mktemp -d /tmp/talvek-pool-stress.XXXXXX)
instance=$tracing/instances/talvek-pool-stress-$$
kova_pid=
busy=()
load=()
cleanup() {
    for pid in "${load[@]}" "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${load[@]}" "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ -d "$instance" ] && { echo 0 > "$instance/tracing_on"; rmdir "$instance" 2>/dev/null || true; }
    unmount_points "$work/pool"
    stop_process "$kova_pid"
    unmount_points "$work"/m1 "$work"/m2
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

cpu_ticks() { # pid: utime + stime
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}

failed=0
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r)," \
    "enable_uring $(cat /sys/module/fuse/parameters/enable_uring 2>/dev/null || echo absent), ${duration} s a road"
for road in "${roads[@]}"; do
    case $road in
    default) env=() ;;
    debian12) env=(TALVEK_FUSE_PASSTHROUGH=0 TALVEK_FUSE_CLASSIC=1) ;;
    *) echo "unknown road $road" >&2; exit 2 ;;
    esac
    echo
    echo "== road: $road ${env[*]:-}"
    for m in m1 m2; do
        mkdir -p "$work/$m"
        mount -t tmpfs -o size=1g "pool-stress-$m" "$work/$m"
    done
    export TALVEK_ROOT=$work/root
    mkdir -p "$TALVEK_ROOT" "$work/pool" "$work/out"
    env "${env[@]}" "$kova" &
    kova_pid=$!
    wait_for_kova
    "$kova_mount" "$work/pool" pool-stress "$work/m1" "$work/m2"
    device=$(stat -c %d "$work/pool")
    connection=$(( (device & 0xff) | ((device >> 12) & 0xfff00) )) # the minor: the kernel's dev_t of major 0
    echo "kova threads after the mount: $(ls /proc/$kova_pid/task | wc -l)," \
        "ring threads: $(grep -l kova-ring /proc/$kova_pid/task/*/comm 2>/dev/null | wc -l)"

    # The pool's requests, sent and answered, timed by the kernel.
    traced=no
    if [ -d "$tracing/events/fuse" ] && mkdir "$instance" 2>/dev/null; then
        echo 65536 > "$instance/buffer_size_kb"
        for event in fuse_request_send fuse_request_end; do
            echo "connection == $connection" > "$instance/events/fuse/$event/filter"
            echo 1 > "$instance/events/fuse/$event/enable"
        done
        awk '
            function stamp() { match($0, /[0-9]+\.[0-9]+: fuse_request_/); return substr($0, RSTART, RLENGTH) + 0 }
            /\((FUSE_FORGET|FUSE_BATCH_FORGET|FUSE_INTERRUPT)\)/ { next } # never answered
            /fuse_request_send:/ { ts = stamp()
                                  match($0, /req [0-9]+/); id = substr($0, RSTART + 4, RLENGTH - 4)
                                  if (id in early) { count++; delete early[id]; next }
                                  match($0, /\(FUSE_[A-Z_]+\)/); op[id] = substr($0, RSTART + 1, RLENGTH - 2)
                                  sent[id] = ts; next }
            /fuse_request_end:/  { ts = stamp()
                                  match($0, /req [0-9]+/); id = substr($0, RSTART + 4, RLENGTH - 4)
                                  if (id in sent) { d = ts - sent[id]; count++
                                      if (d > longest) { longest = d; what = op[id] }
                                      if (d > 1) slow++
                                      delete sent[id]; delete op[id] }
                                  else early[id] = 1 } # answered on another CPU before its send was stamped
            /talvek-pool-stress-end/ {
                printf "pool requests: %d answered, the longest %.1f ms (%s), %d over 1 s, %d unanswered\n",
                       count, longest * 1000, what, slow, length(sent)
                exit }
        ' < "$instance/trace_pipe" > "$work/out/requests" &
        tracer=$!
        echo 1 > "$instance/tracing_on"
        traced=yes
    else
        echo "pool requests: not traced (no fuse tracepoints here)"
    fi

    busy=()
    for _ in $(seq $((2 * $(nproc)))); do
        bash -c 'while :; do :; done' &
        busy+=($!)
    done
    load=()
    mkdir -p "$work/pool/checker"
    (
        end=$((SECONDS + duration))
        seed=$(( $(date +%s) % 1000000007 ))
        status=0
        while [ $SECONDS -lt $end ]; do
            "$check" -s "$seed" -n 20000 "$work/pool/checker/mapped" > "$work/out/checker.last" || status=1
            tail -1 "$work/out/checker.last" >> "$work/out/checker"
            [ $status = 0 ] || { cat "$work/out/checker.last" >> "$work/out/checker"; break; }
            held=$(ls "$work"/m1/checker/mapped "$work"/m2/checker/mapped 2>/dev/null || true)
            if [ "$(echo "$held" | wc -l)" != 1 ] || ! cmp -s "$work/pool/checker/mapped" "$held"; then
                echo "checker file and its member copy differ" >> "$work/out/checker"
                status=1
                break
            fi
            seed=$((seed + 1))
        done
        exit $status
    ) &
    load+=($!)
    for i in $(seq 8); do
        mkdir -p "$work/pool/w$i"
        python3 "$here/pool_stress_caller.py" writer "$work/pool/w$i" "$duration" "$i" > "$work/out/w$i" &
        load+=($!)
    done
    python3 "$here/pool_stress_caller.py" lister "$work/pool" "$duration" > "$work/out/lister" &
    load+=($!)
    for pid in "${load[@]}"; do wait "$pid" || failed=1; done
    load=()
    for pid in "${busy[@]}"; do kill "$pid"; done
    for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
    busy=()

    cat "$work"/out/w* "$work/out/lister"
    awk '/operations:/ { runs++; if ($0 !~ /clean/) bad++; ops += $5
                          for (i = 1; i <= NF; i++) if ($i == "operation") { v = $(i + 1) + 0; if (v > m) m = v } }
         !/operations:/ { print }
         END { printf "checker (mapped I/O on): %d runs, %d operations, %d failed, the longest operation %.1f ms\n",
                      runs, ops, bad, m }' "$work/out/checker"
    if [ $traced = yes ]; then
        echo talvek-pool-stress-end > "$instance/trace_marker"
        # awk reads its input in blocks, and no request comes after the load:
        # more lines push the marker's through.
        for _ in $(seq 200); do
            kill -0 "$tracer" 2>/dev/null || break
            printf '%0200d\n' 0 > "$instance/trace_marker" 2>/dev/null || true
            sleep 0.05
        done
        wait "$tracer" 2>/dev/null || true
        echo 0 > "$instance/tracing_on"
        cat "$work/out/requests"
        rmdir "$instance" 2>/dev/null || true
    fi

    sleep 2
    before=$(cpu_ticks "$kova_pid")
    sleep 10
    after=$(cpu_ticks "$kova_pid")
    awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
        'BEGIN { printf "kova idle afterwards: %.2f%% of a CPU over 10 s (%d ticks)\n", 100 * t / hz / 10, t }'
    echo "kova threads at the end: $(ls /proc/$kova_pid/task | wc -l)"

    umount "$work/pool"
    kill "$kova_pid"
    wait "$kova_pid" 2>/dev/null || true
    kova_pid=
    umount "$work/m1" "$work/m2"
    rm -rf "$work/pool" "$work/root" "$work/out" "$work/m1" "$work/m2"
done
exit "$failed"
