#!/usr/bin/env bash
# The configuration mode (`updater -c EVENT -p FILE`) as a whole process on an appliance whose
# configuration is already converted, side by side with /bin/true as the cost of starting a
# process at all. It sits on the boot path of every appliance: target at most 5 ms of the
# updater's own CPU time (user + system of the process itself, not of the programs its steps
# run) above /bin/true's, per run.
#
# The appliance is the reference old release (tests/fixtures/configmode: the full build-2100
# fixture with every file the steps convert, made ready by its prepare script, and a settings
# file of some 400 keys) with its own interfaces eth0 and lbr0; both start-up events run once to
# convert it. Then, for before_network_start and before_service_start, two cases:
# the version file names the current build (only the build-0 steps run) and build 2100 (every
# step of the event runs again and finds its work done). The target is judged on the first case,
# the boot of a converted appliance; the second is shown for information: its extra cost is
# the programs and file syncs the steps themselves make, and the appliance's own file system
# (here an overlay under a seccomp filter, where each open and stat costs more than on ext4).
# Each run also writes its start record
# to the progress file and appends a line to the upgrade log (synced to disk), as every run of
# the updater does.
#
# Columns: wall time, the updater's own CPU time (from the kernel's run-time account of the
# process, read before it is reaped), the CPU time of the programs its steps ran, the same for
# /bin/true, and own CPU above /bin/true's (medians of RUNS runs). Below the table: the programs
# one run starts and the file syncs it makes (strace), where the wall time goes; and what the
# crontab clean-up would cost as the four shell commands of older releases (grep -v PATTERN
# /etc/crontab > tmp, mv -f tmp /etc/crontab, twice) on every boot, which the updater replaces
# by a filter in its own process.
#
# Usage: bench/configmode.sh [BUILD_DIR] [RUNS]    (BUILD_DIR defaults to build/dev; root)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/dev}" && pwd)"
runs="${2:-200}"
sandbox="$build/bin/hmx-sandbox"
program="$build/bin/updater"
for f in "$sandbox" "$program"; do
  [ -x "$f" ] || { echo "configmode: $f not built" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fixture="$work/root"
cp -a "$root/tests/fixtures/configmode/old-2100/." "$fixture/"
printf 'bench-key-0123456789abcdefghijkl' >"$fixture/usr/zova/etc/.strcrypt.key"
chmod 600 "$fixture/usr/zova/etc/.strcrypt.key" "$fixture/usr/zova/etc/private/smbpasswd"
# A settings file of realistic size: some 400 keys.
for ((i = 0; i < 380; i++)); do printf 'setting_%03d="value %03d"\n' "$i" "$i"; done \
  >>"$fixture/etc/zovainfo.conf"

cat >"$fixture/bench.py" <<'EOF'
import collections, os, resource, statistics, subprocess, sys, time

program, runs, prepare = sys.argv[1], int(sys.argv[2]), sys.argv[3]
version = "/.zova/patch/VERSION"
events = ["before_network_start", "before_service_start"]
null = os.open("/dev/null", os.O_RDWR)

def set_build(build):
    os.makedirs(os.path.dirname(version), exist_ok=True)
    with open(version, "w") as f:
        f.write('buildnumber="%d"\n' % build)

def once(argv):
    """Wall ms, own CPU ms and children's CPU ms of one run of argv."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.dup2(null, 0); os.dup2(null, 1); os.dup2(null, 2)
        os.execv(argv[0], argv)
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    with open("/proc/%d/schedstat" % pid) as f:
        own = int(f.read().split()[0]) / 1e6
    _, status = os.waitpid(pid, 0)
    wall = (time.perf_counter() - start) * 1000
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    total = (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000
    if status != 0:
        sys.exit("%s failed with status %d" % (argv, status))
    return wall, own, max(total - own, 0.0)

def measure(argv):
    once(argv)
    samples = [once(argv) for _ in range(runs)]
    return [statistics.median(s[i] for s in samples) for i in range(3)]

def traced(argv):
    """The programs one run starts and its file syncs."""
    out = "/tmp/bench.strace"
    subprocess.run(["strace", "-f", "-qq", "-o", out, "-e", "trace=execve,fsync,fdatasync"] + argv,
                   stdout=null, stderr=null, check=True)
    programs, syncs = collections.Counter(), 0
    with open(out) as f:
        for line in f:
            if "execve(" in line and "= 0" in line:
                programs[line.split('execve("', 1)[1].split('"', 1)[0]] += 1
            elif "sync(" in line:
                syncs += 1
    programs[argv[0]] -= 1
    return ", ".join("%s x%d" % (os.path.basename(p), n) for p, n in sorted(programs.items())
                     if n > 0) or "none", syncs

subprocess.run(["/bin/sh", prepare], stdout=null, check=True)
set_build(2100)
for event in events:  # the first boot after the upgrade converts the configuration
    once([program, "-c", event, "-p", version])

true_wall, true_own, _ = measure(["/bin/true"])
print("%-22s %5s %8s %8s %9s %9s %9s  %s" % ("event (%d runs)" % runs, "prev", "wall ms",
      "own cpu", "cmds cpu", "true cpu", "own-true", "target"))
notes = []
worst = 0.0
for build in (3800, 2100):
    set_build(build)
    for event in events:
        argv = [program, "-c", event, "-p", version]
        wall, own, cmds = measure(argv)
        # The budget is for the converted appliance (the version file names the current
        # build); the build-2100 rows show what a boot costs that runs every step again.
        if build == 3800:
            worst = max(worst, own - true_own)
        print("%-22s %5d %8.2f %8.2f %9.2f %9.2f %9.2f  %s" % (event, build, wall, own, cmds,
              true_own, own - true_own,
              "(info)" if build != 3800 else "ok" if own - true_own <= 5 else "OVER"))
        programs, syncs = traced(argv)
        notes.append("  %s, previous build %d: %d file syncs; programs: %s" %
                     (event, build, syncs, programs))
print("(/bin/true: %.2f ms wall)" % true_wall)

# The crontab clean-up as four shell commands, on a copy of the converted crontab.
subprocess.run(["/bin/cp", "/etc/crontab", "/tmp/crontab.bench"], check=True)
cleanup = ["/bin/sh", "-c",
           "/bin/sh -c \"grep -v 'vacuumdb' /tmp/crontab.bench > /tmp/crontab_tmp\";"
           "/bin/sh -c \"mv -f /tmp/crontab_tmp /tmp/crontab.bench\";"
           "/bin/sh -c \"grep -v '/bin/rm -f /var/log/\\\\*.html' /tmp/crontab.bench > /tmp/crontab_tmp\";"
           "/bin/sh -c \"mv -f /tmp/crontab_tmp /tmp/crontab.bench\""]
wall, own, cmds = measure(cleanup)
print("crontab clean-up as 4 shell commands: %.2f ms wall, %.2f ms cpu (not run by the updater)" %
      (wall, own + cmds))
print("one run starts and syncs:")
print("\n".join(notes))
sys.exit(0 if worst <= 5 else 1)
EOF

"$sandbox" --root "$fixture" --netif eth0 --netif lbr0 -- /usr/bin/python3 /bench.py "$program" "$runs" \
  "$root/tests/fixtures/configmode/prepare-old-2100.sh"
echo "(own cpu: the updater process alone; cmds cpu: the programs its steps ran; medians)"
