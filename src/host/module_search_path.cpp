/*
 * Keeps one process-wide list of module search path entries, and builds or prints such lists.
 * Rebuilding returns a new list and leaves the stored one alone until it is passed to the setter.
 */
#include <od_pred/host/module_search_path.h>

#include <utility>

#include <fmt/format.h>

namespace odp {
namespace {

std::vector<std::string>& search_path_store() {
  static std::vector<std::string> entries;
  return entries;
}

bool names_other_build(const std::string& entry) {
  return entry.find("caffe-bvlc") != std::string::npos ||
         entry.find("caffe-fast-rcnn") != std::string::npos;
}

}  // namespace

std::vector<std::string> rebuild_search_path(const std::string& root,
                                             const std::vector<std::string>& previous) {
  std::vector<std::string> out;
  out.reserve(previous.size() + 1);
  // Avoids a doubled slash: "/a" and "/a/" both give "/a/python", and an empty root gives the
  // relative "python".
  if (root.empty() || root.back() == '/')
    out.push_back(root + "python");
  else
    out.push_back(root + "/python");
  for (const auto& entry : previous)
    if (!names_other_build(entry)) out.push_back(entry);
  return out;
}

const std::vector<std::string>& module_search_path() { return search_path_store(); }
void set_module_search_path(std::vector<std::string> entries) {
  // Replaces the contents of the one store, so references returned earlier by module_search_path()
  // show the new entries.
  search_path_store() = std::move(entries);
}

std::string list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i)
    out += fmt::format("{}'{}'", i ? ", " : "", items[i]);
  return out + "]";
}

}  // namespace odp
