#!/usr/bin/env bash
# The command-line tool's --workers and --resume as processes on the sample
# model: parallel and sequential runs give the same detail.csv, label files,
# tm.csv names, image log lines, COCO file, COCO results list, VOC lists,
# evaluation and report gallery (an undecodable file included); a run killed
# with SIGKILL mid-way and resumed gives the files of an uninterrupted run.
# Usage: scaleout_cli_test.sh PATH_TO_OD_PRED
set -u
bin=$1
root=$(cd "$(dirname "$0")/.." && pwd)
model=$root/models/sample/model.yaml
tmp=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT; echo "tmp $tmp"
passed=0 failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL $*"; }
same() {  # name, file or folder a, b
  if diff -r "$2" "$3" >"$tmp/diff" 2>&1; then ok; else bad "$1"; head -n 20 "$tmp/diff"; fi
}

mkdir -p "$tmp/imgs"
for i in 0 1; do
  for f in "$root"/samples/images/*.jpg; do cp "$f" "$tmp/imgs/$(basename "$f" .jpg)_$i.jpg"; done
done
printf '\xff\xd8 not an image' >"$tmp/imgs/broken.jpg"
# Ground truth for every copy but scene_02_1.jpg (and broken.jpg).
mkdir -p "$tmp/gt"
for i in 0 1; do
  for f in "$root"/samples/annotations/*.xml; do cp "$f" "$tmp/gt/$(basename "$f" .xml)_$i.xml"; done
done
rm "$tmp/gt/scene_02_1.xml"
outs=(--save_img True --save_label True --voc_compat --html --eval "$tmp/gt")
run() {  # result folder, log file, extra options...
  local out=$1 log=$2; shift 2
  timeout 300 "$bin" --model "$model" --force_cpu 1 --img_dir "$tmp/imgs" --pred_dir "$out" \
    --coco "$out/coco.json" --coco_results "$out/results.json" "${outs[@]}" "$@" 2>"$log"
}
# The report's gallery: each image's name, result word and classes, in order.
gallery() { grep -oE '<li class="item[^>]*>|<div class="name">[^<]*' "$1/imgs/report.html"; }
# The exports that must not depend on the driver.
same_exports() {  # name, result folder a, b
  same "COCO file, $1" "$2/coco.json" "$3/coco.json"
  same "COCO results list, $1" "$2/results.json" "$3/results.json"
  same "evaluation, $1" "$2/imgs/eval.txt" "$3/imgs/eval.txt"
  same "report's evaluation, $1" <(sed -n '/<pre id="evaluation">/,/<\/pre>/p' "$2/imgs/report.html") \
    <(sed -n '/<pre id="evaluation">/,/<\/pre>/p' "$3/imgs/report.html")
  same "VOC image list, $1" "$2/imgs/dataset_pred/ImageSets" "$3/imgs/dataset_pred/ImageSets"
  same "report gallery, $1" <(gallery "$2") <(gallery "$3")
  same "report thumbnail names, $1" <(ls "$2/imgs/report_files/thumbs") <(ls "$3/imgs/report_files/thumbs")
}
# The per-image lines without timestamps and times.
image_lines() { sed -nE 's/^[0-9-]+ [0-9:,]+ (INFO|ERROR) ([0-9]+\/[0-9]+ .*)$/\1 \2/p' "$1" | sed -E 's/ +[0-9]+\.[0-9]{3}s$//'; }
names() { cut -d' ' -f1 "$1"; }

run "$tmp/seq" "$tmp/seq.log" || bad "sequential run failed"
for w in 3 auto; do
  run "$tmp/par$w" "$tmp/par$w.log" --workers "$w" || bad "run with --workers $w failed"
  same "detail.csv, --workers $w" "$tmp/seq/imgs/detail.csv" "$tmp/par$w/imgs/detail.csv"
  same "label files, --workers $w" "$tmp/seq/imgs/dataset_pred" "$tmp/par$w/imgs/dataset_pred"
  same "result data files, --workers $w" "$tmp/seq/imgs/data_pred" "$tmp/par$w/imgs/data_pred"
  same "tm.csv names, --workers $w" <(names "$tmp/seq/imgs/tm.csv") <(names "$tmp/par$w/imgs/tm.csv")
  same "image log lines, --workers $w" <(image_lines "$tmp/seq.log") <(image_lines "$tmp/par$w.log")
  same_exports "--workers $w" "$tmp/seq" "$tmp/par$w"
done
[ -e "$tmp/seq/coco.json.journal" ] && bad "the COCO journal outlived a complete run" || ok
# The evaluation counts the objects of the annotations and the detections
# detail.csv counts on the annotated images, names the images without
# annotation, and the report holds one precision-recall plot per class.
detections=$(awk 'NR > 1 && $1 != "scene_02_1.jpg" { for (i = 3; i <= NF; i++) n += $i } END { print n }' \
  "$tmp/seq/imgs/detail.csv")
objects=$(cat "$tmp/gt"/*.xml | grep -c "<object>")
grep -qE "^all +$objects +$detections " "$tmp/seq/imgs/eval.txt" && ok ||
  { bad "eval.txt: not $objects objects and the $detections detections of detail.csv"; cat "$tmp/seq/imgs/eval.txt"; }
grep -qx "Images evaluated: 19" "$tmp/seq/imgs/eval.txt" && ok || bad "eval.txt: images evaluated"
grep -qx "Images without annotation (2): broken.jpg, scene_02_1.jpg" "$tmp/seq/imgs/eval.txt" ||
  grep -qx "Images without annotation (2): scene_02_1.jpg, broken.jpg" "$tmp/seq/imgs/eval.txt" && ok ||
  bad "eval.txt: images without annotation"
[ "$(grep -c '<svg class="plot pr-curve"' "$tmp/seq/imgs/report.html")" -eq 4 ] && ok ||
  bad "report: not one precision-recall plot per class"
/usr/bin/python3 -c "
import json, sys
r = json.load(open(sys.argv[1])); c = json.load(open(sys.argv[2]))
want = [{k: a[k] for k in ('image_id', 'category_id', 'bbox', 'score')} for a in c['annotations']]
sys.exit(0 if r == want else 1)" "$tmp/seq/results.json" "$tmp/seq/coco.json" && ok ||
  bad "results.json is not the COCO file's annotations"
if grep -qE "ERROR [0-9]+/21 broken\.jpg +Failed!$" "$tmp/par3.log"; then ok; else bad "no Failed! line in the parallel run"; fi
if grep -qE "INFO --workers auto: [0-9]+ workers? \([0-9]+ processors, [0-9]+ MB available, [0-9]+ MB per worker, the weights shared\)" "$tmp/parauto.log"; then ok; else bad "--workers auto does not say what it picked"; fi

# Killed with SIGKILL once a few images are done, then resumed.
for w in 1 2; do
  cut=$tmp/cut$w
  # The tool itself in the background, so that the signal reaches it.
  "$bin" --model "$model" --force_cpu 1 --img_dir "$tmp/imgs" --pred_dir "$cut" "${outs[@]}" \
    --coco "$cut/coco.json" --coco_results "$cut/results.json" --workers "$w" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 600); do  # at most 30 s
    n=0
    [ -f "$cut/imgs/tm.csv" ] && n=$(wc -l <"$cut/imgs/tm.csv")
    [ "$n" -ge 5 ] && break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  lines=$(($(wc -l <"$cut/imgs/tm.csv") - 1))
  if [ "$lines" -ge 4 ] && [ "$lines" -lt 20 ]; then ok; else bad "kill with --workers $w came at $lines images"; fi
  run "$cut" "$tmp/resume$w.log" --resume --workers "$w" || bad "resumed run failed"
  grep -q "Resuming: $lines of 21 images are done already" "$tmp/resume$w.log" && ok || bad "resume count"
  same "resumed detail.csv, --workers $w" "$tmp/seq/imgs/detail.csv" "$cut/imgs/detail.csv"
  same "resumed label files, --workers $w" "$tmp/seq/imgs/dataset_pred" "$cut/imgs/dataset_pred"
  same "resumed result data files, --workers $w" "$tmp/seq/imgs/data_pred" "$cut/imgs/data_pred"
  same "resumed result image names, --workers $w" <(ls "$tmp/seq/imgs/images_pred") <(ls "$cut/imgs/images_pred")
  same "resumed tm.csv names, --workers $w" <(names "$tmp/seq/imgs/tm.csv") <(names "$cut/imgs/tm.csv")
  [ "$(wc -l <"$cut/imgs/summary.txt")" -eq 7 ] && ok || bad "resumed summary"
  same_exports "resumed, --workers $w" "$tmp/seq" "$cut"
done

# Bad values of the host options are usage errors.
for v in 0 -1 x 1.5 ""; do
  "$bin" --model "$model" --workers "$v" >"$tmp/out" 2>&1
  if [ $? -eq 2 ] && grep -q "argument --workers" "$tmp/out"; then ok; else bad "--workers '$v' is not refused"; cat "$tmp/out"; fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
