"""What runs under the station, bounded, so that a line's hundreds of phones
cost the station a known amount whatever their number:

- the reports: at most REPORTS at once (the report program without its
  charts, about 14 MB and 0.05 s for a phone's run);
- their charts: drawn by REPORTS worker processes that load the charting
  library once (about 85 MB each, 0.3 s a phone), from each report's JSON;
- the adb client: at most ADB commands at once (a wait for a phone that is
  away apart: it may last minutes).

The rule: REPORTS is one per core the station may run on (its CPU
affinity), at most MAX_REPORTS, and no more than a quarter of the memory
available when the station starts allows at REPORT_MB each; ADB is four
per core, from 8 to 32."""
import concurrent.futures
import multiprocessing
import os
import signal
import threading
import time

from . import report

REPORT_MB = 100    # a chart worker's peak (85 MB measured), rounded up
MAX_REPORTS = 8
CHART_SECONDS = 300
# The chart workers are replaced after so many phones each, on average:
# whatever they held is given back. By a new pool, the old one ending once
# its phones' charts are drawn: the executor's own max_tasks_per_child
# (Python 3.11) never replaces a worker that ended, and its charts wait
# for ever.
TASKS_PER_WORKER = 100


def cores():
    return len(os.sched_getaffinity(0))


def available_mb():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) // 1024
    except (OSError, ValueError, IndexError):
        pass
    return 4096


def report_slots():
    return max(1, min(cores(), MAX_REPORTS, available_mb() // 4 // REPORT_MB))


def adb_slots():
    return max(8, min(32, 4 * cores()))


def _orphaned(parent):
    """Ends the worker once the station has gone (killed by SIGKILL): it
    would otherwise hold the station's output open."""
    while os.getppid() == parent:
        time.sleep(1)
    os._exit(0)


def _worker_start(parent):
    # Ctrl-C is the station's to handle: it stops the testers, and the
    # charts of the phones judged meanwhile are still drawn.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    threading.Thread(target=_orphaned, args=(parent,), daemon=True).start()
    from ramreport import charts  # noqa: F401 (the charting library, loaded once per worker)


def draw(json_path, folder, log_name):
    """The charts of one phone's report (its JSON at JSON_PATH) into
    FOLDER, named after LOG_NAME as the report names them; their paths."""
    from ramreport import charts
    data = report.read(json_path, limit=charts.MAX_BAR_RUNS)
    os.makedirs(folder, exist_ok=True)
    drawing = charts.Charts(folder)
    drawing.begin()
    for run in (data.get("logs") or [{}])[0].get("runs") or []:
        drawing.add(run)
    drawing.end(log_name)
    return [c["path"] for c in drawing.made]


class Work:
    """The station's bounded pools: reports() and charts() for the runner."""

    def __init__(self, reports=None):
        self.size = reports or report_slots()
        self.reports = threading.BoundedSemaphore(self.size)
        self.lock = threading.Lock()
        self.pool = None
        self.used = 0        # the phones given to the pool
        self.ending = []     # threads ending the pools replaced

    def _submit(self, *call):
        """CALL in the pool; submitted under the lock, so that no pool is
        ended between its choice and the submission."""
        with self.lock:
            if self.pool is not None and self.used >= TASKS_PER_WORKER * self.size:
                ending = threading.Thread(target=self.pool.shutdown, daemon=True)  # once its charts are drawn
                ending.start()
                self.ending.append(ending)
                self.pool = None
            if self.pool is None:
                self.pool = concurrent.futures.ProcessPoolExecutor(
                    max_workers=self.size, mp_context=multiprocessing.get_context("spawn"),
                    initializer=_worker_start, initargs=(os.getpid(),))
                self.used = 0
            self.used += 1
            return self.pool.submit(*call)

    def charts(self, json_path, folder, log_name):
        """The phone's charts, drawn in the pool; raises OSError when they
        could not be (the verdict never waits on them for longer than
        CHART_SECONDS)."""
        try:
            return self._submit(draw, json_path, folder, log_name).result(timeout=CHART_SECONDS)
        except concurrent.futures.process.BrokenProcessPool:
            with self.lock:
                self.pool = None  # a worker died (the kernel's OOM killer): a new pool for the next phone
            raise OSError("a chart worker died") from None
        except concurrent.futures.TimeoutError:
            raise OSError(f"the charts were not drawn within {CHART_SECONDS} s") from None
        except Exception as e:  # the charting library's own: no charts, the verdict stands
            raise OSError(f"{type(e).__name__}: {e}") from None

    def close(self):
        with self.lock:
            pool, self.pool = self.pool, None
            ending, self.ending = self.ending, []
        if pool:
            pool.shutdown(wait=True, cancel_futures=True)
        for thread in ending:
            thread.join()
