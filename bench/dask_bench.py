"""Images per second of od_pred_dask on a local cluster against the
single-process folder run, outputs as the options say (the benchmark runs
them off).

    dask_bench.py --bin BUILD/bin --model FILE.yaml --img_dir DIR --pred_dir OUT
                  [--local_workers 1,2,4] [--reps N] [detector options]

Two kinds of passes, run in turn repetition by repetition so that a change
of machine load falls on every configuration:

- a folder run with every network started (the warm pass): for the single
  process pred_file (the C++ folder run of the od_pred command) of a
  detector in a process of its own that stays up between passes; for
  od_pred_dask one folder run of its own
  code on a local cluster that is up and whose workers hold their
  detectors. The detector, the clusters and the plugins are made before
  the clocks run, and each configuration has one untimed pass first, so
  every process is as warm as the others;
- the whole command, start-up included: `od_pred --model ...` and
  `od_pred_dask --local_workers N --model ...` as processes, from start to
  exit (interpreter, cluster, networks, the run, shutdown).

Prints one Markdown table: processors usable, configuration, images,
median seconds of the warm pass, images/s, speed-up over the single
process, efficiency (speed-up / worker processes), median seconds of the
whole command.
"""
import argparse
import importlib
import os
import statistics
import subprocess
import sys
import time


def import_dask_runner(bin_dir):
    """The module od_pred.dask: from the search path, or from the build
    tree whose programs are in `bin_dir` (<build>/python beside
    <build>/bin)."""
    os.environ.setdefault("CAFFE_FRCNN", os.path.abspath(bin_dir))
    try:
        return importlib.import_module("od_pred.dask")
    except ImportError:
        sys.path.append(os.path.join(os.path.abspath(bin_dir), os.pardir, "python"))
        return importlib.import_module("od_pred.dask")


# The heap thresholds od_pred_dask's workers set (keep_freed_memory), as
# the environment gives them to a process from its start.
WORKER_HEAP = {"MALLOC_MMAP_THRESHOLD_": str(32 << 20), "MALLOC_TRIM_THRESHOLD_": str(64 << 20)}


def timed(cmd, env=None):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   env=dict(os.environ, **(env or {})))
    return time.perf_counter() - start


class SingleProcess:
    """The single process: a process of its own (so that no thread of the
    clusters' clients competes with it) holding one detector with its
    network, which runs pred_file, the folder run of the od_pred command,
    each time it is asked and answers with the seconds it took."""

    def __init__(self, bin_dir, model, dargs, env=None):
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--serve_single", bin_dir, model, *dargs],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, **(env or {})))

    def run(self):
        self.proc.stdin.write("run\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def serve_single(bin_dir, model, dargs):
    import_dask_runner(bin_dir)
    import od_pred
    config = od_pred.load_model_config(model)
    det = od_pred.od_pred(config, od_pred.with_network_files(dargs, config))
    det.init_caffe()
    for _ in sys.stdin:
        start = time.perf_counter()
        det.pred_file()
        print(time.perf_counter() - start, flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--serve_single":
        return serve_single(sys.argv[2], sys.argv[3], sys.argv[4:])
    p = argparse.ArgumentParser(allow_abbrev=False)
    p.add_argument("--bin", required=True)
    p.add_argument("--model", required=True)
    p.add_argument("--local_workers", default="1,2,4")
    p.add_argument("--reps", type=int, default=3)
    opts, dargs = p.parse_known_args()
    counts = [int(c) for c in opts.local_workers.split(",")]
    dargs = ["--force_cpu", "1", *dargs]
    dask_path = os.path.join(opts.bin, "od_pred_dask")
    runner = import_dask_runner(opts.bin)
    import distributed
    import logging
    logging.basicConfig(level=logging.ERROR)
    logging.getLogger("distributed").setLevel(logging.ERROR)

    cpus = len(os.sched_getaffinity(0))
    load_before = os.getloadavg()
    warm = {"single": []}
    whole = {"single": []}
    clusters = {}
    for n in counts:
        host, rest = runner.parse_host_options(["--model", opts.model, "--local_workers", str(n),
                                                *dargs])
        od_pred, det, detector_dir = runner.make_detector(host, rest)
        cluster = distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                           dashboard_address=None, silence_logs=logging.ERROR)
        client = distributed.Client(cluster)
        # Untimed first run: the workers make their detectors.
        runner.folder_run(client, od_pred, det, host, rest, detector_dir, plugin=True)
        clusters[n] = (cluster, client, od_pred, det, host, rest, detector_dir)
        warm[n], whole[n] = [], []
    img_dir = clusters[counts[0]][3]._args.img_dir
    images = len([f for f in os.listdir(img_dir) if f.endswith(".jpg")])

    singles = {"single": SingleProcess(opts.bin, opts.model, dargs),
               "heap": SingleProcess(opts.bin, opts.model, dargs, WORKER_HEAP)}
    for single in singles.values():
        single.run()  # untimed
    warm["heap"], whole["heap"] = [], []
    for _ in range(opts.reps):
        for key, single in singles.items():
            warm[key].append(single.run())
        for n in counts:
            cluster, client, od_pred, det, host, rest, detector_dir = clusters[n]
            start = time.perf_counter()
            runner.folder_run(client, od_pred, det, host, rest, detector_dir, plugin=False)
            warm[n].append(time.perf_counter() - start)
    for single in singles.values():
        single.close()
    for n in counts:
        cluster, client = clusters[n][:2]
        client.close()
        cluster.close()
    for _ in range(opts.reps):
        command = [os.path.join(opts.bin, "od_pred"), "--model", opts.model, *dargs]
        whole["single"].append(timed(command))
        whole["heap"].append(timed(command, WORKER_HEAP))
        for n in counts:
            whole[n].append(timed([sys.executable, dask_path, "--model", opts.model,
                                   "--local_workers", str(n), "--log_level", "error", *dargs]))
    load_after = os.getloadavg()

    base = images / statistics.median(warm["single"])
    same_heap = images / statistics.median(warm["heap"])
    print(f"| CPUs | run | worker processes | images | s per warm pass (median of {opts.reps}) "
          f"| images/s | speed-up | efficiency | speed-up, same heap thresholds "
          f"| s per whole command (median of {opts.reps}) |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    rows = [("single", "single process (pred_file, the run of `od_pred`)", 1),
            ("heap", "single process, the workers' heap thresholds", 1)]
    rows += [(n, f"`od_pred_dask --local_workers {n}`", n) for n in counts]
    for key, label, procs in rows:
        s = statistics.median(warm[key])
        ips = images / s
        up = ips / base
        print(f"| {cpus} | {label} | {procs} | {images} | {s:.3f} | {ips:.1f} | {up:.2f} "
              f"| {up / procs:.2f} | {ips / same_heap:.2f} "
              f"| {statistics.median(whole[key]):.2f} |")
    print(f"\nLoad average (1 min) before / after: {load_before[0]:.1f} / {load_after[0]:.1f}")


if __name__ == "__main__":
    main()
