#!/usr/bin/env bash
# What comes between a run and its files: SIGTERM and SIGINT end it after
# the images in hand (summary saying so, status 128+signal, --resume goes
# on), a second run into the same result folder or onto the same export
# file is refused at its start while the first finishes untouched, and a
# link planted as the result folder is refused. Usage: run_conflicts_test.sh PATH_TO_OD_PRED
set -u
bin=$1
root=$(cd "$(dirname "$0")/.." && pwd)
model=$root/models/sample/model.yaml
source "$(dirname "$0")/shell_checks.sh"
# Background jobs of a shell without job control ignore SIGINT.
set -m

mkdir -p "$tmp/many" "$tmp/other"
for i in $(seq 1 60); do cp "$root/samples/images/scene_0$((i % 6 + 1)).jpg" "$tmp/many/im_$i.jpg"; done
cp "$root/samples/images/scene_01.jpg" "$tmp/other/"
run() {  # image folder, result folder, extra options...
  local img=$1 pred=$2
  shift 2
  "$bin" --model "$model" --force_cpu 1 --img_dir "$img" --pred_dir "$pred" --save_img True "$@"
}
start() {  # output file, then as run: starts the tool itself in the background ($! is its id)
  local out=$1 img=$2 pred=$3
  shift 3
  "$bin" --model "$model" --force_cpu 1 --img_dir "$img" --pred_dir "$pred" --save_img True "$@" \
    >"$out" 2>&1 &
}
wait_for_lines() {  # file, count: waits (at most 30 s) until the file has that many lines
  for _ in $(seq 1 1500); do
    [ "$({ wc -l <"$1"; } 2>/dev/null || echo 0)" -ge "$2" ] && return 0
    sleep 0.02
  done
  return 1
}
summary_last() { tail -n 1 "$1/summary.txt"; }

# A stop signal during the run, sequential and with workers.
for signal in TERM INT; do
  for workers in 1 3; do
    case_name="SIG$signal, $workers worker(s)"
    pred=$tmp/pred_${signal}_$workers
    start "$tmp/stop.out" "$tmp/many" "$pred" --workers "$workers" --coco "$pred.json"
    pid=$!
    wait_for_lines "$pred/many/tm.csv" 4 || bad "$case_name: no image done in time"
    kill -"$signal" $pid
    wait $pid
    status=$?
    want=$((128 + $(kill -l "$signal")))
    expect "$case_name: status $status, not $want" test "$status" -eq "$want"
    if [ "$status" -ne "$want" ]; then  # what the tool said, to tell what ended it
      tail -n 20 "$tmp/stop.out" | sed 's/^/    /'
    fi
    expect "$case_name: the summary says the run was stopped" \
      grep -qE "^Run ended early after [0-9]+ of 60 images: the run was stopped by SIG$signal \(signal [0-9]+\)$" \
      "$pred/many/summary.txt"
    done_lines=$(($(wc -l <"$pred/many/tm.csv") - 1))
    expect "$case_name: the summary counts the images written" \
      grep -q "after $done_lines of 60 images" "$pred/many/summary.txt"
    expect "$case_name: the tool says how to go on" grep -q "stopped by SIG$signal.*--resume continues it" "$tmp/stop.out"
    run "$tmp/many" "$pred" --workers "$workers" --coco "$pred.json" --resume >"$tmp/resume.out" 2>&1
    expect "$case_name: resume completes (status $?)" test $? -eq 0
    expect "$case_name: resume takes the images done" \
      grep -q "Resuming: $done_lines of 60 images are done already" "$tmp/resume.out"
    expect "$case_name: resumed tm.csv is whole" test "$(wc -l <"$pred/many/tm.csv")" -eq 61
    expect "$case_name: no lock file is left" test ! -e "$pred.json.lock"
  done
done

# A second run into a result folder in use, and onto an export file in use;
# the first run has images enough to outlast both.
mkdir -p "$tmp/more"
for i in $(seq 1 200); do ln "$tmp/many/im_$((i % 60 + 1)).jpg" "$tmp/more/im_$i.jpg"; done
start "$tmp/first.out" "$tmp/more" "$tmp/pred" --coco "$tmp/coco.json"
pid=$!
wait_for_lines "$tmp/pred/more/tm.csv" 3 || bad "first run: no image done in time"
check "a second run into the same result folder is refused" 1 \
  "error: result folder '$tmp/pred/more' is in use: another run is writing into it" \
  run "$tmp/more" "$tmp/pred" --resume
check "a second run onto the same --coco file is refused" 1 \
  "error: argument --coco: '$tmp/coco.json' is in use: another run is writing it" \
  run "$tmp/other" "$tmp/pred" --coco "$tmp/coco.json"
expect "the refused run left no reports" test ! -e "$tmp/pred/other/tm.csv"
expect "the first run was still going" kill -0 $pid
wait $pid
expect "the first run completes (status $?)" test $? -eq 0
expect "the first run's tm.csv is its own" test "$(wc -l <"$tmp/pred/more/tm.csv")" -eq 201
expect "the first run's COCO file holds its 200 images" /usr/bin/python3 -c "
import json, sys; sys.exit(len(json.load(open('$tmp/coco.json'))['images']) != 200)"
check "after the first run the folder is free again" 0 "Resuming: 200 of 200 images" \
  run "$tmp/more" "$tmp/pred" --coco "$tmp/coco.json" --resume

# A link planted in place of the result folder.
mkdir -p "$tmp/victim" "$tmp/planted"
ln -s ../victim "$tmp/planted/other"
check "a link as the result folder is refused" 1 \
  "error: result folder '$tmp/planted/other' is a symbolic link" run "$tmp/other" "$tmp/planted"
expect "nothing is written through the link" test -z "$(ls -A "$tmp/victim")"

finish "run conflicts"
