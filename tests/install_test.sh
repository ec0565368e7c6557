#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and uses it as a user
# would: the installed files, `od_pred --version`, a consumer project found
# through find_package(od_pred CONFIG) predicting a sample image, the same
# program linked through pkg-config, the Python package imported from the
# prefix with the same result, and mypy reading the installed stub.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
version=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/od_pred_install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install failed"; }
# Nothing may land outside the prefix.
if grep -- "-- Installing: " "$work/install.log" | grep -v -- "-- Installing: $prefix/"; then
  fail "files were installed outside $prefix"
fi

site=$prefix/lib/python3/dist-packages
for f in bin/od_pred include/od_pred/od_pred.h include/od_pred/yaml_model_config.h \
    include/od_pred/version.h lib/libod_pred.a lib/cmake/od_pred/od_pred-config.cmake \
    lib/cmake/od_pred/od_pred-config-version.cmake lib/pkgconfig/od_pred.pc; do
  [ -f "$prefix/$f" ] || fail "$prefix/$f was not installed"
done
python_built=0
if ls "$build"/python/od_pred/_od_pred*.so >/dev/null 2>&1; then
  python_built=1
  for f in __init__.py _types.py dask.py _od_pred.pyi py.typed; do
    [ -f "$site/od_pred/$f" ] || fail "$site/od_pred/$f was not installed"
  done
fi
# Every public header, and only those.
[ "$(cd "$src/include/od_pred" && { ls; echo version.h; } | sort)" = \
  "$(cd "$prefix/include/od_pred" && ls | sort)" ] || fail "the installed headers differ from include/od_pred/"

got=$(cd "$work" && "$prefix/bin/od_pred" --version) || fail "od_pred --version exited with $?"
[ "$got" = "od_pred $version" ] || fail "od_pred --version printed '$got', want 'od_pred $version'"

# The consumer project, configured against the prefix only.
cmake -S "$src/tests/install_consumer" -B "$work/consumer" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the consumer project did not configure"; }
cmake --build "$work/consumer" >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; fail "the consumer project did not build"; }
if grep -rq -- "$src" "$work/consumer/CMakeFiles/app.dir/flags.make" "$work/consumer/CMakeFiles/app.dir/link.txt"; then
  fail "the consumer was compiled or linked with paths into the source tree"
fi
model=$src/models/sample/model.yaml
img=$src/samples/images/scene_01.jpg
out=$(cd "$work" && "$work/consumer/app" "$model" "$img") || fail "the consumer program failed"
echo "$out"
[ "$(head -n 1 <<<"$out")" = "version $version" ] || fail "the consumer saw version '$(head -n 1 <<<"$out")'"
counts=$(tail -n +2 <<<"$out" | sort)
[ -n "$counts" ] || fail "the consumer printed no classes"
grep -Eq ' [1-9][0-9]*$' <<<"$counts" || fail "the consumer found no box at all"

# pkg-config: its version, and the same object file linked with its flags.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion od_pred)" = "$version" ] || fail "pkg-config reports another version"
g++ -std=c++17 -fsyntax-only $(pkg-config --cflags od_pred) "$src/tests/install_consumer/main.cpp" ||
  fail "main.cpp does not compile with pkg-config's flags"
g++ -o "$work/app_pc" "$work/consumer/CMakeFiles/app.dir/main.cpp.o" $(pkg-config --libs od_pred) ||
  fail "the program does not link with pkg-config's flags"
[ "$(cd "$work" && "$work/app_pc" "$model" "$img")" = "$out" ] ||
  fail "the program linked through pkg-config printed something else"

# The Python package from the prefix, from another folder: same version,
# same boxes as the C++ program.
if [ "$python_built" = 1 ]; then
  mkdir -p "$work/caffe_root"
  py_out=$(cd "$work" && env -u PYTHONPATH PYTHONPATH="$site" CAFFE_FRCNN="$work/caffe_root" /usr/bin/python3 - \
      "$prefix" "$model" "$img" <<'PY'
import sys
import cv2
import od_pred
prefix, model, img = sys.argv[1:]
if not od_pred.__file__.startswith(prefix + "/"):
    sys.exit(f"od_pred was imported from {od_pred.__file__}, not from {prefix}")
config = od_pred.load_model_config(model)
detector = od_pred.od_pred(config, ["--force_cpu", "1", "--def", config.prototxt, "--net", config.caffemodel])
dets, _, _ = detector.pred_img(cv2.imread(img))
print(f"version {od_pred.__version__}")
for name, rows in dets.items():
    print(f"{name} {len(rows)}")
PY
  ) || fail "the installed Python package failed"
  [ "$(head -n 1 <<<"$py_out")" = "version $version" ] || fail "od_pred.__version__ is '$(head -n 1 <<<"$py_out")'"
  [ "$(tail -n +2 <<<"$py_out" | sort)" = "$counts" ] ||
    fail "Python found other boxes than C++: $(tr '\n' ' ' <<<"$py_out")"
  # Type checkers find the installed stub through py.typed, without the
  # source tree on their path.
  if /usr/bin/python3 -c "import mypy" 2>/dev/null; then
    (cd "$work" && env -u MYPYPATH PYTHONPATH="$site" /usr/bin/python3 -m mypy --strict \
        --no-error-summary --cache-dir /dev/null "$src/python/tests/typing/user_script.py" \
        "$src/python/tests/typing/hook_script.py") ||
      fail "mypy did not accept the typed host scripts against the installed package"
  fi
  # The installed od_pred_dask finds the installed package beside its bin folder.
  got=$(cd "$work" && env -u PYTHONPATH -u CAFFE_FRCNN "$prefix/bin/od_pred_dask" --version) ||
    fail "the installed od_pred_dask --version exited with $?"
  [ "$got" = "od_pred_dask $version" ] || fail "od_pred_dask --version printed '$got'"
fi
echo "install_test: passed"
