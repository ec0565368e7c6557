"""od_pred_dask on a real Dask cluster on 127.0.0.1 (a scheduler and two
worker processes started and stopped here) and on a local cluster: the
files equal those of the sequential run, also when a worker is killed in
the middle of the run or the run itself is killed and resumed; a
--detector subclass's hooks run on the workers."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

import od_pred
from dask_detectors import Marked

BUILD = Path(od_pred.__file__).resolve().parents[2]  # build/python/od_pred/__init__.py
DASK_RUN = BUILD / "bin/od_pred_dask"
CLI = BUILD / "bin/od_pred"
TESTS = Path(__file__).resolve().parent
OUTPUTS = ["--save_img", "True", "--save_label", "True"]

import distributed  # noqa: E402,F401  (scripts/install-deps installs it)
# The Dask client of this Python release starts its event loop the old way.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def worker_env():
    """The workers' environment: nothing points at the module or the test
    detectors; od_pred_dask ships those folders with its plugin."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "CAFFE_FRCNN")}
    return env


def client_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD / "python"), str(TESTS)]))


def wait_until(predicate, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Cluster:
    """A scheduler and worker processes (no nanny: a killed worker stays
    dead) on 127.0.0.1 at free ports."""

    def __init__(self, folder, workers=2):
        self.folder = folder
        self.address = f"tcp://127.0.0.1:{free_port()}"
        self.procs = []
        self.scheduler = self.start([
            "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
            "--port", self.address.rsplit(":", 1)[1], "--no-dashboard", "--idle-timeout", "300"],
            "scheduler")
        self.workers = [self.start(["distributed.cli.dask_worker", self.address, "--nthreads", "1",
                                    "--no-nanny", "--host", "127.0.0.1", "--no-dashboard",
                                    "--death-timeout", "60"], f"worker{n}")
                        for n in range(workers)]
        self.wait_for_workers(workers)

    def start(self, args, name):
        log = open(self.folder / f"{name}.log", "w")
        p = subprocess.Popen([sys.executable, "-m", *args], cwd=self.folder, env=worker_env(),
                             stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(p)
        return p

    def wait_for_workers(self, n):
        import distributed
        with distributed.Client(self.address, timeout="60s") as c:
            c.wait_for_workers(n, timeout=60)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


@pytest.fixture(scope="module")
def images(tmp_path_factory, source_dir):
    folder = tmp_path_factory.mktemp("run") / "imgs"
    folder.mkdir()
    for copy in range(3):
        for f in sorted((source_dir / "samples/images").glob("*.jpg")):
            shutil.copy(f, folder / f"{f.stem}_{copy}.jpg")
    (folder / "broken.jpg").write_bytes(b"\xff\xd8 not an image")
    return folder


@pytest.fixture(scope="module")
def model(source_dir):
    return source_dir / "models/sample/model.yaml"


@pytest.fixture(scope="module")
def sequential(images, model):
    """The command-line tool's sequential run: the files to equal."""
    out = images.parent / "seq"
    subprocess.run([CLI, "--model", model, "--force_cpu", "1", "--img_dir", images,
                    "--pred_dir", out, *OUTPUTS], check=True, capture_output=True, timeout=300)
    return out / "imgs"


@pytest.fixture(scope="module")
def marked_sequential(images, model):
    """pred_file of the test detector Marked, in this process."""
    out = images.parent / "marked_seq"
    config = od_pred.load_model_config(str(model))
    det = Marked(config, od_pred.with_network_files(
        ["--force_cpu", "1", "--img_dir", str(images), "--pred_dir", str(out), *OUTPUTS], config))
    det.pred_file()
    return out / "imgs"


@pytest.fixture(scope="module")
def cluster(images):
    folder = images.parent / "cluster"
    folder.mkdir()
    c = Cluster(folder)
    yield c
    c.stop()


def dask_command(model, images, out, *extra):
    return [DASK_RUN, "--model", model, "--force_cpu", "1", "--img_dir", images,
            "--pred_dir", out, *OUTPUTS, *extra]


def run_dask(model, images, out, *extra):
    done = subprocess.run(dask_command(model, images, out, *extra), env=client_env(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done


def files_of(save_dir):
    """What must equal between runs: detail.csv, the label files, the data
    files, the names of the result images and the tm.csv names in order."""
    def tree(sub):
        root = save_dir / sub
        return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*"))
                if p.is_file()}
    return {
        "detail.csv": (save_dir / "detail.csv").read_text(),
        "tm.csv names": [line.split(" ")[0]
                         for line in (save_dir / "tm.csv").read_text().splitlines()],
        "labels": tree("dataset_pred"),
        "data": tree("data_pred"),
        "result images": sorted(p.name for p in (save_dir / "images_pred").iterdir()),
        "summary lines": len((save_dir / "summary.txt").read_text().splitlines()),
        "temporary files": [p.name for p in save_dir.rglob("*") if ".tmp" in p.name],
    }


def pids_of(out):
    """image name -> the processes whose before_pred_file saw it."""
    seen = {}
    for p in Path(str(out) + "_pids").iterdir():
        name, pid = p.name.rsplit(".", 1)
        seen.setdefault(name, set()).add(int(pid))
    return seen


def test_a_cluster_run_equals_the_sequential_run(cluster, images, model, sequential, tmp_path):
    done = run_dask(model, images, tmp_path / "out", "--scheduler", cluster.address)
    assert files_of(tmp_path / "out/imgs") == files_of(sequential)
    assert "od_pred_dask: 31/31 images, " in done.stderr
    assert "Found 31 jpg files" in done.stderr
    assert any(line.endswith("Failed!") and "broken.jpg" in line
               for line in done.stderr.splitlines())


def test_detector_hooks_run_on_the_workers(cluster, images, model, marked_sequential, tmp_path):
    out = tmp_path / "out"
    run_dask(model, images, out, "--scheduler", cluster.address, "--detector",
             "dask_detectors:Marked", "--chunk", "3")
    assert files_of(out / "imgs") == files_of(marked_sequential)
    assert "hooked" in (out / "imgs/detail.csv").read_text()
    seen = pids_of(out)
    assert sorted(seen) == sorted(p.name for p in images.iterdir())
    workers = {p.pid for p in cluster.workers}
    assert set().union(*seen.values()) == workers  # both workers, nothing on the client


def test_a_worker_killed_mid_run_loses_nothing(images, model, marked_sequential, tmp_path):
    c = Cluster(tmp_path)
    try:
        out = tmp_path / "out"
        run = subprocess.Popen(
            dask_command(model, images, out, "--scheduler", c.address, "--detector",
                         "dask_detectors:SlowMarked", "--chunk", "2"),
            env=client_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        tm = out / "imgs/tm.csv"
        wait_until(lambda: tm.exists() and len(tm.read_text().splitlines()) >= 4, 120,
                   "the first records")
        victim = c.workers[0]
        victim.send_signal(signal.SIGKILL)
        victim.wait(timeout=20)
        _, err = run.communicate(timeout=300)
        assert run.returncode == 0, err[-3000:]
        lines_at_kill = [name for name, pids in pids_of(out).items() if victim.pid in pids]
        assert 0 < len(lines_at_kill) < 31  # the killed worker had done part of the run
        assert files_of(out / "imgs") == files_of(marked_sequential)
    finally:
        c.stop()


def test_a_killed_run_resumed_on_a_local_cluster_equals_the_sequential_run(
        images, model, marked_sequential, tmp_path):
    out = tmp_path / "out"
    run = subprocess.Popen(
        dask_command(model, images, out, "--local_workers", "2", "--detector",
                     "dask_detectors:SlowMarked", "--chunk", "1"),
        env=client_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    tm = out / "imgs/tm.csv"
    try:
        wait_until(lambda: tm.exists() and len(tm.read_text().splitlines()) >= 6, 120,
                   "the first records")
    finally:
        os.killpg(run.pid, signal.SIGKILL)  # the client and its local workers
        run.wait(timeout=20)
    done = run_dask(model, images, out, "--local_workers", "2", "--resume", "--detector",
                    "dask_detectors:Marked")
    kept = re.search(r"Resuming: (\d+) of 31 images are done already", done.stderr)
    assert kept and 5 <= int(kept.group(1)) < 31, done.stderr[-3000:]
    assert files_of(out / "imgs") == files_of(marked_sequential)


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stop_signal_ends_the_run_with_its_reports_and_resume_goes_on(
        images, model, marked_sequential, tmp_path, stop):
    out = tmp_path / "out"
    run = subprocess.Popen(
        dask_command(model, images, out, "--local_workers", "2", "--detector",
                     "dask_detectors:SlowMarked", "--chunk", "1", "--progress", "off"),
        env=client_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        start_new_session=True)
    tm = out / "imgs/tm.csv"
    try:
        wait_until(lambda: tm.exists() and len(tm.read_text().splitlines()) >= 5, 120,
                   "the first records")
        run.send_signal(stop)
        _, err = run.communicate(timeout=120)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait(timeout=20)
    why = f"the run was stopped by {stop.name} (signal {int(stop)})"
    assert run.returncode == 128 + stop, err[-3000:]
    assert err.rstrip().endswith(f"od_pred_dask: {why}; --resume continues it"), err[-3000:]
    last = (out / "imgs/summary.txt").read_text().splitlines()[-1]
    ended = re.fullmatch(rf"Run ended early after (\d+) of 31 images: {re.escape(why)}", last)
    assert ended and 4 <= int(ended.group(1)) < 31, last
    assert len(tm.read_text().splitlines()) == 1 + int(ended.group(1))  # the header, a line each
    run_dask(model, images, out, "--local_workers", "2", "--resume", "--detector",
             "dask_detectors:Marked")
    assert files_of(out / "imgs") == files_of(marked_sequential)


def test_a_local_cluster_run_equals_the_sequential_run(images, model, sequential, tmp_path):
    run_dask(model, images, tmp_path / "out", "--local_workers", "2")
    assert files_of(tmp_path / "out/imgs") == files_of(sequential)


def test_the_exports_of_a_local_cluster_run_equal_the_sequential_runs(images, model, tmp_path,
                                                                      source_dir):
    truth = tmp_path / "gt"  # the ground truth of every copy but scene_01_2.jpg
    truth.mkdir()
    for copy in range(3):
        for f in sorted((source_dir / "samples/annotations").glob("*.xml")):
            if f"{f.stem}_{copy}" != "scene_01_2":
                shutil.copy(f, truth / f"{f.stem}_{copy}.xml")
    exports = ["--voc_compat", "--html", "--eval", truth]
    subprocess.run([CLI, "--model", model, "--force_cpu", "1", "--img_dir", images,
                    "--pred_dir", tmp_path / "seq", *OUTPUTS, *exports,
                    "--coco", tmp_path / "seq.json", "--coco_results", tmp_path / "seq_res.json"],
                   check=True, capture_output=True, timeout=300)
    run_dask(model, images, tmp_path / "out", "--local_workers", "2", *exports,
             "--coco", tmp_path / "out.json", "--coco_results", tmp_path / "out_res.json")
    seq, out = tmp_path / "seq/imgs", tmp_path / "out/imgs"
    # VOC lists, labelmap and <filename> elements are in the label tree.
    assert files_of(out) == files_of(seq)
    assert (tmp_path / "out.json").read_bytes() == (tmp_path / "seq.json").read_bytes()
    assert (tmp_path / "out_res.json").read_bytes() == (tmp_path / "seq_res.json").read_bytes()
    evaluation = (out / "eval.txt").read_text()
    assert evaluation == (seq / "eval.txt").read_text()
    assert "Images evaluated: 29\n" in evaluation
    assert "Images without annotation (2): " in evaluation
    thumbs = sorted(p.name for p in (seq / "report_files/thumbs").iterdir())
    assert len(thumbs) == 30
    assert sorted(p.name for p in (out / "report_files/thumbs").iterdir()) == thumbs
    page = (out / "report.html").read_text()
    assert all(name in page for name in ("scene_01_0.jpg", "broken.jpg"))


def test_an_error_on_a_worker_ends_the_run_with_the_ended_early_summary(cluster, images, model,
                                                                        tmp_path):
    out = tmp_path / "out"
    done = subprocess.run(dask_command(model, images, out, "--scheduler", cluster.address,
                                       "--detector", "dask_detectors:Exploding"),
                          env=client_env(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 1
    assert "od_pred_dask: error: cannot take scene_02_1.jpg" in done.stderr
    last = (out / "imgs/summary.txt").read_text().splitlines()[-1]
    assert re.fullmatch(r"Run ended early after \d+ of 31 images: ValueError: cannot take "
                        r"scene_02_1\.jpg", last), last


def help_entry(text, name):
    """The entry of `name` in the "host options:" part of a help text:
    invocation and description on one line, whitespace collapsed."""
    lines = text.split("\nhost options:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    start = next(i for i, line in enumerate(lines)
                 if line.startswith(f"  {name} ") or line == f"  {name}")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("  -")),
               len(lines))
    return " ".join(" ".join(lines[start:end]).split())


def test_the_help_of_a_shared_host_option_is_the_command_line_tools():
    cli = subprocess.run([CLI, "--help"], capture_output=True, text=True, timeout=60)
    dask = subprocess.run([DASK_RUN, "--help"], env=client_env(), capture_output=True, text=True,
                          timeout=120)
    assert cli.returncode == 0 and dask.returncode == 0, cli.stderr + dask.stderr
    shared = [name for name, _, _ in od_pred.host_option_texts()]
    assert {"--model", "--resume", "--coco", "--eval", "--version"} <= set(shared)
    for name in shared:
        assert help_entry(dask.stdout, name) == help_entry(cli.stdout, name), name
    assert "ground truth: Pascal VOC annotation files named after the images" in \
        help_entry(dask.stdout, "--eval")
    # --progress is each program's own: a bar in od_pred, a line here.
    assert "progress bar" in help_entry(cli.stdout, "--progress")
    assert help_entry(dask.stdout, "--progress") == \
        "--progress on|off the progress line on standard error (default on)"


@pytest.mark.parametrize("extra, words", [
    ([], "give one of --scheduler ADDRESS or --local_workers N"),
    (["--local_workers", "2", "--scheduler", "tcp://127.0.0.1:1"], "give one of"),
    (["--local_workers", "0"], "argument --local_workers: invalid value '0'"),
    (["--local_workers", "2", "--chunk", "x"], "argument --chunk: invalid value 'x'"),
    (["--local_workers", "2", "--detector", "nomodule"], "is not MODULE:CLASS"),
    (["--local_workers", "2", "--detector", "no_such_module:X"],
     "module 'no_such_module' cannot be imported"),
    (["--local_workers", "2", "--detector", "dask_detectors:os"], "no subclass of od_pred.od_pred"),
    (["--local_workers", "2", "--log_level", "loud"], "argument --log_level: unknown level"),
    (["--local_workers", "2", "--conf_thresh", "x"], "argument --conf_thresh"),
])
def test_usage_errors(images, model, tmp_path, extra, words):
    done = subprocess.run([DASK_RUN, "--model", model, "--img_dir", images, "--pred_dir",
                           tmp_path, *extra], env=client_env(), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 2, done.stderr
    assert words in done.stderr
    assert not (tmp_path / "imgs").exists()


def test_names_the_reports_or_exports_cannot_hold_fail_alone_on_a_local_cluster(
        source_dir, model, tmp_path):
    images = tmp_path / "imgs"
    images.mkdir()
    sample = source_dir / "samples/images/scene_01.jpg"
    names = [b"good.jpg", b"bad\xff.jpg", b"esc\x1b[31m.jpg", b"two\nlines.jpg"]
    for name in names:
        shutil.copy(sample, os.path.join(bytes(images), name))
    for exports, failed in (([], 2), (["--coco", str(tmp_path / "c.json")], 3)):
        out = tmp_path / f"out{len(exports)}"
        done = subprocess.run(dask_command(model, images, out, "--local_workers", "1", *exports),
                              env=client_env(), capture_output=True, timeout=300)
        assert done.returncode == 0, done.stderr[-3000:]
        lines = done.stderr.splitlines()
        assert sum(line.endswith(b"Failed!") for line in lines) == failed, done.stderr[-3000:]
        assert b"\x1b" not in done.stderr
        assert any(b"esc\\x1b[31m.jpg" in line and line.endswith(b"Failed!") for line in lines)
        tm = (out / "imgs/tm.csv").read_bytes().splitlines()
        predicted = sorted(line.split(b" ")[0] for line in tm[1:])
        assert predicted == ([b"bad\xff.jpg", b"good.jpg"] if not exports else [b"good.jpg"])


def test_a_shared_storage_run_equals_the_sequential_run_and_leaves_no_probe(
        images, model, sequential, tmp_path):
    run_dask(model, images, tmp_path / "out", "--local_workers", "2", "--shared_storage")
    assert files_of(tmp_path / "out/imgs") == files_of(sequential)
    assert not [p for p in images.iterdir() if p.name.startswith(".od_pred-probe")]
    assert not [p for p in (tmp_path / "out/imgs").iterdir() if p.name.startswith(".od_pred")]


def test_files_a_save_override_writes_itself_reach_the_client(images, model, tmp_path):
    out = tmp_path / "out"
    run_dask(model, images, out, "--local_workers", "1", "--detector", "dask_detectors:OwnWriter")
    written = sorted(p.name for p in (out / "imgs/own").iterdir())
    assert len(written) == 30 and all(n.endswith(".jpg.txt") for n in written)
