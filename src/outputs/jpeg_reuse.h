#pragma once
// JPEG writing for outputs that write the same pixels more than once.
#include <filesystem>

#include <od_pred/image.h>

namespace odp {

// Writes `im` to `file` (a ".jpg" name) as a JPEG of the given quality,
// like write_jpeg, but keeps the last encoding made on this thread: when the
// next call brings the same pixels (compared in full) at the same quality,
// the kept bytes are written again instead of encoding anew. The label
// copies of one image (result, "_mark_all", "_mark_merge") hit this. As
// with write_jpeg, the file is written through write_file_replacing, and an
// image the encoder refuses or a failed write is a std::runtime_error naming
// the file.
void write_jpeg_reusing(const std::filesystem::path& file, const image& im, int quality);

}  // namespace odp
