#!/usr/bin/env bash
# Times the console against its peers on the same generated files, side by side in one run.
# Run by hand (never by ctest or CI):
#     bash bench/run_console_bench.sh [options] [rows ...]   # default rows: 1000000 5000000
#     bash bench/run_console_bench.sh script [rows]           # the JavaScript step; default 5000000
# Options:
#     --cases LIST   comma-separated, of: read copy sort-mem sort-tapes group-cat group-name
#                    (default: all of them)
#     --rounds N     rounds per case (default 3)
#     --no-build     time the console already built in the build folder (no setup, no build)
# Environment:
#     BEFORE_CONSOLE=PATH   another console (e.g. one built before a change), timed in the same
#                           rounds as "before", so that one run gives before and after
#     AFTER_CONSOLE=PATH    the console timed as "after" (default: the build folder's)
# Cases, each against its peers:
#     read        readCSV -> RunToFinishLine; DuckDB count(*), wc -l
#     copy        readCSV -> writeCSV; DuckDB COPY
#     sort-mem    readCSV -> sort (A name, 0 id) in memory -> writeCSV; DuckDB COPY ... ORDER BY,
#                 GNU sort with a buffer that holds every row
#     sort-tapes  the same with tapeSize 4 (many tapes); GNU sort -S 4M; DuckDB (which sorts in
#                 memory) reported
#     group-cat, group-name   readCSV -> aggregate in memory (count, sum and mean of amount)
#                 -> writeCSV by cat (few groups) and by name (many); DuckDB GROUP BY
# Every round runs each command of a case once, the order rotated from round to round; each line
# gives wall time, CPU time (user + sys) and peak memory (max RSS), then the round's ratios of
# wall times; the summary gives medians (min-max) over the rounds. The first round also checks
# the outputs: the sorted order against DuckDB's (the id column, line by line), the group
# counts, and before's bytes against after's.
# Builds through scripts/setup.sh, installs the peers pinned in bench/package.json and its lock
# file into the build folder, generates the data once (bench/gen_csv_data.py) and reads each file
# into the page cache before its cases.
set -euo pipefail
source "$(dirname "$0")/../scripts/setup.sh"

ALL_CASES="read copy sort-mem sort-tapes group-cat group-name"
CASE=main
CASES=""
ROUNDS=3
BUILD=1
ROWS=()
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    script) CASE=script ;;
    --cases) CASES="${2:?--cases needs a list}"; shift ;;
    --cases=*) CASES="${1#*=}" ;;
    --rounds) ROUNDS="${2:?--rounds needs a number}"; shift ;;
    --rounds=*) ROUNDS="${1#*=}" ;;
    --no-build) BUILD=0 ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "unknown option $1" >&2; usage >&2; exit 2 ;;
    *) ROWS+=("$1") ;;
  esac
  shift
done
CASES=$(echo "${CASES:-$ALL_CASES}" | tr ',' ' ')
for c in $CASES; do
  case " $ALL_CASES " in *" $c "*) ;; *) echo "unknown case $c (cases: $ALL_CASES)" >&2; exit 2 ;; esac
