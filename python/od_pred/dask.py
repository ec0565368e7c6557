# mypy: allow-untyped-calls
"""The folder run of od_pred spread over the workers of a Dask cluster: the
program od_pred_dask (main), its options in HOST_OPTIONS (and
od_pred_dask --help; the options od_pred has too take its help texts).

Every Dask worker loads the detector once (a worker plugin) and predicts
chunks of image names, writing each image's outputs into the result folder
itself (on several machines that folder must be a shared mount, at the same
path). The records of the images come back to this process, whose folder
run session writes tm.csv, detail.csv, summary.txt and the exports in
listing order, exactly as the od_pred command does. A chunk lost with a
worker runs again elsewhere and rewrites the same files.

Exit status of main(): 0 done, 2 usage error, 1 any other error.

The plugin and the task travel to the workers by value (cloudpickle), so a
worker needs neither this package nor the --detector module on its search
path beforehand: the plugin adds the folders they were found in. For that
reason the functions that run on workers import od_pred when called.
"""
from __future__ import annotations

import argparse
import ctypes
import functools
import importlib
import logging
import math
import os
import sys
import textwrap
import threading
import time
import types
import uuid
from typing import (TYPE_CHECKING, Any, Callable, Iterable, Mapping, NamedTuple, NoReturn,
                    Optional, Sequence, TextIO, cast)

import distributed

if TYPE_CHECKING:
    import od_pred

PROG = "od_pred_dask"
PLUGIN_NAME = "od_pred-detector"
# Tasks of at least this many seconds, so that Dask's cost per task
# (scheduling, transfer of the records) stays small beside the work.
TASK_SECONDS = 0.1
FIRST_CHUNK = 2        # images per task before any time is known
TASKS_PER_WORKER = 2   # tasks queued per worker: the next one is there when one ends
PROGRESS_SECONDS = 1.0
LOG_LEVELS = {"debug": logging.DEBUG, "info": logging.INFO, "error": logging.ERROR}


class UsageError(Exception):
    """A bad or missing host option; the message names it."""


def whole_number(text: str) -> int:
    """`text` as a whole number of at least 1 (argparse type)."""
    if not text.isdigit() or int(text, 10) < 1:
        raise argparse.ArgumentTypeError(
            f"invalid value '{text}' (a whole number of at least 1)")
    return int(text, 10)


class HostOption(NamedTuple):
    name: str
    metavar: Optional[str]  # None: a switch without a value
    help: str
    parse: Optional[Callable[[str], int]] = None  # argparse type of the value
    default: Optional[str] = None


class SharedOption(NamedTuple):
    """A host option of od_pred too: its value name and help are od_pred's
    (od_pred.host_option_texts(), the texts of od_pred --help)."""
    name: str
    default: Optional[str] = None


# The host options, the one list the parser, the usage line and the help
# are made from (through host_options()); every other option goes to the
# detector's parser.
HOST_OPTIONS: tuple[HostOption | SharedOption, ...] = (
    SharedOption("--model"),
    HostOption("--scheduler", "ADDRESS", "use the running Dask cluster whose scheduler is at "
               "ADDRESS (for instance tcp://10.0.0.5:8786)"),
    HostOption("--local_workers", "N", "start a local cluster of N worker processes, one thread "
               "each, for the length of the run", whole_number),
    HostOption("--detector", "MODULE:CLASS", "a subclass of od_pred.od_pred to predict with, "
               "hooks included, on every worker; MODULE must be importable there (the folder "
               "this process found it in is added to the workers' module search path)"),
    HostOption("--chunk", "N", "images per task (default: chosen from the measured time per "
               f"image so that a task takes at least {TASK_SECONDS} s)", whole_number),
    SharedOption("--resume"),
    SharedOption("--coco"),
    SharedOption("--coco_results"),
    SharedOption("--coco_gt"),
    SharedOption("--voc_compat"),
    SharedOption("--html"),
    SharedOption("--eval"),
    # Not od_pred's --progress, a bar drawn only where standard error is a
    # terminal: here a line of counts (Progress), wherever standard error goes.
    HostOption("--progress", "on|off", "the progress line on standard error (default on)",
               default="on"),
    SharedOption("--log_level", default="info"),
    SharedOption("--backend", default="auto"),
    SharedOption("--precision", default="fp32"),
    SharedOption("--version"),
)

