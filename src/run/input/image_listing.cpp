// Listing the ".jpg" names of the image folder.
#include <od_pred/image_listing.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace odp {

namespace fs = std::filesystem;

// Supplies the image folder's path from the options and the names found directly in it, split by
// one suffix test into images and leftovers. Both listings share a single directory walk that
// takes a predicate, and they keep the order of the directory iterator, which is unspecified, so a
// caller that needs a fixed order has to sort.
std::string image_folder(const options_record& args) {
  auto dir = args.text("img_dir");
  if (!dir)
    throw std::invalid_argument("option img_dir is not set: the folder run needs an image folder");
  return *dir;
}

// Case-sensitive and by name alone: "a.JPG" fails, while a bare ".jpg" passes, and so does a
// folder called "x.jpg".
bool is_jpg_name(const std::string& name) {
  static const std::string suffix = ".jpg";
  return name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

namespace {

// The names of the folder's entries that `keep` accepts, in listing order.
template <class Keep>
std::vector<std::string> list_names(const std::string& img_dir, Keep keep) {
  auto fail = [&](const std::error_code& ec) {
    throw std::runtime_error(
        fmt::format("image folder '{}' cannot be listed: {}", img_dir, ec.message()));
  };
  std::error_code ec;
  fs::directory_iterator it(img_dir, ec);
  if (ec) fail(ec);
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end;) {
    std::string name = it->path().filename().string();
    if (keep(*it, name)) names.push_back(std::move(name));
    // The error_code overload lets a failure midway end in fail, with the folder's name, instead
    // of a filesystem_error.
    it.increment(ec);
    if (ec) fail(ec);
  }
  return names;
}

}  // namespace

std::vector<std::string> list_jpg_names(const std::string& img_dir) {
  return list_names(img_dir,
                    [](const fs::directory_entry&, const std::string& n) { return is_jpg_name(n); });
}

std::vector<std::string> list_skipped_names(const std::string& img_dir) {
  return list_names(img_dir, [](const fs::directory_entry& e, const std::string& n) {
    std::error_code ec;
    return !is_jpg_name(n) && !e.is_directory(ec);
  });
}

}  // namespace odp