done
[[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || { echo "--rounds needs a positive number" >&2; exit 2; }
if [ ${#ROWS[@]} -eq 0 ]; then
  if [ "$CASE" = script ]; then ROWS=(5000000); else ROWS=(1000000 5000000); fi
fi

if [ "$BUILD" = 1 ]; then tarvelin_setup; fi
if ! [ -x /usr/bin/time ]; then
  as_root apt-get install -y -q time
fi

BENCH="$TARVELIN_ROOT/bench"
PEERS="$TARVELIN_BUILD/bench-npm"
DATA="$TARVELIN_BUILD/bench-data"
WORK="$TARVELIN_BUILD/bench-work"
CONSOLE="${AFTER_CONSOLE:-$TARVELIN_BUILD/bin/TarvelinConsole}"
BEFORE="${BEFORE_CONSOLE:-}"
[ -x "$CONSOLE" ] || { echo "no console at $CONSOLE" >&2; exit 1; }
if [ -n "$BEFORE" ] && ! [ -x "$BEFORE" ]; then echo "no console at $BEFORE" >&2; exit 1; fi
mkdir -p "$DATA" "$WORK"

# The peers, pinned by the lock file; reinstalled only when the pinned set changes.
want=$(cat "$BENCH/package.json" "$BENCH/package-lock.json" | sha256sum | cut -d' ' -f1)
if ! [ -f "$PEERS/.installed" ] || [ "$(cat "$PEERS/.installed")" != "$want" ]; then
  echo "== installing benchmark peers"
  mkdir -p "$PEERS"
  cp "$BENCH/package.json" "$BENCH/package-lock.json" "$PEERS/"
  (cd "$PEERS" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$PEERS/.installed"
fi

graph() {  # graph FILE CSV [OUT]: readCSV -> (writeCSV ->) RunToFinishLine
  local out="$3" body
  if [ -z "$out" ]; then
    body="<readCSV idx='1' encoding='UTF-8' fileName='$2'/>
<RunToFinishLine idx='2'/>
</ACTIONS><CONNECTORS><c idxSrc='1' idxDest='2' idxPinOut='0' idxPinIn='0'/>"
  else
    body="<readCSV idx='1' encoding='UTF-8' fileName='$2'/>
<writeCSV idx='3' sep=',' encoding='1' filename='$out'/>
<RunToFinishLine idx='2'/>
</ACTIONS><CONNECTORS><c idxSrc='1' idxDest='3' idxPinOut='0' idxPinIn='0'/>
<c idxSrc='3' idxDest='2' idxPinOut='0' idxPinIn='0'/>"
  fi
  cat > "$1" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<TARVELIN version='4.2'>
<GlobalParameters/>
<ACTIONS>
$body
</CONNECTORS>
</TARVELIN>
EOF
}

# sortgraph FILE CSV OUT TAPESIZE: readCSV -> sort (A name, 0 id) -> writeCSV -> RunToFinishLine
sortgraph() {
  cat > "$1" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<TARVELIN version='4.2'>
<GlobalParameters/>
<ACTIONS>
<readCSV idx='1' encoding='UTF-8' fileName='$2'/>
<sort idx='4' tapeSize='$4' ncpu='$(nproc)' maxNTape='0'>
<field type='A'>name</field>
<field type='0'>id</field>
</sort>
<writeCSV idx='3' sep=',' encoding='1' filename='$3'/>
<RunToFinishLine idx='2'/>
</ACTIONS>
<CONNECTORS>
<c idxSrc='1' idxDest='4' idxPinOut='0' idxPinIn='0'/>
<c idxSrc='4' idxDest='3' idxPinOut='0' idxPinIn='0'/>
<c idxSrc='3' idxDest='2' idxPinOut='0' idxPinIn='0'/>
</CONNECTORS>
</TARVELIN>
EOF
}

# groupgraph FILE CSV OUT COLUMN: readCSV -> aggregate (in memory, by COLUMN: count, sum and
# mean of amount) -> writeCSV -> RunToFinishLine
groupgraph() {
  cat > "$1" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<TARVELIN version='4.2'>
<GlobalParameters/>
<ACTIONS>
<readCSV idx='1' encoding='UTF-8' fileName='$2'/>
<aggregate idx='4' inRAMAlgo='1'>
<OneAggregate counts='1'><GroupBy><v name='$4'/></GroupBy>
<OutputVars><v name='amount' sum='1' mean='1'/></OutputVars></OneAggregate>
</aggregate>
<writeCSV idx='3' sep=',' encoding='1' filename='$3'/>
<RunToFinishLine idx='2'/>
</ACTIONS>
<CONNECTORS>
<c idxSrc='1' idxDest='4' idxPinOut='0' idxPinIn='0'/>
<c idxSrc='4' idxDest='3' idxPinOut='0' idxPinIn='0'/>
<c idxSrc='3' idxDest='2' idxPinOut='0' idxPinIn='0'/>
</CONNECTORS>
</TARVELIN>
EOF
}

# MiB of sort buffer that holds every row of the largest case in memory, and the small one of
# the tapes case (GNU sort is given the same).
SORT_MEMORY_MIB=3000
SORT_TAPE_MIB=4

cat > "$PEERS/duck.mjs" <<'EOF'
// node duck.mjs count CSV | node duck.mjs copy|sort|group-cat|group-name CSV OUT
import { DuckDBInstance } from '@duckdb/node-api';
const [mode, csv, out] = process.argv.slice(2);
const quote = (s) => "'" + s.replaceAll("'", "''") + "'";
const con = await (await DuckDBInstance.create(':memory:')).connect();
if (mode === 'count') {
  const r = await con.runAndReadAll(`SELECT count(*) FROM read_csv(${quote(csv)})`);
  console.log(String(r.getRows()[0][0]));
} else if (mode === 'group-cat' || mode === 'group-name') {
  const key = mode.slice(6);
  await con.run(`COPY (SELECT ${key}, count(*), sum(amount), avg(amount) FROM read_csv(${quote(csv)}) GROUP BY ${key}) TO ${quote(out)} (HEADER, DELIMITER ',')`);
} else if (mode === 'sort') {
  await con.run(`COPY (SELECT * FROM read_csv(${quote(csv)}) ORDER BY name, id) TO ${quote(out)} (HEADER, DELIMITER ',')`);
} else {
  await con.run(`COPY (SELECT * FROM read_csv(${quote(csv)})) TO ${quote(out)} (HEADER, DELIMITER ',')`);
}
EOF

# measure NAME BYTES ROWS COMMAND...: one line of figures.
measure() {
  local name="$1" bytes="$2" rows="$3"
  shift 3
  /usr/bin/time -o "$WORK/time" -f "%e %U %S %M" "$@" >/dev/null 2>"$WORK/stderr" ||
    { echo "  $name failed:"; tail -3 "$WORK/stderr"; }
  read -r wall user sys rss < <(tail -1 "$WORK/time")
  awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" -v m="$rss" -v b="$bytes" -v r="$rows" 'BEGIN {
    if (w <= 0) w = 0.001;
    printf "  %-28s wall %7.2f s  cpu %7.2f s  peak %7.1f MB  %9.0f rows/s  %7.1f MB/s\n",
           n, w, u + s, m / 1024, r / w, b / 1048576 / w }'
  echo "$wall" > "$WORK/last_wall"
}

# script_graph FILE CSV MIDDLE COUNT: readCSV -> the COUNT actions of MIDDLE (idx 3 up, each
# reading the one before) -> RunToFinishLine.
script_graph() {
  local file="$1" csv="$2" middle="$3" count="$4" links="" i prev=1
  for ((i = 3; i < 3 + count; ++i)); do
    links="$links<c idxSrc='$prev' idxDest='$i' idxPinOut='0' idxPinIn='0'/>"
    prev=$i
  done
  links="$links<c idxSrc='$prev' idxDest='2' idxPinOut='0' idxPinIn='0'/>"
  cat > "$file" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<TARVELIN version='4.2'>
<GlobalParameters/>
<ACTIONS>
<readCSV idx='1' encoding='UTF-8' fileName='$csv'/>
$middle
<RunToFinishLine idx='2'/>
</ACTIONS><CONNECTORS>$links</CONNECTORS>
</TARVELIN>
EOF
}

if [ "$CASE" = script ]; then
  # (a) the C++ pass-through, (b) the library's template script, (c) a script that reads three
  # columns and changes one, (d) the template in a parallel segment of 1, 2 and 4 copies.
  template="<Generic idx='4' id='template'/>"
  changing="<Generic idx='3' id='g1'><Script>
function init(){ setOutputRowSize(0, 4); return 0; }
function run(){ var r = getNextRow(); if (r.isNull) return 1; var id = r.col(0), name = r.col(1), amount = r.col(2);
  r.setColumn(2, amount * 2); r.write(0); writeEOL(0); return 0; }
</Script></Generic>"
  for n in "${ROWS[@]}"; do
    csv="$DATA/rows_$n.csv"
    [ -f "$csv" ] || python3 "$BENCH/gen_csv_data.py" "$n" "$csv"
    bytes=$(stat -c %s "$csv")
    cat "$csv" > /dev/null
    script_graph "$WORK/a.tarvelin" "$csv" "<RowCounter idx='3' runBatch='1'/>" 1
    script_graph "$WORK/b.tarvelin" "$csv" "<Generic idx='3' id='template'/>" 1
    script_graph "$WORK/c.tarvelin" "$csv" "$changing" 1
    echo "== $n rows, $((bytes / 1048576)) MB: the JavaScript step (nproc $(nproc))"
    measure "(a) RowCounter" "$bytes" "$n" "$CONSOLE" "$WORK/a.tarvelin"
    ta=$(cat "$WORK/last_wall")
    measure "(b) Generic template" "$bytes" "$n" "$CONSOLE" "$WORK/b.tarvelin"
    tb=$(cat "$WORK/last_wall")
    measure "(c) Generic col/setColumn" "$bytes" "$n" "$CONSOLE" "$WORK/c.tarvelin"
    tc=$(cat "$WORK/last_wall")
    awk -v a="$ta" -v b="$tb" -v c="$tc" -v n="$n" 'BEGIN {
      sb = (b - a) / n * 1e6; sc = (c - a) / n * 1e6;
      printf "  s_b %.3f us/row  s_c %.3f us/row  s_c/s_b %.2f  T_a/T_b %.2f\n", sb, sc, (sb > 0 ? sc / sb : 0), a / (b > 0 ? b : 0.001) }'
    for threads in 1 2 4; do
      script_graph "$WORK/d$threads.tarvelin" "$csv" "<MultithreadRun idx='3' name='in'/>
$template
<MultithreadRun idx='5' name='out' nThreads='$threads'/>" 3
      measure "(d) MultithreadRun N=$threads" "$bytes" "$n" "$CONSOLE" "$WORK/d$threads.tarvelin"
      cp "$WORK/last_wall" "$WORK/d$threads.wall"
    done
    awk -v d1="$(cat "$WORK/d1.wall")" -v d2="$(cat "$WORK/d2.wall")" -v d4="$(cat "$WORK/d4.wall")" 'BEGIN {
      printf "  scaling T_d1/T_d2 %.2f  T_d1/T_d4 %.2f\n", d1 / (d2 > 0 ? d2 : 0.001), d1 / (d4 > 0 ? d4 : 0.001) }'
  done
  exit 0
fi

# The commands of the case being run: their names, their shell commands (an output file of
# their own in $WORK/out_<index>.csv where they write one) and what the first round checks of
# their output: "" nothing, "ids" the id column's order, "groups" the group count; the bytes of
# before and after are compared in every case that writes.
TOOL_NAMES=()
TOOL_CMDS=()
TOOL_CHECK=()
add_tool() {  # add_tool NAME CHECK COMMAND
  TOOL_NAMES+=("$1")
  TOOL_CHECK+=("$2")
  TOOL_CMDS+=("$3")
}
# console_tools GRAPH_MAKER CHECK ARGS...: after and, when given, before, each with a graph
# writing its own output (GRAPH_MAKER FILE OUT is called for each).
console_tools() {
  local make="$1" check="$2" i
  shift 2
  i=${#TOOL_NAMES[@]}
  "$make" "$WORK/g_$i.tarvelin" "$WORK/out_$i.csv"
  add_tool "after" "$check" "$(printf '%q ' "$CONSOLE" "$WORK/g_$i.tarvelin" "$@")"
  if [ -n "$BEFORE" ]; then
    i=${#TOOL_NAMES[@]}
    "$make" "$WORK/g_$i.tarvelin" "$WORK/out_$i.csv"
    add_tool "before" "$check" "$(printf '%q ' "$BEFORE" "$WORK/g_$i.tarvelin" "$@")"
  fi
}
next_out() { echo "$WORK/out_${#TOOL_NAMES[@]}.csv"; }

# The graphs of the console commands, on the current $csv.
read_graph() { graph "$1" "$csv" ""; }
copy_graph() { graph "$1" "$csv" "$2"; }
sort_mem_graph() { sortgraph "$1" "$csv" "$2" "$SORT_MEMORY_MIB"; }
sort_tape_graph() { sortgraph "$1" "$csv" "$2" "$SORT_TAPE_MIB"; }
group_cat_graph() { groupgraph "$1" "$csv" "$2" cat; }
group_name_graph() { groupgraph "$1" "$csv" "$2" name; }

gnu_sort() {  # gnu_sort MIB OUT
  printf "tail -n +2 %q | LC_ALL=C sort -t, -k2,2 -k1,1n --parallel=%d -S %dM -T %q > %q" \
    "$csv" "$(nproc)" "$1" "$WORK" "$2"
}
duck() {  # duck MODE [OUT]
  printf '%q ' node "$PEERS/duck.mjs" "$1" "$csv" ${2:+"$2"}
}

# set_case NAME: the commands of case NAME on the current $csv, and its title.
set_case() {
  TOOL_NAMES=()
  TOOL_CMDS=()
  TOOL_CHECK=()
  case "$1" in
    read)
      TITLE="read: readCSV -> RunToFinishLine"
      console_tools read_graph ""
      add_tool "DuckDB count(*)" "" "$(duck count)"
      add_tool "wc -l" "" "$(printf 'wc -l %q' "$csv")"
      ;;
    copy)
      TITLE="copy: readCSV -> writeCSV"
      console_tools copy_graph ""
      add_tool "DuckDB COPY" "" "$(duck copy "$(next_out)")"
      ;;
    sort-mem)
      TITLE="sort by name, id in memory"
      console_tools sort_mem_graph ids "-W$WORK"
      add_tool "DuckDB ORDER BY" ids "$(duck sort "$(next_out)")"
      add_tool "GNU sort -S ${SORT_MEMORY_MIB}M" ids "$(gnu_sort "$SORT_MEMORY_MIB" "$(next_out)")"
      ;;
    sort-tapes)
      TITLE="sort by name, id with tapes (tapeSize $SORT_TAPE_MIB)"
      console_tools sort_tape_graph ids "-W$WORK"
      add_tool "GNU sort -S ${SORT_TAPE_MIB}M" ids "$(gnu_sort "$SORT_TAPE_MIB" "$(next_out)")"
      add_tool "DuckDB ORDER BY" ids "$(duck sort "$(next_out)")"
      ;;
    group-cat | group-name)
      TITLE="group by ${1#group-} (count, sum and mean of amount)"
      console_tools "${1//-/_}_graph" groups
      add_tool "DuckDB GROUP BY" groups "$(duck "$1" "$(next_out)")"
      ;;
  esac
}

