#include <od_pred/host/process_args.h>

#include <utility>

namespace odp {
namespace {

std::vector<std::string>& process_args_store() {
  // A host that never reports its arguments still has one (empty) program
  // name, so "the arguments without the program name" is always defined.
  static std::vector<std::string> args{""};
  return args;
}

}  // namespace

const std::vector<std::string>& process_args() { return process_args_store(); }
void set_process_args(std::vector<std::string> args) {
  if (args.empty()) args.emplace_back();
  process_args_store() = std::move(args);
}

}  // namespace odp
