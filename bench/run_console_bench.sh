#!/usr/bin/env bash
# Times the console against its peers on the same generated files, side by side in one run.
# Run by hand (never by ctest or CI):
#     bash bench/run_console_bench.sh [rows ...]      # default: 1000000 5000000
#     bash bench/run_console_bench.sh script [rows]   # the JavaScript step; default 5000000
# Cases: read, copy (read -> write), and sort by name then id (read -> sort -> write), once in
# memory and once spilling to many tapes, against DuckDB and GNU sort; the engine's sorted output
# is checked against DuckDB's order (the id column, line by line). Then group-by (read ->
# aggregate in memory -> write) on cat (few groups) and on name (many groups), with the count and
# the sum and mean of amount, against DuckDB's GROUP BY; the group counts are compared.
# Builds through scripts/setup.sh, installs the peers pinned in bench/package.json and its lock
# file into the build folder, generates the data once (bench/gen_csv_data.py), reads each file
# into the page cache, then times every command of a case: wall time, CPU time, peak memory.
set -euo pipefail
source "$(dirname "$0")/../scripts/setup.sh"
tarvelin_setup
if ! [ -x /usr/bin/time ]; then
  as_root apt-get install -y -q time
fi

BENCH="$TARVELIN_ROOT/bench"
PEERS="$TARVELIN_BUILD/bench-npm"
DATA="$TARVELIN_BUILD/bench-data"
WORK="$TARVELIN_BUILD/bench-work"
CONSOLE="$TARVELIN_BUILD/bin/TarvelinConsole"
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

CASE=read
if [ "${1:-}" = script ]; then
  CASE=script
  shift
fi
ROWS=("$@")
if [ ${#ROWS[@]} -eq 0 ]; then
  if [ "$CASE" = script ]; then ROWS=(5000000); else ROWS=(1000000 5000000); fi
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

# sameorder A B: the id columns (column 1) of two CSV files agree line by line.
sameorder() {
  paste -d' ' <(cut -d, -f1 "$1") <(cut -d, -f1 "$2") |
    awk '$1 != $2 { bad++ } END {
      if (bad + 0 == 0) print "  order: every row in DuckDB order"; else printf "  order: %d rows differ from DuckDB order\n", bad }'
}

# MiB of sort buffer that holds every row of the largest case in memory, and a small one that
# spills to many tapes.
SORT_MEMORY_MIB=3000
SORT_TAPE_MIB=32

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

for n in "${ROWS[@]}"; do
  csv="$DATA/rows_$n.csv"
  [ -f "$csv" ] || python3 "$BENCH/gen_csv_data.py" "$n" "$csv"
  bytes=$(stat -c %s "$csv")
  cat "$csv" > /dev/null
  graph "$WORK/read.tarvelin" "$csv" ""
  graph "$WORK/copy.tarvelin" "$csv" "$WORK/copy_tarvelin.csv"
  echo "== $n rows, $((bytes / 1048576)) MB: read"
  measure "TarvelinConsole readCSV" "$bytes" "$n" "$CONSOLE" "$WORK/read.tarvelin"
  engine=$(cat "$WORK/last_wall")
  measure "wc -l" "$bytes" "$n" wc -l "$csv"
  measure "DuckDB count(*)" "$bytes" "$n" node "$PEERS/duck.mjs" count "$csv"
  duck=$(cat "$WORK/last_wall")
  awk -v e="$engine" -v d="$duck" 'BEGIN { printf "  engine / DuckDB wall time: %.2f\n", e / (d > 0 ? d : 0.001) }'
  echo "== $n rows: copy"
  measure "TarvelinConsole read->write" "$bytes" "$n" "$CONSOLE" "$WORK/copy.tarvelin"
  engine=$(cat "$WORK/last_wall")
  measure "DuckDB COPY" "$bytes" "$n" node "$PEERS/duck.mjs" copy "$csv" "$WORK/copy_duck.csv"
  duck=$(cat "$WORK/last_wall")
  awk -v e="$engine" -v d="$duck" 'BEGIN { printf "  engine / DuckDB wall time: %.2f\n", e / (d > 0 ? d : 0.001) }'
  rm -f "$WORK/copy_tarvelin.csv" "$WORK/copy_duck.csv"

  echo "== $n rows: sort by name, id"
  measure "DuckDB ORDER BY" "$bytes" "$n" node "$PEERS/duck.mjs" sort "$csv" "$WORK/sort_duck.csv"
  duck=$(cat "$WORK/last_wall")
  for mib in "$SORT_MEMORY_MIB" "$SORT_TAPE_MIB"; do
    sortgraph "$WORK/sort.tarvelin" "$csv" "$WORK/sort_tarvelin.csv" "$mib"
    measure "TarvelinConsole sort ${mib}MiB" "$bytes" "$n" "$CONSOLE" "$WORK/sort.tarvelin" "-W$WORK"
    engine=$(cat "$WORK/last_wall")
    measure "GNU sort -S ${mib}M" "$bytes" "$n" bash -c \
      "tail -n +2 '$csv' | LC_ALL=C sort -t, -k2,2 -k1,1n --parallel=$(nproc) -S ${mib}M -T '$WORK' > '$WORK/sort_gnu.csv'"
    gnu=$(cat "$WORK/last_wall")
    awk -v e="$engine" -v d="$duck" -v g="$gnu" 'BEGIN {
      printf "  engine / DuckDB wall time: %.2f   engine / GNU sort: %.2f\n", e / (d > 0 ? d : 0.001), e / (g > 0 ? g : 0.001) }'
    sameorder "$WORK/sort_tarvelin.csv" "$WORK/sort_duck.csv"
    rm -f "$WORK/sort_tarvelin.csv" "$WORK/sort_gnu.csv"
  done
  rm -f "$WORK/sort_duck.csv"

  for key in cat name; do
    echo "== $n rows: group by $key (count, sum and mean of amount)"
    groupgraph "$WORK/group.tarvelin" "$csv" "$WORK/group_tarvelin.csv" "$key"
    measure "TarvelinConsole aggregate" "$bytes" "$n" "$CONSOLE" "$WORK/group.tarvelin"
    engine=$(cat "$WORK/last_wall")
    measure "DuckDB GROUP BY" "$bytes" "$n" node "$PEERS/duck.mjs" "group-$key" "$csv" "$WORK/group_duck.csv"
    duck=$(cat "$WORK/last_wall")
    awk -v e="$engine" -v d="$duck" 'BEGIN { printf "  engine / DuckDB wall time: %.2f\n", e / (d > 0 ? d : 0.001) }'
    # Lines counted by awk: the engine's last line has no line end.
    echo "  groups: engine $(awk 'END { print NR - 1 }' "$WORK/group_tarvelin.csv"), DuckDB $(awk 'END { print NR - 1 }' "$WORK/group_duck.csv")"
    rm -f "$WORK/group_tarvelin.csv" "$WORK/group_duck.csv"
  done
done