# check_output INDEX: notes what the first round checks of the output of command INDEX.
check_output() {
  local i="$1" out="$WORK/out_$1.csv"
  [ -f "$out" ] || return 0
  md5sum < "$out" | cut -d' ' -f1 > "$WORK/bytes_$i"
  case "${TOOL_CHECK[$i]}" in
    ids) cut -d, -f1 "$out" | sed '1{/^id$/d}' | md5sum | cut -d' ' -f1 > "$WORK/ids_$i" ;;
    # Lines counted by awk: the engine's last line has no line end.
    groups) awk 'END { print NR - 1 }' "$out" > "$WORK/groups_$i" ;;
  esac
}

# report_checks: the first round's findings.
report_checks() {
  local i ref="" k
  for ((i = 0; i < ${#TOOL_NAMES[@]}; ++i)); do
    case "${TOOL_NAMES[$i]}" in DuckDB*) [ -f "$WORK/ids_$i" ] && ref="$WORK/ids_$i" ;; esac
  done
  for ((i = 0; i < ${#TOOL_NAMES[@]}; ++i)); do
    k="${TOOL_NAMES[$i]}"
    if [ -n "$ref" ] && [ -f "$WORK/ids_$i" ] && [ "$WORK/ids_$i" != "$ref" ]; then
      if cmp -s "$WORK/ids_$i" "$ref"; then echo "  check: $k rows in DuckDB order"; else echo "  check: $k rows NOT in DuckDB order"; fi
    fi
    [ -f "$WORK/groups_$i" ] && echo "  check: $k $(cat "$WORK/groups_$i") groups"
  done
  if [ -n "$BEFORE" ] && [ -f "$WORK/bytes_0" ] && [ -f "$WORK/bytes_1" ]; then
    if cmp -s "$WORK/bytes_0" "$WORK/bytes_1"; then echo "  check: before and after wrote the same bytes"
    else echo "  check: before and after wrote DIFFERENT bytes"; fi
  fi
}

# run_case NAME ROWS BYTES: the rounds of one case, then its summary.
run_case() {
  local name="$1" n="$2" bytes="$3" k r j i wall user sys rss
  set_case "$name"
  k=${#TOOL_NAMES[@]}
  echo "== $n rows, $((bytes / 1048576)) MB: $TITLE; $ROUNDS round(s), order rotated"
  : > "$WORK/results"
  rm -f "$WORK"/bytes_* "$WORK"/ids_* "$WORK"/groups_*
  for ((r = 1; r <= ROUNDS; ++r)); do
    for ((j = 0; j < k; ++j)); do
      i=$(((j + r - 1) % k))
      rm -f "$WORK/out_$i.csv"
      if ! /usr/bin/time -o "$WORK/time" -f "%e %U %S %M" bash -c "${TOOL_CMDS[$i]}" >/dev/null 2>"$WORK/stderr"; then
        echo "  ${TOOL_NAMES[$i]} failed:"
        tail -3 "$WORK/stderr" | tr '\r' '\n' | tail -3 | sed 's/^/    /'
      fi
      read -r wall user sys rss < <(tail -1 "$WORK/time")
      echo "$r $i $wall $user $sys $rss" >> "$WORK/results"
      if [ "$r" = 1 ]; then check_output "$i"; fi
      rm -f "$WORK/out_$i.csv"
    done
  done
  printf '%s\n' "${TOOL_NAMES[@]}" > "$WORK/names"
  awk -v rounds="$ROUNDS" -v bytes="$bytes" -v rows="$n" '
    function med(a, m,   i, j, t, b) {  # median of a[1..m]
      for (i = 1; i <= m; ++i) b[i] = a[i]
      for (i = 2; i <= m; ++i) { t = b[i]; for (j = i - 1; j >= 1 && b[j] > t; --j) b[j + 1] = b[j]; b[j + 1] = t }
      return m % 2 ? b[(m + 1) / 2] : (b[m / 2] + b[m / 2 + 1]) / 2
    }
    function lo(a, m,   i, x) { x = a[1]; for (i = 2; i <= m; ++i) if (a[i] < x) x = a[i]; return x }
    function hi(a, m,   i, x) { x = a[1]; for (i = 2; i <= m; ++i) if (a[i] > x) x = a[i]; return x }
    FNR == NR { name[NR - 1] = $0; k = NR; next }
    { w[$2, $1] = ($3 > 0 ? $3 : 0.001); c[$2, $1] = $4 + $5; m[$2, $1] = $6 / 1024 }
    END {
      # The subjects are the consoles (after, before); the other commands are their peers, but
      # wc -l, which only counts lines, is shown for reference and not compared.
      for (i = 0; i < k; ++i) subject[i] = (name[i] == "after" || name[i] == "before")
      for (i = 0; i < k; ++i) peer[i] = !subject[i] && name[i] != "wc -l"
      for (r = 1; r <= rounds; ++r) {
        line = sprintf("  round %d:", r)
        for (i = 0; i < k; ++i) line = line sprintf("  %s %.2f s", name[i], w[i, r])
        print line
        line = "          "
        for (i = 0; i < k; ++i) if (subject[i]) for (j = 0; j < k; ++j)
          if (j != i && (peer[j] || (subject[j] && name[i] == "after")))
            line = line sprintf("  %s/%s %.2f", name[i], name[j], w[i, r] / w[j, r])
        print line
      }
      printf "  %-24s %22s %22s %16s %11s\n", "command", "wall s, median (range)", "cpu s, median (range)", "peak MB, median", "MB/s"
      for (i = 0; i < k; ++i) {
        for (r = 1; r <= rounds; ++r) { aw[r] = w[i, r]; ac[r] = c[i, r]; am[r] = m[i, r] }
        printf "  %-24s %7.2f (%5.2f-%5.2f) %7.2f (%5.2f-%5.2f) %16.1f %11.1f\n", name[i],
               med(aw, rounds), lo(aw, rounds), hi(aw, rounds), med(ac, rounds), lo(ac, rounds), hi(ac, rounds),
               med(am, rounds), bytes / 1048576 / med(aw, rounds)
      }
      for (i = 0; i < k; ++i) if (subject[i]) for (j = 0; j < k; ++j)
        if (j != i && (peer[j] || (subject[j] && name[i] == "after"))) {
          for (r = 1; r <= rounds; ++r) q[r] = w[i, r] / w[j, r]
          printf "  ratio %s/%s: %.2f (%.2f-%.2f)\n", name[i], name[j], med(q, rounds), lo(q, rounds), hi(q, rounds)
        }
    }' "$WORK/names" "$WORK/results"
  report_checks
}

for n in "${ROWS[@]}"; do
  csv="$DATA/rows_$n.csv"
  [ -f "$csv" ] || python3 "$BENCH/gen_csv_data.py" "$n" "$csv"
  bytes=$(stat -c %s "$csv")
  cat "$csv" > /dev/null
  echo "== $n rows: nproc $(nproc), after $CONSOLE${BEFORE:+, before $BEFORE}"
  for c in $CASES; do run_case "$c" "$n" "$bytes"; done
done
