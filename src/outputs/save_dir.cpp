// Result folder path rule and creation.
#include "outputs/save_dir.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace odp {

namespace fs = std::filesystem;

std::pair<std::string, std::string> split_path(const std::string& path) {
  const auto cut = path.rfind('/');
  if (cut == std::string::npos) return {"", path};
  std::string head = path.substr(0, cut + 1);
  std::string tail = path.substr(cut + 1);
  const auto last_kept = head.find_last_not_of('/');
  if (last_kept != std::string::npos) head.erase(last_kept + 1);
  return {head, tail};
}

std::string pred_save_dir_path(const std::optional<std::string>& pred_dir,
                               const std::optional<std::string>& img_dir) {
  if (!pred_dir)
    throw std::invalid_argument("option pred_dir is not set: the folder run needs a result folder");
  if (!img_dir) return *pred_dir;
  auto paths = split_path(*img_dir);
  // A folder given with trailing separators splits to an empty last
  // component; the head has lost all of them, so one more split suffices.
  if (paths.second.empty()) paths = split_path(paths.first);
  if (paths.second == "." || paths.second == "..") {
    // The folder's own name, so that the result folder stays below pred_dir.
    std::error_code ec;
    fs::path real = fs::canonical(*img_dir, ec);
    if (ec) real = fs::absolute(*img_dir, ec).lexically_normal();
    std::string text = real.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    paths.second = split_path(text).second;  // empty for the root folder
  }
  return (fs::path(*pred_dir) / paths.second).string();
}

void make_save_dir(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (ec)
    throw std::runtime_error(
        fmt::format("result folder '{}' cannot be created: {}", dir, ec.message()));
}

}  // namespace odp
