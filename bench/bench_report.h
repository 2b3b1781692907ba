// What the benchmarks print: one row per case with a figure and a ratio,
// each min / median / max over the case's rounds, as a plain table on
// standard output or (--json) as one JSON document for scripts
// (bench/peers.py, bench/phone_bench.py). The machine's load is read at the
// start and at the end, since other work on the machine moves every figure.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "bench_threads.h"

namespace bench {

struct Spread {
  double min, median, max;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

inline double median(const std::vector<double>& v) { return spread(v).median; }

inline std::string format(const char* fmt, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// "min / median / max", each with fmt.
inline std::string spread_text(const std::vector<double>& v, const char* fmt) {
  const Spread s = spread(v);
  return format(fmt, s.min) + " / " + format(fmt, s.median) + " / " + format(fmt, s.max);
}

// The load averages over 1, 5 and 15 minutes.
inline std::string load_text() {
  char buf[128] = "?";
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    double a, b, c;
    if (fscanf(f, "%lf %lf %lf", &a, &b, &c) == 3) snprintf(buf, sizeof buf, "%.2f %.2f %.2f", a, b, c);
    fclose(f);
  }
  return buf;
}

struct Row {
  std::string name;
  uint32_t threads = 0;
  std::string unit;           // of value
  std::vector<double> value;  // per round
  std::vector<double> ratio;  // per round, to `to`
  std::string to;             // what the ratio is to
  std::string note;
  std::vector<std::pair<std::string, double>> numbers;              // more figures, for scripts
  std::vector<std::pair<std::string, std::vector<double>>> series;  // more per-round figures
};

inline void print_header(FILE* out) {
  fprintf(out, "%-30s %3s %3s  %-24s  %-20s  %s\n", "case", "thr", "rnd", "figure min / median / max",
          "ratio min / med / max", "ratio to; notes");
}

inline void print_row(FILE* out, const Row& r) {
  const std::string figure =
      spread_text(r.value, r.value.empty() || median(r.value) >= 100 ? "%.0f" : "%.1f") + " " + r.unit;
  const std::string ratio = r.ratio.empty() ? "" : spread_text(r.ratio, "%.2f");
  fprintf(out, "%-30s %3u %3zu  %-24s  %-20s  %s%s%s\n", r.name.c_str(), r.threads, r.value.size(), figure.c_str(),
          ratio.c_str(), r.to.c_str(), r.note.empty() ? "" : "; ", r.note.c_str());
  fflush(out);
}

inline std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

inline std::string json_numbers(const std::vector<double>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + format("%.6g", v[i]);
  return out + "]";
}

inline std::string json_row(const Row& r) {
  std::string s = "{\"name\": " + json_string(r.name) + ", \"threads\": " + std::to_string(r.threads) +
                  ", \"unit\": " + json_string(r.unit) + ", \"value\": " + json_numbers(r.value) +
                  ", \"ratio\": " + json_numbers(r.ratio) + ", \"to\": " + json_string(r.to) +
                  ", \"note\": " + json_string(r.note);
  for (const auto& [k, v] : r.numbers) s += ", " + json_string(k) + ": " + format("%.6g", v);
  for (const auto& [k, v] : r.series) s += ", " + json_string(k) + ": " + json_numbers(v);
  return s + "}";
}

// --- The programs' shared main -------------------------------------------------

struct Case {
  std::string name;  // what --filter matches and --list prints
  std::function<Row()> run;
};

struct Options {
  std::string filter;
  bool list = false, json = false;
  int rounds = 0;  // --rounds, 0: each case's own
};

// The shared options (--filter=REGEX, --list, --json, --rounds=N,
// --cpus=LIST); any other argument goes to own(arg), which says whether it
// took it. False on an argument nobody takes.
inline bool parse_options(int argc, char** argv, Options& o, const std::function<bool(const char*)>& own) {
  use_allowed_cpus();
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strncmp(a, "--filter=", 9) == 0)
      o.filter = a + 9;
    else if (strcmp(a, "--list") == 0)
      o.list = true;
    else if (strcmp(a, "--json") == 0)
      o.json = true;
    else if (sscanf(a, "--rounds=%d", &o.rounds) == 1 && o.rounds > 0)
      continue;
    else if (strncmp(a, "--cpus=", 7) == 0 && parse_cpu_list(a + 7, cpus()))
      continue;
    else if (!own(a))
      return false;
  }
  return true;
}

// Runs the cases that match the filter and prints their rows as they
// finish; then after(table) (more lines), and with --json one document on
// standard output (the table going to standard error), `more` adding its
// members after the rows.
inline int run_cases(const char* program, std::vector<Case> cases, const Options& o,
                     const std::function<void(FILE*)>& after, const std::function<std::string()>& more) {
  if (!o.filter.empty()) {
    const std::regex re(o.filter);
    std::erase_if(cases, [&](const Case& c) { return !std::regex_search(c.name, re); });
  }
  if (o.list) {
    for (const Case& c : cases) printf("%s\n", c.name.c_str());
    return 0;
  }
  FILE* table = o.json ? stderr : stdout;
  const std::string load_start = load_text();
  const std::string cpu_text = cpu_list_text(MAX_WORKERS);
  fprintf(table, "%s: %ld CPUs online; thread k on CPU %s; load %s at the start\n", program,
          sysconf(_SC_NPROCESSORS_ONLN), cpu_text.c_str(), load_start.c_str());
  print_header(table);
  std::vector<Row> rows;
  for (const Case& c : cases) {
    rows.push_back(c.run());
    print_row(table, rows.back());
  }
  const std::string load_end = load_text();
  if (after) after(table);
  fprintf(table, "load %s at the end\n", load_end.c_str());
  if (o.json) {
    printf("{\"bench\": %s, \"cpus\": %s, \"load_start\": %s, \"load_end\": %s, \"rows\": [",
           json_string(program).c_str(), json_string(cpu_text).c_str(), json_string(load_start).c_str(),
           json_string(load_end).c_str());
    for (size_t i = 0; i < rows.size(); ++i) printf("%s\n  %s", i ? "," : "", json_row(rows[i]).c_str());
    printf("]%s}\n", more ? more().c_str() : "");
  }
  return 0;
}

}  // namespace bench
