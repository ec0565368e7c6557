#!/usr/bin/env bash
# Checks the command-line host as a process: help, usage errors, bad model
# files, a folder run on the sample model. Usage: cli_test.sh PATH_TO_OD_PRED
set -u
bin=$1
root=$(cd "$(dirname "$0")/.." && pwd)
sample_model=$root/models/sample/model.yaml
source "$(dirname "$0")/shell_checks.sh"

cat >"$tmp/model.yaml" <<'YAML'
classes:
  - {name: circle, index: 1, color: [0, 255, 0], confidence: 0.6}
YAML
printf 'classes: [oops\n' >"$tmp/bad.yaml"

check "help" 0 "Test a Fast R-CNN network" "$bin" --help
check "version" 0 "^od_pred [0-9]+\.[0-9]+\.[0-9]+$" "$bin" --version
check "version among other options" 0 "^od_pred [0-9]+\.[0-9]+\.[0-9]+$" "$bin" --model "$tmp/none.yaml" --version
# OpenMP's idle threads sleep: OpenMP, as the tool's last start sets it
# up, is passive (no spinning); a user's own setting holds, with no new
# start.
omp_settings() {  # environment assignments...
  env "$@" OMP_DISPLAY_ENV=verbose "$bin" --version 2>&1 |
    sed -n "s/^ *\(OMP_WAIT_POLICY\|GOMP_SPINCOUNT\) = '\(.*\)'/\1=\2/p" | tr '\n' ' '
}
check "OpenMP of the tool is passive" 0 "OMP_WAIT_POLICY=PASSIVE GOMP_SPINCOUNT=0 $" omp_settings
check "OpenMP wait policy of the user" 0 "^OMP_WAIT_POLICY=ACTIVE GOMP_SPINCOUNT=[1-9][0-9]* $" \
  omp_settings OMP_WAIT_POLICY=active
check "help lists options in order" 0 "force_cpu(.|\n)*bbox_out_margin" \
  bash -c "'$bin' --help | tr '\n' ' '"
