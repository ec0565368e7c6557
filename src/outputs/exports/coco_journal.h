#pragma once
// The journal behind the exports of a resumable run (a COCO file, a COCO
// results list, an evaluation): one line per predicted image (its name,
// size and final table), appended and flushed as the run goes, next to the
// export's file. A resumed run reads it back so that images predicted by the
// interrupted run reach the exports with the same boxes and scores as in an
// uninterrupted run. Removed once the exports are complete.
#include <filesystem>
#include <map>
#include <string>

#include <od_pred/det.h>

#include "common/written_file.h"

namespace odp {

struct coco_journal_entry {
  int width = 0, height = 0;
  det_dict dets;
};

class coco_journal {
 public:
  // The journal beside the export file `coco_file` (coco_file + ".journal").
  // With `resume` the entries of an existing journal are read back and a
  // torn last line (no line end, or not readable) is cut off; otherwise the
  // journal starts empty. A resumed run without a journal (the earlier run
  // completed and removed it) takes the entries from the COCO file itself.
  // Either way the journal is a new file (its kept
  // lines written first) renamed to its name, so a link of that name is
  // replaced, not written through. Throws std::runtime_error naming the journal when
  // it cannot be read or opened.
  coco_journal(const std::filesystem::path& coco_file, bool resume);

  // Appends one image and flushes. Throws std::runtime_error naming the
  // journal when the line cannot be written.
  void record(const std::string& name, int width, int height, const det_dict& dets);

  // The latest entry of the image named `name`, or nothing.
  const coco_journal_entry* find(const std::string& name) const;

  // Closes and deletes the journal (errors ignored).
  void remove() noexcept;

  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
  written_file _out;
  std::map<std::string, coco_journal_entry> _entries;
};

}  // namespace odp
