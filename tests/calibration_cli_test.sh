#!/usr/bin/env bash
# int8 calibration through the tool: a run with a missing --calibration FILE
# calibrates on a few images, writes FILE and predicts; a second run reads
# FILE and writes byte-identical outputs; a table made for other options, a
# truncated table and a changed table on --resume are refused; the options
# go together. Skipped (77) on a processor without AVX512_VNNI, where
# --precision int8 is refused. Usage: calibration_cli_test.sh PATH_TO_OD_PRED
set -u
bin=$1
root=$(cd "$(dirname "$0")/.." && pwd)
source "$(dirname "$0")/shell_checks.sh"

mkdir -p "$tmp/cam01"
for i in 1 2 3 4 5; do cp "$root/samples/images/scene_0$i.jpg" "$tmp/cam01/"; done
run() {  # pred folder, extra options...
  local pred=$1
  shift
  "$bin" --model "$root/models/sample/model.yaml" --force_cpu 1 --img_dir "$tmp/cam01" \
    --pred_dir "$pred" --save_img True --precision int8 "$@"
}
table=$tmp/int8.yaml

run "$tmp/first" --calibration "$table" --calibration_images 3 >"$tmp/first.out" 2>&1
status=$?
if [ "$status" -ne 0 ] && grep -q "AVX512_VNNI" "$tmp/first.out"; then
  echo "calibration_cli: skipped, this processor has no AVX512_VNNI"
  exit 77
fi
expect "the calibrating run succeeds (status $status)" test "$status" -eq 0
expect "it says it calibrated on 3 of 5 images" \
  grep -q "int8 calibration on 3 of the 5 images in $tmp/cam01" "$tmp/first.out"
expect "it wrote the table" grep -q "written to $table" "$tmp/first.out"
expect "the table lists the images spread over the folder" \
  grep -qzE "images:
  - scene_01.jpg
  - scene_02.jpg
  - scene_04.jpg" "$table"
expect "it predicted the folder" grep -q "5/5 scene_05.jpg" "$tmp/first.out"
cp "$table" "$tmp/int8.first.yaml"

check "a second run reads the table" 0 "int8 ranges of [0-9]+ blobs from calibration table $table \(3 images, rule max\)" \
  run "$tmp/second" --calibration "$table" --calibration_images 3
expect "the table is unchanged" cmp -s "$table" "$tmp/int8.first.yaml"
expect "the second run's outputs equal the first's byte for byte" \
  diff -r -x tm.csv -x summary.txt "$tmp/first/cam01" "$tmp/second/cam01"
rm "$table"
run "$tmp/third" --calibration "$table" --calibration_images 3 >/dev/null 2>&1
expect "calibrating again writes the same bytes" cmp -s "$table" "$tmp/int8.first.yaml"
# Each worker of an int8 run has its network of its own, made from the one table.
check "three workers read the table" 0 "5/5" \
  run "$tmp/workers" --calibration "$table" --calibration_images 3 --workers 3
expect "three workers' outputs equal one's byte for byte" \
  diff -r -x tm.csv -x summary.txt "$tmp/first/cam01" "$tmp/workers/cam01"
rm "$table"
check "three workers calibrate once" 0 "int8 calibration on 3 of the 5 images" \
  run "$tmp/workers_made" --calibration "$table" --calibration_images 3 --workers 3
expect "only one of them calibrated" test "$(grep -c "int8 calibration on" "$tmp/out")" -eq 1
expect "the table the workers' run made is the same" cmp -s "$table" "$tmp/int8.first.yaml"
expect "so are its outputs" \
  diff -r -x tm.csv -x summary.txt "$tmp/first/cam01" "$tmp/workers_made/cam01"

check "a table of other tiling is refused" 1 \
  "error: calibration table '$table' was made for splits_num 1 but this run has splits_num 2" \
  run "$tmp/other" --calibration "$table" --splits_num 2
check "a table of another resize is refused" 1 \
  "was made for resize_scale 1.0 but this run has resize_scale 0.5" \
  run "$tmp/other" --calibration "$table" --resize_scale 0.5
head -c 300 "$tmp/int8.first.yaml" >"$tmp/cut.yaml"
check "a truncated table is an error naming it" 1 "error: calibration table '$tmp/cut.yaml'" \
  run "$tmp/other" --calibration "$tmp/cut.yaml"

check "int8 without a table is a usage error" 2 "argument --precision int8: needs --calibration FILE" \
  run "$tmp/other"
check "a table without int8 is a usage error" 2 "argument --calibration: only with --precision int8" \
  "$bin" --model "$root/models/sample/model.yaml" --img_dir "$tmp/cam01" --calibration "$table"
check "--calibration_images 0 is a usage error" 2 "argument --calibration_images: invalid value '0'" \
  run "$tmp/other" --calibration "$table" --calibration_images 0

check "resuming with the same table finds everything done" 0 "Resuming: 5 of 5 images are done already" \
  run "$tmp/first" --calibration "$table" --resume
printf '# edited\n' >>"$table"
check "resuming with a changed table is refused naming it" 1 \
  "cannot resume: .*calibration table: '[0-9]+ bytes, xxh3_64 [0-9a-f]{16}' in the earlier run" \
  run "$tmp/first" --calibration "$table" --resume
check "resuming in fp32 is refused naming the precision" 1 \
  "cannot resume: .*precision: 'int8' in the earlier run, 'fp32' now" \
  "$bin" --model "$root/models/sample/model.yaml" --force_cpu 1 --img_dir "$tmp/cam01" \
  --pred_dir "$tmp/first" --save_img True --resume

finish calibration_cli
