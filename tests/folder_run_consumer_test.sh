#!/usr/bin/env bash
# A folder run with workers from the installed headers alone: installs the
# built tree into a temporary prefix, builds tests/folder_run_consumer
# against it (find_package, no path into the source tree) and runs it on the
# sample images with three detectors. Its detail.csv, result data files and
# result images' names must equal those of the installed command-line tool
# run sequentially; its summary ends with the derived detector's line and
# the progress callback saw every image once.
# Usage: folder_run_consumer_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/od_pred_folder_consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "folder_run_consumer_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install failed"; }
cmake -S "$src/tests/folder_run_consumer" -B "$work/consumer" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the consumer project did not configure"; }
cmake --build "$work/consumer" >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; fail "the consumer project did not build"; }
if grep -rq -- "$src" "$work/consumer/CMakeFiles/folder_app.dir/flags.make" \
    "$work/consumer/CMakeFiles/folder_app.dir/link.txt"; then
  fail "the consumer was compiled or linked with paths into the source tree"
fi

model=$src/models/sample/model.yaml
mkdir -p "$work/imgs"
cp "$src"/samples/images/*.jpg "$work/imgs/"
num=$(ls "$work/imgs" | wc -l)
out=$(cd "$work" && timeout 300 "$work/consumer/folder_app" "$model" "$work/imgs" "$work/par" 3 2>"$work/par.log") ||
  { tail -n 20 "$work/par.log"; fail "the consumer program failed"; }
[ "$out" = "$(printf 'progress %s/%s\nreleased %s' "$num" "$num" "$num")" ] ||
  fail "the progress callback saw '$out', want every one of $num images once"
(cd "$work" && timeout 300 "$prefix/bin/od_pred" --model "$model" --force_cpu 1 --img_dir "$work/imgs" \
  --pred_dir "$work/seq" --save_img True 2>"$work/seq.log") ||
  { tail -n 20 "$work/seq.log"; fail "the installed od_pred failed"; }

diff "$work/seq/imgs/detail.csv" "$work/par/imgs/detail.csv" || fail "detail.csv differs from the sequential run"
diff -r "$work/seq/imgs/data_pred" "$work/par/imgs/data_pred" || fail "the result data files differ"
diff <(ls "$work/seq/imgs/images_pred") <(ls "$work/par/imgs/images_pred") || fail "the result images differ"
[ "$(wc -l <"$work/par/imgs/tm.csv")" -eq $((num + 1)) ] || fail "tm.csv does not hold one line per image"
[ "$(tail -n 1 "$work/par/imgs/summary.txt")" = "consumer summary line" ] ||
  fail "the summary does not end with the derived detector's line"
echo "folder_run_consumer_test: passed"
