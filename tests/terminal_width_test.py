#!/usr/bin/python3
"""The command-line tool on a pseudo-terminal of 40, 80 and 200 columns:
its log lines and its progress bar never reach past the last column (a
terminal would wrap them, and a wrapped bar leaves copies of itself that
\\r and "erase line" no longer reach), and once the run is done the screen
holds each image's line once and no piece of the bar. The screen is
replayed from the bytes the tool wrote with the few controls it uses
(carriage return, line feed, CSI K).

Usage: terminal_width_test.py OD_PRED SOURCE_DIR"""
import fcntl
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

CSI = re.compile(rb"\x1b\[([0-9;?]*)([@-~])")


class Screen:
    """A terminal of `columns` columns that wraps as xterm does and keeps
    every line ever shown (no scrolling off)."""

    def __init__(self, columns):
        self.columns = columns
        self.lines = [[]]
        self.col = 0
        self.wraps = []

    def feed(self, data):
        i = 0
        while i < len(data):
            m = CSI.match(data, i)
            if m:
                if m.group(2) == b"K":
                    del self.lines[-1][self.col:]
                i = m.end()
                continue
            b = data[i:i + 1]
            i += 1
            if b == b"\r":
                self.col = 0
            elif b == b"\n":
                self.lines.append([])
                self.col = 0
            elif b >= b" " and b != b"\x7f":
                if self.col == self.columns:  # a character past the last column
                    self.wraps.append(bytes(self.lines[-1]).decode(errors="replace"))
                    self.lines.append([])
                    self.col = 0
                row = self.lines[-1]
                row[self.col:self.col + 1] = [b[0]]
                self.col += 1

    def text(self):
        return [bytes(r).decode(errors="replace").rstrip() for r in self.lines]


def run_on_terminal(argv, columns):
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, columns, 0, 0))
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, close_fds=True)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the tool closed the terminal
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    try:
        code = proc.wait(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        raise SystemExit("terminal_width: the tool did not end within 300 s")
    return code, out


def main():
    tool, source = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory(prefix="od_pred_terminal.") as work:
        images = os.path.join(work, "cam01")
        os.mkdir(images)
        names = ["scene_01.jpg", "scene_02.jpg", "gray_01.jpg", "tiny_01.jpg", "scene_03.jpg"]
        for n in names:
            shutil.copy(os.path.join(source, "samples/images", n), images)
        # A name longer than the padding, and an image that fails (an error line).
        long_name = "front_left_camera_of_the_north_gate_0001_" + "x" * 30 + ".jpg"
        shutil.copy(os.path.join(source, "samples/images/scene_04.jpg"),
                    os.path.join(images, long_name))
        with open(os.path.join(images, "broken.jpg"), "wb") as f:
            f.write(b"not a jpeg")
        count = len(names) + 2
        for columns in (40, 80, 200):
            argv = [tool, "--model", os.path.join(source, "models/sample/model.yaml"),
                    "--force_cpu", "1", "--img_dir", images,
                    "--pred_dir", os.path.join(work, f"pred_{columns}"), "--save_img", "true"]
            code, out = run_on_terminal(argv, columns)
            screen = Screen(columns)
            screen.feed(out)
            lines = screen.text()
            what = f"{columns} columns"
            if code != 0:
                failures.append(f"{what}: exit status {code}:\n" + "\n".join(lines))
                continue
            if b"images/s" not in out:
                failures.append(f"{what}: no progress bar was drawn")
            for w in screen.wraps:
                failures.append(f"{what}: a line wrapped after {w!r}")
            for line in lines:
                if "images/s" in line or re.search(r"\[[#.]+\]", line) or re.search(r"\d+/\d+ +\d+%", line):
                    failures.append(f"{what}: a copy of the progress bar stays: {line!r}")
            for k in range(1, count + 1):
                shown = [line for line in lines if re.search(rf"(^|\s){k}/{count}\s", line)]
                if len(shown) != 1:
                    failures.append(f"{what}: image {k}/{count} shows {len(shown)} times: {shown}")
            if not any(re.search(r" WARNING --save_i", line) for line in lines):
                failures.append(f"{what}: the switch warning is missing:\n" + "\n".join(lines))
            print(f"--- {what}", *lines, sep="\n")
    if failures:
        print("terminal_width: FAILED", *failures, sep="\n", file=sys.stderr)
        return 1
    print("terminal_width: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
