# mypy: allow-untyped-calls
"""The folder run of od_pred spread over the workers of a Dask cluster: the
program od_pred_dask (main), its options in HOST_OPTIONS (and
od_pred_dask --help; the options od_pred has too take its help texts).

Every Dask worker makes the detector once (a worker plugin that carries the
model files and the --detector module, cached on the worker by content
hash) and then announces one detector slot (a worker resource); every task
asks for that slot. By default the hosts share no storage: this process
reads each image and ships its bytes, the worker predicts it without
touching a file system and sends back the image's record and its output
files as bytes, and this process writes the files into the result folder
and hands the record to its folder run session, which writes tm.csv,
detail.csv, summary.txt and the exports in listing order, exactly as the
od_pred command does. With --shared_storage the workers read the images
and write the outputs themselves, after proving at set-up (probe files)
that they see both folders. A task lost with a worker runs again
elsewhere; its files are written once, when its result arrives.

A worker whose set-up fails takes no task (it never announces its slot);
this process logs its address and the cause, and the run fails only when
no worker can set up.

Exit status of main(): 0 done, 2 usage error, 1 any other error.

The plugin and the tasks travel to the workers by value (cloudpickle), so
a worker needs the od_pred package installed but neither this module nor
the --detector module on its search path. For that reason the functions
that run on workers import od_pred when called.
"""
from __future__ import annotations

import argparse
import asyncio
import contextlib
import ctypes
import functools
import hashlib
import importlib
import io
import logging
import math
import os
import signal
import socket
import sys
import tempfile
import textwrap
import threading
import time
import types
import uuid
import zipfile
from typing import (TYPE_CHECKING, Any, Callable, Iterable, Iterator, Mapping, NamedTuple,
                    NoReturn, Optional, Sequence, TextIO, cast)

import distributed

if TYPE_CHECKING:
    import od_pred

PROG = "od_pred_dask"
PLUGIN_NAME = "od_pred-detector"
SLOT = "od_pred"  # the worker resource: one detector slot per worker
SETUP_TOPIC = "od_pred-setup"  # the workers' events: set-up done or failed
# Tasks of at least this many seconds, so that Dask's cost per task
# (scheduling, transfer of the records) stays small beside the work.
TASK_SECONDS = 0.1
FIRST_CHUNK = 2        # images per task before any time is known
TASKS_PER_WORKER = 2   # tasks queued per worker: the next one is there when one ends
PROGRESS_SECONDS = 1.0
LOG_LEVELS = {"debug": logging.DEBUG, "info": logging.INFO, "warning": logging.WARNING,
              "error": logging.ERROR}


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
    parse: Optional[Callable[[str], int]] = None  # argparse type of the value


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
    HostOption("--shared_storage", None, "every host sees the image folder and the result "
               "folder at the same paths: the workers read the images and write the outputs "
               "themselves (each proves it sees both folders before it takes work)"),
    HostOption("--in_flight_mib", "N", "at most N MiB of image bytes shipped to the workers "
               "and not yet written back (default 256)", whole_number, default="256"),
    HostOption("--stall_seconds", "N", "say so when no image has finished for N seconds "
               "(default 30)", whole_number, default="30"),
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
    SharedOption("--calibration"),
    SharedOption("--calibration_images", default="100", parse=whole_number),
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
    return tuple(HostOption(o.name, *texts[o.name], parse=o.parse, default=o.default)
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


def given_host_options(argv: Sequence[str]) -> list[tuple[str, str]]:
    """The host options of `argv` as given, for the HTML report's Options
    block: (name, value text, "" for a switch) in the order first given, a
    later occurrence replacing the value, as od_pred lists its own."""
    takes_value = {o.name: o.metavar is not None for o in host_options()}
    given: dict[str, str] = {}
    i = 0
    while i < len(argv):
        name, equals, value = argv[i].partition("=")
        if name in takes_value:
            if takes_value[name] and not equals and i + 1 < len(argv):
                i += 1
                value = argv[i]
            given[name] = value if takes_value[name] else ""
        i += 1
    return list(given.items())


def parse_host_options(argv: Sequence[str]) -> tuple[argparse.Namespace, list[str]]:
    """Splits `argv` into the host options (an argparse namespace) and the
    rest, the detector's options in their order. Raises UsageError naming
    the option for a bad or missing host option."""
    host, rest = host_parser().parse_known_args(argv)
    host.given = given_host_options(argv)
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
                         "(debug, info, warning or error)")
    if host.detector is not None and host.detector.count(":") != 1:
        raise UsageError(f"argument --detector: '{host.detector}' is not MODULE:CLASS")
    check_calibration_options(host, argv)
    return host, rest


