"""The HTML report in a real browser.

Writes the report of a small fabricated run (html_report_fixture), loads its
pages in headless Chromium from the file system and checks the rendered DOM
(--dump-dom): the counts per class and per result equal detail.csv and the
listing, every gallery item links to files that exist, the address fragment
filter shows only the chosen class and result, and a name with "<", "&" and a
space is shown literally. Writes a screenshot of the first page to
BUILD_DIR/report_screenshot.png.

Then does the same for the command-line tool's --html report of a small run
of the sample model, and writes its screenshot.

Usage: html_report_browser_test.py FIXTURE_BINARY BUILD_DIR OD_PRED_BINARY SOURCE_DIR
Exit status 77 (skipped) when no Chromium is found (PATH or $CHROMIUM).
"""
import os
import shutil
import subprocess
import sys
import tempfile
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import quote, unquote, urlsplit

SKIP = 77
PAGE_SIZE = 8


def find_chromium():
    wanted = os.environ.get("CHROMIUM")
    if wanted:
        return shutil.which(wanted) or (wanted if os.access(wanted, os.X_OK) else None)
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def chromium_args(chromium, profile):
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + str(profile)]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium refuses to start as root with its sandbox
    return args


def run_chromium(chromium, extra, url):
    with tempfile.TemporaryDirectory(prefix="od_pred_chromium_") as profile:
        done = subprocess.run(chromium_args(chromium, profile) + extra + [url],
                              capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"chromium failed on {url} ({done.returncode}): {done.stderr[-2000:]}")
    return done.stdout


