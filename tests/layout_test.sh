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

finish layout
