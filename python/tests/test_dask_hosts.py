"""od_pred_dask across hosts that share no storage: network namespaces on
a bridge made here (a scheduler-and-client host and worker hosts, each
worker in its own mount namespace where the client's folder is hidden
under an empty tmpfs). The images, the model and the --detector module
exist only on the client's host. Traffic goes only to the namespaces' own
addresses (10.250.28.0/24, on a bridge in a namespace of its own) and
loopback. Needs root (CI runs as root); skipped with the reason otherwise.
Every wait is bounded; everything is torn down."""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import od_pred
from netns_hosts import BridgedHosts, sh

BUILD = Path(od_pred.__file__).resolve().parents[2]
DASK_RUN = BUILD / "bin/od_pred_dask"
CLI = BUILD / "bin/od_pred"
TESTS = Path(__file__).resolve().parent
OUTPUTS = ["--save_img", "True", "--save_label", "True", "--save_mark", "True"]
SUBNET = "10.250.28"
PORT = 8786
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


def Hosts(workers):
    """Namespaces NAME-br (the bridge), NAME-c (10.250.28.1) and NAME-wN
    (10.250.28.N+1)."""
    return BridgedHosts(f"odp{os.getpid()}", SUBNET,
                        [("c", 1)] + [(f"w{n}", n + 1) for n in range(1, workers + 1)])


@pytest.fixture(scope="module")
def hosts():
    if os.geteuid() != 0:
        pytest.skip("network and mount namespaces need root (CI runs the tests as root)")
    try:
        h = Hosts(workers=3)
    except (subprocess.CalledProcessError, FileNotFoundError, OSError) as e:
        detail = getattr(e, "stderr", "") or str(e)
        pytest.skip(f"network namespaces cannot be made here: {detail.strip()}")
    yield h
    h.remove()


@pytest.fixture(scope="module")
def client_side(tmp_path_factory, source_dir):
    """The client's folder (hidden from the workers): the images (with one
    that does not decode), the model and the detector module."""
    root = tmp_path_factory.mktemp("client")
    images = root / "imgs"
    images.mkdir()
    for copy in range(2):
        for f in sorted((source_dir / "samples/images").glob("*.jpg")):
            shutil.copy(f, images / f"{f.stem}_{copy}.jpg")
    (images / "broken.jpg").write_bytes(b"\xff\xd8 not an image")
    model = root / "model"
    shutil.copytree(source_dir / "models/sample", model)
    modules = root / "mods"
    modules.mkdir()
    shutil.copy(TESTS / "host_detectors.py", modules / "hidden_detectors.py")
    return root


@pytest.fixture(scope="module")
def sequential(client_side):
    """od_pred --workers 1: the files to equal."""
    out = client_side / "seq"
    subprocess.run([CLI, "--model", client_side / "model/model.yaml", "--force_cpu", "1",
                    "--workers", "1", "--img_dir", client_side / "imgs", "--pred_dir", out,
                    *OUTPUTS], check=True, capture_output=True, timeout=300)
    return out / "imgs"


class Cluster:
    """A scheduler on the client's host and workers on worker hosts, each
    worker in a mount namespace of its own where the client's folder is an
    empty tmpfs."""

    def __init__(self, hosts, hidden, logs):
        self.hosts, self.hidden, self.logs = hosts, hidden, logs
        self.address = f"tcp://{SUBNET}.1:{PORT}"
        self.procs = []
        self.scheduler = self.start("c", [sys.executable, "-m", "distributed.cli.dask_scheduler",
                                          "--host", f"{SUBNET}.1", "--port", str(PORT),
                                          "--no-dashboard"], "scheduler")
        self.workers = {}

    def start(self, host, command, name, env=None, hide=False):
        prefix = ["ip", "netns", "exec", self.hosts.ns(host)]
        if hide:
            prefix += ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                       'mount -t tmpfs tmpfs "$0" && exec "$@"', str(self.hidden)]
        log = open(self.logs / f"{name}.log", "w")
        p = subprocess.Popen(prefix + command, stdout=log, stderr=subprocess.STDOUT,
                             env=env or worker_env(), start_new_session=True)
        self.procs.append(p)
        return p

    def add_worker(self, n, **env):
        """Worker n on host wN; `env` adds to its environment."""
        environment = {**worker_env(), "OD_PRED_CACHE": str(self.hidden / f"cache{n}"), **env}
        self.workers[n] = self.start(
            f"w{n}", [sys.executable, "-m", "distributed.cli.dask_worker", self.address,
                      "--nthreads", "1", "--no-nanny", "--host", f"{SUBNET}.{n + 1}",
                      "--no-dashboard", "--death-timeout", "20"],
            f"worker{n}", environment, hide=True)
        return self.workers[n]

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
        for p in self.procs:
            p.wait(timeout=20)


