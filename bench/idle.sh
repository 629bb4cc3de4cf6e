#!/usr/bin/env bash
# What the service costs while it has nothing to do: runs the release binary
# without any configuration (so every run ends at once) in an empty folder and
# reports its CPU time per idle hour and its memory.
#
#   bench/idle.sh [binary] [seconds]     (defaults: build/snstock, 60)
#
# CPU: the process's CPU clock (user and system time of all its threads, also
# those that have ended, to the nanosecond) is read once start-up and the
# first run (at second 0 or 30) are a few seconds past, and again `seconds`
# later; the difference, scaled to an hour, is the idle cost: the timer and
# the runs that find no configuration, about two a minute. Memory: /proc/PID/smaps_rollup at the
# end. "Private" is Private_Dirty: pages only this process holds and has
# written (heap, stacks, library data it relocated or changed); no other
# process can share them and the kernel cannot drop them. Private_Clean is
# shown beside it: program and library pages as read from disk that no other
# process happens to map at the moment; any process using the same libraries
# shares them, and the kernel drops them under memory pressure.
# Goals: CPU <= 0.1 s per idle hour, private memory <= 2 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=$(realpath "${1:-build/snstock}")
seconds=${2:-60}
[ -x "$binary" ] || { echo "idle: no binary at $binary (run scripts/setup)" >&2; exit 1; }

exec python3 - "$binary" "$seconds" <<'EOF'
import os, subprocess, sys, tempfile, time

binary, seconds = sys.argv[1], float(sys.argv[2])


def cpu_clock(pid):
    """The clock id of a whole process's CPU time (the kernel's CPUCLOCK_SCHED)."""
    return ((~pid) << 3) | 2


# Pages of a binary that was just built are still dirty in the page cache,
# and would count as written memory of the process.
os.sync()
with tempfile.TemporaryDirectory(prefix="snstock-idle-") as work:
    env = {k: v for k, v in os.environ.items() if not k.startswith("SNSTOCK")}
    with open(os.path.join(work, "output"), "wb") as out:
        started = time.time()
        p = subprocess.Popen([binary], cwd=work, env=env, stdout=out, stderr=out)
        # Start-up and the first run are not idle: the first evaluation is a
        # second after start, the first run at the next second 0 or 30 from
        # there, and it is given a few seconds to end.
        first_run = -(-int(started + 1) // 30) * 30
        warm = first_run + 3 - started
        time.sleep(warm)
        before = time.clock_gettime(cpu_clock(p.pid))
        time.sleep(seconds)
        after = time.clock_gettime(cpu_clock(p.pid))
        mem = {}
        with open(f"/proc/{p.pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                    mem[parts[0][:-1]] = int(parts[1])  # kB
        threads = len(os.listdir(f"/proc/{p.pid}/task"))
        p.terminate()
        p.wait()

idle = after - before
per_hour = idle * 3600.0 / seconds
private = mem.get("Private_Dirty", 0) / 1024.0
clean = mem.get("Private_Clean", 0) / 1024.0
print(f"binary          {binary}")
print(f"idle time       {seconds:.0f} s (after {warm:.0f} s of start-up, {threads} threads)")
print(f"cpu             {idle * 1000:.2f} ms idle; {per_hour:.3f} s per idle hour "
      f"(goal 0.1 s: ratio {per_hour / 0.1:.2f})")
print(f"private memory  {private:.2f} MiB written (goal 2 MiB: ratio {private / 2:.2f}); "
      f"besides, {clean:.2f} MiB of program and library pages no other process maps now")
print(f"rss / pss       {mem.get('Rss', 0) / 1024:.2f} / {mem.get('Pss', 0) / 1024:.2f} MiB; "
      f"anonymous {mem.get('Anonymous', 0) / 1024:.2f} MiB")
EOF
