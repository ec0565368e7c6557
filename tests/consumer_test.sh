#!/usr/bin/env bash
# Builds the README's C++ example as a project outside the tree: its
# main.cpp and CMakeLists.txt are taken from the README's "Using it from
# C++" section, the od_pred source tree is added as a subdirectory, and only
# the public <od_pred/...> headers are visible to the program. Then runs it
# on the sample model and checks that it printed boxes.
# Usage: consumer_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/od_pred_consumer.XXXXXX")
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT

/usr/bin/python3 - "$src/README.md" "$work" <<'PY'
import re, sys
readme, out = sys.argv[1], sys.argv[2]
text = open(readme, encoding="utf-8").read()
section = text.split("## Using it from C++", 1)[1].split("\n## ", 1)[0]
blocks = dict(re.findall(r"```(cpp|cmake)\n(.*?)```", section, re.S))
if set(blocks) != {"cpp", "cmake"}:
    sys.exit("consumer_test: the README's C++ section needs one cpp and one cmake block")
open(f"{out}/main.cpp", "w").write(blocks["cpp"])
open(f"{out}/CMakeLists.txt", "w").write(blocks["cmake"])
PY
ln -s "$src" "$work/od_pred"

jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
cmake -S "$work" -B "$work/build" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j"$jobs" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; exit 1; }

# The program must not have seen the private headers below src/.
if grep '^CXX_INCLUDES' "$work/build/CMakeFiles/my_detector.dir/flags.make" |
    grep -Eq -- "-I($src|$work/od_pred)/src( |\$)"; then
  echo "consumer_test: the program was compiled with the private src/ folder on its include path"
  exit 1
fi

out=$(cd "$src" && "$work/build/my_detector")
echo "$out"
grep -Eq '^[a-z]+: [0-9]+ boxes$' <<<"$out" || { echo "consumer_test: no box counts printed"; exit 1; }
