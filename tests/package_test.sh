#!/usr/bin/env bash
# The Debian packages of scripts/package as a user of each would meet them,
# without root: the files of each package (dpkg-deb -c), their Depends,
# each unpacked alone (dpkg -x) and all three together into temporary
# folders: `od_pred --version` from od-pred alone, `import od_pred` and
# `od_pred_dask --version` from python3-od-pred alone, a program built with
# find_package and pkg-config against libod-pred-dev alone, also with no
# other development files than those of its Depends; the manual pages;
# and lintian: no error, no warning but the one README names.
# Usage: package_test.sh SOURCE_DIR VERSION [DEBS_DIR]
#   without DEBS_DIR, scripts/package builds them first (JOBS=4 by default)
set -euo pipefail
src=$(cd "$1" && pwd)
version=$2
if [ $# -ge 3 ]; then
  debs=$(cd "$3" && pwd)
else
  JOBS=${JOBS:-4} "$src/scripts/package" >/dev/null
  debs=$src/build-package/debs
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/od_pred_package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
tools=$debs/od-pred_${version}-1_${arch}.deb
dev=$debs/libod-pred-dev_${version}-1_${arch}.deb
py=$debs/python3-od-pred_${version}-1_${arch}.deb
for d in "$tools" "$dev" "$py"; do [ -f "$d" ] || fail "$d was not built"; done
[ "$(ls "$debs"/*.deb | wc -l)" -eq 3 ] || fail "other packages than the three: $(ls "$debs"/*.deb)"

files() { dpkg-deb -c "$1" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||'; }
has() {  # package file, path pattern (grep -E, whole path)
  files "$1" | grep -qxE "$2" || fail "$(basename "$1") lacks $2"
}
lacks() {
  if files "$1" | grep -xE "$2"; then fail "$(basename "$1") holds $2"; fi
}
for d in "$tools" "$dev" "$py"; do
  name=$(dpkg-deb --field "$d" Package)
  has "$d" "usr/share/doc/$name/copyright"
  has "$d" "usr/share/doc/$name/changelog.Debian.gz"
  # The copyright file is the machine-readable form with the licence text.
  dpkg-deb --fsys-tarfile "$d" | tar -xO "./usr/share/doc/$name/copyright" >"$work/copyright"
  grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$work/copyright" &&
    grep -q "^License: Expat$" "$work/copyright" &&
    grep -q "^ Permission is hereby granted, free of charge" "$work/copyright" ||
    fail "$name: copyright is not the DEP-5 form of LICENSE"
done
has "$tools" "usr/bin/od_pred"
has "$tools" "usr/share/man/man1/od_pred.1.gz"
lacks "$tools" "usr/(include|lib)/.*|usr/bin/od_pred_dask"
has "$dev" "usr/include/od_pred/od_pred.h"
has "$dev" "usr/include/od_pred/version.h"
has "$dev" "usr/lib/$triplet/libod_pred.a"
has "$dev" "usr/lib/$triplet/cmake/od_pred/od_pred-config.cmake"
has "$dev" "usr/lib/$triplet/pkgconfig/od_pred.pc"
lacks "$dev" "usr/bin/.*|usr/lib/python3/.*|usr/lib/libod_pred.a"
has "$py" "usr/bin/od_pred_dask"
has "$py" "usr/share/man/man1/od_pred_dask.1.gz"
has "$py" "usr/lib/python3/dist-packages/od_pred/py.typed"
lacks "$py" "usr/bin/od_pred|usr/include/.*|usr/lib/$triplet/.*"

# Dask and OpenCV's Python module come with the Python package only.
for d in "$tools" "$dev"; do
  deps=$(dpkg-deb --field "$d" Depends)
  if grep -qE "python3" <<<"$deps"; then fail "$(basename "$d") depends on Python: $deps"; fi
done
grep -q "python3-distributed" <<<"$(dpkg-deb --field "$py" Depends)" ||
  fail "python3-od-pred does not depend on python3-distributed"
grep -qE "libopencv-dev" <<<"$(dpkg-deb --field "$dev" Depends)" ||
  fail "libod-pred-dev does not depend on libopencv-dev"

# Each package alone.
for d in tools dev py all; do mkdir -p "$work/$d"; done
dpkg -x "$tools" "$work/tools"
dpkg -x "$dev" "$work/dev"
dpkg -x "$py" "$work/py"
for d in "$tools" "$dev" "$py"; do dpkg -x "$d" "$work/all"; done
mkdir -p "$work/caffe_root"
for root in tools all; do
  got=$(cd "$work" && "$work/$root/usr/bin/od_pred" --version) || fail "od_pred --version ($root) failed"
  [ "$got" = "od_pred $version" ] || fail "od_pred --version ($root) printed '$got'"
done
for root in py all; do
  got=$(cd "$work" && env -u PYTHONPATH PYTHONPATH="$work/$root/usr/lib/python3/dist-packages" \
    CAFFE_FRCNN="$work/caffe_root" /usr/bin/python3 -c \
    "import od_pred, sys; assert od_pred.__file__.startswith(sys.argv[1]), od_pred.__file__; print(od_pred.__version__)" \
    "$work/$root/") || fail "import od_pred ($root) failed"
  [ "$got" = "$version" ] || fail "od_pred.__version__ ($root) is '$got'"
  got=$(cd "$work" && env -u PYTHONPATH CAFFE_FRCNN="$work/caffe_root" "$work/$root/usr/bin/od_pred_dask" --version) ||
    fail "od_pred_dask --version ($root) failed"
  [ "$got" = "od_pred_dask $version" ] || fail "od_pred_dask --version ($root) printed '$got'"
done
# The development package alone: a program through find_package, and the
# same source through pkg-config's flags.
cmake -S "$src/tests/install_consumer" -B "$work/consumer" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$work/dev/usr" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the consumer project did not configure against libod-pred-dev"; }
cmake --build "$work/consumer" >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; fail "the consumer project did not build against libod-pred-dev"; }
out=$(cd "$work" && "$work/consumer/app" "$src/models/sample/model.yaml" "$src/samples/images/scene_01.jpg") ||
  fail "the consumer program failed"
