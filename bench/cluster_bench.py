"""Throughput of od_pred_dask across hosts that share no storage (images
shipped, files sent back) against `od_pred --workers 1`, each worker on one
processor of its own.

    cluster_bench.py --bin BUILD/bin --model FILE.yaml --img_dir DIR --out DIR
                     [--hosts 1,2,3] [--reps N] [--chunk N] [detector options]

The hosts are network namespaces on a bridge in a namespace of its own
(10.250.29.0/24; needs root): the client and the scheduler on processor 0,
worker host k on processor k (taskset), one worker process of one thread
each, in a mount namespace of its own where the client's folders are an
empty tmpfs. `od_pred --workers 1` runs on processor 1. Each configuration
runs `reps` times, the configurations in turn.

Columns:
- images/s (steady): images finished per second between the 10th image
  and the last, from the timestamps of the per-image log lines the client
  (od_pred: the program) writes, so the set-up of the cluster and of the
  networks is not in it;
- ratio: that over hosts x the od_pred figure;
- client CPU s/image: user + system CPU time of the od_pred_dask process
  over the images (od_pred: the whole program's);
- bytes/image: bytes the client's network interface sent and received
  (Dask's own traffic included) over the images.
Medians of the repetitions.
"""
import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "tests"))
from netns_hosts import BridgedHosts, sh  # noqa: E402

SUBNET = "10.250.29"
PORT = 8786
LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) INFO +(\d+)/(\d+) ")


def Hosts(workers):
    """Host 0 (the client, SUBNET.1) and worker hosts 1..workers (SUBNET.k+1)."""
    return BridgedHosts(f"odpb{os.getpid()}", SUBNET, [(str(n), n + 1) for n in range(workers + 1)])


def steady_rate(log_text):
    """Images per second between the 10th finished image and the last."""
    stamps = [datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S,%f")
              for m in map(LINE.match, log_text.splitlines()) if m]
    if len(stamps) < 12:
        raise RuntimeError(f"only {len(stamps)} per-image lines: too few images")
    seconds = (stamps[-1] - stamps[9]).total_seconds()
    return (len(stamps) - 10) / max(seconds, 1e-6)


def net_bytes(hosts):
    out = sh("ip", "netns", "exec", hosts.ns("0"), "sh", "-c",
             "cat /sys/class/net/eth0/statistics/tx_bytes /sys/class/net/eth0/statistics/rx_bytes")
    return sum(int(v) for v in out.stdout.split())


def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_timed(cmd, env):
    before = child_cpu()
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {done.stderr[-2000:]}")
    return done.stderr, child_cpu() - before


def worker_env(cache):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "CAFFE_FRCNN")}
    env["OD_PRED_CACHE"] = cache
    return env


