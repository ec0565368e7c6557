"""Images per second of od_pred_dask on a local cluster against the
single-process folder run, outputs as the options say (the benchmark runs
them off).

    dask_bench.py --bin BUILD/bin --model FILE.yaml --img_dir DIR --pred_dir OUT
                  [--local_workers 1,2,4] [--reps N] [detector options]

Two kinds of passes, run in turn repetition by repetition so that a change
of machine load falls on every configuration:

- a folder run with every network started (the warm run): the single
  process is workers_bench --workers 1 (pred_file, as the od_pred command
  runs it); od_pred_dask is one folder run of its own code on a local
  cluster that is up and whose workers hold their detectors (the cluster
  and the plugin are made before the clocks run, once per worker count);
- the whole command, start-up included: `od_pred --model ...` and
  `od_pred_dask --local_workers N --model ...` as processes, from start to
  exit (interpreter, cluster, networks, the run, shutdown).

Prints one Markdown table: processors usable, configuration, images,
median seconds of the warm pass, images/s, speed-up over the single
process, efficiency (speed-up / worker processes), median seconds of the
whole command.
"""
import argparse
import importlib.machinery
import importlib.util
import os
import re
import statistics
import subprocess
import sys
import time


def load_dask_runner(path):
    loader = importlib.machinery.SourceFileLoader("od_pred_dask", path)
    spec = importlib.util.spec_from_loader("od_pred_dask", loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules["od_pred_dask"] = module
    loader.exec_module(module)
    # Its plugin and task travel to the workers by value: the workers
    # cannot import the program by name.
    import cloudpickle
    cloudpickle.register_pickle_by_value(module)
    return module


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return time.perf_counter() - start


def single_process_pass(bin_dir, model, dargs):
    """Seconds of one warm pred_file, from workers_bench's own table."""
    out = subprocess.run([os.path.join(bin_dir, "workers_bench"), "--model", model,
                          "--workers", "1", "--reps", "1", *dargs],
                         check=True, capture_output=True, text=True).stdout
    row = [line for line in out.splitlines() if re.match(r"\| \d+ \| 1 \|", line)][0]
    return float(row.split("|")[4])


def main():
    p = argparse.ArgumentParser(allow_abbrev=False)
    p.add_argument("--bin", required=True)
    p.add_argument("--model", required=True)
    p.add_argument("--local_workers", default="1,2,4")
    p.add_argument("--reps", type=int, default=3)
    opts, dargs = p.parse_known_args()
    counts = [int(c) for c in opts.local_workers.split(",")]
    dargs = ["--force_cpu", "1", *dargs]
    dask_path = os.path.join(opts.bin, "od_pred_dask")
    runner = load_dask_runner(dask_path)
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

    single_process_pass(opts.bin, opts.model, dargs)  # warm-up
    for _ in range(opts.reps):
        warm["single"].append(single_process_pass(opts.bin, opts.model, dargs))
        for n in counts:
            cluster, client, od_pred, det, host, rest, detector_dir = clusters[n]
            start = time.perf_counter()
            runner.folder_run(client, od_pred, det, host, rest, detector_dir, plugin=False)
            warm[n].append(time.perf_counter() - start)
    for n in counts:
        cluster, client = clusters[n][:2]
        client.close()
        cluster.close()
    for _ in range(opts.reps):
        whole["single"].append(timed([os.path.join(opts.bin, "od_pred"), "--model", opts.model,
                                      *dargs]))
        for n in counts:
            whole[n].append(timed([sys.executable, dask_path, "--model", opts.model,
                                   "--local_workers", str(n), "--log_level", "error", *dargs]))
    load_after = os.getloadavg()

    base = images / statistics.median(warm["single"])
    print(f"| CPUs | run | worker processes | images | s per warm pass (median of {opts.reps}) "
          f"| images/s | speed-up | efficiency | s per whole command (median of {opts.reps}) |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    rows = [("single", "single process (pred_file, as `od_pred`)", 1)]
    rows += [(n, f"`od_pred_dask --local_workers {n}`", n) for n in counts]
    for key, label, procs in rows:
        s = statistics.median(warm[key])
        ips = images / s
        up = ips / base
        print(f"| {cpus} | {label} | {procs} | {images} | {s:.3f} | {ips:.1f} | {up:.2f} "
              f"| {up / procs:.2f} | {statistics.median(whole[key]):.2f} |")
    print(f"\nLoad average (1 min) before / after: {load_before[0]:.1f} / {load_after[0]:.1f}")


if __name__ == "__main__":
    main()
