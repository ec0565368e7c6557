#!/usr/bin/env bash
# Image names that report lines, exports or the file system cannot hold
# (an output name past 255 bytes), through the tool
# with every output and export on: each such image fails alone ("Failed!"
# and an error line naming it escaped), the others are predicted, the report
# lines stay one per image, and resuming takes no forged line.
# Usage: hostile_names_test.sh PATH_TO_OD_PRED
set -u
bin=$1
root=$(cd "$(dirname "$0")/.." && pwd)
model=$root/models/sample/model.yaml
source "$(dirname "$0")/shell_checks.sh"

mkdir -p "$tmp/cam01"
sample=$root/samples/images/scene_01.jpg
/usr/bin/python3 - "$tmp/cam01" "$sample" <<'PY'
import os, shutil, sys
folder, sample = sys.argv[1].encode(), sys.argv[2]
names = [b"good.jpg", b"a.jpg 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1\na.jpg Found 9.jpg",
         b"cr\r.jpg", b"ctl\x01.jpg", b"esc\x1b[31m.jpg", b"bad\xff.jpg", b"x" * 241 + b".jpg", b"y" * 248 + b".jpg"]
for n in names:
    shutil.copyfile(sample, os.path.join(folder, n))
PY
run() {  # extra options...
  "$bin" --model "$model" --force_cpu 1 --img_dir "$tmp/cam01" --pred_dir "$tmp/pred" \
    --save_img True --save_mark True --save_label True "$@" >"$tmp/out" 2>&1
}

run --coco "$tmp/coco.json" --voc_compat --html
expect "run with every export goes on (status $?)" test $? -eq 0
expect "8 images found" grep -q "Found 8 jpg files" "$tmp/out"
for pat in 'a.jpg 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1\\x0aa.jpg Found 9.jpg' 'cr\\x0d.jpg' \
  'ctl\\x01.jpg' 'esc\\x1b\[31m.jpg' 'bad\\xff.jpg'; do
  expect "error line names $pat" grep -qE "ERROR image '$pat' is not predicted" "$tmp/out"
done
expect "the output name beyond the file system's limit is named" \
  grep -qE "ERROR cannot write (image|data file) '.*/Found_y{248}\.(jpg|csv)': File name too long" "$tmp/out"
expect "six Failed! lines" test "$(grep -c 'Failed!$' "$tmp/out")" -eq 6
expect "no raw control character reaches the log" bash -c "! LC_ALL=C grep -q \$'[\\x01\\x1b\\r]' '$tmp/out'"
expect "tm.csv: header and the two good images" test "$(wc -l <"$tmp/pred/cam01/tm.csv")" -eq 3
expect "detail.csv: header and the two good images" test "$(wc -l <"$tmp/pred/cam01/detail.csv")" -eq 3
expect "no forged line" bash -c "! grep -q '^a.jpg Found' '$tmp/pred/cam01/detail.csv'"
expect "COCO file is valid JSON with two images" /usr/bin/python3 -c "
import json, sys; j = json.load(open('$tmp/coco.json')); sys.exit(len(j['images']) != 2)"
expect "the long name is predicted" grep -qE "^x{241}\.jpg [0-9]" "$tmp/pred/cam01/tm.csv"

# Resuming the completed run: the two predicted images are done, the
# others are refused again.
run --coco "$tmp/coco.json" --voc_compat --html --resume
expect "resume finds both good images done" grep -q "Resuming: 2 of 8 images are done already" "$tmp/out"

# Without the JSON and XML exports a name that is not UTF-8 is predicted.
rm -rf "$tmp/pred"
run
expect "without exports the non-UTF-8 name is predicted" grep -q $'^bad\xff.jpg [0-9]' "$tmp/pred/cam01/tm.csv"
expect "without exports five Failed! lines" test "$(grep -c 'Failed!$' "$tmp/out")" -eq 5

# The evaluation keeps a JSON journal: a name that is not UTF-8 fails alone,
# escaped in the Failed! line as in the error line, and no name forges a
# line of eval.txt or puts a raw byte into it or the report.
rm -rf "$tmp/pred"
run --eval "$root/samples/annotations" --html
expect "with --eval the run goes on (status $?)" test $? -eq 0
expect "with --eval the non-UTF-8 name fails alone" grep -qE "ERROR [0-9]+/8 bad\\\\xff\.jpg +Failed!$" "$tmp/out"
expect "with --eval no raw 0xff reaches the log" bash -c "! LC_ALL=C grep -q \$'\\xff' '$tmp/out'"
expect "eval.txt is written" test -s "$tmp/pred/cam01/eval.txt"
expect "eval.txt: one mAP line" test "$(grep -c '^mAP@0.5:' "$tmp/pred/cam01/eval.txt")" -eq 1
for f in "$tmp/pred/cam01/eval.txt" "$tmp/pred/cam01/report.html"; do
  expect "$(basename "$f") is UTF-8 without control bytes" /usr/bin/python3 -c "
import sys; t = open(sys.argv[1], 'rb').read().decode('utf-8')
sys.exit(any(ord(c) < 32 and c not in '\n' for c in t))" "$f"
done

finish "hostile names"
