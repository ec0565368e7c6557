#!/usr/bin/python3
"""Turns the raw files of one scripts/bench run into the Markdown tables.

  /usr/bin/python3 bench/peer/report.py WORK_DIR > latest.md

WORK_DIR holds what scripts/bench wrote (see the names below); a file that
is missing (a step that failed or was not built) shows up as such in the
tables instead of stopping the report.
"""
import datetime
import json
import os
import platform
import statistics
import sys

GOAL_OUTSIDE_PCT = 5.0
GOAL_MEMORY_PCT = 10.0
GOAL_NETWORK_RATIO = 1.2
STAGES = ["total", "init", "resize", "split", "detect", "filter_conf", "merge", "scale"]


def read_table(path):
    """Space-separated file with a header line -> list of dicts (numbers as floats)."""
    if not os.path.exists(path):
        return None
    with open(path) as f:
        lines = [l.split() for l in f.read().splitlines() if l.strip()]
    if not lines:
        return None
    head = lines[0]
    rows = []
    for parts in lines[1:]:
        if len(parts) != len(head):
            continue
        row = {}
        for k, v in zip(head, parts):
            try:
                row[k] = float(v)
            except ValueError:
                row[k] = v
        rows.append(row)
    return rows


def read_json(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def ms(s):
    return "%.1f" % (1e3 * s)


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = ""
    try:
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
    except OSError:
        pass
    try:
        usable = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        usable = os.cpu_count()
    cores = "%s cores" % usable
    if usable != os.cpu_count():
        cores = "%s of %s cores (affinity)" % (usable, os.cpu_count())
    return model, cores, load


# ---------------------------------------------------------------- pred_img


def stage_medians(rows):
    """Per image, the median of each column over the repetitions."""
    by_name = {}
    for r in rows:
        by_name.setdefault(r["name"], []).append(r)
    out = {}
    for name, rs in by_name.items():
        out[name] = {k: statistics.median(r[k] for r in rs)
                     for k in STAGES + ["forward", "blob", "tiles"]}
        # Paired: the bare forward passes are timed right after each pred_img
        # call, so the per-repetition difference cancels slow drift of the
        # machine that separate medians keep.
        out[name]["outside"] = statistics.median(r["total"] - r["forward"] for r in rs)
        out[name]["reps"] = len(rs)
        # The network alone (its proposal step giving the recorded
        # proposals) and the proposal step alone; missing in files of older
        # runs.
        if all("network" in r and "proposal" in r for r in rs):
            for k in ("network", "proposal"):
                out[name][k] = statistics.median(r[k] for r in rs)
            # pred_img over the network alone as bench/pred_img_against_alone.h
            # defines it: the wall time of the pred_img call (pred_img's own
            # total in files of older runs) over the network alone timed
            # right after it.
            wall = "pred_img" if all("pred_img" in r for r in rs) else "total"
            out[name]["pred_img"] = statistics.median(r[wall] for r in rs)
            out[name]["ratio"] = statistics.median(r[wall] / r["network"] for r in rs)
    return out


def pipeline_section(work, out):
    out.append("## pred_img stages (sample model, processor)\n")
    out.append("Run on %s." % cpus_text(work))
    out.append("Median over the repetitions of each image, summed over the %s sample images "
               "(ms per pass over the folder). `forward` is the bare network forward passes of the "
               "same tiles, measured separately; `blob` is making their input blobs." % "ten")
    out.append("")
    runs = [("default options", "pipe_default.csv"), ("3×3 tiles (--splits_num 3)", "pipe_tiles.csv")]
    header = "| stage | " + " | ".join(n for n, _ in runs) + " |"
    out.append(header)
    out.append("|---|" + "---:|" * len(runs))
    med = []
    for _, f in runs:
        rows = read_table(os.path.join(work, f))
        med.append(stage_medians(rows) if rows else None)
    sums = []
    for m in med:
        if m is None:
            sums.append(None)
            continue
        sums.append({k: sum(v[k] for v in m.values())
                     for k in STAGES + ["forward", "blob", "tiles", "outside"]})
        sums[-1]["reps"] = min(v["reps"] for v in m.values())
        if all("network" in v for v in m.values()):
            for k in ("network", "proposal", "pred_img"):
                sums[-1][k] = sum(v[k] for v in m.values())
            sums[-1]["worst_ratio"] = max(v["ratio"] for v in m.values())
    for k in STAGES + ["forward", "blob"]:
        out.append("| %s | %s |" % (k, " | ".join(ms(s[k]) if s else "not run" for s in sums)))
    for k, label in (("network", "network alone (proposal step a constant)"),
                     ("proposal", "proposal step alone")):
        out.append("| %s | %s |" % (label, " | ".join(
            ms(s[k]) if s and k in s else "not run" for s in sums)))
    out.append("| pred_img (the call) | %s |" % " | ".join(
        ms(s["pred_img"]) if s and "pred_img" in s else "not run" for s in sums))
    out.append("| pred_img / network alone | %s |" % " | ".join(
        "%.2f×" % (s["pred_img"] / s["network"]) if s and "network" in s else "-" for s in sums))
    out.append("| largest per-image pred_img / network alone (paired) | %s |" % " | ".join(
        "%.2f×" % s["worst_ratio"] if s and "network" in s else "-" for s in sums))
    out.append("| goal: every image ≤ %g× the network alone | %s |" % (GOAL_NETWORK_RATIO, " | ".join(
        ("met" if s["worst_ratio"] <= GOAL_NETWORK_RATIO else "**missed**")
        if s and "network" in s else "-" for s in sums)))
    out.append("| tiles per pass | %s |" % " | ".join("%d" % s["tiles"] if s else "-" for s in sums))
    out.append("| repetitions | %s |" % " | ".join("%d" % s["reps"] if s else "-" for s in sums))
    verdicts = []
    for label, fn in [("(total − detect) / total", lambda s: (s["total"] - s["detect"]) / s["total"]),
                      ("(total − forward) / total, separate medians",
                       lambda s: (s["total"] - s["forward"]) / s["total"]),
                      ("(total − forward) / total, paired", lambda s: s["outside"] / s["total"]),
                      ("(total − detect + blob) / total, by parts",
                       lambda s: (s["total"] - s["detect"] + s["blob"]) / s["total"])]:
        cells = []
        for s in sums:
            if not s:
                cells.append("-")
                continue
            pct = 100 * fn(s)
            cells.append("%.1f%%" % pct)
        out.append("| %s | %s |" % (label, " | ".join(cells)))
    goal_cells = []
    for s in sums:
        if not s:
            goal_cells.append("-")
            continue
        pct = 100 * s["outside"] / s["total"]
        ok = pct <= GOAL_OUTSIDE_PCT
        verdicts.append(ok)
        goal_cells.append("met" if ok else "**missed**")
    out.append("| goal: outside forward (paired) ≤ %g%% | %s |" % (GOAL_OUTSIDE_PCT, " | ".join(goal_cells)))
    out.append("")
    out.append("The paired share subtracts, per repetition, bare forward passes timed right after "
               "the pred_img call and started from the same network state (the previous image's size "
               "first, so both pay the same reshape); it still carries the run-to-run spread of the "
               "forward pass, a few ms per image on a shared machine, of either sign. The share by "
               "parts adds up what is measured directly: pred_img outside im_detect, and the input "
               "blobs; im_detect's decoding, the remaining part, is timed by backend_bench below "
               "(`decode_ms`).")
    out.append("")
    for (label, _), s, m in zip(runs, sums, med):
        if not s or 100 * s["outside"] / s["total"] <= GOAL_OUTSIDE_PCT:
            continue
        outside = s["outside"]
        worst = max(m, key=lambda n: m[n]["outside"])
        rest = s["detect"] - s["forward"] - s["blob"]
        out.append("Why the goal is missed with %s: %s ms per pass lie outside the forward passes; "
                   "making the input blobs (pixel means, scale, planes) takes %s ms of it, the rest "
                   "of im_detect (decoding) %s and pred_img outside im_detect %s ms (forward and "
                   "blob are timed in calls of their own, so the parts need not add up exactly). "
                   "The largest share is on %s: %s ms outside a %s ms forward, %s ms of it the blob." % (
                       label, ms(outside), ms(s["blob"]),
                       "%s ms" % ms(rest) if rest > 0.001 * len(m) else "is within the noise",
                       ms(s["total"] - s["detect"]), worst,
                       ms(m[worst]["outside"]), ms(m[worst]["forward"]),
                       ms(m[worst]["blob"])))
        out.append("")

    out.append("`network alone` loads the same network files a second time, on the detector's back "
               "end, with the proposal step giving the proposals the real network made for that tile "
               "(recorded before the clock), so it runs every layer except the proposal step, the "
               "heads on the same rows. `proposal step alone` runs the proposal step on the scores "
               "and deltas of a pass of it (checked to give the recorded proposals). "
               "`pred_img` is the wall time of the pred_img call; the network alone is timed right "
               "after it, both networks having last run the previous image "
               "(bench/pred_img_against_alone.h, as onednn_bench pred_img measures it). "
               "The per-image ratio is the median over the repetitions of that pred_img over the "
               "network alone.")
    out.append("")
    if med[0] and all("network" in v for v in med[0].values()):
        out.append("Per image, default options (ms, medians): pred_img against the network alone.\n")
        out.append("| image | pred_img | network alone | pred_img / network alone (paired) | proposal step alone |")
        out.append("|---|---:|---:|---:|---:|")
        for name in sorted(med[0]):
            v = med[0][name]
            out.append("| %s | %s | %s | %.2f× | %s |" % (
                name, ms(v["pred_img"]), ms(v["network"]), v["ratio"], ms(v["proposal"])))
        out.append("")

    # Per image, default options: where the time outside the forward goes.
    if med[0]:
        out.append("Per image, default options (ms, medians): where the time outside the forward "
                   "passes goes.\n")
        out.append("| image | total | forward | blob | detect − forward − blob | rest of pred_img | outside forward (paired) |")
        out.append("|---|---:|---:|---:|---:|---:|---:|")
        for name in sorted(med[0]):
            v = med[0][name]
            out.append("| %s | %s | %s | %s | %s | %s | %.1f%% |" % (
                name, ms(v["total"]), ms(v["forward"]), ms(v["blob"]),
                ms(v["detect"] - v["forward"] - v["blob"]), ms(v["total"] - v["detect"]),
                100 * v["outside"] / v["total"]))
        out.append("")
    return sums


# ---------------------------------------------------------------- agreement


def agreement_section(work, out):
    ours = read_table(os.path.join(work, "dets_ours.csv"))
    peer = read_json(os.path.join(work, "dets_peer.json"))
    out.append("## Agreement with the peer (default options)\n")
    if ours is None or peer is None:
        out.append("Not run (%s missing).\n" % ("our detections" if ours is None else "peer detections"))
        return None
    table = {}
    for r in ours:
        table.setdefault(r["name"], {}).setdefault(r["class"], []).append(
            [r["x1"], r["y1"], r["x2"], r["y2"], r["score"]])
    names = sorted(set(table) | set(peer))
    same_images, rows_total, worst_box, worst_score, diffs = 0, 0, 0.0, 0.0, []
    for n in names:
        a, b = table.get(n, {}), peer.get(n, {})
        ok = set(a) == set(b)
        for cls in set(a) | set(b):
            ra = sorted(a.get(cls, []), key=lambda r: -r[4])
            rb = sorted(b.get(cls, []), key=lambda r: -r[4])
            if len(ra) != len(rb):
                ok = False
                diffs.append("%s %s: %d rows here, %d in the peer" % (n, cls, len(ra), len(rb)))
                continue
            for x, y in zip(ra, rb):
                d = max(abs(p - q) for p, q in zip(x[:4], y[:4]))
                worst_box = max(worst_box, d)
                worst_score = max(worst_score, abs(x[4] - y[4]))
                rows_total += 1
                if d > 1.0:
                    ok = False
                    diffs.append("%s %s: box %s against %s" % (n, cls, x[:4], y[:4]))
        same_images += ok
    agree = same_images == len(names)
    out.append("| images | agreeing (same classes, same boxes within 1 px) | rows compared | largest box difference (px) | largest score difference |")
    out.append("|---:|---:|---:|---:|---:|")
    out.append("| %d | %d%s | %d | %g | %.2g |" % (len(names), same_images, "" if agree else " **(differ)**",
                                                rows_total, worst_box, worst_score))
    out.append("")
    for d in diffs[:10]:
        out.append("- " + d)
    if diffs:
        out.append("")
    return agree


# ---------------------------------------------------------------- folder runs


def pass_seconds(path, key="seconds"):
    data = read_table(path)
    if not data:
        return None, None
    rows = [r for r in data if r["rep"] >= 0]
    if not rows:
        return None, None
    return statistics.median(r[key] for r in rows), int(rows[0]["images"])


def peer_seconds(path):
    data = read_json(path)
    if not data or not data.get("seconds"):
        return None, None
    return statistics.median(data["seconds"]), int(data["images"])


def outside_pred(path):
    rows = read_table(path)
    if not rows:
        return None
    n = len(rows)
    return {k: sum(r[k] for r in rows) / n for k in ("total", "read", "save", "pred")}


def folder_section(work, out):
    out.append("## Folder runs against the peer\n")
    out.append("The ten sample images as one folder; median of the timed passes (the network is "
               "started before the clock in both). Ours is `pred_file` (build/bin/folder_bench); the "
               "peer is bench/peer/peer.py (numpy + cv2.dnn, the same network and outputs).\n")
    out.append("| outputs | ours (s/pass) | ours (images/s) | peer (s/pass) | peer (images/s) | peer / ours |")
    out.append("|---|---:|---:|---:|---:|---:|")
    ratios = {}
    for label, ours_f, peer_f in [("off", "folder_off.csv", "peer_off.json"),
                                  ("result image + label files (the peer's set)", "folder_imglabel.csv", "peer_on.json"),
                                  ("all on (save_img, save_mark, save_label)", "folder_all.csv", "peer_on.json")]:
        s, n = pass_seconds(os.path.join(work, ours_f))
        ps, pn = peer_seconds(os.path.join(work, peer_f))
        ratio = ps / s if s and ps else None
        ratios[ours_f] = ratio
        out.append("| %s | %s | %s | %s | %s | %s |" % (
            label, "%.3f" % s if s else "not run", "%.1f" % (n / s) if s else "-",
            "%.3f" % ps if ps else "not run", "%.1f" % (pn / ps) if ps else "-",
            "%.2f×" % ratio if ratio else "-"))
    goal = ratios.get("folder_all.csv")
    out.append("")
    out.append("Goal, the folder run beats the peer with outputs on: %s (peer / ours %s with every "
               "output on, %s with the peer's own output set).\n" % (
                   "met" if goal and goal > 1 else "**missed**" if goal else "not measured",
                   "%.2f×" % goal if goal else "-",
                   "%.2f×" % ratios["folder_imglabel.csv"] if ratios.get("folder_imglabel.csv") else "-"))

    out.append("Time per image outside `pred_img` in the folder run (ms, mean over the images of "
               "the last pass, from tm.csv, which rounds to 1 ms):\n")
    out.append("| outputs | total | read | save | pred | total − pred |")
    out.append("|---|---:|---:|---:|---:|---:|")
    for label, f in [("off", "tm_off.csv"), ("result image + label files", "tm_imglabel.csv"),
                     ("all on", "tm_all.csv")]:
        v = outside_pred(os.path.join(work, f))
        if v is None:
            out.append("| %s | not run | | | | |" % label)
            continue
        out.append("| %s | %s | %s | %s | %s | %s |" % (label, ms(v["total"]), ms(v["read"]), ms(v["save"]),
                                                   ms(v["pred"]), ms(v["total"] - v["pred"])))
    out.append("")
    return goal


def html_section(work, out):
    out.append("## HTML report\n")
    out.append("`pred_file` over the ten sample images with `--save_img True`, without and with the "
               "HTML report (`--html`: a thumbnail per image written with its outputs, the pages at "
               "the end of the pass); build/bin/folder_bench, three rounds alternating, median over "
               "every timed pass of each.\n")
    def passes(prefix):
        secs = []
        for i in range(3):
            for r in read_table(os.path.join(work, "folder_%s_%d.csv" % (prefix, i))) or []:
                if r["rep"] >= 0:
                    secs.append(r["seconds"])
        return secs
    plain_passes, html_passes = passes("html_plain"), passes("html_on")
    plain = statistics.median(plain_passes) if plain_passes else None
    html = statistics.median(html_passes) if html_passes else None
    if not plain or not html:
        out.append("Not run.\n")
        return
    ratio = html / plain
    out.append("| run | s/pass |")
    out.append("|---|---:|")
    out.append("| --save_img True | %.3f |" % plain)
    out.append("| --save_img True --html | %.3f |" % html)
    out.append("")
    apart = html_apart(work)
    if apart is None:
        note = "; below 0: the spread of the shared machine is larger than the report's cost" \
            if ratio < 1 else ""
        out.append("Goal, the report adds at most 5%%: %s (%+.1f%%%s).\n" % (
            "met" if ratio <= 1.05 else "**missed**", (ratio - 1) * 100, note))
        return
    out.append("Timed apart (build/bin/html_report_bench, median of %d passes over the same ten images): "
               "`pred_file` with `--save_img True` takes %.1f ms per pass; the report's own work on "
               "the result images of that pass (thumbnail_of %.2f ms, save_thumbnail %.2f ms, "
               "html_report_writer::add %.2f ms, finish %.2f ms) takes %.2f ms, which the run's "
               "time does not contain.\n" % (apart["reps"], apart["run"], apart["make"],
                                              apart["write"], apart["add"], apart["finish"],
                                              apart["report"]))
    share = apart["report"] / apart["run"]
    spread = (max(plain_passes) - min(plain_passes)) / plain
    out.append("Goal, the report adds at most 5%%: %s (%+.1f%% timed apart). The alternating runs "
               "above differ by %+.1f%%; the passes of the runs without the report alone range "
               "over %.1f%% of their median, fastest to slowest.\n" % (
                   "met" if share <= 0.05 else "**missed**", share * 100, (ratio - 1) * 100,
                   spread * 100))


def html_apart(work):
    """The html_report_bench table: run and report ms per pass and the report's parts."""
    path = os.path.join(work, "html_apart.md")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        rows = [l for l in f if l.startswith("| ") and not l.startswith("| images")]
    if not rows:
        return None
    cells = [c.strip() for c in rows[0].strip().strip("|").split("|")]
    try:
        v = [float(c.replace("%", "").strip()) for c in cells]
    except ValueError:
        return None
    return {"run": v[1], "report": v[2], "make": v[4], "write": v[5], "add": v[6],
            "finish": v[7], "reps": html_apart_reps(work)}


def html_apart_reps(work):
    """The repetitions scripts/bench gave html_report_bench."""
    try:
        with open(os.path.join(work, "html_apart_reps.txt")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 0


# ---------------------------------------------------------------- memory


def memory_section(work, out):
    out.append("## Peak resident memory of a folder run (every output on)\n")
    rows = []
    for n in (50, 500):
        data = read_table(os.path.join(work, "mem_%d.csv" % n))
        if not data:
            rows.append(None)
            continue
        start = [r for r in data if r["rep"] < 0]
        end = [r for r in data if r["rep"] >= 0]
        rows.append((n, start[0]["vmhwm_kb"] if start else 0, end[-1]["vmhwm_kb"] if end else 0,
                     end[-1]["seconds"] if end else 0))
    out.append("| images | peak after network start (MB) | peak after the run (MB) | run (s) |")
    out.append("|---:|---:|---:|---:|")
    for n, r in zip((50, 500), rows):
        if r is None:
            out.append("| %d | not run | | |" % n)
        else:
            out.append("| %d | %.1f | %.1f | %.1f |" % (n, r[1] / 1024, r[2] / 1024, r[3]))
    ok = None
    if rows[0] and rows[1] and rows[0][2]:
        growth = 100.0 * (rows[1][2] - rows[0][2]) / rows[0][2]
        ok = growth <= GOAL_MEMORY_PCT
        out.append("")
        out.append("500 images against 50: %+.1f%% (goal within %g%%: %s).\n" % (
            growth, GOAL_MEMORY_PCT, "met" if ok else "**missed**"))
    else:
        out.append("")
    return ok


# ---------------------------------------------------------------- microbenchmarks


def pinned_table(work, name, out, goal):
    """A table a benchmark wrote as Markdown, with the processors it ran on
    and its goal; "not run" when it is missing."""
    path = os.path.join(work, name)
    if not os.path.exists(path):
        out.append("not run (see the notes)\n")
        return
    with open(os.path.join(work, "workers_pin.txt")) as f:
        out.append("Processors: %s.\n" % f.read().strip())
    with open(path) as f:
        out.append(f.read().strip())
    out.append("\n%s\n" % goal)


def workers_section(work, out):
    out.append("## Parallel folder runs (--workers)\n")
    out.append("build/bin/workers_bench: the sample model, 80 images (the samples repeated), outputs "
               "off, every detector's network started before the clock. Seconds per pass are the "
               "wall time of one folder run (pred_file for --workers 1, the worker pool otherwise), "
               "median over the repetitions, counts run in turn; images/s = 80 / seconds; speed-up "
               "= images/s over that of --workers 1; efficiency = speed-up / workers. The 1-CPU row "
               "is a child process pinned to the first processor, its passes alternated with the "
               "others; 'of CPUs x one processor' = images/s over CPUs x that row's; CPU ms per "
               "image = the process's user + system time per image; the FMA loop column is the "
               "machine's own all-thread over CPUs x one-thread GFLOP/s on the same processors, "
               "before / after the passes. The machine is shared with other jobs, so the load "
               "varies during the run.\n")
    pinned_table(work, "workers.md", out,
                 "Goal: the best --workers at least 1.6× the images/s of --workers 1; "
                 "--workers auto within 10 % of the best; auto on 8 processors at least 85 % of "
                 "8 × the one-processor images/s.")


def large_images_section(work, out):
    out.append("## Peak memory on 100-megapixel images (bench/large_images_bench.py)\n")
    out.append("One `od_pred` process per row (the sample model, `--force_cpu 1`, outputs off) on "
               "copies of one generated 10000 × 10000 JPEG; peak RSS = the process's ru_maxrss; "
               "s per run = its wall time, network start included. 'Decoded images held at most' "
               "is the read-ahead's bound (budget + readers × one decoded image); the peak adds "
               "the process itself and each worker's working copies.\n")
    path = os.path.join(work, "large_images.md")
    if not os.path.exists(path):
        out.append("not run (see the notes)\n")
        return
    with open(path) as f:
        out.append(f.read().strip())
    out.append("\nGoal: --workers 4 under the stated bound of decoded images plus the --workers 1 "
               "peak.\n")


def onednn_section(work, out):
    out.append("## The oneDNN back end against OpenCV's (build/bin/onednn_bench)\n")
    out.append("One process per table row set, both back ends alternated pass by pass, medians; "
               "the FMA peak measured in the same run (its first line); columns as bench/README.md "
               "says. The parallel folder runs above are on oneDNN (the default); the same runs on "
               "OpenCV's back end follow.\n")
    for name in ("onednn_nets.md", "onednn_pred_img.md", "onednn_startup.md"):
        pinned_table(work, name, out, "")
    pinned_table(work, "workers_opencv.md", out,
                 "Goals: VGG16-sized alone ≥ 2.5× OpenCV's, its trunk ≥ 40 % of the peak; ZF-sized "
                 "≥ 3×; pred_img ≥ 1.5×; start-up and peak memory no worse; --workers auto ≥ 85 % of "
                 "8 × one processor's images/s.")


def dask_section(work, out):
    out.append("## Folder runs on a local Dask cluster (od_pred_dask --local_workers)\n")
    out.append("bench/dask_bench.py: the sample model, the same 80 images, outputs off, on the "
               "processors of the parallel runs. A warm pass is one folder run with every network "
               "started: for the single process pred_file (the od_pred command's folder run) in a "
               "process of its own that stays up, for od_pred_dask one folder run of its own code "
               "on a local cluster of N worker processes (one thread each) that hold their "
               "detectors; one untimed pass each, then the median over the repetitions, "
               "configurations run in turn. images/s = 80 / seconds of the warm pass; speed-up = "
               "images/s over the single process; efficiency = speed-up / worker processes. "
               "od_pred_dask's workers set glibc's heap thresholds (mmap above 32 MiB, trim above "
               "64 MiB) to undo the 64 KiB trimming Dask's nanny asks for; the row 'the workers' "
               "heap thresholds' is the single process with the same thresholds from its "
               "environment, and 'speed-up, same heap thresholds' is images/s over that row, the "
               "gain of the worker processes alone. The last column times the whole command as a "
               "process (`od_pred` / `od_pred_dask --local_workers N`: interpreter, cluster, "
               "networks, run and shutdown).\n")
    pinned_table(work, "dask.md", out,
                 "Goal: od_pred_dask --local_workers 4 on 8 CPUs at least 1.4× the images/s of "
                 "the single process (warm passes).")


def micro_section(work, out):
    out.append("## Microbenchmarks (Google Benchmark)\n")
    any_file = False
    for title, f in [("bench/postprocess_bench.cpp", "postprocess.json"), ("bench/backend_bench.cpp (sample model)", "backend.json")]:
        data = read_json(os.path.join(work, f))
        if data is None:
            out.append("%s: not run (not built or failed).\n" % title)
            continue
        any_file = True
        out.append("%s:\n" % title)
        out.append("| benchmark | time | unit | iterations | counters |")
        out.append("|---|---:|---|---:|---|")
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
                    "iterations", "real_time", "cpu_time", "time_unit", "family_index",
                    "per_family_instance_index", "aggregate_name", "aggregate_unit", "error_occurred",
                    "error_message", "label"}
            counters = ", ".join("%s=%.3g" % (k, v) for k, v in b.items()
                                 if k not in skip and isinstance(v, (int, float)))
            out.append("| %s | %.3g | %s | %d | %s |" % (b["name"], b["real_time"], b.get("time_unit", "ns"),
                                                      b.get("iterations", 0), counters))
        out.append("")
    return any_file


def nms_section(work, out):
    """cpu_nms against the earlier quadratic scan (bench/nms_bench.cpp)."""
    out.append("## Suppression: cpu_nms against the earlier quadratic scan\n")
    data = read_json(os.path.join(work, "nms.json"))
    if not data:
        out.append("not run\n")
        return
    times = {b["name"]: (b["real_time"], b["time_unit"], b.get("kept")) for b in data["benchmarks"]}
    out.append("6000 rows each (bench/nms_bench.cpp, %s). `proposals`: boxes clustered around 60 "
               "objects, threshold 0.7, cut at 300 kept (the proposal step); `uniform`: boxes spread "
               "over the image, same threshold and cut; `clusters_uncut`: 300 clusters of 20 nearly "
               "equal boxes, threshold 0.7, no cut, 300 rows survive. Both versions are checked to "
               "keep the same rows in the same order before timing.\n" % cpus_text(work))
    out.append("| rows | kept | cpu_nms | quadratic scan | speed-up |")
    out.append("|---|---:|---:|---:|---:|")
    goal = None
    for case in ("proposals", "uniform", "clusters_uncut"):
        new, old = times.get("cpu_nms/" + case), times.get("quadratic_nms/" + case)
        if not new or not old:
            continue
        ratio = old[0] / new[0]
        if case == "proposals":
            goal = ratio
        out.append("| %s | %d | %.0f %s | %.0f %s | %.1f× |" % (
            case, new[2] or 0, new[0], new[1], old[0], old[1], ratio))
    out.append("")
    if goal is not None:
        out.append("Goal, at least 10× faster at 6000 rows and 300 kept (`proposals`): %s (%.1f×).\n" % (
            "met" if goal >= 10 else "**missed**", goal))


def startup_section(work, out):
    """caffe::Net start-up against OpenCV loading the same files from their paths."""
    out.append("## Network start-up, ZF-sized network (random weights)\n")
    path = os.path.join(work, "startup.txt")
    runs = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                p = line.split()
                if len(p) == 5:
                    runs.setdefault(p[0], []).append((float(p[2]), float(p[4])))
    if "net" not in runs or "opencv" not in runs:
        out.append("not run\n")
        return
    out.append("bench/startup_bench.cpp, one process per measurement, %s. `caffe::Net` is the "
               "detector's network start: definition check, structural check of the weights, "
               "OpenCV's loading and the set-up pass; `OpenCV from the paths` is "
               "cv::dnn::readNetFromCaffe on the same two files and nothing else. Peak: VmHWM of "
               "the process. Medians of %d runs.\n" % (cpus_text(work), len(runs["net"])))
    out.append("| start-up | seconds | peak resident memory (MB) |")
    out.append("|---|---:|---:|")
    for key, label in (("net", "caffe::Net"), ("opencv", "OpenCV from the paths")):
        out.append("| %s | %.3f | %.1f |" % (label, statistics.median(r[0] for r in runs[key]),
                                           statistics.median(r[1] for r in runs[key]) / 1024))
    out.append("")


def generated_section(work, out):
    """The generated networks against the peer, as bench/generated_nets.py printed it."""
    path = os.path.join(work, "generated.md")
    if not os.path.exists(path):
        out.append("## Generated networks against the peer\n")
        out.append("not run\n")
        return
    with open(path) as f:
        out.append(f.read().rstrip() + "\n")


def heads_section(work, out):
    """The region heads on the real proposals, as bench/heads_bench printed it."""
    path = os.path.join(work, "heads.md")
    if not os.path.exists(path):
        out.append("## Region heads on the real proposals (ResNet-50-style head)\n")
        out.append("not run\n")
        return
    with open(path) as f:
        out.append(f.read().rstrip() + "\n")


def cpus_text(work):
    path = os.path.join(work, "cpus.txt")
    if os.path.exists(path):
        with open(path) as f:
            return f.read().strip()
    return "all usable CPUs"


def python_section(work, out):
    """The per-image medians of bench/python_overhead.py, as a table."""
    path = os.path.join(work, "python_overhead.txt")
    out.append("## pred_img from Python against C++\n")
    if not os.path.exists(path):
        out.append("not run (see the notes)\n")
        return
    with open(path) as f:
        rows = [line.split() for line in f if line.strip()]
    out.append("Medians per image (ms) of `pred_img` called from a Python host and from C++, default options, "
               "the same detector options and images; `diff` is Python over C++ (goal: at most +2 %).\n")
    out.append("| image | C++ (ms) | Python (ms) | diff |")
    out.append("|---|---:|---:|---:|")
    for r in rows[1:]:
        out.append("| %s | %s | %s | %s %% |" % (r[0], r[1], r[2], r[3]))
    out.append("")


def main(argv):
    if len(argv) != 1 or not os.path.isdir(argv[0]):
        print("usage: report.py WORK_DIR", file=sys.stderr)
        return 2
    work = argv[0]
    model, cores, load = machine()
    out = ["# od_pred benchmarks", ""]
    out.append("Machine: %s, %s, load average at the end %s; %s; %s." % (
        model, cores, load, platform.platform(terse=True),
        datetime.datetime.now().strftime("%Y-%m-%d %H:%M")))
    out.append("")
    agreement_section(work, out)
    pipeline_section(work, out)
    folder_section(work, out)
    html_section(work, out)
    memory_section(work, out)
    workers_section(work, out)
    large_images_section(work, out)
    onednn_section(work, out)
    dask_section(work, out)
    python_section(work, out)
    nms_section(work, out)
    startup_section(work, out)
    generated_section(work, out)
    heads_section(work, out)
    micro_section(work, out)
    notes = os.path.join(work, "notes.txt")
    if os.path.exists(notes):
        with open(notes) as f:
            text = f.read().strip()
        if text:
            out.append("## Notes of this run\n")
            out.extend("- " + l for l in text.splitlines())
            out.append("")
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
