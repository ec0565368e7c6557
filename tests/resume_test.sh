#!/usr/bin/env bash
# Resuming through the tool: a completed run is found done (with and
# without --coco), a run made with another option, model file, back end,
# precision or tiling host option (--merge_tiles, --merge_metric,
# --whole_image_pass) is refused naming the first difference, empty outputs are not
# done, stale temporaries
# of dead processes are removed, and a result folder deleted during a run
# ends it with status 1 naming the folder. Usage: resume_test.sh PATH_TO_OD_PRED
set -u
bin=$1
root=$(cd "$(dirname "$0")/.." && pwd)
source "$(dirname "$0")/shell_checks.sh"

mkdir -p "$tmp/model" "$tmp/cam01"
cp "$root"/models/sample/* "$tmp/model/"
cp "$root/samples/images/scene_01.jpg" "$root/samples/images/scene_02.jpg" "$tmp/cam01/"
run() {  # extra options...
  "$bin" --model "$tmp/model/model.yaml" --force_cpu 1 --img_dir "$tmp/cam01" \
    --pred_dir "$tmp/pred" --save_img True "$@"
}
result=$tmp/pred/cam01

check "a run with --coco" 0 "Found 2 jpg files" run --coco "$tmp/coco.json"
cp "$tmp/coco.json" "$tmp/coco.first.json"
expect "the run record is in the result folder" test -s "$result/run_record.json"
check "resuming a completed --coco run finds everything done" 0 \
  "Resuming: 2 of 2 images are done already" run --coco "$tmp/coco.json" --resume
expect "the resumed COCO file equals the first" cmp -s "$tmp/coco.json" "$tmp/coco.first.json"
check "resuming a completed run without --coco" 0 "Resuming: 2 of 2 images are done already" \
  run --resume

check "a changed option is refused" 1 \
  "cannot resume: .*option conf_thresh: '0.1' in the earlier run, '0.5' now" \
  run --resume --conf_thresh 0.5
check "a changed precision is refused" 1 \
  "cannot resume: .*precision: 'fp32' in the earlier run, 'bf16' now" run --resume --precision bf16
check "a changed back end is refused" 1 \
  "cannot resume: .*back end: 'auto' in the earlier run, 'opencv' now" run --resume --backend opencv
check "merging tiles where the earlier run did not is refused" 1 \
  "cannot resume: .*merge tiles: '\(none\)' in the earlier run, '0.5' now" run --resume --merge_tiles 0.5

# The tiling host options: a run that merges tiles, resumed with each changed.
tiled() {  # extra options...
  "$bin" --model "$tmp/model/model.yaml" --force_cpu 1 --img_dir "$tmp/cam01" \
    --pred_dir "$tmp/tiled" --splits_num 2 "$@"
}
check "a run merging tiles" 0 "Found 2 jpg files" tiled --merge_tiles 0.5 --merge_metric ios --whole_image_pass
check "resuming it with the same tiling options finds everything done" 0 \
  "Resuming: 2 of 2 images are done already" tiled --merge_tiles 0.5 --merge_metric ios --whole_image_pass --resume
check "a changed --merge_tiles is refused" 1 "cannot resume: .*merge tiles: '0.5' in the earlier run, '0.6' now" \
  tiled --merge_tiles 0.6 --merge_metric ios --whole_image_pass --resume
check "a changed --merge_metric is refused" 1 "cannot resume: .*merge metric: 'ios' in the earlier run, 'iou' now" \
  tiled --merge_tiles 0.5 --whole_image_pass --resume
check "leaving out --whole_image_pass is refused" 1 \
  "cannot resume: .*whole image pass: 'on' in the earlier run, '\(none\)' now" \
  tiled --merge_tiles 0.5 --merge_metric ios --resume
# A record of a version without these items: taken for runs without them.
/usr/bin/python3 -c '
import json, sys
record = json.load(open(sys.argv[1]))
for key in ("merge tiles", "merge metric", "whole image pass"):
    record.pop(key)
json.dump(record, open(sys.argv[1], "w"), indent=1)' "$tmp/tiled/cam01/run_record.json"
check "an earlier record without them refuses a run merging tiles" 1 \
  "cannot resume: .*merge tiles: '\(none\)' in the earlier run, '0.5' now" \
  tiled --merge_tiles 0.5 --merge_metric ios --whole_image_pass --resume
check "an earlier record without them takes a run without them" 0 \
  "Resuming: 2 of 2 images are done already" tiled --resume
sed -i 's/name: square, index: 2, color: \[255, 0, 0\], confidence: 0.6/name: square, index: 2, color: [255, 0, 0], confidence: 0.7/' \
  "$tmp/model/model.yaml"
check "a changed model file is refused" 1 "cannot resume: .*class square: 'index 2, confidence 0.6" \
  run --resume
cp "$root/models/sample/model.yaml" "$tmp/model/"
printf '# a comment\n' >>"$tmp/model/test.prototxt"
check "a changed network definition is refused" 1 "cannot resume: .*network file prototxt: " \
  run --resume
cp "$root/models/sample/test.prototxt" "$tmp/model/"

# An empty output file is not done; a stale temporary of a dead process goes.
: >"$(ls "$result"/images_pred/*scene_02.jpg)"
printf 'part' >"$result/images_pred/.odp-999999999-0.tmp"
printf 'mine' >"$result/images_pred/.odp-$$-0.tmp"
check "an empty output is predicted again" 0 "Resuming: 1 of 2 images are done already" run --resume
expect "the stale temporary is removed" test ! -e "$result/images_pred/.odp-999999999-0.tmp"
expect "a living process's temporary stays" test -e "$result/images_pred/.odp-$$-0.tmp"

# The result folder deleted while the run goes on.
mkdir -p "$tmp/many"
for i in $(seq 1 60); do cp "$root/samples/images/scene_0$((i % 6 + 1)).jpg" "$tmp/many/im_$i.jpg"; done
"$bin" --model "$tmp/model/model.yaml" --force_cpu 1 --img_dir "$tmp/many" --pred_dir "$tmp/pred" \
  --save_img True >"$tmp/many.out" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  [ "$({ wc -l <"$tmp/pred/many/tm.csv"; } 2>/dev/null || echo 0)" -ge 3 ] && break
  sleep 0.05
done
rm -rf "$tmp/pred/many"
wait $pid
status=$?
expect "a deleted result folder ends the run with status 1 (got $status)" test "$status" -eq 1
expect "the error names the result folder" \
  grep -q "error: the result folder '$tmp/pred/many' was deleted or replaced during the run" "$tmp/many.out"

finish resume
