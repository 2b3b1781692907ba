"""The test log's grammar, one for every tool: the run report, the station,
the virtual and the emulated phone, their tests and the benchmarks read the
program's lines through it, and nowhere else.

  lines     the log's line patterns, reading them in bounded pieces, the
            fields of each line (None where a line is malformed)
  labels    the pattern tests' labels the failure lines start with
  signals   signal names, the crash signals, the exit statuses and what they mean
  places    where the log lies on a phone, and the console line naming the fallback
  console   the console lines the tools read (cycle rows, slot announcements)
  runscan   each run's fingerprint and own lines, from the report's first lines
"""