def check_calibration_options(host: argparse.Namespace, argv: Sequence[str]) -> None:
    """--precision int8 needs --calibration; --calibration and
    --calibration_images go with int8 only (as od_pred has it)."""
    int8 = host.precision == "int8"
    if host.calibration is not None and host.calibration == "":
        raise UsageError("argument --calibration: expected a file name")
    if int8 and host.calibration is None:
        raise UsageError("argument --precision int8: needs --calibration FILE, the table of the "
                         "ranges the int8 layers quantise by (made on images of --img_dir where "
                         "FILE does not exist)")
    if not int8 and host.calibration is not None:
        raise UsageError("argument --calibration: only with --precision int8")
    given = any(a == "--calibration_images" or a.startswith("--calibration_images=")
                for a in argv)
    if not int8 and given:
        raise UsageError("argument --calibration_images: only with --precision int8")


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


# ---- what travels to the workers: files by content, cached there by hash

def cache_root() -> str:
    """Where a worker keeps the files shipped to it: $OD_PRED_CACHE, else
    $XDG_CACHE_HOME/od_pred, else ~/.cache/od_pred."""
    if os.environ.get("OD_PRED_CACHE"):
        return os.environ["OD_PRED_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "od_pred")


class ShippedFile:
    """A file's name (its last path component), SHA-256 and content. (A
    plain class: it travels by value, which typing.NamedTuple cannot.)"""

    def __init__(self, name: str, sha256: str, data: bytes) -> None:
        self.name, self.sha256, self.data = name, sha256, data


def ship_file(path: str) -> ShippedFile:
    with open(path, "rb") as f:
        data = f.read()
    return ShippedFile(os.path.basename(path), hashlib.sha256(data).hexdigest(), data)


def safe_name(name: str) -> bool:
    return name not in ("", ".", "..") and "/" not in name and "\0" not in name


def cached_copy(shipped: ShippedFile, root: Optional[str] = None) -> str:
    """The path of `shipped` in the cache (ROOT/files/SHA256/NAME), written
    there unless a file with that content is there already. The content is
    checked against its hash first: bytes that do not match raise."""
    if not safe_name(shipped.name) or len(shipped.sha256) != 64:
        raise ValueError(f"shipped file name '{shipped.name}' is refused")
    if hashlib.sha256(shipped.data).hexdigest() != shipped.sha256:
        raise ValueError(f"shipped file '{shipped.name}' does not match its hash")
    folder = os.path.join(root or cache_root(), "files", shipped.sha256)
    path = os.path.join(folder, shipped.name)
    with contextlib.suppress(OSError):
        with open(path, "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() == shipped.sha256:
                return path
    os.makedirs(folder, exist_ok=True)
    temporary = f"{path}.{os.getpid()}.{threading.get_ident()}.tmp"
    with open(temporary, "wb") as f:
        f.write(shipped.data)
    os.replace(temporary, path)
    return path


def ship_module(folder: str, module_name: str) -> ShippedFile:
    """The top-level module `module_name` found in `folder` (a file
    NAME.py or a package folder NAME) as a zip archive of its files."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        single = os.path.join(folder, module_name + ".py")
        if os.path.isfile(single):
            z.write(single, module_name + ".py")
        else:
            package = os.path.join(folder, module_name)
            for here, dirs, files in os.walk(package):
                dirs[:] = sorted(d for d in dirs if d != "__pycache__")
                for f in sorted(files):
                    full = os.path.join(here, f)
                    z.write(full, os.path.relpath(full, folder))
    data = buffer.getvalue()
    return ShippedFile(module_name + ".zip", hashlib.sha256(data).hexdigest(), data)


def unpacked_module(shipped: ShippedFile, root: Optional[str] = None) -> str:
    """The folder (ROOT/modules/SHA256) holding the archive of ship_module
    unpacked, to put on the module search path. Members whose names would
    leave that folder are refused."""
    archive = cached_copy(shipped, root)
    folder = os.path.join(root or cache_root(), "modules", shipped.sha256)
    if os.path.isdir(folder):
        return folder
    temporary = f"{folder}.{os.getpid()}.{threading.get_ident()}.tmp"
    with zipfile.ZipFile(archive) as z:
        for member in z.namelist():
            parts = member.split("/")
            if member.startswith("/") or any(p in ("", ".", "..") for p in parts):
                raise ValueError(f"shipped module member '{member}' is refused")
        z.extractall(temporary)
    try:
        os.rename(temporary, folder)
    except OSError:
        if not os.path.isdir(folder):
            raise
    return folder


# The detector's options that name files the network reads.
NETWORK_FILE_OPTIONS = ("prototxt", "caffemodel", "cfg_file")


def probe_files(settings: Mapping[str, Any]) -> list[tuple[str, str]]:
    """The probe files of a shared-storage run: (folder, path) of the image
    folder's and the result folder's."""
    name = f".od_pred-probe-{settings['run']}"
    return [(folder, os.path.join(folder, name))
            for folder in (settings["img_dir"], settings["save_dir"])]


def check_probes(settings: Mapping[str, Any], address: str) -> None:
    """Raises naming this host and the folder when a probe file the client
    wrote is not here with the client's token."""
    for folder, path in probe_files(settings):
        try:
            with open(path, encoding="ascii") as f:
                seen = f.read() == settings["run"]
        except (OSError, UnicodeError):
            seen = False
        if not seen:
            raise RuntimeError(
                f"host {socket.gethostname()} ({address}) does not see the folder '{folder}' "
                f"of the client (its probe file is not there): give it the same folder at the "
                f"same path, or run without --shared_storage")


class DetectorPlugin(distributed.WorkerPlugin):
    """Worker plugin: one detector per worker process, made when the worker
    starts (or joins later), kept for every task. Once it is made, the
    worker announces its detector slot (the resource SLOT) and an event;
    a set-up that fails announces no slot, so the worker takes no task, and
    sends an event with the cause."""

    def __init__(self, settings: dict[str, Any]) -> None:
        self.settings = settings
        self.detector: Optional[od_pred.od_pred] = None
        self.failure = ""
        self.own_dir = ""  # where overridden save operations write (shipped images)

    def __getstate__(self) -> dict[str, Any]:
        return {"settings": self.settings}

    def __setstate__(self, state: dict[str, Any]) -> None:
        DetectorPlugin.__init__(self, state["settings"])

    async def setup(self, worker: Optional[distributed.Worker] = None) -> None:
        try:
            await asyncio.get_running_loop().run_in_executor(None, self.make_detector, worker)
        except (Exception, SystemExit) as e:  # SystemExit: the detector's option parser
            self.failure = error_line(e, False, "")
            logging.getLogger(__name__).error("%s: the set-up failed: %s", PROG, self.failure)
            if worker is not None:
                await self.tell(worker, False)
            return
        if worker is None:
            return
        await worker.set_resources(**{SLOT: 1})
        # The scheduler looks for tasks waiting for a slot when a worker
        # starts running: tasks submitted before this slot existed.
        status = importlib.import_module("distributed.core").Status
        if worker.status == status.running:
            worker.status = status.paused
            worker.status = status.running
        await self.tell(worker, True)

    async def tell(self, worker: distributed.Worker, ok: bool) -> None:
        """The set-up's event, through a call to the scheduler (a worker's
        own event stream is not open yet while it registers)."""
        msg = {"run": self.settings["run"], "worker": worker.address, "ok": ok,
               "cause": self.failure}
        await worker.scheduler.log_event(topic=SETUP_TOPIC, msg=msg)

    def make_detector(self, worker: Optional[distributed.Worker]) -> None:
        settings = self.settings
        keep_freed_memory()
        os.environ.setdefault("CAFFE_FRCNN", settings["caffe_frcnn"])
        for folder in settings["module_dirs"]:
            if folder and os.path.isdir(folder) and folder not in sys.path:
                sys.path.append(folder)
        if settings["detector_module"] is not None:
            folder = unpacked_module(settings["detector_module"])
            if folder not in sys.path:
                sys.path.insert(0, folder)
        cv2 = importlib.import_module("cv2")  # (as a module without type information)
        host = worker.address.rsplit(":", 1)[0] if worker is not None else ""
        workers_here = max(1, settings["workers_per_host"].get(host, 1))
        cpus = len(os.sched_getaffinity(0))
        cv2.setNumThreads(max(1, cpus // workers_here))
        if settings["shared_storage"]:
            check_probes(settings, worker.address if worker is not None else "")
        paths = dict(settings["paths"])
        for option, shipped in settings["network_files"].items():
            paths[option] = cached_copy(shipped)
        model = cached_copy(settings["model_file"])
        cls, _ = resolve_detector_class(settings["detector"])
        det = build_detector(cls, model, settings["args"], settings["exports"], paths,
                             settings["network"])
        if settings["calibration"] is not None:
            det._calibration = cached_copy(settings["calibration"])
        if settings["shared_storage"]:
            det._save_dir = settings["save_dir"]
        else:
            base = worker.local_directory if worker is not None else None
            self.own_dir = tempfile.mkdtemp(prefix="od_pred-outputs-", dir=base)
            det._save_dir = self.own_dir
        det.init_caffe()
        self.detector = det

    def teardown(self, worker: Optional[distributed.Worker] = None) -> None:
        self.detector = None
        if self.own_dir:
            importlib.import_module("shutil").rmtree(self.own_dir, ignore_errors=True)

    def usable(self) -> od_pred.od_pred:
        if self.detector is None:
            raise RuntimeError(f"this worker has no detector: {self.failure or 'no set-up'}")
        return self.detector

    def run(self, chunk: Sequence[tuple[int, str]]) -> list[od_pred.image_record]:
        det = self.usable()
        return [det._predict_and_save_image(self.settings["img_dir"], i, name)
                for i, name in chunk]

    def run_shipped(self, chunk: Sequence[tuple[int, str, str, bytes]]
                    ) -> list[tuple[od_pred.image_record, list[tuple[str, bytes]]]]:
        det = self.usable()
        return [det._predict_shipped_image(i, name, img_file, data, self.own_dir)
                for i, name, img_file, data in chunk]


def this_plugin() -> tuple[str, DetectorPlugin]:
    worker = distributed.get_worker()
    return worker.address, cast("DetectorPlugin", worker.plugins[PLUGIN_NAME])


def run_chunk(chunk: Sequence[tuple[int, str]]) -> tuple[str, list[od_pred.image_record]]:
    """Task of a shared-storage run: predicts and saves the images of
    `chunk` ((index, name) pairs) on this worker's detector; returns the
    worker's address and their records. Running it again rewrites the
    same files."""
    address, plugin = this_plugin()
    return address, plugin.run(chunk)


def run_shipped_chunk(chunk: Sequence[tuple[int, str, str, bytes]]) -> tuple[str, list[Any]]:
    """Task: predicts the shipped images of `chunk` ((index, name, image
    path on the client, bytes)); returns the worker's address and, per
    image, (record, [(path, bytes), ...]) with the files it contributes."""
    address, plugin = this_plugin()
    return address, plugin.run_shipped(chunk)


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
        # No wait for workers here: the run says while none is connected.
        return distributed.Client(host.scheduler, timeout="30s"), None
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


class BadResult(RuntimeError):
    """What a worker sent back is not a valid result."""


class RunFailed(RuntimeError):
    """The run cannot go on (no worker can set up); the message says why."""


class WorkerSetups:
    """The set-up events of this run's workers (handled on the client's
    event loop): which workers failed, and why. Each failure is logged
    once, as a warning naming the worker. (The workers that have a
    detector are those that announce its slot.)"""

    def __init__(self, run_id: str) -> None:
        self.run_id = run_id
        self.lock = threading.Lock()
        self.failed: dict[str, str] = {}

    def handle(self, event: tuple[float, Any]) -> None:
        _, msg = event
        if not isinstance(msg, dict) or msg.get("run") != self.run_id:
            return
        address, cause = str(msg.get("worker")), str(msg.get("cause"))
        with self.lock:
            if msg.get("ok"):
                self.failed.pop(address, None)
                return
            known = address in self.failed
            self.failed[address] = cause
        if not known:
            logging.warning("%s: worker %s is retired, its set-up failed: %s", PROG, address,
                            cause)

    def counts(self, workers: Mapping[str, Mapping[str, Any]]) -> tuple[int, int, Optional[str]]:
        """Of the connected `workers` (scheduler_info()["workers"]): how many,
        how many have announced a detector slot, and the cause when every
        one of them failed its set-up, else None."""
        ready = sum(1 for w in workers.values() if w.get("resources", {}).get(SLOT))
        with self.lock:
            failed = [self.failed[a] for a in sorted(workers) if a in self.failed]
        none_can = bool(workers) and ready == 0 and len(failed) == len(workers)
        return len(workers), ready, (failed[0] if none_can else None)


class Watch:
    """What the client says while it waits: no worker connected, or no
    image finished for `stall` seconds (each at most once per `stall`
    seconds), with the workers and the images waiting; and the end of the
    run when every connected worker failed its set-up."""

    def __init__(self, client: distributed.Client, setups: WorkerSetups, stall: float,
                 address: str, out: Optional[TextIO] = None,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.client, self.setups, self.stall, self.address = client, setups, stall, address
        self.out, self.clock = out, clock
        self.finished = self.said = clock()
        self.counted = self.finished - 1.0  # the workers are counted at the first check
        self.workers, self.ready = 0, 0

    def scheduler_lost(self) -> bool:
        return self.client.status not in ("running", "newly-created")

    def check(self, waiting: int) -> None:
        """Raises SchedulerLost when the scheduler is gone and RunFailed when
        no worker can set up; says what holds the run up."""
        if self.scheduler_lost():
            raise SchedulerLost(error_line(RuntimeError(), True, self.address))
        now = self.clock()
        if now - self.counted >= 1.0:
            self.counted = now
            try:
                connected = self.client.scheduler_info()["workers"]
            except Exception:
                if self.scheduler_lost():
                    raise SchedulerLost(error_line(RuntimeError(), True, self.address))
                raise
            self.workers, self.ready, cause = self.setups.counts(connected)
            if cause is not None:
                raise RunFailed(f"no worker can set up: {cause}")
        if now - self.said < self.stall:
            return
        images = f"{waiting} image{'' if waiting == 1 else 's'} waiting"
        if self.workers == 0:
            self.say(f"no worker is connected to the scheduler at {self.address}; {images}")
        elif now - self.finished >= self.stall:
            workers = f"{self.workers} worker{'' if self.workers == 1 else 's'}"
            self.say(f"no image finished for {now - self.finished:.0f} s; {workers} connected, "
                     f"{self.ready} with a detector; {images}")

    def say(self, text: str) -> None:
        self.said = self.clock()
        print(f"{PROG}: {text}", file=self.out or sys.stderr, flush=True)

    def image_finished(self) -> None:
        self.finished = self.said = self.clock()


def checked_results(address: object, results: object, chunk: Sequence[tuple[Any, ...]],
                    shipped: bool) -> list[tuple[Any, list[tuple[str, bytes]]]]:
    """The (record, files) pairs of a task's result, every one checked
    before any is used: a record per image of `chunk` with its index and
    name, and (path, bytes) files with paths below the result folder.
    Raises BadResult naming the worker otherwise."""
    import od_pred
    worker = address if isinstance(address, str) else "?"

    def bad(why: str) -> NoReturn:
        raise BadResult(f"the result from worker {worker} is not valid: {why}")

    if not isinstance(results, list) or len(results) != len(chunk):
        bad(f"{len(chunk)} images asked, got {type(results).__name__}")
    out = []
    for item, asked in zip(results, chunk):
        record, files = item if shipped and isinstance(item, tuple) and len(item) == 2 \
            else (item, [])
        if not isinstance(record, od_pred.image_record):
            bad(f"no image record for image {asked[0]}")
        if record.index != asked[0] or record.name != asked[1]:
            bad(f"the record of image {record.index} '{record.name}' for image {asked[0]}")
        if not isinstance(files, list):
            bad(f"the files of image '{asked[1]}' are no list")
        for entry in files:
            if not (isinstance(entry, tuple) and len(entry) == 2 and isinstance(entry[0], str)
                    and isinstance(entry[1], bytes)):
                bad(f"a file of image '{asked[1]}' is no (path, bytes)")
            problem = od_pred.result_path_problem(entry[0])
            if problem is not None:
                bad(f"file '{entry[0]}' of image '{asked[1]}': {problem}")
        out.append((record, files))
    return out


def run_stopped(signum: int) -> Exception:
    """The error that ends a run asked to stop by `signum` after the images
    in hand: od_pred.run_stopped with its reason, the signal in `signum`."""
    import od_pred
    error = od_pred.run_stopped(od_pred.run_stop_reason(signum))
    setattr(error, "signum", signum)
    return error


class StopSignals:
    """SIGTERM and SIGINT while a run lasts (in the main thread): the first
    asks the run to stop after the images in hand, and its handler is taken
    back, so that a second one ends the process at once. A signal the
    process was started ignoring stays ignored."""

    def __init__(self) -> None:
        self.signum = 0
        self.before: dict[int, Any] = {}

    def __enter__(self) -> StopSignals:
        if threading.current_thread() is threading.main_thread():
            for s in (signal.SIGTERM, signal.SIGINT):
                handler = signal.getsignal(s)
                if handler is not signal.SIG_IGN:
                    self.before[s] = handler
                    signal.signal(s, self.handle)
        return self

    def handle(self, signum: int, _frame: Any) -> None:
        self.signum = signum
        signal.signal(signum, signal.SIG_DFL)
        self.before.pop(signum, None)

    def __exit__(self, *_: Any) -> None:
        for s, handler in self.before.items():
            signal.signal(s, handler)
        self.before = {}


class Driver:
    """Sends the pending (index, name) pairs as chunks, a few tasks per
    worker at a time and, for shipped images, no more image bytes in flight
    than the budget (one chunk always goes); writes the files and hands the
    record of every result to the session."""

    def __init__(self, client: distributed.Client, session: od_pred.folder_run_session,
                 pending: Sequence[tuple[int, str]], host: argparse.Namespace,
                 progress: Progress, watch: Watch, stop: Optional[StopSignals] = None) -> None:
        self.client, self.session, self.pending, self.host = client, session, pending, host
        self.progress, self.watch, self.stop = progress, watch, stop
        self.shipped = not host.shared_storage
        self.budget = host.in_flight_mib << 20
        self.position = 0
        self.spent, self.images = 0.0, 0  # worker seconds and images of the records so far
        self.in_flight = 0  # image bytes of the tasks running
        self.sizes: dict[str, int] = {}  # task key -> its image bytes
        self.chunks: dict[str, Sequence[tuple[Any, ...]]] = {}
        self.ready_chunk: Optional[list[tuple[Any, ...]]] = None  # read, not yet sent
        self.running = distributed.as_completed()

    def next_chunk(self) -> list[tuple[Any, ...]]:
        import od_pred
        workers = max(1, self.watch.ready)
        n = chunk_size(self.host.chunk, self.spent / self.images if self.images else None,
                       workers, len(self.pending) - self.position)
        chunk = self.pending[self.position:self.position + n]
        self.position += len(chunk)
        if not self.shipped:
            return list(chunk)
        img_dir = self.session.img_dir
        return [(i, name, os.path.join(img_dir, name), od_pred.read_image_to_ship(img_dir, name))
                for i, name in chunk]

    def stopping(self) -> bool:
        return self.stop is not None and self.stop.signum != 0

    def fill(self) -> None:
        if self.stopping():
            return
        while self.running.count() < TASKS_PER_WORKER * max(1, self.watch.ready):
            if self.ready_chunk is None:
                if self.position >= len(self.pending):
                    return
                self.ready_chunk = self.next_chunk()
            size = sum(len(c[3]) for c in self.ready_chunk) if self.shipped else 0
            if self.running.count() and self.in_flight + size > self.budget:
                return
            chunk, self.ready_chunk = self.ready_chunk, None
            key = f"od_pred-chunk-{chunk[0][0]}-{uuid.uuid4().hex}"
            task = run_shipped_chunk if self.shipped else run_chunk
            self.running.add(self.client.submit(task, chunk, key=key, pure=False,
                                                resources={SLOT: 1}))
            self.in_flight += size
            self.sizes[key], self.chunks[key] = size, chunk

    def take(self, future: distributed.Future) -> None:
        import od_pred
        address, results = future.result()
        future.release()
        chunk = self.chunks.pop(future.key)
        self.in_flight -= self.sizes.pop(future.key)
        for record, files in checked_results(address, results, chunk, self.shipped):
            if files:
                od_pred.write_result_files(self.session.save_dir, files)
            self.session.submit(record)
            self.spent += record.tm
            self.images += 1
        self.progress.update(len(results))
        self.watch.image_finished()

    def waiting(self) -> int:
        return len(self.pending) - self.images

    def run(self) -> None:
        try:
            self.watch.check(self.waiting())
            self.fill()
            while self.running.count() or not self.stopping() and (
                    self.ready_chunk is not None or self.position < len(self.pending)):
                if self.running.has_ready():
                    for future in self.running.next_batch(block=False):
                        self.take(future)
                    self.fill()
                else:
                    time.sleep(0.02)
                self.watch.check(self.waiting())
                self.fill()
            if self.stop is not None and self.stop.signum:
                raise run_stopped(self.stop.signum)
        except BaseException as e:
            for f in list(self.running.futures):
                f.cancel()
            if self.watch.scheduler_lost() and not isinstance(e, SchedulerLost):
                raise SchedulerLost(error_line(e, True, self.watch.address)) from None
            raise


def network_attributes(host: argparse.Namespace) -> dict[str, str]:
    """The detector's network attributes from the host options."""
    return {attribute: getattr(host, option) for option, attribute in NETWORK_OPTIONS}


def client_exports(host: argparse.Namespace) -> dict[str, object]:
    """The client's _exports fields from the host options."""
    return {"voc_compat": host.voc_compat, "coco_file": host.coco or "",
            "coco_results_file": host.coco_results or "",
            "coco_gt_file": host.coco_gt or "", "eval_dir": host.eval or "",
            "html": host.html, "model_file": host.model,
            "host_options": list(getattr(host, "given", []))}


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
    if host.calibration is not None:
        det._calibration = os.path.abspath(host.calibration)
        det._calibration_images = host.calibration_images
        make_calibration_table(host, rest, det._calibration)
    return od_pred, det, detector_dir


def make_calibration_table(host: argparse.Namespace, rest: Sequence[str], table: str) -> None:
    """Where the calibration table `table` does not exist, makes it here,
    once, before the run: a plain detector of the same options starts its
    network, which calibrates on images of --img_dir and writes the table.
    The workers get the table with the model files and only read it."""
    if os.path.lexists(table):
        return
    import od_pred
    det = build_detector(od_pred.od_pred, os.path.abspath(host.model), rest, {},
                         network=network_attributes(host))
    det._calibration = table
    det._calibration_images = host.calibration_images
    det.init_caffe()


def plugin_settings(od_pred: types.ModuleType, det: od_pred.od_pred,
                    session: od_pred.folder_run_session, host: argparse.Namespace,
                    rest: Sequence[str], detector_dir: Optional[str],
                    client: distributed.Client) -> dict[str, Any]:
    """What every worker needs to make the same detector as the client's:
    the model file and the network files themselves, and the --detector
    module's files."""
    paths = absolute_paths(det._args._asdict())
    network_files = {option: ship_file(paths[option]) for option in NETWORK_FILE_OPTIONS
                     if option in paths and os.path.isfile(paths[option])}
    detector_module = None
    if host.detector is not None and detector_dir is not None:
        detector_module = ship_module(detector_dir, host.detector.split(":")[0].split(".")[0])
    return {
        "run": uuid.uuid4().hex,
        "caffe_frcnn": os.environ["CAFFE_FRCNN"],
        # Where this process found od_pred: used by a worker on this machine
        # that does not have the package installed.
        "module_dirs": [module_folder(od_pred)],
        "detector": host.detector,
        "detector_module": detector_module,
        "model_file": ship_file(os.path.abspath(host.model)),
        "network_files": network_files,
        "args": rest,
        "paths": paths,
        # What the per-image unit itself writes for the exports: the
        # <filename> of VOC label files and the report's thumbnails.
        "exports": {"voc_compat": det._exports.voc_compat, "html": det._exports.html},
        "network": network_attributes(host),
        # The calibration table travels like the network files.
        "calibration": ship_file(det._calibration) if det._calibration else None,
        "shared_storage": bool(host.shared_storage),
        "img_dir": os.path.abspath(session.img_dir),
        "save_dir": os.path.abspath(session.save_dir),
        "workers_per_host": count_hosts(client.scheduler_info()["workers"]),
    }


@contextlib.contextmanager
def probes(settings: Mapping[str, Any]) -> Iterator[None]:
    """The probe files of a shared-storage run, there while it lasts."""
    written = []
    try:
        if settings["shared_storage"]:
            for _, path in probe_files(settings):
                with open(path, "x", encoding="ascii") as f:
                    f.write(settings["run"])
                written.append(path)
        yield
    finally:
        for path in written:
            with contextlib.suppress(OSError):
                os.remove(path)


def folder_run(client: distributed.Client, od_pred: types.ModuleType, det: od_pred.od_pred,
               host: argparse.Namespace, rest: Sequence[str], detector_dir: Optional[str],
               address: str = "?", plugin: bool = True,
               stop: Optional[StopSignals] = None) -> None:
    """One folder run on the cluster of `client`, whose scheduler is at
    `address`. `plugin`: register the detector plugin (False: the workers
    hold it, with their detectors, from an earlier run of the same
    settings without --shared_storage, as a benchmark's warm passes do).
    `stop`: its signal ends the run after the images in hand (RunStopped)."""
    with od_pred.folder_run_session(det, host.resume) as session:
        names, done = session.begin()
        settings = plugin_settings(od_pred, det, session, host, rest, detector_dir, client)
        setups = WorkerSetups(settings["run"])
        client.subscribe_topic(SETUP_TOPIC, setups.handle)
        with probes(settings):
            cloudpickle = importlib.import_module("cloudpickle")  # (no type information)
            cloudpickle.register_pickle_by_value(sys.modules[__name__])
            if plugin:
                client.register_worker_plugin(DetectorPlugin(settings), name=PLUGIN_NAME)
            pending = [(i, n) for i, n in enumerate(names) if not done[i]]
            progress = Progress(session.total, session.released, host.progress == "on")
            watch = Watch(client, setups, float(host.stall_seconds), address)
            Driver(client, session, pending, host, progress, watch, stop).run()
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


def quiet_dask(level: str) -> None:
    """Dask's own messages: none but its critical ones (the run's own lines
    say what went wrong), all of them at --log_level debug."""
    quiet = logging.DEBUG if level == "debug" else logging.CRITICAL
    # Dask's configuration gives some of its loggers levels of their own.
    names = [n for n in logging.root.manager.loggerDict if n.split(".")[0] == "distributed"]
    for name in ["distributed", *names]:
        logging.getLogger(name).setLevel(quiet)
    for name in ("tornado", "asyncio"):
        logging.getLogger(name).setLevel(max(quiet, logging.ERROR))


def close_quietly(client: distributed.Client,
                  cluster: Optional[distributed.LocalCluster]) -> None:
    with contextlib.suppress(Exception):
        client.close(timeout=10)
    if cluster is not None:
        with contextlib.suppress(Exception):
            cluster.close(timeout=10)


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
    quiet_dask(host.log_level)
    od_pred, det, detector_dir = make_detector(host, rest)
    try:
        client, cluster = start_cluster(host)
    except OSError as e:
        raise SchedulerLost(f"cannot reach the scheduler at {host.scheduler}: "
                            f"{error_line(e, False, '')}") from None
    quiet_dask(host.log_level)  # the loggers made as the client started too
    address = host.scheduler or (cluster.scheduler_address if cluster is not None else "?")
    try:
        with StopSignals() as stop:
            folder_run(client, od_pred, det, host, rest, detector_dir, address, stop=stop)
    except SchedulerLost:
        raise
    except Exception as e:
        if client.status not in ("running", "newly-created"):
            raise SchedulerLost(error_line(e, True, address)) from None
        raise
    finally:
        close_quietly(client, cluster)
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The program od_pred_dask: runs with `argv` (sys.argv[1:] when None)
    and returns the exit status."""
    try:
        return run(sys.argv[1:] if argv is None else argv)
    except UsageError as e:
        sys.stderr.write(usage() + f"{PROG}: error: {e}\n")
        return 2
    except Exception as e:
        signum = getattr(e, "signum", None)  # set on run_stopped only
        if not isinstance(signum, int):
            sys.stderr.write(f"{PROG}: error: {error_line(e, False, '')}\n")
            return 1
        sys.stderr.write(f"{PROG}: {e}; --resume continues it\n")
        return 128 + signum
    except SystemExit:
        raise
    except KeyboardInterrupt:
        sys.stderr.write(f"{PROG}: interrupted\n")
        return 1
    except BaseException as e:  # every other error: its message in one line, status 1
        sys.stderr.write(f"{PROG}: error: {error_line(e, False, '')}\n")
        return 1