# The detector's own list, after the host's part of the help.
count=$("$bin" --help | sed -n '/^detector options:$/,$p' | grep -cE '^  --(force_cpu|gpu|def|net|cfg|img_dir|pred_dir|save_img|save_mark|save_label|roi_x1|roi_y1|roi_x2|roi_y2|resize_w|resize_h|resize_scale|gray_image|splits_num|splits_kernel|splits_pad|conf_thresh|nms_thresh|bbox_pred_margin|bbox_out_margin) ')
if [ "$count" -eq 25 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL help shows $count of 25 options"; fi
check "whole number with a point" 2 "error: argument --splits_num: invalid int value: '1.5'" \
  "$bin" --model "$tmp/model.yaml" --splits_num 1.5
check "unknown option" 2 "unrecognized arguments: --bogus" "$bin" --model "$tmp/model.yaml" --bogus 1
check "model option missing" 2 "--model FILE.yaml is required" "$bin" --conf_thresh 0.5
check "bad log level" 2 "--log_level" "$bin" --model "$tmp/model.yaml" --log_level loud
check "missing model file" 1 "^error: model file $tmp/none.yaml: cannot be read" "$bin" --model "$tmp/none.yaml"
check "malformed model file" 1 "^error: model file $tmp/bad.yaml: not valid YAML" "$bin" --model "$tmp/bad.yaml"

# A folder run: two sample images, processor mode.
mkdir -p "$tmp/cam01"
cp "$root/samples/images/scene_01.jpg" "$root/samples/images/gray_01.jpg" "$tmp/cam01/"
check "folder run" 0 "INFO Found 2 jpg files" \
  "$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/cam01/" --pred_dir "$tmp/pred"
check "coco naming a device" 2 "error: argument --coco: '/dev/null' is a character device" \
  "$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/cam01" --pred_dir "$tmp/pred_dev" --coco /dev/null
check "coco naming a folder" 2 "error: argument --coco: '$tmp/cam01' is a folder" \
  "$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/cam01" --pred_dir "$tmp/pred_dev" --coco "$tmp/cam01"
check "coco naming a report file" 2 "error: argument --coco: '$tmp/pred_dev/cam01/tm.csv' is one of the run's own files" \
  "$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/cam01" --pred_dir "$tmp/pred_dev" --coco "$tmp/pred_dev/cam01/tm.csv"
[ -e "$tmp/pred_dev/cam01/tm.csv" ] && { failed=$((failed + 1)); echo "FAIL a refused export target let the run start"; } || passed=$((passed + 1))
mkdir -p "$tmp/cam01/sub"
check "image folder given with .." 0 "INFO Found 2 jpg files" \
  "$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/cam01/sub/.." --pred_dir "$tmp/pred_dots/in"
check "result folder of .. is the folder's own name" 0 "^Time Avg" cat "$tmp/pred_dots/in/cam01/summary.txt"
[ -e "$tmp/pred_dots/summary.txt" ] && { failed=$((failed + 1)); echo "FAIL reports above --pred_dir"; } || passed=$((passed + 1))
rmdir "$tmp/cam01/sub"
header_is() {  # name, file, expected first line, expected line count
  local got lines
  got=$(head -n 1 "$2" 2>/dev/null)
  lines=$(wc -l <"$2" 2>/dev/null || echo 0)
  if [ "$got" = "$3" ] && [ "$lines" -eq "$4" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $1: first line '$got' (want '$3'), $lines lines (want $4)"
  fi
}
header_is "tm.csv" "$tmp/pred/cam01/tm.csv" \
  "name total read save pred init resize split detect filter_conf merge scale" 3
header_is "detail.csv" "$tmp/pred/cam01/detail.csv" "name result circle square triangle cross" 3
header_is "summary.txt" "$tmp/pred/cam01/summary.txt" "" 7
check "summary average" 0 "^Time Avg: [0-9]+\.[0-9]{3}s$" cat "$tmp/pred/cam01/summary.txt"

check "help shows the export options" 0 "--coco FILE.json(.|\n)*--voc_compat" \
  bash -c "'$bin' --help | tr '\n' ' '"
check "voc_compat takes no value" 2 "argument --voc_compat: ignored explicit argument 'yes'" \
  "$bin" --model "$sample_model" --voc_compat=yes
check "coco needs a file name" 2 "argument --coco: expected one argument" \
  "$bin" --model "$sample_model" --coco
check "coco file name empty" 2 "argument --coco: expected a file name" \
  "$bin" --model "$sample_model" --coco=
check "coco file that cannot be written" 2 "error: argument --coco: .*$tmp/cam01/scene_01.jpg' is not a folder" \
  "$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/cam01" --pred_dir "$tmp/pred" \
  --coco "$tmp/cam01/scene_01.jpg/run.json"
check "exports of a folder run" 0 "INFO Found 2 jpg files" \
  "$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/cam01" --pred_dir "$tmp/pred2" \
  --save_img True --save_label True --voc_compat --coco "$tmp/export/run.json"
check "COCO file" 0 '^\{"images":\[$' head -n 1 "$tmp/export/run.json"
check "COCO file names both images" 0 '"file_name":"scene_01.jpg"(.|\n)*"file_name":"gray_01.jpg"|"file_name":"gray_01.jpg"(.|\n)*"file_name":"scene_01.jpg"' \
  bash -c "tr '\n' ' ' <'$tmp/export/run.json'"
check "image list has two lines" 0 "^2$" \
  bash -c "wc -l <'$tmp/pred2/cam01/dataset_pred/ImageSets/Main/default.txt'"
header_is "label map" "$tmp/pred2/cam01/dataset_pred/labelmap.txt" "# label:color_rgb:parts:actions" 6
check "image list names both images" 0 "gray_01(.|\n)*scene_01|scene_01(.|\n)*gray_01" \
  bash -c "tr '\n' ' ' <'$tmp/pred2/cam01/dataset_pred/ImageSets/Main/default.txt'"

# Evaluation: a ground-truth folder that is missing, a malformed
# annotation (the run ends naming it, with the ended-early summary).
check "eval folder missing" 1 "^error: evaluation: the ground-truth folder '$tmp/nogt' does not exist" \
  "$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/cam01" --pred_dir "$tmp/ev" --eval "$tmp/nogt"
mkdir -p "$tmp/gt"
printf '<annotation><object><name>circle</name></object></annotation>' >"$tmp/gt/gray_01.xml"
check "malformed annotation" 1 "^error: ground-truth annotation '$tmp/gt/gray_01.xml' is malformed: object 1 \(circle\) has no <bndbox>" \
  "$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/cam01" --pred_dir "$tmp/ev" --eval "$tmp/gt"
check "malformed annotation: ended early" 0 "^Run ended early after [0-9] of 2 images: ground-truth annotation" \
  tail -n 1 "$tmp/ev/cam01/summary.txt"
check "no eval.txt after an error" 0 "^none$" bash -c "[ -e '$tmp/ev/cam01/eval.txt' ] || echo none"
check "eval needs a folder" 2 "argument --eval: expected one argument" "$bin" --model "$sample_model" --eval

# Tile merging on the sample images with their ground truth: fewer boxes
# and a higher mAP than the same tiles without it; without tiles nothing
# changes.
tiles=("$bin" --model "$sample_model" --force_cpu 1 --img_dir "$root/samples/images"
       --eval "$root/samples/annotations" --splits_num 3 --splits_pad 32)
check "tiles" 0 "Found 10 jpg files" "${tiles[@]}" --pred_dir "$tmp/tiles"
check "tiles merged" 0 "Found 10 jpg files" "${tiles[@]}" --pred_dir "$tmp/merged" --merge_tiles 0.5
boxes() { sed -nE 's/^all +[0-9]+ +([0-9]+) .*/\1/p' "$1/images/eval.txt"; }
map_of() { sed -nE 's/^mAP@0\.5: ([0-9.]+)$/\1/p' "$1/images/eval.txt"; }
if [ "$(boxes "$tmp/merged")" -lt "$(boxes "$tmp/tiles")" ] &&
   awk -v a="$(map_of "$tmp/merged")" -v b="$(map_of "$tmp/tiles")" 'BEGIN { exit !(a > b) }'; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAIL tile merging: $(boxes "$tmp/merged") boxes, mAP $(map_of "$tmp/merged") against $(boxes "$tmp/tiles"), $(map_of "$tmp/tiles")"
fi
check "merging one tile changes nothing" 0 "^same$" bash -c "
  '$bin' --model '$sample_model' --force_cpu 1 --img_dir '$tmp/cam01' --pred_dir '$tmp/m1' --merge_tiles 0.5 >/dev/null 2>&1 &&
  diff -q '$tmp/m1/cam01/detail.csv' '$tmp/pred/cam01/detail.csv' >/dev/null && echo same"
for v in 0 1.5 x ""; do
  check "bad --merge_tiles '$v'" 2 "argument --merge_tiles: invalid value" "$bin" --model "$sample_model" --merge_tiles "$v"
done

# A 1 x 1 region of interest gets no proposal: every image is "None" and
# the run ends normally.
check "region without proposals" 0 "2/2 [^ ]+ +None" \
  "$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/cam01/" --pred_dir "$tmp/roi" \
  --roi_x1 5 --roi_y1 5 --roi_x2 6 --roi_y2 6
check "region without proposals: detail.csv" 0 "^scene_01.jpg None 0 0 0 0$" \
  cat "$tmp/roi/cam01/detail.csv"

# A class the sample network has no column for ends the run at the network
# start, before any image is predicted.
printf 'classes:\n  - {name: circle, index: 1, confidence: 0.6}\n  - {name: star, index: 9, confidence: 0.6}\nprototxt: %s\ncaffemodel: %s\n' \
  "$root/models/sample/test.prototxt" "$root/models/sample/sample.caffemodel" >"$tmp/wide.yaml"
check "class beyond the network" 1 "^error: class 'star' has index 9, but network .* has 5 classes" \
  "$bin" --model "$tmp/wide.yaml" --force_cpu 1 --img_dir "$tmp/cam01/" --pred_dir "$tmp/wide"
# The network starts before the result folder is made.
if [ -e "$tmp/wide/cam01" ]; then
  failed=$((failed + 1))
  echo "FAIL class beyond the network: the run got past the network start"
else
  passed=$((passed + 1))
fi

check "image folder unset" 1 "^error: .*img_dir" \
  "$bin" --model "$sample_model" --force_cpu 1 --pred_dir "$tmp/pred"
check "image folder missing" 1 "^error: .*$tmp/absent" \
  "$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/absent" --pred_dir "$tmp/pred"
check "result folder unset" 1 "^error: .*pred_dir" \
  "$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/cam01"

# A write that fails mid-run (the file size limit stands in for a full
# disk): status 1, the error names the file, the image gets no report line,
# the images before it keep theirs, and the summary says the run ended early.
mkdir -p "$tmp/full"
cp "$root/samples/images/scene_01.jpg" "$root/samples/images/gray_01.jpg" "$tmp/full/"
# Result images: gray_01 about 28 kB, scene_01 about 60 kB; the limit is 40 KiB (ulimit counts KiB).
check "write that fails" 1 "^error: cannot write image '$tmp/pred/full/images_pred/[A-Za-z]+_scene_01.jpg': File too large" \
  bash -c "trap '' XFSZ; ulimit -f 40; exec '$bin' --model '$sample_model' --force_cpu 1 --img_dir '$tmp/full' --pred_dir '$tmp/pred' --save_img True"
[ "$(ls -f "$tmp/full" | grep -m1 -x -e gray_01.jpg -e scene_01.jpg)" = gray_01.jpg ] && before=1 || before=0
header_is "tm.csv after a failed write" "$tmp/pred/full/tm.csv" \
  "name total read save pred init resize split detect filter_conf merge scale" $((1 + before))
check "no report line for the image whose write failed" 0 "^none$" \
  bash -c "grep -q scene_01 '$tmp/pred/full/tm.csv' '$tmp/pred/full/detail.csv' || echo none"
check "summary of a run that ended early" 0 "^Run ended early after $before of 2 images: cannot write image" \
  tail -n 1 "$tmp/pred/full/summary.txt"
check "no partial result image" 0 "^none$" \
  bash -c "ls -a '$tmp/pred/full/images_pred' | grep -q scene || echo none"

# A named pipe among the images is not opened: the run goes on.
mkdir -p "$tmp/pipe"
cp "$root/samples/images/gray_01.jpg" "$tmp/pipe/"
mkfifo "$tmp/pipe/x.jpg"
check "named pipe" 0 "ERROR image file '$tmp/pipe/x.jpg' is not read: it is a named pipe, not a regular file" \
  timeout 120 "$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/pipe" --pred_dir "$tmp/pred"
cp "$tmp/out" "$tmp/pipe.log"
check "named pipe failed" 0 "ERROR [12]/2 x.jpg +Failed!" cat "$tmp/pipe.log"

# Network files that are not regular files, or too large, end the run at
# once: exit 1, one error line naming the file, no result folder.
mkfifo "$tmp/def.fifo"
ln -s /dev/zero "$tmp/zero.caffemodel"
mkdir -p "$tmp/net_folder.caffemodel"
network=("$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/cam01" --pred_dir "$tmp/pred_net")
while IFS='|' read -r name env args message; do
  # shellcheck disable=SC2086
  check "network file: $name" 1 "^error: $message\$" \
    env $env timeout 60 "${network[@]}" $args </dev/null
  [ "$(grep -c . "$tmp/out")" -eq 1 ] && [ ! -e "$tmp/pred_net" ] && passed=$((passed + 1)) ||
    { failed=$((failed + 1)); echo "FAIL network file: $name: not one line alone, or a result folder made"; }
done <<EOF2
def FIFO|OD_PRED_UNSET=|--def $tmp/def.fifo|network definition file '$tmp/def.fifo' cannot be read: it is a FIFO, not a regular file
def folder|OD_PRED_UNSET=|--def $tmp/cam01|network definition file '$tmp/cam01' cannot be read: it is a folder, not a regular file
net link to /dev/zero|OD_PRED_UNSET=|--net $tmp/zero.caffemodel|weights file '$tmp/zero.caffemodel' cannot be read: it is a character device, not a regular file
net folder|OD_PRED_UNSET=|--net $tmp/net_folder.caffemodel|weights file '$tmp/net_folder.caffemodel' cannot be read: it is a folder, not a regular file
net too large|OD_PRED_MAX_WEIGHTS_BYTES=100|--net $root/models/sample/sample.caffemodel|weights file '$root/models/sample/sample.caffemodel' is larger than the limit of 100 bytes \(OD_PRED_MAX_WEIGHTS_BYTES\)
def too large|OD_PRED_MAX_DEFINITION_BYTES=100|--def $root/models/sample/test.prototxt|network definition file '$root/models/sample/test.prototxt' is larger than the limit of 100 bytes \(OD_PRED_MAX_DEFINITION_BYTES\)
EOF2

# --precision bf16 runs on oneDNN on the processor or not at all: each
# refusal ends the run at once with one error line saying why, before a
# result folder is made. (DNNL_MAX_CPU_ISA caps the instruction set oneDNN
# uses, standing in for a processor without AVX512_BF16.)
precision=("$bin" --model "$sample_model" --img_dir "$tmp/cam01" --pred_dir "$tmp/pred_bf16")
while IFS='|' read -r name env args message; do
  # shellcheck disable=SC2086
  check "precision: $name" 1 "^error: --precision bf16: $message" \
    env $env timeout 60 "${precision[@]}" --precision bf16 $args </dev/null
  [ "$(grep -c . "$tmp/out")" -eq 1 ] && [ ! -e "$tmp/pred_bf16" ] && ok ||
    bad "precision: $name: not one line alone, or a result folder made"
done <<EOF2
graphics-card mode|OD_PRED_UNSET=|--force_cpu 0|the graphics-card modes \(--force_cpu other than 1\) run the network on OpenCV
opencv asked for|OD_PRED_UNSET=|--force_cpu 1 --backend opencv|network '.*' runs on OpenCV \(--backend opencv\)
no AVX512_BF16|DNNL_MAX_CPU_ISA=AVX512_CORE_VNNI|--force_cpu 1|the processor has no AVX512_BF16
EOF2
# --precision int8 likewise, and a processor without AVX512_VNNI (the
# graphics-card modes are refused when the network first runs).
while IFS='|' read -r name env args message; do
  # shellcheck disable=SC2086
  check "precision int8: $name" 1 "^error: --precision int8: $message" \
    env $env timeout 60 "${precision[@]}" --precision int8 --calibration "$tmp/int8.yaml" $args </dev/null
  [ "$(grep -c . "$tmp/out")" -eq 1 ] && [ ! -e "$tmp/pred_bf16" ] && [ ! -e "$tmp/int8.yaml" ] && ok ||
    bad "precision int8: $name: not one line alone, or a result folder or table made"
done <<EOF2
opencv asked for|OD_PRED_UNSET=|--force_cpu 1 --backend opencv|network '.*' runs on OpenCV \(--backend opencv\), and int8 runs on the oneDNN back end only
no AVX512_VNNI|DNNL_MAX_CPU_ISA=AVX512_CORE|--force_cpu 1|the processor has no AVX512_VNNI \(as oneDNN finds it\), which int8 needs
EOF2
check "bad --precision value" 2 "argument --precision: invalid choice 'fp16' \(fp32, bf16 or int8\)" \
  "${precision[@]}" --precision fp16
if grep -qw avx512_bf16 /proc/cpuinfo; then
  check "bf16 run" 0 "INFO network precision bf16: convolutions and inner products on bfloat16" \
    "${precision[@]}" --force_cpu 1 --precision bf16
  check "bf16 run: report lines" 0 "^scene_01.jpg (Found|None)" cat "$tmp/pred_bf16/cam01/detail.csv"
fi

# Friendliness: a switch value that reads like yes is warned about (and
# stays off), files the .jpg rule skips are named, the progress bar shows
# on a terminal only, and --progress off keeps it away from one.
mkdir -p "$tmp/friendly"
cp "$root/samples/images/gray_01.jpg" "$root/samples/images/tiny_01.jpg" "$tmp/friendly/"
touch "$tmp/friendly/a.JPG" "$tmp/friendly/b.png"
mkdir "$tmp/friendly/sub"
friendly=("$bin" --model "$sample_model" --force_cpu 1 --img_dir "$tmp/friendly" --pred_dir "$tmp/pred")
check "switch that reads like yes" 0 "WARNING --save_img true: only the exact text True turns a switch on; --save_img stays off" \
  "${friendly[@]}" --save_img true
check "that switch stays off" 0 "^none$" bash -c "[ -e '$tmp/pred/friendly/images_pred' ] || echo none"
check "skipped files are named" 0 "INFO Skipping 2 files not ending in .jpg: (a.JPG, b.png|b.png, a.JPG)$" "${friendly[@]}"
check "no progress bar without a terminal" 0 "^none$" \
  bash -c "'${friendly[0]}' ${friendly[*]:1} 2>&1 | grep -q 'images/s' || echo none"
check "progress bar on a terminal" 0 "\\[#+\\]  2/2  100%  [0-9.]+ images/s" \
  script -qec "${friendly[*]}" /dev/null
check "progress bar switched off on a terminal" 0 "^none$" \
  bash -c "script -qec '${friendly[*]} --progress off' /dev/null | grep -q 'images/s' || echo none"
check "the report lists the host options" 0 '<pre id="host-options">--model [^<]*model.yaml --html --merge_tiles 0.5 </pre>' \
  bash -c "'${friendly[0]}' ${friendly[*]:1} --html --merge_tiles 0.5 --splits_num 2 >/dev/null 2>&1 &&
    tr '\n' ' ' <'$tmp/pred/friendly/report.html' | grep -o '<pre id=\"host-options\">[^<]*</pre>'"
check "bad --progress value" 2 "argument --progress: invalid choice 'maybe'" "${friendly[@]}" --progress maybe

finish