def worker_env():
    return {k: v for k, v in os.environ.items()
            if k not in ("PYTHONPATH", "CAFFE_FRCNN", "OD_PRED_CACHE")}


@pytest.fixture
def cluster(hosts, client_side, tmp_path):
    c = Cluster(hosts, client_side, tmp_path)
    yield c
    c.stop()


def client_command(hosts, client_side, out, *extra):
    return ["ip", "netns", "exec", hosts.ns("c"), DASK_RUN, "--model",
            client_side / "model/model.yaml", "--scheduler", f"tcp://{SUBNET}.1:{PORT}",
            "--force_cpu", "1", "--img_dir", client_side / "imgs", "--pred_dir", out, *OUTPUTS,
            *extra]


def client_env(client_side):
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD / "python"),
                                                         str(client_side / "mods")]))


def start_client(hosts, client_side, out, *extra):
    return subprocess.Popen(client_command(hosts, client_side, out, *extra),
                            env=client_env(client_side), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


def finish(run, seconds=240):
    try:
        _, err = run.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        _, err = run.communicate(timeout=20)
        raise AssertionError(f"the client did not end within {seconds} s: {err[-3000:]}")
    return run.returncode, err


def wait_until(predicate, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def wait_for_line(run, words, seconds):
    """The first line of the client's standard error holding `words`
    within `seconds` ("" when none came)."""
    end = time.monotonic() + seconds
    pending = ""
    while time.monotonic() < end:
        ready, _, _ = select.select([run.stderr], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        chunk = os.read(run.stderr.fileno(), 65536).decode(errors="replace")
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split("\n")
        for line in lines:
            if words in line:
                return line
    return ""


def lines_of(path):
    return len(path.read_text().splitlines()) if path.exists() else 0


def files_of(save_dir):
    """Every file below the result folder; of the reports, the columns that
    are no timings (tm.csv: the names in order)."""
    out = {}
    for p in sorted(save_dir.rglob("*")):
        rel = str(p.relative_to(save_dir))
        if p.is_dir() or rel in ("summary.txt", "run_record.json"):
            continue
        data = p.read_bytes()
        if rel == "tm.csv":
            data = [line.split(b" ")[0] for line in data.splitlines()]
        out[rel] = data
    out["summary lines"] = len((save_dir / "summary.txt").read_text().splitlines())
    return out


def test_without_shared_storage_the_files_equal_od_pred(hosts, cluster, client_side,
                                                        sequential, tmp_path):
    cluster.add_worker(1)
    cluster.add_worker(2)
    code, err = finish(start_client(hosts, client_side, tmp_path / "out", "--detector",
                                    "hidden_detectors:Slow", "--chunk", "1"))
    assert code == 0, err[-3000:]
    assert files_of(tmp_path / "out/imgs") == files_of(sequential)
    assert "od_pred_dask: 21/21 images" in err


def test_a_worker_that_cannot_set_up_is_retired_and_named(hosts, cluster, client_side,
                                                          sequential, tmp_path):
    cluster.add_worker(1)
    run = start_client(hosts, client_side, tmp_path / "out", "--detector",
                       "hidden_detectors:Slow", "--chunk", "1")
    wait_until(lambda: lines_of(tmp_path / "out/imgs/tm.csv") >= 3, 120, "the first records")
    cluster.add_worker(2, OD_PRED_CACHE="/proc/no-cache-here")  # cannot store the model
    code, err = finish(run)
    assert code == 0, err[-3000:]
    warning = [line for line in err.splitlines() if "is retired" in line]
    assert len(warning) == 1, err[-3000:]
    assert f"worker tcp://{SUBNET}.3:" in warning[0] and "/proc/no-cache-here" in warning[0]
    assert files_of(tmp_path / "out/imgs") == files_of(sequential)


def test_no_worker_can_set_up_ends_the_run_with_the_cause(hosts, cluster, client_side, tmp_path):
    cluster.add_worker(1, OD_PRED_CACHE="/proc/no-cache-here")
    code, err = finish(start_client(hosts, client_side, tmp_path / "out"), 120)
    assert code == 1
    last = err.splitlines()[-1]
    assert last.startswith("od_pred_dask: error: no worker can set up: ") and \
        "/proc/no-cache-here" in last and last.count("od_pred_dask:") == 1, last


def test_a_worker_killed_mid_image_loses_nothing(hosts, cluster, client_side, sequential,
                                                 tmp_path):
    cluster.add_worker(1)
    cluster.add_worker(2)
    run = start_client(hosts, client_side, tmp_path / "out", "--detector",
                       "hidden_detectors:Slow", "--chunk", "1")
    wait_until(lambda: lines_of(tmp_path / "out/imgs/tm.csv") >= 6, 120, "the first records")
    os.killpg(cluster.workers[1].pid, signal.SIGKILL)  # busy: every image takes 0.2 s
    code, err = finish(run)
    assert code == 0, err[-3000:]
    names = [line.split(" ")[0]
             for line in (tmp_path / "out/imgs/tm.csv").read_text().splitlines()[1:]]
    assert len(names) == len(set(names)) == 20  # written once each (broken.jpg has no line)
    assert files_of(tmp_path / "out/imgs") == files_of(sequential)


def test_every_worker_gone_is_said_within_the_bound(hosts, cluster, client_side, tmp_path):
    cluster.add_worker(1)
    run = start_client(hosts, client_side, tmp_path / "out", "--detector",
                       "hidden_detectors:Slow", "--chunk", "1", "--stall_seconds", "3")
    try:
        wait_until(lambda: lines_of(tmp_path / "out/imgs/tm.csv") >= 3, 120, "the first records")
        os.killpg(cluster.workers[1].pid, signal.SIGKILL)
        line = wait_for_line(run, "no worker is connected", 15)
        assert "no worker is connected to the scheduler at " in line, line
        assert re.search(r"; \d+ images? waiting$", line.strip()), line
    finally:
        os.killpg(run.pid, signal.SIGKILL)
        run.communicate(timeout=20)


def test_a_killed_scheduler_is_one_line_and_resume_completes(hosts, client_side, sequential,
                                                             tmp_path):
    out = tmp_path / "out"
    first = Cluster(hosts, client_side, tmp_path)
    try:
        first.add_worker(1)
        run = start_client(hosts, client_side, out, "--detector", "hidden_detectors:Slow",
                           "--chunk", "1")
        wait_until(lambda: lines_of(out / "imgs/tm.csv") >= 4, 120, "the first records")
        os.killpg(first.scheduler.pid, signal.SIGKILL)
        code, err = finish(run, 60)
    finally:
        first.stop()
    assert code == 1
    assert "Traceback" not in err, err
    errors = [line for line in err.splitlines() if line.startswith("od_pred_dask: error")]
    assert errors == [f"od_pred_dask: error: lost the scheduler at tcp://{SUBNET}.1:{PORT}"], \
        err[-3000:]
    last = (out / "imgs/summary.txt").read_text().splitlines()[-1]
    assert last.endswith(f"lost the scheduler at tcp://{SUBNET}.1:{PORT}"), last

    (tmp_path / "again").mkdir()
    second = Cluster(hosts, client_side, tmp_path / "again")
    try:
        second.add_worker(2)
        second.add_worker(3)
        code, err = finish(start_client(hosts, client_side, out, "--resume"))
    finally:
        second.stop()
    assert code == 0, err[-3000:]
    assert files_of(out / "imgs") == files_of(sequential)


def test_shared_storage_refuses_a_worker_that_does_not_see_the_folders(hosts, cluster,
                                                                       client_side, tmp_path):
    cluster.add_worker(1)
    code, err = finish(start_client(hosts, client_side, tmp_path / "out", "--shared_storage"),
                       120)
    assert code == 1
    last = err.splitlines()[-1]
    assert last.startswith("od_pred_dask: error: no worker can set up: host ") and \
        f"(tcp://{SUBNET}.2:" in last and f"does not see the folder '{client_side}/imgs'" in last, \
        last
    assert not [p for p in (client_side / "imgs").iterdir() if p.name.startswith(".od_pred")]


def test_a_cut_link_is_said_within_the_bound(hosts, cluster, client_side, tmp_path):
    cluster.add_worker(1)
    run = start_client(hosts, client_side, tmp_path / "out", "--detector",
                       "hidden_detectors:Slow", "--chunk", "1", "--stall_seconds", "2")
    try:
        wait_until(lambda: lines_of(tmp_path / "out/imgs/tm.csv") >= 3, 120, "the first records")
        sh("ip", "-n", hosts.ns("w1"), "link", "set", "eth0", "down")
        line = wait_for_line(run, "no image finished", 10)
        assert re.fullmatch(r"od_pred_dask: no image finished for \d+ s; 1 worker connected, "
                            r"1 with a detector; \d+ images waiting", line.strip()), line
    finally:
        sh("ip", "-n", hosts.ns("w1"), "link", "set", "eth0", "up")
        os.killpg(run.pid, signal.SIGKILL)
        run.communicate(timeout=20)


def test_a_run_without_workers_says_so_and_goes_on_when_one_joins(hosts, cluster, client_side,
                                                                  sequential, tmp_path):
    run = start_client(hosts, client_side, tmp_path / "out", "--stall_seconds", "2")
    line = wait_for_line(run, "no worker is connected", 60)
    assert line.strip() == (f"od_pred_dask: no worker is connected to the scheduler at "
                            f"tcp://{SUBNET}.1:{PORT}; 21 images waiting"), line
    cluster.add_worker(1)
    code, err = finish(run)
    assert code == 0, err[-3000:]
    assert files_of(tmp_path / "out/imgs") == files_of(sequential)