# The host options that set the detector's network attributes (option,
# attribute); the detector refuses a value it does not know, naming it.
NETWORK_OPTIONS = (("backend", "_backend"), ("precision", "_precision"))


@functools.lru_cache(maxsize=None)
def host_options() -> tuple[HostOption, ...]:
    """HOST_OPTIONS with the value names and help of the shared options
    filled in from od_pred (imported here, when a parser or help is made)."""
    import od_pred
    texts = {name: (metavar, text) for name, metavar, text in od_pred.host_option_texts()}
    return tuple(HostOption(o.name, *texts[o.name], default=o.default)
                 if isinstance(o, SharedOption) else o for o in HOST_OPTIONS)


# Where the help puts the descriptions.
HELP_COLUMN = 26


class HostParser(argparse.ArgumentParser):
    """argparse with its errors raised as UsageError."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def host_parser() -> argparse.ArgumentParser:
    p = HostParser(prog=PROG, add_help=False, allow_abbrev=False)
    for o in host_options():
        if o.metavar is None:
            p.add_argument(o.name, action="store_true")
        elif o.parse is None:
            p.add_argument(o.name, default=o.default)
        else:
            p.add_argument(o.name, type=o.parse, default=o.default)
    p.add_argument("-h", "--help", action="store_true")
    return p


def usage() -> str:
    """The usage lines: --model and the choice of cluster, then the other
    host options in brackets, wrapped at 80 columns."""
    first = "usage: od_pred_dask --model FILE.yaml (--scheduler ADDRESS | --local_workers N)"
    parts = [f"[{o.name}{' ' + o.metavar if o.metavar else ''}]" for o in host_options()
             if o.name not in ("--model", "--scheduler", "--local_workers", "--version")]
    indent = " " * len("usage: od_pred_dask")
    lines, line = [first], indent
    for part in parts + ["[detector options]"]:
        if len(line) + 1 + len(part) > 80 and line != indent:
            lines.append(line)
            line = indent
        line += " " + part
    return "\n".join(lines + [line]) + "\n"


def host_help() -> str:
    """"host options:" and one entry per host option, descriptions from
    column HELP_COLUMN, wrapped at 80 columns at spaces only (as od_pred
    wraps them)."""
    out = ["host options:"]
    for o in host_options():
        invocation = f"  {o.name}{' ' + o.metavar if o.metavar else ''}"
        if len(invocation) >= HELP_COLUMN:
            out.append(invocation)
            invocation = ""
        out += textwrap.wrap(o.help, 80, initial_indent=invocation.ljust(HELP_COLUMN),
                             subsequent_indent=" " * HELP_COLUMN, break_on_hyphens=False)
    return "\n".join(out) + "\n"


def parse_host_options(argv: Sequence[str]) -> tuple[argparse.Namespace, list[str]]:
    """Splits `argv` into the host options (an argparse namespace) and the
    rest, the detector's options in their order. Raises UsageError naming
    the option for a bad or missing host option."""
    host, rest = host_parser().parse_known_args(argv)
    if host.help or host.version:
        return host, rest
    if host.model is None:
        raise UsageError("the option --model FILE.yaml is required")
    if (host.scheduler is None) == (host.local_workers is None):
        raise UsageError("give one of --scheduler ADDRESS or --local_workers N")
    if host.coco is not None and host.coco == "":
        raise UsageError("argument --coco: expected a file name")
    if host.coco_results is not None and host.coco_results == "":
        raise UsageError("argument --coco_results: expected a file name")
    if host.coco_gt is not None and host.coco_gt == "":
        raise UsageError("argument --coco_gt: expected a file name")
    if host.eval is not None and host.eval == "":
        raise UsageError("argument --eval: expected a folder")
    if host.progress not in ("on", "off"):
        raise UsageError(f"argument --progress: invalid choice '{host.progress}' (on or off)")
    if host.log_level not in LOG_LEVELS:
        raise UsageError(f"argument --log_level: unknown level '{host.log_level}' "
                         "(debug, info or error)")
    if host.detector is not None and host.detector.count(":") != 1:
        raise UsageError(f"argument --detector: '{host.detector}' is not MODULE:CLASS")
    return host, rest


def resolve_detector_class(
        detector_name: Optional[str]) -> tuple[type[od_pred.od_pred], Optional[str]]:
    """The class MODULE:CLASS names (od_pred.od_pred without one) and the
    folder its module was found in (None without one)."""
    import od_pred
    if detector_name is None:
        return od_pred.od_pred, None
    module_name, class_name = detector_name.split(":")
    try:
        module = importlib.import_module(module_name)
    except ImportError as e:
        raise UsageError(f"argument --detector: module '{module_name}' cannot be imported: {e}")
    cls = getattr(module, class_name, None)
    if not isinstance(cls, type) or not issubclass(cls, od_pred.od_pred):
        raise UsageError(f"argument --detector: '{detector_name}' is no subclass of od_pred.od_pred")
    return cls, module_folder(sys.modules[module_name.split(".")[0]])


def module_folder(module: types.ModuleType) -> str:
    """The folder to put on the search path to import the top-level
    `module` (the parent of a package's folder)."""
    path = os.path.abspath(getattr(module, "__file__", None) or "")
    folder = os.path.dirname(path)
    if os.path.basename(path).startswith("__init__."):
        folder = os.path.dirname(folder)
    return folder


# Paths of the options that name files, made absolute for workers whose
# current folder is another.
PATH_OPTIONS = ("prototxt", "caffemodel", "cfg_file", "img_dir", "pred_dir")


def absolute_paths(options: Mapping[str, object]) -> dict[str, str]:
    """The file options of `options` (a mapping of option values) that are
    set, as absolute paths."""
    return {k: os.path.abspath(v) for k in PATH_OPTIONS
            if isinstance(v := options.get(k), str)}


def build_detector(cls: type[od_pred.od_pred], model: str, args: Sequence[str],
                   exports: Mapping[str, object],
                   paths: Optional[Mapping[str, od_pred.OptionValue]] = None,
                   network: Optional[Mapping[str, str]] = None) -> od_pred.od_pred:
    """A detector of class `cls` for the model file `model` and the
    detector options `args` (--def and --net from the model file where
    `args` lacks them), its option values `paths` set, its _exports
    fields set from `exports` and its network attributes (_backend,
    _precision) from `network`: the same detector on the client and on
    every worker. Bad options raise SystemExit(2), a network attribute
    the detector does not know UsageError naming its option."""
    import od_pred
    config = od_pred.load_model_config(model)
    det = cls(config, od_pred.with_network_files(args, config))
    if paths:
        det.set_args(paths)
    for name, value in exports.items():
        setattr(det._exports, name, value)
    options = {attribute: option for option, attribute in NETWORK_OPTIONS}
    for name, value in (network or {}).items():
        try:
            setattr(det, name, value)
        except ValueError as e:
            raise UsageError(f"argument --{options[name]}: {e}") from e
    return det


def keep_freed_memory() -> None:
    """Undoes the heap trimming Dask's nanny asks of its worker processes
    (MALLOC_TRIM_THRESHOLD_=65536), which also sends every allocation above
    128 KiB to mmap: the network's blobs would then be mapped, faulted in
    and unmapped again for every image (a third slower on the sample
    model). The thresholds set here keep them on the heap for reuse."""
    if "MALLOC_TRIM_THRESHOLD_" not in os.environ:
        return
    try:
        libc = ctypes.CDLL("libc.so.6")
    except OSError:
        return  # no glibc: nothing to undo
    m_trim_threshold, m_mmap_threshold = -1, -3
    libc.mallopt(m_mmap_threshold, 32 << 20)
    libc.mallopt(m_trim_threshold, 64 << 20)


class DetectorPlugin(distributed.WorkerPlugin):
    """Worker plugin: one detector per worker process, made when the worker
    starts (or joins later), with its network, kept for every task."""

    def __init__(self, settings: dict[str, Any]) -> None:
        self.settings = settings
        self.detector: Optional[od_pred.od_pred] = None
        self.lock = threading.Lock()  # one detector, one image at a time

    def __getstate__(self) -> dict[str, Any]:
        return {"settings": self.settings}

    def __setstate__(self, state: dict[str, Any]) -> None:
        DetectorPlugin.__init__(self, state["settings"])

    def setup(self, worker: Optional[distributed.Worker] = None) -> None:
        settings = self.settings
        keep_freed_memory()
        os.environ.setdefault("CAFFE_FRCNN", settings["caffe_frcnn"])
        for folder in settings["module_dirs"]:
            if folder and folder not in sys.path:
                sys.path.append(folder)
        cv2 = importlib.import_module("cv2")  # (as a module without type information)
        host = worker.address.rsplit(":", 1)[0] if worker is not None else ""
        workers_here = max(1, settings["workers_per_host"].get(host, 1))
        cpus = len(os.sched_getaffinity(0))
        cv2.setNumThreads(max(1, cpus // workers_here))
        cls, _ = resolve_detector_class(settings["detector"])
        det = build_detector(cls, settings["model"], settings["args"], settings["exports"],
                             settings["paths"], settings["network"])
        det._save_dir = settings["save_dir"]
        det.init_caffe()
        self.detector = det

    def teardown(self, worker: Optional[distributed.Worker] = None) -> None:
        self.detector = None

    def run(self, chunk: Sequence[tuple[int, str]]) -> list[od_pred.image_record]:
        if self.detector is None:
            raise RuntimeError("od_pred_dask: this worker has no detector (its set-up failed)")
        with self.lock:
            return [self.detector._predict_and_save_image(self.settings["img_dir"], i, name)
                    for i, name in chunk]


def run_chunk(chunk: Sequence[tuple[int, str]]) -> list[od_pred.image_record]:
    """Task: predicts and saves the images of `chunk` ((index, name) pairs)
    on this worker's detector; returns their records. Running it again
    rewrites the same files."""
    plugin = cast("DetectorPlugin", distributed.get_worker().plugins[PLUGIN_NAME])
    return plugin.run(chunk)


def count_hosts(addresses: Iterable[str]) -> dict[str, int]:
    """Workers per host: "tcp://10.0.0.5:40001" counts for "tcp://10.0.0.5"."""
    counts: dict[str, int] = {}
    for address in addresses:
        host = address.rsplit(":", 1)[0]
        counts[host] = counts.get(host, 0) + 1
    return counts


def start_cluster(
        host: argparse.Namespace) -> tuple[distributed.Client, Optional[distributed.LocalCluster]]:
    if host.scheduler is not None:
        client = distributed.Client(host.scheduler, timeout="30s")
        client.wait_for_workers(1, timeout=120)
        return client, None
    cluster = distributed.LocalCluster(n_workers=host.local_workers, threads_per_worker=1,
                                       processes=True, dashboard_address=None,
                                       silence_logs=logging.ERROR)
    return distributed.Client(cluster), cluster


def progress_text(done: int, total: int, rate: float) -> str:
    return f"{PROG}: {done}/{total} images, {rate:.1f} images/s"


class Progress:
    """The progress line on `out` (standard error): images done (an earlier
    run's included) of the total and the rate of this run's images since
    its first task, at most once every PROGRESS_SECONDS and at the end.
    `clock` gives seconds."""

    def __init__(self, total: int, done_before: int, shown: bool = True,
                 out: Optional[TextIO] = None,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.on = shown
        self.total = total
        self.done_before = done_before
        self.received = 0
        self.out = out
        self.clock = clock
        self.start = clock()
        self.shown = self.start - PROGRESS_SECONDS

    def update(self, received: int, last: bool = False) -> None:
        self.received += received
        now = self.clock()
        if not self.on:
            return
        if not last and now - self.shown < PROGRESS_SECONDS:
            return
        self.shown = now
        rate = self.received / max(now - self.start, 1e-9)
        print(progress_text(self.done_before + self.received, self.total, rate),
              file=self.out or sys.stderr, flush=True)


def chunk_size(fixed: Optional[int], seconds_per_image: Optional[float], workers: int,
               remaining: int) -> int:
    """Images in the next task: `fixed` (--chunk) when given; FIRST_CHUNK
    before any time is known; otherwise enough for TASK_SECONDS at the
    measured seconds per image, but towards the end no more than keeps
    TASKS_PER_WORKER tasks for each of `workers` out of the `remaining`
    images."""
    if fixed is not None:
        return fixed
    if seconds_per_image is None:
        return FIRST_CHUNK
    n = math.ceil(TASK_SECONDS / max(seconds_per_image, 1e-6))
    balance = math.ceil(remaining / (TASKS_PER_WORKER * max(workers, 1)))
    return max(1, min(n, balance) if remaining > 0 else n)


def drive(client: distributed.Client, session: od_pred.folder_run_session,
          pending: Sequence[tuple[int, str]], host: argparse.Namespace,
          progress: Progress) -> None:
    """Sends the pending (index, name) pairs as chunks, a few tasks per
    worker at a time, and hands every returned record to the session."""
    position = 0
    spent, images = 0.0, 0  # worker seconds and images of the records so far
    running = distributed.as_completed()
    workers = max(1, len(client.scheduler_info()["workers"]))
    counted = time.monotonic()  # when the workers were last counted (a round trip)

    def submit_next() -> None:
        nonlocal position
        n = chunk_size(host.chunk, spent / images if images else None, workers,
                       len(pending) - position)
        chunk = pending[position:position + n]
        position += len(chunk)
        key = f"od_pred-chunk-{chunk[0][0]}-{uuid.uuid4().hex}"
        running.add(client.submit(run_chunk, chunk, key=key, pure=False))

    try:
        while position < len(pending) and running.count() < TASKS_PER_WORKER * workers:
            submit_next()
        for future in running:
            records = future.result()
            future.release()
            for r in records:
                session.submit(r)
                spent += r.tm
                images += 1
            progress.update(len(records))
            if time.monotonic() - counted > 1.0:
                workers = max(1, len(client.scheduler_info()["workers"]))
                counted = time.monotonic()
            while position < len(pending) and running.count() < TASKS_PER_WORKER * workers:
                submit_next()
    except BaseException:
        for f in list(running.futures):
            f.cancel()
        raise


def network_attributes(host: argparse.Namespace) -> dict[str, str]:
    """The detector's network attributes from the host options."""
    return {attribute: getattr(host, option) for option, attribute in NETWORK_OPTIONS}


def client_exports(host: argparse.Namespace) -> dict[str, object]:
    """The client's _exports fields from the host options."""
    return {"voc_compat": host.voc_compat, "coco_file": host.coco or "",
            "coco_results_file": host.coco_results or "",
            "coco_gt_file": host.coco_gt or "", "eval_dir": host.eval or "",
            "html": host.html, "model_file": host.model}


def make_detector(host: argparse.Namespace, rest: Sequence[str]
                  ) -> tuple[types.ModuleType, od_pred.od_pred, Optional[str]]:
    """The client's detector: the class of --detector (od_pred.od_pred
    without it) with the model file's network files and the exports.
    Returns the od_pred module, the detector and the folder --detector's
    module was found in."""
    import od_pred
    if os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())  # MODULE of --detector, as python -m finds it
    cls, detector_dir = resolve_detector_class(host.detector)
    det = build_detector(cls, os.path.abspath(host.model), rest, client_exports(host),
                         network=network_attributes(host))
    return od_pred, det, detector_dir


def plugin_settings(od_pred: types.ModuleType, det: od_pred.od_pred,
                    session: od_pred.folder_run_session, host: argparse.Namespace,
                    rest: Sequence[str], detector_dir: Optional[str],
                    client: distributed.Client) -> dict[str, Any]:
    """What every worker needs to make the same detector as the client's."""
    return {
        "caffe_frcnn": os.environ["CAFFE_FRCNN"],
        "module_dirs": [module_folder(od_pred), detector_dir],
        "detector": host.detector,
        "model": os.path.abspath(host.model),
        "args": rest,
        "paths": absolute_paths(det._args._asdict()),
        # What the per-image unit itself writes for the exports: the
        # <filename> of VOC label files and the report's thumbnails.
        "exports": {"voc_compat": det._exports.voc_compat, "html": det._exports.html},
        "network": network_attributes(host),
        "img_dir": os.path.abspath(session.img_dir),
        "save_dir": os.path.abspath(session.save_dir),
        "workers_per_host": count_hosts(client.scheduler_info()["workers"]),
    }


def folder_run(client: distributed.Client, od_pred: types.ModuleType, det: od_pred.od_pred,
               host: argparse.Namespace, rest: Sequence[str], detector_dir: Optional[str],
               plugin: bool = True) -> None:
    """One folder run on the cluster of `client`. `plugin`: register the
    detector plugin (False: the workers have it from an earlier run with
    the same result folder)."""
    with od_pred.folder_run_session(det, host.resume) as session:
        names, done = session.begin()
        if plugin:
            settings = plugin_settings(od_pred, det, session, host, rest, detector_dir, client)
            cloudpickle = importlib.import_module("cloudpickle")  # (no type information)
            cloudpickle.register_pickle_by_value(sys.modules[__name__])
            # Raises the first worker's error when a detector cannot be made.
            client.register_worker_plugin(DetectorPlugin(settings), name=PLUGIN_NAME)
        pending = [(i, n) for i, n in enumerate(names) if not done[i]]
        progress = Progress(session.total, session.released, host.progress == "on")
        drive(client, session, pending, host, progress)
        progress.update(0, last=True)
        session.end()


def error_line(error: BaseException, scheduler_lost: bool, address: str) -> str:
    """The one line the program ends with for `error`: "lost the scheduler
    at ADDRESS" when the client's connection to the scheduler is gone (the
    error is then only a task key or a closed connection), otherwise the
    error's own message (a worker's error as the worker raised it) with its
    line breaks and other control characters escaped, or its type's name
    when it has no message."""
    if scheduler_lost:
        return f"lost the scheduler at {address}"
    text = str(error) or type(error).__name__
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in text)


class SchedulerLost(RuntimeError):
    """The run ended because the client lost its scheduler."""


def run(argv: Sequence[str]) -> int:
    host, rest = parse_host_options(argv)
    if host.version or host.help:
        import od_pred
        if host.version:
            print(f"{PROG} {od_pred.__version__}")
        else:
            print(usage() + "\n" + host_help() +
                  "\ndetector options: those of od_pred (see od_pred --help)")
        return 0
    logging.basicConfig(stream=sys.stderr, level=LOG_LEVELS[host.log_level],
                        format="%(asctime)s,%(msecs)03d %(levelname)s %(message)s",
                        datefmt="%Y-%m-%d %H:%M:%S")
    # Dask's own messages only when something goes wrong.
    logging.getLogger("distributed").setLevel(logging.ERROR)
    od_pred, det, detector_dir = make_detector(host, rest)
    client, cluster = start_cluster(host)
    address = host.scheduler or (cluster.scheduler_address if cluster is not None else "?")
    try:
        folder_run(client, od_pred, det, host, rest, detector_dir)
    except Exception as e:
        if client.status != "running":
            raise SchedulerLost(error_line(e, True, address)) from e
        raise
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The program od_pred_dask: runs with `argv` (sys.argv[1:] when None)
    and returns the exit status."""
    try:
        return run(sys.argv[1:] if argv is None else argv)
    except UsageError as e:
        sys.stderr.write(usage() + f"{PROG}: error: {e}\n")
        return 2
    except SystemExit:
        raise
    except KeyboardInterrupt:
        sys.stderr.write(f"{PROG}: interrupted\n")
        return 1
    except BaseException as e:  # every other error: its message in one line, status 1
        sys.stderr.write(f"{PROG}: error: {error_line(e, False, '')}\n")
        return 1
