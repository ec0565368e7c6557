#pragma once
// File plumbing shared by the image and label outputs: the result folder,
// output folders, file names, JPEG writing and text files.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <od_pred/image.h>

namespace odp {

// The result folder of the current folder run. Throws std::runtime_error
// naming `operation` when no run has set it (empty `save_dir`).
std::filesystem::path result_folder(const std::string& save_dir, const std::string& operation);

// Creates `dir` with all missing parents unless a folder of that name
// exists. Throws std::runtime_error naming the folder when it cannot be
// created, also when a file of that name is in the way.
void ensure_folder(const std::filesystem::path& dir);

// Creates `dir`, a folder below the result folder `result` (created with
// ensure_folder when missing), and every missing folder between them, so that nothing is written
// outside the result folder: a symbolic link (or other non-folder that is a
// link) in place of any of these folders is replaced by a new folder, never
// followed. Throws std::runtime_error naming the folder when a file is in
// the way or a folder cannot be created.
void ensure_folder_in(const std::filesystem::path& result, const std::filesystem::path& dir);

// `name` without its extension, split at its last dot the way os.path.splitext
// does: dots leading the last path component do not start an extension
// ("a.b.jpg" -> "a.b", ".hidden" -> ".hidden", "x." -> "x").
std::string name_without_extension(const std::string& name);

// Checks what every image output needs: a non-empty image and a non-empty
// file name. Throws std::invalid_argument naming `operation` and the name.
void require_image(const image& im, const std::string& im_name, const std::string& operation);

// Writes `bytes` as the whole content of `file`, replacing an existing file
// (or a symbolic link) of that name without opening it. The bytes go to a new
// temporary file in the same folder (written_file: O_EXCL, O_NOFOLLOW, a short
// name unique to the process), which is renamed to
// `file` only once every byte is written and the file is closed, so a write
// that fails leaves no partial file under the final name; the temporary file
// is removed. Throws std::runtime_error "cannot write <what> '<file>': <reason>"
// with the system's text for the failure (no space left on device, a folder
// of that name, ...).
void write_file_replacing(const std::filesystem::path& file, std::string_view bytes,
                          const char* what);

// The encoding of `im` in the format that the extension of `file` names, as
// OpenCV's image writer would choose it, with the JPEG quality parameter.
// An image the encoder refuses (a type it cannot encode) and a name without
// a known extension are a std::runtime_error naming the file.
std::vector<unsigned char> encode_image(const std::filesystem::path& file, const image& im,
                                        int quality);

// Encodes `im` (a JPEG for a ".jpg" name) at the given quality and writes it
// to `file` with write_file_replacing. Every failure, of the encoder or of
// the write, is a std::runtime_error naming the file.
void write_jpeg(const std::filesystem::path& file, const image& im, int quality);

}  // namespace odp
