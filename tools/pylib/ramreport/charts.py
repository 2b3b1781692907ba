"""PNG charts: the temperatures of every sensor and the battery per logged
cycle of a run, and the failures per run of a log. Each PNG names its series
in its "Series" text field, so a reader can tell what it shows without
looking; a phone without a battery has "no battery" there instead of a
battery series, and says so on the chart."""
import collections
import os
import re
import tempfile

import matplotlib

matplotlib.use("Agg")
# Titles and labels carry a phone's serial and a log's name: text, never a
# formula between dollar signs.
matplotlib.rcParams["text.parse_math"] = False
import matplotlib.pyplot as plt  # noqa: E402

VERDICT_COLOURS = {"PASS": "#2e7d32", "FAIL": "#c62828", "INCOMPLETE": "#9e9e9e"}


def stem(path):
    name = "stdin" if path == "-" else os.path.basename(path)
    name = re.sub(r"\.(log|txt)(\.gz)?$|\.gz$", "", name) or "log"
    return re.sub(r"[^A-Za-z0-9._-]", "_", name)


def save(fig, path, series):
    """The chart as PATH, made without following links: drawn into a new
    file of its own beside it (created exclusively, by its descriptor), which
    then replaces whatever has that name, so a link planted there is
    replaced and the file it points at left alone, as the program does not
    write its log through one either."""
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=os.path.dirname(path) or ".")
    try:
        with os.fdopen(fd, "wb") as f:
            fig.savefig(f, format="png", dpi=100, metadata={"Series": "\n".join(series)})
            os.fchmod(f.fileno(), 0o644)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    finally:
        plt.close(fig)
    return {"path": path, "series": series}


def temperatures(run, path, title):
    s = run["series"]
    x = s["cycles"]
    fig, ax = plt.subplots(figsize=(11, 6), layout="constrained")
    names = []
    colours = plt.get_cmap("tab20").colors
    for i, (name, values) in enumerate(s["sensors"].items()):
        ax.plot(x, values, label=name, color=colours[i % len(colours)], linewidth=1.4,
                marker="o" if len(x) <= 30 else None, markersize=4)
        names.append(name)
    if run.get("battery_missing"):
        # B=0%,0.0C,0.000v on every line: a 0 °C line would squash the
        # sensors' curves into the chart's top; the chart says so instead.
        ax.text(0.99, 0.02, "no battery (every cycle line: B=0%,0.0C,0.000v)", transform=ax.transAxes,
                ha="right", va="bottom", fontsize=10, color="black")
        names.append("no battery")
    elif any(v is not None for v in s["battery_c"]):
        ax.plot(x, s["battery_c"], label="battery", color="black", linewidth=2.6, linestyle="--",
                marker="s" if len(x) <= 30 else None, markersize=5)
        names.append("battery")
    ax.set_title(title, fontsize=14)
    ax.set_xlabel("test cycle (logged after cycles 0, 10, 20, ... and the last)", fontsize=11)
    ax.set_ylabel("temperature (°C)", fontsize=11)
    ax.grid(True, alpha=0.35)
    ax.tick_params(labelsize=10)
    if len(set(x)) <= 12:
        ax.set_xticks(sorted(set(x)))
    if names:
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), fontsize=10, title="sensor", frameon=False)
    return save(fig, path, names)


def failures(log, path, title):
    """One stacked bar per run, by test, with the verdict above it."""
    runs = log["runs"]
    labels = sorted({label for r in runs if r["failures"] for label in r["failures"]["by_test"]})
    x = list(range(len(runs)))
    fig, ax = plt.subplots(figsize=(max(7, 1.1 * len(runs) + 4), 5.5), layout="constrained")
    bottom = [0] * len(runs)
    colours = plt.get_cmap("tab10").colors
    for i, label in enumerate(labels):
        heights = [sum(r["failures"]["by_test"].get(label, {}).values()) if r["failures"] else 0 for r in runs]
        # The total in the legend: a test with a few reports beside thousands has no visible bar.
        ax.bar(x, heights, bottom=bottom, label=f"{label} ({sum(heights)})", color=colours[i % len(colours)],
               width=0.5)
        bottom = [b + h for b, h in zip(bottom, heights)]
    top = max(bottom, default=0)
    for i, r in enumerate(runs):
        ax.annotate(f"{r['verdict']}\n{bottom[i]}", (i, bottom[i]), xytext=(0, 4), textcoords="offset points",
                    ha="center", va="bottom", fontsize=10, fontweight="bold", color=VERDICT_COLOURS[r["verdict"]])
    failing = [b for b in bottom if b > 0]
    if failing and max(failing) > 50 * min(failing):
        # Thousands beside a few: on a linear axis the few would not show.
        ax.set_yscale("symlog", linthresh=1)
        ax.set_ylim(0, top * 4)
        ax.set_ylabel("failure reports (logarithmic above 1)", fontsize=11)
    else:
        ax.set_ylim(0, max(top, 1) * 1.25)
        ax.set_ylabel("failure reports", fontsize=11)
    ax.set_xlim(-0.75, max(len(runs), 3) - 0.25)
    ax.set_xticks(x, [f"run {r['index']}\n{r['serial'] or ''}" for r in runs], fontsize=10)
    ax.set_title(title, fontsize=14)
    ax.grid(True, axis="y", alpha=0.35)
    if labels:
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), fontsize=10, title="test", frameon=False)
    return save(fig, path, labels)


MAX_BAR_RUNS = 200          # the failures chart shows a log's last runs
MAX_TEMPERATURE_RUNS = 20   # temperature charts of a log's last runs with cycle lines


class Charts:
    """The charts of each log, drawn when the log has been read; of a log
    appended for months only its last runs are kept for them."""

    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.made = []
        self.taken = set()
        self.bars = self.temps = None
        self.count = 0

    def begin(self):
        self.bars = collections.deque(maxlen=MAX_BAR_RUNS)
        self.temps = collections.deque(maxlen=MAX_TEMPERATURE_RUNS)
        self.count = 0

    def add(self, run):
        self.count += 1
        self.bars.append({"index": run["index"], "serial": run["serial"], "verdict": run["verdict"],
                          "failures": {"by_test": run["failures"]["by_test"]} if run["failures"] else None})
        if run["series"]["cycles"]:
            self.temps.append({"index": run["index"], "serial": run["serial"], "series": run["series"],
                               "battery_missing": run["battery_missing"]})

    def end(self, path):
        if not self.count:
            return
        name = stem(path)
        if name in self.taken:
            name = next(f"{name}-{i}" for i in range(2, len(self.taken) + 3) if f"{name}-{i}" not in self.taken)
        self.taken.add(name)
        title = f"{'standard input' if path == '-' else os.path.basename(path)}: failure reports per run"
        if self.count > len(self.bars):
            title += f" (the last {len(self.bars)} of {self.count})"
        self.made.append(failures({"runs": list(self.bars)}, os.path.join(self.out_dir, f"{name}-failures.png"),
                                  title))
        for run in self.temps:
            title = f"{run['serial'] or name} run {run['index']}: temperatures per logged cycle"
            self.made.append(temperatures(run, os.path.join(self.out_dir, f"{name}-run{run['index']}-temperatures.png"),
                                          title))
