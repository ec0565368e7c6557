// Images per second of parallel folder runs (--workers) against the
// sequential run on all the processors and on one, outputs as the options
// say (the benchmark runs them off), beside the machine's own scaling.
//
//   workers_bench --model FILE.yaml --img_dir DIR --pred_dir OUT
//                 [--workers 1,2,4,auto] [--reps N] [--backend auto|onednn|opencv]
//                 [detector options]
//
// Every detector is built as the command-line tool builds it (the model
// file's network files, --force_cpu 1 unless given) and started before any
// clock runs, so each timed pass is one folder run and nothing else:
// "--workers 1" is pred_file, the others the worker pool with that many
// detectors. When the process may use more than one processor, a child
// process of this program pinned to the first of them (as `taskset -c`
// pins a process) runs pred_file the same way: the one-processor row. The
// counts and the child's pass are run in turn, repetition by repetition,
// so a change of machine load falls on all of them. Before the first pass
// and after the last, the FMA loop of onednn_bench peak (fma_peak.h) runs
// on one thread and on one thread per usable processor.
//
// Prints one Markdown row per count: processors usable, workers, median
// seconds per pass, images/s, the speed-up over --workers 1 on the same
// processors, the efficiency (speed-up / workers), the images/s over
// processors x the one-processor row's, the process's processor time per
// image (user + system, all its threads), the FMA loop's all-thread
// GFLOP/s over processors x its one-thread figure (before / after the passes),
// and the peak resident memory of a child process of this program that
// starts the detectors of that count alone and runs one pass (VmHWM, start-up
// included; the children run one after the other, after the timed passes),
// also over the --workers 1 child's. The further detectors share the first
// one's weights as a folder run's workers do (od_pred::share_network_of).
// A second table says where each further worker's bytes go: per count,
// the child's peak, its growth over the --workers 1 child's per further
// worker, the part of that growth already resident once the detectors
// are started (VmRSS before the pass: each worker's network executor,
// OpenCV's per-worker parts), the oneDNN activation memory each of its detectors holds after
// the pass (dnnl_net::activation_bytes: the trunk's buffer pool, and the
// heads' where they run as a sequence), and the growth less that (the
// heads on the regions' rows, the proposal step, oneDNN's scratch,
// OpenCV's per-worker parts, the images in flight and the allocator's
// slack).
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "fma_peak.h"
#include "openmp_settings.h"
#include <od_pred/image_listing.h>
#include <od_pred/host/worker_count.h>
#include "common/stopwatch.h"
#include "network/caffe_net.h"
#include "network/onednn/dnnl_net.h"
#include <od_pred/folder_run.h>
#include <od_pred/log.h>
#include <od_pred/od_pred.h>
#include <od_pred/yaml_model_config.h>

namespace {

using namespace odp;

// The option that makes this program the one-processor child: it answers
// each line "pass" on standard input with one timed pass.
constexpr const char* CHILD_OPTION = "--one_processor_child";
// The option that makes this program a peak-memory child: it starts the
// detectors of one worker count (as many as `auto` picks for "auto") and
// runs one pass; its parent reads its peak resident memory.
constexpr const char* PEAK_OPTION = "--peak_child";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct pass_time {
  double wall = 0, cpu = 0;  // seconds
};

struct setup {
  std::string model, counts = "1,2,4,auto";
  int reps = 3;
  network_backend backend = network_backend::automatic;
  std::vector<std::string> dargs;    // detector options
  std::vector<std::string> forward;  // what the child is given
  bool child = false;
  std::string peak_child;  // the worker count of a peak-memory child
};

setup parse(const std::vector<std::string>& args) {
  setup s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == CHILD_OPTION) {
      s.child = true;
    } else if (a == PEAK_OPTION) {
      s.peak_child = bench::next_argument(args, i);
    } else if (a == "--workers") {
      s.counts = bench::next_argument(args, i);
    } else if (a == "--reps") {
      s.reps = std::max(1, std::stoi(bench::next_argument(args, i)));
    } else if (a == "--model") {
      s.model = bench::next_argument(args, i);
      s.forward.insert(s.forward.end(), {a, s.model});
    } else if (a == "--backend") {
      const std::string name = bench::next_argument(args, i);
      s.backend = network_backend_named(name);
      s.forward.insert(s.forward.end(), {a, name});
    } else {
      s.dargs.push_back(a);
      s.forward.push_back(a);
    }
  }
  if (s.model.empty()) throw std::invalid_argument("option --model FILE.yaml is required");
  return s;
}