def main():
    p = argparse.ArgumentParser(allow_abbrev=False)
    p.add_argument("--bin", required=True)
    p.add_argument("--model", required=True)
    p.add_argument("--img_dir", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--hosts", default="1,2,3")
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--chunk", help="od_pred_dask's --chunk (default: its adaptive size)")
    opts, dargs = p.parse_known_args()
    counts = [int(c) for c in opts.hosts.split(",")]
    dargs = ["--force_cpu", "1", *dargs]
    if os.geteuid() != 0:
        sys.exit("cluster_bench: network namespaces need root")
    if len(os.sched_getaffinity(0)) < max(counts) + 1:
        sys.exit(f"cluster_bench: needs {max(counts) + 1} processors")
    cpus = sorted(os.sched_getaffinity(0))
    build = os.path.normpath(os.path.join(opts.bin, os.pardir))
    client_env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"),
                      OD_PRED_CACHE=tempfile.mkdtemp())
    # The client's folders, hidden from the workers: images, model, results.
    hidden = tempfile.mkdtemp(prefix="od_pred-cluster-bench-")
    shutil.copytree(opts.img_dir, os.path.join(hidden, "imgs"))
    shutil.copytree(os.path.dirname(os.path.abspath(opts.model)), os.path.join(hidden, "model"))
    model = os.path.join(hidden, "model", os.path.basename(opts.model))
    images = os.path.join(hidden, "imgs")
    n_images = len([f for f in os.listdir(images) if f.endswith(".jpg")])
    in_bytes = sum(os.path.getsize(os.path.join(images, f)) for f in os.listdir(images))
    hosts = Hosts(max(counts))
    figures = {"od_pred --workers 1": [], **{n: [] for n in counts}}
    try:
        for _ in range(opts.reps):
            out = os.path.join(opts.out, "single")
            shutil.rmtree(out, ignore_errors=True)
            err, cpu = run_timed(["taskset", "-c", str(cpus[1]), os.path.join(opts.bin, "od_pred"),
                                  "--model", model, "--workers", "1", "--img_dir", images,
                                  "--pred_dir", out, *dargs], os.environ)
            figures["od_pred --workers 1"].append((steady_rate(err), cpu / n_images, 0))
            for n in counts:
                figures[n].append(cluster_run(hosts, n, cpus, hidden, model, images, n_images,
                                              dargs, opts, client_env))
    finally:
        hosts.remove()
        shutil.rmtree(hidden, ignore_errors=True)
    base = statistics.median(f[0] for f in figures["od_pred --workers 1"])
    print(f"Images: {n_images} ({in_bytes / n_images / 1024:.1f} KiB each on average); "
          f"processors: {len(cpus)}; medians of {opts.reps}\n")
    print("| run | worker hosts (1 CPU each) | images/s (steady) | ratio to hosts x od_pred "
          "| client CPU s/image | bytes/image |")
    print("|---|---:|---:|---:|---:|---:|")
    for key, rows in figures.items():
        rate = statistics.median(r[0] for r in rows)
        cpu = statistics.median(r[1] for r in rows)
        sent = statistics.median(r[2] for r in rows)
        hosts_n = 1 if isinstance(key, str) else key
        label = "`od_pred --workers 1`" if isinstance(key, str) else "`od_pred_dask`, shipped"
        print(f"| {label} | {hosts_n if not isinstance(key, str) else '-'} | {rate:.1f} "
              f"| {rate / (hosts_n * base):.2f} | {cpu:.4f} "
              f"| {'-' if isinstance(key, str) else f'{sent:.0f}'} |")


def cluster_run(hosts, n, cpus, hidden, model, images, n_images, dargs, opts, client_env):
    procs = []
    logs = tempfile.mkdtemp()

    def start(host, cpu, cmd, env, hide):
        prefix = ["ip", "netns", "exec", hosts.ns(host), "taskset", "-c", str(cpu)]
        if hide:
            prefix += ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                       'mount -t tmpfs tmpfs "$0" && exec "$@"', hidden]
        log = open(os.path.join(logs, f"{host}.log"), "w")
        procs.append(subprocess.Popen(prefix + cmd, env=env, stdout=log, stderr=log,
                                      start_new_session=True))

    try:
        start("0", cpus[0], [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host",
                             f"{SUBNET}.1", "--port", str(PORT), "--no-dashboard"],
              worker_env(""), False)
        for k in range(1, n + 1):
            start(str(k), cpus[k], [sys.executable, "-m", "distributed.cli.dask_worker",
                                    f"tcp://{SUBNET}.1:{PORT}", "--nthreads", "1", "--no-nanny",
                                    "--host", f"{SUBNET}.{k + 1}", "--no-dashboard"],
                  worker_env(os.path.join(hidden, "cache")), True)
        time.sleep(3)  # the workers connect; the client waits for them anyway
        out = os.path.join(opts.out, f"hosts{n}")
        shutil.rmtree(out, ignore_errors=True)
        before = net_bytes(hosts)
        err, cpu = run_timed(["ip", "netns", "exec", hosts.ns("0"), "taskset", "-c",
                              str(cpus[0]), os.path.join(opts.bin, "od_pred_dask"), "--model",
                              model, "--scheduler", f"tcp://{SUBNET}.1:{PORT}", "--img_dir",
                              images, "--pred_dir", out, "--progress", "off", *dargs,
                              *(["--chunk", opts.chunk] if opts.chunk else [])],
                             client_env)
        sent = net_bytes(hosts) - before
        return steady_rate(err), cpu / n_images, sent / n_images
    finally:
        for proc in procs:
            if proc.poll() is None:
                os.killpg(proc.pid, 9)
        for proc in procs:
            proc.wait(timeout=20)
        if not os.environ.get("KEEP_LOGS"):
            shutil.rmtree(logs, ignore_errors=True)
        else:
            print("logs in", logs, file=sys.stderr)


if __name__ == "__main__":
    main()
