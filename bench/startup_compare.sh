#!/usr/bin/env bash
# Start-up side by side under one private Xvfb: Korvan, CuteCom (a serial terminal from
# Debian, the peer) and a bare Qt 6 window of Korvan's size (the floor), and for reference the
# same window with one line of Chinese text (the floor of any window that shows Chinese: the
# font system and a CJK font). For each: launch ->
# first top-level window mapped, median of RUNS, and the peak RSS of a run held 1.5 s after
# the map, and the median CPU time of that run (less disturbed by a busy machine than the
# wall clock). The programs take turns, so a slow moment of the machine hits all of them.
#   bench/startup_compare.sh [BUILD_DIR] [RUNS]     (default build-release, 5)
# BUILD_DIR needs the targets korvan, korvan_bare_window and korvan_launch_timer, for example:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAN_BUILD_TESTS=OFF
#   cmake --build build-release --target korvan korvan_bare_window korvan_launch_timer
# KORVAN_BEFORE=/path/to/korvan adds an earlier build of Korvan as one more program ("before").
# Installs cutecom and xvfb when missing (bench only; not among scripts/deps).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
runs=${2:-5}

timer=$build/bench/korvan_launch_timer
for f in "$timer" "$build/src/shell/korvan" "$build/bench/korvan_bare_window"; do
    [[ -x "$f" ]] || { echo "startup_compare: $f not built" >&2; exit 1; }
done
for p in cutecom xvfb; do
    if [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) != "install ok installed" ]]; then
        as_root=(); [[ $(id -u) -eq 0 ]] || as_root=(sudo)
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p"
    fi
done

work=$(mktemp -d)
xvfb_pid=
cleanup() {
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# -displayfd: the server picks a free display and writes its number when it is ready.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do
    [[ -s "$work/display" ]] && break
    sleep 0.1
done
[[ -s "$work/display" ]] || { echo "startup_compare: Xvfb did not start" >&2; exit 1; }

# One environment for all: the private display, empty settings, no desktop session.
mkdir -m 700 "$work/runtime" "$work/home"
run_env=(env -i PATH="$PATH" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"
    DISPLAY=":$(head -n 1 "$work/display")" LANG="${STARTUP_LANG:-C.UTF-8}")

declare -A commands=(
    [korvan]="$build/src/shell/korvan"
    [cutecom]="cutecom"
    [bare]="$build/bench/korvan_bare_window"
    [bare+zh]="$build/bench/korvan_bare_window --chinese-text"
)
names=(korvan cutecom bare bare+zh)
if [[ -n "${KORVAN_BEFORE:-}" ]]; then
    commands[before]=$KORVAN_BEFORE
    names=(before "${names[@]}")
fi

# One unmeasured start each first: the files are then in the page cache for every program.
for name in "${names[@]}"; do
    "${run_env[@]}" "$timer" --hold-ms 200 ${commands[$name]} >/dev/null 2>>"$work/programs.log"
done
for ((i = 1; i <= runs; i++)); do
    for name in "${names[@]}"; do
        line=$("${run_env[@]}" "$timer" ${commands[$name]} 2>>"$work/programs.log") ||
            { cat "$work/programs.log" >&2; exit 1; }
        echo "$name $line" >>"$work/results"
        echo "run $i: $name $line"
    done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A ms rss cpu
for name in "${names[@]}"; do
    cpu[$name]=$(awk -v n="$name" '$1 == n { sub("cpu_ms=", "", $4); print $4 }' "$work/results" | median)
    ms[$name]=$(awk -v n="$name" '$1 == n { sub("mapped_ms=", "", $2); print $2 }' "$work/results" | median)
    rss[$name]=$(awk -v n="$name" '$1 == n { sub("peak_rss_kib=", "", $3); print $3 }' "$work/results" | median)
done
echo
printf '%-8s %12s %14s %10s\n' program "mapped (ms)" "peak RSS (MiB)" "CPU (ms)"
for name in "${names[@]}"; do
    printf '%-8s %12.1f %14.1f %10.1f\n' "$name" "${ms[$name]}" \
        "$(awk -v k="${rss[$name]}" 'BEGIN { print k / 1024 }')" "${cpu[$name]}"
done
awk -v k="${ms[korvan]}" -v c="${ms[cutecom]}" -v b="${ms[bare]}" \
    -v kr="${rss[korvan]}" -v cr="${rss[cutecom]}" -v br="${rss[bare]}" 'BEGIN {
    printf "\nkorvan / cutecom: time %.2f (goal <= 0.5), peak RSS %.2f (goal <= 0.5)\n", k / c, kr / cr
    printf "korvan / bare window: time %.2f (goal <= 1.15), peak RSS %.2f\n", k / b, kr / br
}'