// The detectors of a run, built and started as the command-line tool does.
struct bench_detectors {
  std::shared_ptr<yaml_model_config> config;
  std::vector<std::string> dargs;
  std::vector<std::unique_ptr<od_pred>> detectors;
  std::size_t images = 0;

  explicit bench_detectors(const setup& s) {
    config = std::make_shared<yaml_model_config>(yaml_model_config::from_file(s.model));
    dargs = s.dargs;
    dargs.insert(dargs.begin(), {"--force_cpu", "1"});
    dargs = with_network_files(std::move(dargs), *config);
  }

  // The first detector, its network made by --workers auto's rule, and
  // the count `auto` stands for on `cpus` processors.
  int auto_count(const setup& s, int cpus) {
    first(s);
    return auto_workers_for(*detectors[0], cpus);
  }

  void first(const setup& s) {
    if (!detectors.empty()) return;
    detectors.push_back(std::make_unique<od_pred>(config, dargs));
    detectors.back()->_backend = s.backend;
  }

  // The detectors, the further ones sharing the first one's weights as a
  // folder run's workers do.
  void start(const setup& s, int count) {
    first(s);
    detectors[0]->init_caffe();
    for (int i = static_cast<int>(detectors.size()); i < count; ++i) {
      detectors.push_back(std::make_unique<od_pred>(config, dargs));
      detectors.back()->_backend = s.backend;
      detectors.back()->share_network_of(*detectors[0]);
      detectors.back()->init_caffe();
    }
    const auto img_dir = detectors[0]->_args.text("img_dir");
    if (!img_dir) throw std::invalid_argument("option --img_dir DIR is required");
    images = list_jpg_names(*img_dir).size();
  }

  pass_time pass(int workers) {
    folder_run_settings settings;
    for (int i = 1; i < workers; ++i) settings.more_workers.push_back(detectors[static_cast<std::size_t>(i)].get());
    const double cpu = process_cpu_seconds();
    const stopwatch clock;
    if (workers == 1) detectors[0]->pred_file();
    else run_folder(*detectors[0], settings);
    return {clock.seconds(), process_cpu_seconds() - cpu};
  }
};

void quiet_log() {
  log::set_level(log::level::error);
  log::set_sink([](log::level, std::string_view msg) {
    std::fprintf(stderr, "workers_bench: %.*s\n", static_cast<int>(msg.size()), msg.data());
  });
}

// The child: one detector, an untimed pass, "ready", then a pass per line.
int run_child(const setup& s) {
  quiet_log();
  bench_detectors d(s);
  d.start(s, 1);
  d.pass(1);
  std::printf("ready %zu\n", d.images);
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "pass") throw std::invalid_argument(fmt::format("child: unknown request '{}'", line));
    const pass_time t = d.pass(1);
    std::printf("%.6f %.6f\n", t.wall, t.cpu);
    std::fflush(stdout);
  }
  return 0;
}

// The peak-memory child: the detectors of one count, one pass, done.
int run_peak_child(const setup& s) {
  quiet_log();
  bench_detectors d(s);
  const int count = s.peak_child == "auto" ? d.auto_count(s, usable_cpus()) : std::stoi(s.peak_child);
  d.start(s, count);
  // Resident memory with every detector started, before any pass.
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) std::printf("started_kb %s\n", line.substr(6).c_str());
  }
  d.pass(count);
  // The oneDNN activation memory the detectors hold after the pass (the
  // trunk's buffer pool, and the heads' where they run as a sequence).
  std::size_t pools = 0;
  for (const auto& det : d.detectors)
    if (det->_caffe_net && det->_caffe_net->runs_on_onednn() && det->_caffe_net->onednn_network())
      pools += det->_caffe_net->onednn_network()->activation_bytes();
  std::printf("pools_bytes %zu\n", pools);
  // VmHWM: the peak of this program's own image (ru_maxrss of its parent's
  // wait4 would count the pages of the parent it was forked from).
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) std::printf("peak_kb %s\n", line.substr(6).c_str());
  return 0;
}

// The peak resident memory (bytes, the VmHWM it reports) of a peak-memory
// child of this program for `count` workers, on the processors this
// process may use.
struct child_memory {
  double peak = 0, pools = 0, started = 0;  // bytes
};

