/*
 * Keeps two process-wide text lists, the module search path and the program arguments, and offers
 * helpers to rebuild the path, quiet logging and print a list. Each list lives in a function-local
 * static, created on first use; the getters return references to it, so a later set call changes
 * what earlier callers see. The lists have no lock of their own.
 */
#include "detector/startup.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <opencv2/core/utils/logger.hpp>

namespace odp {
namespace {

std::vector<std::string>& search_path_store() {
  static std::vector<std::string> entries;
  return entries;
}

std::vector<std::string>& process_args_store() {
  // A host that never reports its arguments still has one (empty) program
  // name, so "the arguments without the program name" is always defined.
  static std::vector<std::string> args{""};
  return args;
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
  // Exactly one slash joins the parts: "/net" and "/net/" both give "/net/python", while an empty
  // root gives the relative "python".
  if (root.empty() || root.back() == '/')
    out.push_back(root + "python");
  else
    out.push_back(root + "/python");
  for (const auto& entry : previous)
    if (!names_other_build(entry)) out.push_back(entry);
  return out;
}

void silence_network_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The last argument makes setenv replace a value the environment already holds.
    setenv("GLOG_minloglevel", "3", 1);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  });
}

const std::vector<std::string>& module_search_path() { return search_path_store(); }
void set_module_search_path(std::vector<std::string> entries) {
  search_path_store() = std::move(entries);
}

const std::vector<std::string>& process_args() { return process_args_store(); }
void set_process_args(std::vector<std::string> args) {
  // An empty list becomes one empty text, so element 0, the program name, exists after every call.
  if (args.empty()) args.emplace_back();
  process_args_store() = std::move(args);
}

std::string list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  // Items go between the quotes unescaped, and an empty list gives "[]".
  for (std::size_t i = 0; i < items.size(); ++i)
    out += fmt::format("{}'{}'", i ? ", " : "", items[i]);
  return out + "]";
}

}  // namespace odp
