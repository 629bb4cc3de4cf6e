#!/usr/bin/env bash
# What the service costs while it has nothing to do: runs the release binary
# without any configuration (so every run ends at once) in an empty folder and
# reports its CPU time per idle hour and its memory.
#
#   bench/idle.sh [binary] [seconds]     (defaults: build/snstock, 60)
#
# CPU: two runs, a short one (start-up plus the first run) and one that lasts
# `seconds` longer; the difference of their CPU times (user + system, read
# from the kernel's accounting when each ends, to the microsecond) is the
# idle cost of `seconds`, scaled to an hour. Memory: /proc/PID/smaps_rollup of
# the long run at its end; "private" is Private_Clean + Private_Dirty (pages
# no other process shares: heap, stacks, written library data).
# Goals: CPU <= 0.1 s per idle hour, private memory <= 2 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=$(realpath "${1:-build/snstock}")
seconds=${2:-60}
[ -x "$binary" ] || { echo "idle: no binary at $binary (run scripts/setup)" >&2; exit 1; }

exec python3 - "$binary" "$seconds" <<'EOF'
import os, subprocess, sys, tempfile, time

binary, seconds = sys.argv[1], float(sys.argv[2])
warm = 5.0  # start-up and the first run (at second 0 or 30) are not idle

def run(length):
    """Runs the binary for `length` seconds; returns (cpu seconds, smaps rollup)."""
    with tempfile.TemporaryDirectory(prefix="snstock-idle-") as work:
        env = {k: v for k, v in os.environ.items() if not k.startswith("SNSTOCK")}
        with open(os.path.join(work, "output"), "wb") as out:
            p = subprocess.Popen([binary], cwd=work, env=env, stdout=out, stderr=out)
            time.sleep(length)
            with open(f"/proc/{p.pid}/smaps_rollup") as f:
                rollup = {}
                for line in f:
                    parts = line.split()
                    if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                        rollup[parts[0][:-1]] = int(parts[1])  # kB
            threads = len(os.listdir(f"/proc/{p.pid}/task"))
            p.terminate()
            _, status, usage = os.wait4(p.pid, 0)
        return usage.ru_utime + usage.ru_stime, rollup, threads

short_cpu, _, _ = run(warm)
long_cpu, mem, threads = run(warm + seconds)
idle = max(long_cpu - short_cpu, 0.0)
per_hour = idle * 3600.0 / seconds
private = (mem.get("Private_Clean", 0) + mem.get("Private_Dirty", 0)) / 1024.0
print(f"binary          {binary}")
print(f"idle time       {seconds:.0f} s (after {warm:.0f} s of start-up, {threads} threads)")
print(f"cpu             {idle * 1000:.2f} ms idle; {per_hour:.3f} s per idle hour "
      f"(goal 0.1 s: ratio {per_hour / 0.1:.2f})")
print(f"private memory  {private:.2f} MiB (Private_Dirty {mem.get('Private_Dirty', 0) / 1024:.2f}, "
      f"Private_Clean {mem.get('Private_Clean', 0) / 1024:.2f}; goal 2 MiB: ratio {private / 2:.2f})")
print(f"rss / pss       {mem.get('Rss', 0) / 1024:.2f} / {mem.get('Pss', 0) / 1024:.2f} MiB; "
      f"anonymous {mem.get('Anonymous', 0) / 1024:.2f} MiB")
EOF
