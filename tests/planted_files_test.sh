#!/usr/bin/env bash
# A link or special file planted under the name of any file a folder run
# writes, or a link in place of one of its folders, is replaced by the run's
# own file or folder, never written through: what the links point to stays
# as it was. Usage: planted_files_test.sh PATH_TO_OD_PRED
set -u
bin=$1
root=$(cd "$(dirname "$0")/.." && pwd)
model=$root/models/sample/model.yaml
source "$(dirname "$0")/shell_checks.sh"

mkdir -p "$tmp/cam01" "$tmp/outside"
cp "$root/samples/images/scene_01.jpg" "$tmp/cam01/"
run() {  # extra options...
  "$bin" --model "$model" --force_cpu 1 --img_dir "$tmp/cam01" --pred_dir "$tmp/pred" \
    --save_img True --save_mark True --save_label True --coco "$tmp/pred/coco.json" \
    --voc_compat --html "$@" >"$tmp/out" 2>&1
}

# A first run names every file; the table is every file it leaves and the
# fixed names a run uses while it goes (journal, fragments, lists).
run || { bad "first run failed"; cat "$tmp/out"; }
mapfile -t files < <(cd "$tmp/pred" && find . -type f | sed 's|^\./||' | sort)
files+=(coco.json.journal cam01/report_files/page_1.part cam01/report_files/page_2.part
  dataset_pred/ImageSets/Main/default.txt.tmp coco.json.tmp coco.json.images.tmp
  coco.json.annotations.tmp)
[ "${#files[@]}" -gt 12 ] && ok || bad "first run wrote only ${#files[@]} files"

for kind in link dangling fifo devfull; do
  for f in "${files[@]}"; do
    for resume in "" --resume; do
      # What a refused run left planted must not meet the next case.
      if [ -n "${target:-}" ] && { [ -L "$target" ] || [ -p "$target" ]; }; then rm -f "$target"; fi
      target="$tmp/pred/$f"
      mkdir -p "$(dirname "$target")"
      rm -f "$target" "$tmp/outside/new"
      printf 'keep' >"$tmp/outside/victim"
      case $kind in
        link) ln -s "$tmp/outside/victim" "$target" ;;
        dangling) ln -s "$tmp/outside/new" "$target" ;;
        fifo) mkfifo "$target" ;;
        devfull) ln -s /dev/full "$target" ;;
      esac
      timeout 120 bash -c "$(declare -f run); bin='$bin' model='$model' tmp='$tmp' run $resume"
      status=$?
      if [ "$status" -ne 0 ]; then
        # Resuming reads the earlier run's files back: a planted special
        # file, dangling link or foreign content there is refused by name,
        # before anything is written.
        if [ -n "$resume" ] && [ "$status" -eq 1 ] && grep -qF "$target'" "$tmp/out"; then
          [ "$(cat "$tmp/outside/victim")" = keep ] && [ ! -e "$tmp/outside/new" ] && ok ||
            bad "$kind at $f ($resume): written through"
          continue
        elif [ "$f" = coco.json ] && [ "$status" -eq 2 ] && grep -q "argument --coco: .* is a" "$tmp/out"; then
          ok  # an export target that is no regular file: refused before the run
          continue
        else
          bad "$kind at $f ($resume): status $status"; sed 's/^/    /' "$tmp/out"; continue
        fi
      fi
      [ "$(cat "$tmp/outside/victim")" = keep ] && [ ! -e "$tmp/outside/new" ] && ok ||
        bad "$kind at $f ($resume): written through"
      # A resumed run does not write again what it finds done (an image's
      # files), so there the planted file may stay, unread and unwritten.
      if [ -z "$resume" ] && { [ -e "$target" ] || [ -L "$target" ]; }; then
        # A file of the run's own replaced the planted one, or the name is
        # a fixed temporary name the run does not use (left as it was).
        if [ -L "$target" ] || [ -p "$target" ]; then
          case $f in *.tmp|*.part) ok ;; *) bad "$kind at $f ($resume): still planted" ;; esac
        else ok; fi
      fi
    done
  done
done

# A link in place of one of the run's folders: replaced by a folder, so
# nothing lands in the folder it points to.
for d in cam01/images_pred cam01/data_pred cam01/images_mark_all cam01/dataset_pred \
  cam01/dataset_pred/Annotations cam01/dataset_mark_merge/ImageSets cam01/report_files \
  cam01/report_files/thumbs; do
  rm -rf "$tmp/pred/$d" "$tmp/elsewhere"
  mkdir -p "$tmp/elsewhere" "$(dirname "$tmp/pred/$d")"
  ln -s "$tmp/elsewhere" "$tmp/pred/$d"
  if ! run; then bad "link at folder $d: run failed"; sed 's/^/    /' "$tmp/out"; continue; fi
  [ -z "$(ls -A "$tmp/elsewhere")" ] && ok || bad "link at folder $d: written through"
  [ -d "$tmp/pred/$d" ] && [ ! -L "$tmp/pred/$d" ] && ok || bad "link at folder $d: still a link"
done

finish "planted files"
