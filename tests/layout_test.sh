# The shape of the source tree (docs/ARCHITECTURE.md, "Layers"): each folder
# of src/ includes only the folders below it, the public headers include no
# private one, the hosts reach the library through <od_pred/...> alone, and no
# public header shares its name with a private one.
#   layout_test.sh SOURCE_DIR
src=${1:?usage: layout_test.sh SOURCE_DIR}
. "$(dirname "$0")/shell_checks.sh"
cd "$src" || exit 1

# The layer of each folder of src/: a folder may include its own files and
# those of folders of a lower layer.
declare -A layer=([common]=0 [host]=1 [model]=1 [network]=1 [pipeline]=2 [postprocess]=2
                  [outputs]=3 [detector]=4 [run]=5)

# Quoted includes of the files below `$1`, as "file: included path".
quoted_includes() {
  grep -rHoE '^#include "[^"]+"' "$1" --include='*.h' --include='*.cpp' |
    sed -E 's/:#include "(.*)"$/: \1/'
}

for dir in src/*/; do
  folder=$(basename "$dir")
  own=${layer[$folder]-}
  if [ -z "$own" ]; then
    bad "src/$folder has no layer in layout_test.sh"
    continue
  fi
  upward=$(quoted_includes "$dir" | while read -r file path; do
    target=${path%%/*}
    [ "$target" = "$folder" ] && continue
    t=${layer[$target]-}
    if [ -z "$t" ] || [ "$t" -ge "$own" ]; then echo "$file $path"; fi
  done)
  if [ -z "$upward" ]; then ok; else bad "src/$folder includes a folder at or above it: $upward"; fi
done

# The public headers include public headers only.
private=$(quoted_includes include/od_pred)
if [ -z "$private" ]; then ok; else bad "public headers include private ones: $private"; fi

# The hosts' quoted includes are their own files, next to the includer.
for host in apps python; do
  outside=$(quoted_includes "$host" | while read -r file path; do
    [ -f "$(dirname "${file%:}")/$path" ] || echo "$file $path"
  done)
  if [ -z "$outside" ]; then ok; else bad "$host includes files outside itself: $outside"; fi
done

# No public header is named like a private one.
same=$(comm -12 <(find include/od_pred -name '*.h' -printf '%f\n' | sort -u) \
                <(find src -name '*.h' -printf '%f\n' | sort -u))
if [ -z "$same" ]; then ok; else bad "public and private headers share names: $same"; fi

# Every source path docs/ARCHITECTURE.md names exists. A backticked word
# with a slash is a source path when its first folder is one of the tree's
# (at the top, or below src/, src/run/, src/outputs/, src/network/,
# include/, python/ or tests/); it names a folder, a file, or a file
# without its suffix or with a glob. The first cells of a "file (below
# `FOLDER`)" table name files below FOLDER; a bare name after a path is in
# that path's folder.
bases=("" src/ src/run/ src/outputs/ src/network/ include/ python/ tests/)
names_something() {  # path relative to a base
  local base suffix
  for base in "${bases[@]}"; do
    for suffix in "" .h .cpp .py .sh .in .cmake; do
      compgen -G "$base$1$suffix" >/dev/null && return 0
    done
  done
  return 1
}
source_path() {  # whether the first folder of $1 is one of the tree's
  local base
  for base in "${bases[@]}"; do [ -d "$base${1%%/*}" ] && return 0; done
  return 1
}
doc=docs/ARCHITECTURE.md
missing=$({
grep -oE '`[^` ]+/[^` ]*`' "$doc" | tr -d '`' | sort -u | while read -r path; do
  case $path in *'<'* | *...* | *=* | /*) continue ;; esac
  source_path "$path" || continue
  names_something "${path%/}" || echo "$path"
done
awk '/^\| file \(below `[^`]+`\)/ { match($0, /`[^`]+`/); dir = substr($0, RSTART + 1, RLENGTH - 2); next }
     dir && /^\|/ { split($0, cell, "|"); print dir, cell[2]; next }
     { dir = "" }' "$doc" | while read -r dir cell; do
  folder=
  for name in $(grep -oE '`[^`]+`' <<<"$cell" | tr -d '`'); do
    case $name in */*) folder=$(dirname "$name")/ path=$dir$name ;; *) path=$dir$folder$name ;; esac
    compgen -G "$path.*" >/dev/null || echo "$path"
  done
done
} | sort -u | paste -sd ' ')
if [ -z "$missing" ]; then ok; else bad "$doc names paths that do not exist: $missing"; fi

finish layout
