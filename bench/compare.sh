#!/usr/bin/env bash
# The timed benchmarks bench/http/run.sh and bench/download/run.sh for two
# builds of ferrydock, taking turns: PAIRS pairs of runs of each, the order
# of the two builds swapped every pair, so that a change in the machine's
# load falls on both. Each run measures ferrydock against nginx on the same
# cores; the table compares the builds by those ratios (ferrydock over
# nginx, above 1: ferrydock is faster; for CPU per request, below 1 is
# better), as the median over the pairs with every pair's figure after it,
# and gives NEW's median over OLD's.
#
#   bench/compare.sh OLD_DIR NEW_DIR [PAIRS]
#
# OLD_DIR and NEW_DIR each hold ferrydock and bench/download/dlget (a build
# directory, or a copy of those two files in the same layout). PAIRS is 3 by
# default. COMPARE_ONLY=http or =download runs one of the two; the download
# benchmark's own settings (DLBENCH_ROUNDS, DLBENCH_SECS) pass through.
# Every run's full output stays in the folder named at the start;
# COMPARE_REPORT=THAT_FOLDER (same PAIRS) prints the table of it again.
set -euo pipefail

usage="usage: compare.sh OLD_DIR NEW_DIR [PAIRS]"
old=$(cd "${1:?$usage}" && pwd)
new=$(cd "${2:?$usage}" && pwd)
pairs=${3:-3}
only=${COMPARE_ONLY:-}
here=$(cd "$(dirname "$0")" && pwd)
for d in "$old" "$new"; do
  [ -x "$d/ferrydock" ] || { echo "no $d/ferrydock" >&2; exit 1; }
  [ "$only" = http ] || [ -x "$d/bench/download/dlget" ] || { echo "no $d/bench/download/dlget" >&2; exit 1; }
done

# bench NAME: PAIRS pairs of runs of bench/NAME/run.sh, into $out/NAME.SIDE.I
bench() {
  local name=$1 i side
  for ((i = 1; i <= pairs; i++)); do
    local order=(old new)
    ((i % 2 == 0)) && order=(new old)
    for side in "${order[@]}"; do
      local dir=$old
      [ "$side" = new ] && dir=$new
      echo "  $name pair $i: $side" >&2
      "$here/$name/run.sh" "$dir" > "$out/$name.$side.$i" 2>&1 ||
        { echo "bench/$name/run.sh $dir failed:" >&2; tail -5 "$out/$name.$side.$i" >&2; exit 1; }
    done
  done
}

# Lines "CASE<TAB>FIGURE" from one run's output.
figures() {
  case $(basename "$1") in
    http.*)
      awk '/^ratio ferrydock\/nginx:/ {
             gsub(",", ""); printf "health req/s ratio\t%s\nhealth CPU/request ratio\t%s\n", $4, $10 }
           /^ferrydock / && NF == 4 { printf "health req/s (ferrydock)\t%s\n", $2 }' "$1" ;;
    download.*)
      # Table rows: NAME... FERRYDOCK NGINX UNIT RATIOx ...
      awk '{ for (u = 4; u <= NF; u++) if ($u == "MiB/s" || $u == "req/s") break
             if (u > NF || $(u + 1) !~ /x$/) next
             n = $1; for (j = 2; j <= u - 3; j++) n = n " " $j
             r = $(u + 1); sub(/x$/, "", r)
             printf "%s ratio\t%s\n", n, r }' "$1" ;;
  esac
}

# The table of the runs in $out.
table() {
  printf '%-34s %-28s %-28s %s\n' case "old: median (each pair)" "new: median (each pair)" new/old
for n in "${names[@]}"; do
  for side in old new; do
    for ((i = 1; i <= pairs; i++)); do figures "$out/$n.$side.$i" | sed "s/^/$side\t/"; done
  done
done | awk -F'\t' '
  function med(s,   a, k, i, j, t) {
    k = split(s, a, " ")
    for (i = 2; i <= k; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  !($2 in seen) { seen[$2] = 1; order[++k] = $2 }
  { v[$1, $2] = v[$1, $2] (v[$1, $2] == "" ? "" : " ") $3 }
  END {
    for (i = 1; i <= k; i++) {
      c = order[i]; o = med(v["old", c]); w = med(v["new", c])
      printf "%-34s %-28s %-28s %.3f\n", c, sprintf(o >= 100 ? "%.0f (%s)" : "%.2f (%s)", o, v["old", c]), sprintf(w >= 100 ? "%.0f (%s)" : "%.2f (%s)", w, v["new", c]), o ? w / o : 0
    }
  }'
}

names=()
[ "$only" = download ] || names+=(http)
[ "$only" = http ] || names+=(download)
if [ -n "${COMPARE_REPORT:-}" ]; then
  out=$COMPARE_REPORT
else
  out=$(mktemp -d /tmp/ferrydock-compare-XXXXXX)
  echo "old: $old"
  echo "new: $new"
  echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg); full outputs in $out"
  for n in "${names[@]}"; do bench "$n"; done
  echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
table