[ "$(head -n 1 <<<"$out")" = "version $version" ] || fail "the consumer saw version '$(head -n 1 <<<"$out")'"
export PKG_CONFIG_PATH=$work/dev/usr/lib/$triplet/pkgconfig
[ "$(pkg-config --modversion od_pred)" = "$version" ] || fail "pkg-config reports another version"
g++ -std=c++17 -o "$work/app_pc" "$src/tests/install_consumer/main.cpp" $(pkg-config --cflags --libs od_pred) ||
  fail "the consumer does not build with pkg-config's flags"
unset PKG_CONFIG_PATH

# The same two builds with the development files of libod-pred-dev's
# Depends alone (and the compiler, cmake and pkg-config): every other
# package's headers, linker libraries, .pc and CMake files are hidden by an
# overlay of /usr in a mount namespace of its own, as on a machine where
# only the package and its dependencies were installed.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  mkdir -p "$work/usr_upper" "$work/usr_work"
  /usr/bin/python3 "$src/tests/dev_closure.py" --whiteout "$work/usr_upper" \
    "$(dpkg-deb --field "$dev" Depends)" build-essential cmake pkg-config
  grep -q "libdnnl-dev" <<<"$(dpkg-deb --field "$dev" Depends)" ||
    fail "libod-pred-dev does not depend on libdnnl-dev"
  unshare -m bash -euo pipefail -c '
    work=$1 src=$2 triplet=$3
    mount --make-rprivate /
    mount -t overlay overlay -o "lowerdir=/usr,upperdir=$work/usr_upper,workdir=$work/usr_work" /usr
    cmake -S "$src/tests/install_consumer" -B "$work/consumer_alone" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$work/dev/usr" >"$work/alone.log" 2>&1
    cmake --build "$work/consumer_alone" >>"$work/alone.log" 2>&1
    "$work/consumer_alone/app" "$src/models/sample/model.yaml" "$src/samples/images/scene_01.jpg" >>"$work/alone.log"
    export PKG_CONFIG_PATH=$work/dev/usr/lib/$triplet/pkgconfig
    g++ -std=c++17 -o "$work/app_pc_alone" "$src/tests/install_consumer/main.cpp" \
      $(pkg-config --cflags --libs od_pred) >>"$work/alone.log" 2>&1
  ' alone "$work" "$src" "$triplet" ||
    { tail -n 30 "$work/alone.log"; fail "the consumer does not build with libod-pred-dev and its Depends alone"; }
else
  echo "package_test: the build with libod-pred-dev's Depends alone is skipped (it needs root for a mount namespace)"
fi

# Manual pages: made from --help, naming the options.
for page in "$work/tools/usr/share/man/man1/od_pred.1.gz" "$work/py/usr/share/man/man1/od_pred_dask.1.gz"; do
  zcat "$page" | grep -q '^\.TH OD_PRED' || fail "$page is no manual page"
  zcat "$page" | grep -q -- 'merge_tiles\|local_workers' || fail "$page does not show the options"
done

# lintian: errors and warnings, bar the one README names and justifies.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps --test installs it)"
lintian --tag-display-limit 0 "$tools" "$dev" "$py" >"$work/lintian.txt" 2>&1 || true
if grep -E '^[EW]: ' "$work/lintian.txt" | grep -vE '^W: [^:]+: initial-upload-closes-no-bugs '; then
  fail "lintian reports the tags above"
fi
echo "package_test: passed"
