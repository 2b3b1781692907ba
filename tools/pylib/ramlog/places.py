"""Where the program keeps its log on a phone: /cache, or, without a
writable /cache (or a full one that cannot take a new file), the fallback,
which it names on its console."""
import re

CACHE_LOG = "/cache/ramcheck.log"
FALLBACK_LOG = "/data/local/tmp/ramcheck.log"
LOG_PLACES = (CACHE_LOG, FALLBACK_LOG)  # the order the program tries them
# "log_open: no writable /cache, log file: /data/local/tmp/ramcheck.log"
FALLBACK = re.compile(r"log_open: no writable \S+, log file: (\S+)")


def named_fallback(console):
    """The log's place the console names, when it names one of LOG_PLACES; else None."""
    m = FALLBACK.search(console)
    return m.group(1) if m and m.group(1) in LOG_PLACES else None
