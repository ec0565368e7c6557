#pragma once
// File plumbing shared by the image and label outputs: the result folder,
// output folders, file names, JPEG writing and text files.
#include <filesystem>
#include <fstream>
#include <string>

#include <od_pred/image.h>

namespace odp {

// The result folder of the current folder run. Throws std::runtime_error
// naming `operation` when no run has set it (empty `save_dir`).
std::filesystem::path result_folder(const std::string& save_dir, const std::string& operation);

// Creates `dir` with all missing parents unless a folder of that name
// exists. Throws std::runtime_error naming the folder when it cannot be
// created, also when a file of that name is in the way.
void ensure_folder(const std::filesystem::path& dir);

// `name` without its extension, split at its last dot the way os.path.splitext
// does: dots leading the last path component do not start an extension
// ("a.b.jpg" -> "a.b", ".hidden" -> ".hidden", "x." -> "x").
std::string name_without_extension(const std::string& name);

// Checks what every image output needs: a non-empty image and a non-empty
// file name. Throws std::invalid_argument naming `operation` and the name.
void require_image(const image& im, const std::string& im_name, const std::string& operation);

// Writes `im` with OpenCV's image writer at the given JPEG quality. The
// writer's own success result is ignored; an exception from the writer (an
// image type it cannot encode, a name without a known extension) becomes a
// std::runtime_error naming the file.
void write_jpeg(const std::filesystem::path& file, const image& im, int quality);

// Opens `file` for writing as text, replacing an existing file. Throws
// std::runtime_error naming the file when it cannot be opened.
std::ofstream open_text_file(const std::filesystem::path& file, const char* what);

// Flushes and closes `out`; throws std::runtime_error naming the file when
// anything written to it failed.
void close_text_file(std::ofstream& out, const std::filesystem::path& file, const char* what);

}  // namespace odp