child_memory child_peak_bytes(const std::vector<std::string>& forward, const std::string& count) {
  std::vector<std::string> args{"/proc/self/exe", PEAK_OPTION, count};
  args.insert(args.end(), forward.begin(), forward.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int from[2];
  if (pipe(from) != 0) throw std::runtime_error("no pipe for the peak-memory child");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("the peak-memory child cannot be started");
  if (pid == 0) {
    dup2(from[1], 1);
    close(from[0]), close(from[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(from[1]);
  std::FILE* answers = fdopen(from[0], "r");
  double kb = 0, pools = 0, started = 0;
  const bool read = answers && std::fscanf(answers, " started_kb %lf kB pools_bytes %lf peak_kb %lf", &started, &pools,
                                           &kb) == 3;
  if (answers) std::fclose(answers);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !read)
    throw std::runtime_error(fmt::format("the peak-memory child for {} workers failed", count));
  return {1024.0 * kb, pools, 1024.0 * started};
}

// This program again as the one-processor child, pinned to `cpu`, spoken
// to over two pipes.
class one_processor_child {
 public:
  one_processor_child(const std::vector<std::string>& forward, int cpu) {
    std::vector<std::string> args{"/proc/self/exe", CHILD_OPTION};
    args.insert(args.end(), forward.begin(), forward.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) throw std::runtime_error("no pipe for the one-processor child");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("the one-processor child cannot be started");
    if (pid_ == 0) {
      sched_setaffinity(0, sizeof one, &one);
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[0]), close(to[1]), close(from[0]), close(from[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    requests_ = fdopen(to[1], "w");
    answers_ = fdopen(from[0], "r");
    if (!requests_ || !answers_) throw std::runtime_error("the one-processor child's pipes cannot be opened");
  }

  ~one_processor_child() {
    if (requests_) std::fclose(requests_);
    if (answers_) std::fclose(answers_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  one_processor_child(const one_processor_child&) = delete;
  one_processor_child& operator=(const one_processor_child&) = delete;

  void wait_ready() {
    std::size_t images = 0;
    if (std::fscanf(answers_, " ready %zu", &images) != 1)
      throw std::runtime_error("the one-processor child ended before its first pass");
  }

  pass_time pass() {
    std::fputs("pass\n", requests_);
    std::fflush(requests_);
    pass_time t;
    if (std::fscanf(answers_, " %lf %lf", &t.wall, &t.cpu) != 2)
      throw std::runtime_error("the one-processor child ended during a pass");
    return t;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* requests_ = nullptr;
  std::FILE* answers_ = nullptr;
};

int first_usable_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) return c;
  return 0;
}

int run(const std::vector<std::string>& args) {
  const setup s = parse(args);
  if (s.child) return run_child(s);
  if (!s.peak_child.empty()) return run_peak_child(s);
  quiet_log();
  const int cpus = usable_cpus();
  std::unique_ptr<one_processor_child> child;
  if (cpus > 1) child = std::make_unique<one_processor_child>(s.forward, first_usable_cpu());

  struct row {
    std::string label;
    int cpus = 1, workers = 1;
    std::vector<pass_time> times;
    double peak = 0;  // bytes, of a child process of this count alone
    double pools = 0;  // bytes, its detectors' activation pools after its pass
    double started = 0;  // bytes resident with its detectors started, before the pass
  };
  std::vector<row> rows;
  if (child) rows.push_back({"1", 1, 1, {}});
  const std::size_t first_local = rows.size();
  bench_detectors d(s);
  int most = 1;
  {
    std::stringstream list(s.counts);
    for (std::string c; std::getline(list, c, ',');) {
      if (c == "auto") {
        const int n = d.auto_count(s, cpus);
        rows.push_back({fmt::format("auto ({})", n), cpus, n, {}});
      }
      else rows.push_back({c, cpus, std::stoi(c), {}});
      most = std::max(most, rows.back().workers);
    }
  }
  d.start(s, most);
  if (child) child->wait_ready();

  const bench::peak_figures fma_before = bench::measure_peak(cpus);
  for (std::size_t k = first_local; k < rows.size(); ++k) d.pass(rows[k].workers);  // untimed warm-up
  for (int r = 0; r < s.reps; ++r)
    for (std::size_t k = 0; k < rows.size(); ++k)
      rows[k].times.push_back(k < first_local ? child->pass() : d.pass(rows[k].workers));
  const bench::peak_figures fma_after = bench::measure_peak(cpus);
  // Peak memory: one child process per count, one after the other.
  double one_worker_peak = 0;
  for (std::size_t k = first_local; k < rows.size(); ++k) {
    const child_memory m = child_peak_bytes(s.forward, std::to_string(rows[k].workers));
    rows[k].peak = m.peak;
    rows[k].pools = m.pools;
    rows[k].started = m.started;
    if (rows[k].workers == 1) one_worker_peak = rows[k].peak;
  }

  const double images = static_cast<double>(d.images);
  const auto ips = [&](const row& w) {
    std::vector<double> wall;
    for (const auto& t : w.times) wall.push_back(t.wall);
    return images / median(wall);
  };
  double base = 0, one_cpu = child ? ips(rows[0]) : 0;
  for (const auto& w : rows)
    if (w.label == "1" && w.cpus == cpus) base = ips(w);
  if (!child) one_cpu = base;
  std::printf("| CPUs | --workers | images | s per pass (median of %d) | images/s | speed-up | efficiency "
              "| of CPUs x one processor | CPU ms per image | FMA loop: all / (CPUs x one) | peak MB "
              "| peak / --workers 1's |\n",
              s.reps);
  std::printf("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& w : rows) {
    std::vector<double> wall, cpu;
    for (const auto& t : w.times) wall.push_back(t.wall), cpu.push_back(t.cpu);
    const double rate = ips(w);
    const double up = w.cpus == cpus && base > 0 ? rate / base : 0;
    const std::string fma = w.cpus == 1 ? "1.00" : fmt::format("{:.2f} / {:.2f}", fma_before.scaling(), fma_after.scaling());
    const std::string peak = w.peak > 0 ? fmt::format("{:.0f}", w.peak / 1e6) : "-";
    const std::string peak_ratio =
        w.peak > 0 && one_worker_peak > 0 ? fmt::format("{:.2f}", w.peak / one_worker_peak) : "-";
    std::printf("| %d | %s | %zu | %.3f | %.1f | %s | %s | %.2f | %.1f | %s | %s | %s |\n", w.cpus, w.label.c_str(),
                d.images, median(wall), rate, up > 0 ? fmt::format("{:.2f}", up).c_str() : "-",
                up > 0 ? fmt::format("{:.2f}", up / w.workers).c_str() : "-",
                one_cpu > 0 ? rate / (w.cpus * one_cpu) : 0, 1e3 * median(cpu) / images, fma.c_str(), peak.c_str(),
                peak_ratio.c_str());
  }
  // Where each further worker's bytes go: its share of the peak's growth
  // over one worker's, against the activation pool each detector holds.
  const auto one = std::find_if(rows.begin(), rows.end(), [&](const row& w) { return w.cpus == cpus && w.workers == 1; });
  if (one != rows.end() && one->peak > 0) {
    std::printf("\n| --workers | peak MB | growth per further worker MB | of it at start-up MB "
                "| activation pools per worker MB | rest per further worker MB |\n|---|---:|---:|---:|---:|---:|\n");
    for (const auto& w : rows) {
      if (w.cpus != cpus || w.peak <= 0) continue;
      const double pools = w.pools / w.workers / 1e6;
      if (w.workers == 1) {
        std::printf("| %s | %.0f | - | - | %.1f | - |\n", w.label.c_str(), w.peak / 1e6, pools);
        continue;
      }
      const double growth = (w.peak - one->peak) / (w.workers - 1) / 1e6;
      const double at_start = (w.started - one->started) / (w.workers - 1) / 1e6;
      std::printf("| %s | %.0f | %.1f | %.1f | %.1f | %.1f |\n", w.label.c_str(), w.peak / 1e6, growth, at_start, pools,
                  growth - pools);
    }
  }
  std::printf("\nFMA loop (%s): %.0f GFLOP/s on one thread, %.0f on %d threads before the passes; %.0f and %.0f after.\n",
              fma_before.isa, fma_before.one, fma_before.all, cpus, fma_after.one, fma_after.all);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  odp::host::let_idle_openmp_threads_sleep(argv);  // as the command-line tool
  return odp::bench::run_main("workers_bench", argc, argv, run);
}
