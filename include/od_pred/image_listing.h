#pragma once
// The images of a folder run: the image folder option and its ".jpg" names.
#include <string>
#include <vector>

#include <od_pred/option_value.h>

namespace odp {

// The option img_dir; throws std::invalid_argument naming the option when
// it is not set.
std::string image_folder(const options_record& args);

// True when `name` ends with ".jpg" exactly (".JPG" and ".jpeg" do not).
bool is_jpg_name(const std::string& name);

// The names (without folder) of the entries of `img_dir` that end with
// ".jpg", in the order the directory listing returns them. Entries are not
// sorted and not tested for being regular files. Throws std::runtime_error
// naming the folder when it cannot be listed.
std::vector<std::string> list_jpg_names(const std::string& img_dir);

// The names of the folder's entries that the ".jpg" rule leaves out
// ("a.JPG", "b.png", "notes.txt"), folders not counted, in listing order.
// Throws like list_jpg_names.
std::vector<std::string> list_skipped_names(const std::string& img_dir);

}  // namespace odp