class Dom(HTMLParser):
    """The parts of a rendered report page the checks look at."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.items = []        # one dict per gallery item
        self.results = {}      # summary: result word -> count
        self.classes = {}      # summary: class column -> (name, detections, images)
        self.filters_hidden = None
        self.shown = ""
        self._stack = []       # open elements: (tag, attrs)
        self._text = None      # (target, key) collecting text

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ("img", "br", "meta", "input", "line", "rect"):
            self._void(tag, a)
            return
        self._stack.append((tag, a))
        cls = a.get("class", "")
        if tag == "li" and "item" in cls.split():
            self.items.append({"result": a.get("data-result"), "classes": a.get("data-classes"),
                               "hidden": "hidden" in a, "name": "", "counts": {},
                               "links": [], "reason": ""})
        elif self.items and self._inside_item():
            item = self.items[-1]
            if tag == "div" and cls == "name":
                self._text = (item, "name")
            elif tag == "div" and cls == "reason":
                self._text = (item, "reason")
            elif tag == "li" and "data-class" in a:
                item["counts"][int(a["data-class"])] = int(a["data-count"])
            elif tag == "a" and "href" in a:
                item["links"].append(a["href"])
        if tag == "form" and a.get("id") == "filters":
            self.filters_hidden = "hidden" in a
        if tag == "span" and a.get("id") == "shown":
            self._text = (self, "shown")
        if tag == "tr" and "data-result" in a and self._inside("result-counts"):
            self._row = ("result", a["data-result"], [])
        if tag == "tr" and "data-class" in a and self._inside("class-counts"):
            self._row = ("class", int(a["data-class"]), [])

    def _void(self, tag, a):
        if tag == "img" and self.items and self._inside_item():
            self.items[-1]["links"].append(a.get("src"))

    def _inside(self, table_id):
        return any(t == "table" and a.get("id") == table_id for t, a in self._stack)

    def _inside_item(self):
        return any(t == "li" and "item" in a.get("class", "").split() for t, a in self._stack)

    def handle_data(self, data):
        if self._text is not None:
            target, key = self._text
            if isinstance(target, dict):
                target[key] += data
            else:
                setattr(target, key, getattr(target, key) + data)
        row = getattr(self, "_row", None)
        if row is not None and self._stack and self._stack[-1][0] in ("td", "th", "span"):
            row[2].append(data)

    def handle_endtag(self, tag):
        if tag in ("div", "span"):
            self._text = None
        if tag == "tr" and getattr(self, "_row", None) is not None:
            kind, key, cells = self._row
            if kind == "result":
                self.results[key] = int(cells[1])
            else:
                self.classes[key] = (cells[0], int(cells[2]), int(cells[3]))
            self._row = None
        while self._stack:
            if self._stack.pop()[0] == tag:
                break


def parse(text):
    dom = Dom()
    dom.feed(text)
    return dom


def read_detail(path):
    """detail.csv: header "name result c1 c2 ..."; names may hold spaces, so
    each line is split from the right."""
    lines = path.read_text().splitlines()
    classes = lines[0].split(" ")[2:]
    rows = {}
    for line in lines[1:]:
        parts = line.rsplit(" ", len(classes) + 1)
        rows[parts[0]] = (parts[1], [int(n) for n in parts[2:]])
    return classes, rows


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def check_report(chromium, run, names, page_size, cases, shot=None):
    """Checks the report in `run` against its detail.csv and the listing
    `names`, at `page_size` images a page, with the filter `cases` (class or
    None, result word or None) on the first page."""
    classes, detail = read_detail(run / "detail.csv")
    failed = [n for n in names if n not in detail]
    report = run / "report.html"
    first_url = report.as_uri()

    # Every page, in order, through the page links of the first one.
    first = parse(run_chromium(chromium, ["--dump-dom"], first_url))
    pages = [(report, first)]
    page_files = sorted((run / "report_files").glob("page_*.html"),
                        key=lambda p: int(p.stem.split("_")[1]))
    check(len(page_files) == (len(names) - 1) // page_size,
          f"{len(names)} images at {page_size} a page, but page files {page_files}")
    for p in page_files:
        pages.append((p, parse(run_chromium(chromium, ["--dump-dom"], p.as_uri()))))

    # Scripting ran: the filter bar is shown, nothing is hidden without a filter.
    check(first.filters_hidden is False, "the filter bar stayed hidden: the script did not run")
    check(first.shown == f"{min(page_size, len(names))} of {min(page_size, len(names))} shown",
          f"shown text: {first.shown!r}")

    items = [it for _, dom in pages for it in dom.items]
    check([it["name"] for it in items] == names,
          f"gallery names {[it['name'] for it in items]} != listing {names}")
    check(not any(it["hidden"] for it in items), "items hidden without a filter")

    # Per image: result word and class counts as in detail.csv; failed ones with a reason.
    for it in items:
        if it["name"] in detail:
            word, counts = detail[it["name"]]
            check(it["result"] == word, f"{it['name']}: result {it['result']} != {word}")
            want = {k: n for k, n in enumerate(counts) if n}
            check(it["counts"] == want, f"{it['name']}: counts {it['counts']} != {want}")
        else:
            check(it["result"] == "Failed" and it["reason"],
                  f"{it['name']}: not in detail.csv but shown as {it['result']!r}")

    # Summary: per result and per class, from detail.csv and the listing.
    want_results = {"Found": 0, "None": 0, "Failed": len(failed)}
    for word, _ in detail.values():
        want_results[word] = want_results.get(word, 0) + 1
    check(first.results == want_results, f"result counts {first.results} != {want_results}")
    for k, name in enumerate(classes):
        total = sum(c[k] for _, c in detail.values())
        images = sum(1 for _, c in detail.values() if c[k])
        check(first.classes.get(k) == (name, total, images),
              f"class {k}: summary {first.classes.get(k)} != {(name, total, images)}")
    check(sum(want_results.values()) == len(names), "result counts do not add up")

    # Links and thumbnails resolve to files of the run.
    for page, dom in pages:
        for it in dom.items:
            for href in it["links"]:
                target = (page.parent / unquote(urlsplit(href).path)).resolve()
                check(target.is_file(), f"{page.name}: {it['name']}: link {href} -> {target}")

    # A name with "<", "&" and a space is shown as itself.
    unsafe = "<b> & c d.jpg"
    check(unsafe in [it["name"] for it in first.items], f"{unsafe!r} not shown literally")

    # The filter, preset from the address fragment.
    page_names = [it["name"] for it in first.items]
    for cls, word in cases:
        parts = []
        if cls is not None:
            parts.append("class=" + quote(cls, safe=""))
        if word is not None:
            parts.append("result=" + quote(word, safe=""))
        dom = parse(run_chromium(chromium, ["--dump-dom"], first_url + "#" + "&".join(parts)))
        col = classes.index(cls) if cls is not None else None
        want = []
        for n in page_names:
            got_word, counts = detail.get(n, ("Failed", [0] * len(classes)))
            if (col is None or counts[col] > 0) and (word is None or got_word == word):
                want.append(n)
        check(want, f"filter class={cls} result={word}: the case shows nothing, so proves nothing")
        visible = [it["name"] for it in dom.items if not it["hidden"]]
        check(visible == want, f"filter class={cls} result={word}: shown {visible}, want {want}")
        check(dom.shown == f"{len(want)} of {len(page_names)} shown",
              f"filter class={cls} result={word}: shown text {dom.shown!r}")
        check(len(dom.items) == len(page_names), "filtering removed items instead of hiding them")

    if shot is not None:
        run_chromium(chromium, ["--screenshot=" + str(shot), "--window-size=1280,1600",
                                "--hide-scrollbars"], first_url)
        check(shot.is_file() and shot.stat().st_size > 1000, f"no screenshot at {shot}")
    return len(pages)


def fabricated_run(chromium, fixture, tmp):
    """Several pages of a fabricated run with hook-made result words."""
    run = Path(tmp) / "run"
    subprocess.run([str(fixture), str(run), str(PAGE_SIZE)], check=True, timeout=60)
    names = (run / "names.txt").read_text().splitlines()
    cases = [("circle", "Found"), ("<tri&>", None), ("square", None), (None, "None"),
             (None, "Failed"), (None, "Partial")]
    return check_report(chromium, run, names, PAGE_SIZE, cases)


def real_run(chromium, tool, source, tmp, shot):
    """The command-line tool's --html report of a small run of the sample
    model: sample images, a copy under an unsafe name and a file that does
    not decode."""
    images = Path(tmp) / "cam01"
    images.mkdir()
    for name in ("scene_01.jpg", "scene_02.jpg", "gray_01.jpg", "tiny_01.jpg", "large_01.jpg"):
        shutil.copy(source / "samples/images" / name, images / name)
    shutil.copy(source / "samples/images/scene_03.jpg", images / "<b> & c d.jpg")
    (images / "broken.jpg").write_bytes(b"not an image")
    done = subprocess.run(
        [str(tool), "--model", str(source / "models/sample/model.yaml"), "--force_cpu", "1",
         "--img_dir", str(images), "--pred_dir", str(Path(tmp) / "pred"), "--save_img", "True",
         "--html", "--progress", "off"],
        capture_output=True, text=True, timeout=600)
    check(done.returncode == 0, f"the tool failed ({done.returncode}): {done.stderr[-2000:]}")
    # The gallery follows the listing, as the run walks it.
    names = [n for n in os.listdir(images) if n.endswith(".jpg")]
    cases = [("circle", None), ("cross", None), (None, "Found"), (None, "Failed")]
    return check_report(chromium, Path(tmp) / "pred" / "cam01", names, 500, cases, shot)


def main():
    fixture, build_dir = Path(sys.argv[1]), Path(sys.argv[2])
    tool, source = Path(sys.argv[3]), Path(sys.argv[4])
    chromium = find_chromium()
    if chromium is None:
        print("SKIPPED: no Chromium found (install it with scripts/install-deps --test, "
              "or set CHROMIUM to the browser's path)")
        return SKIP

    with tempfile.TemporaryDirectory(prefix="od_pred_html_") as tmp:
        pages = fabricated_run(chromium, fixture, tmp)
        print(f"fabricated report checked in {chromium} over {pages} pages")
    with tempfile.TemporaryDirectory(prefix="od_pred_html_") as tmp:
        shot = build_dir / "report_screenshot.png"
        real_run(chromium, tool, source, tmp, shot)
        print(f"report of a sample-model run checked; screenshot: {shot}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print(f"FAIL: {e}")
        sys.exit(1)
