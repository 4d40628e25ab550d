/*
 * Turns finished benchmark runs into CPU seconds per decode, then into Markdown tables. The
 * benchmark library calls the reporting methods while it runs and they fill two maps; the print
 * methods read those maps, so they belong after the run. Both sides meet on the text
 * "<case>/<decoder>", which has to match the registered benchmark name exactly. A missing time
 * travels as a negative number and ends up as "-" in its cell.
 */
#include "results_table.h"

namespace tgabench {

const char *decoderName(Decoder decoder) {
  // Indexed by the enum's value, so the order here must follow Decoder's declaration.
  static const char *const names[] = {"plugin", "stb",    "copy",
                                      "plain",  "vector", "avx2"};
  return names[static_cast<int>(decoder)];
}

bool ResultsTable::ReportContext(const Context &context) {
  // No newline: the progress dots continue this line.
  std::fprintf(stderr, "running on %d CPUs at %.0f MHz",
               context.cpu_info.num_cpus,
               context.cpu_info.cycles_per_second / 1e6);
  // Returning false would make the library skip the benchmarks.
  return true;
}

void ResultsTable::ReportRuns(const std::vector<Run> &runs) {
  for (const Run &run : runs) {
    // A failed run is stored in neither map, so its time can't enter a ratio.
    if (run.error_occurred) {
      std::fprintf(stderr, "\n%s failed: %s\n", run.benchmark_name().c_str(),
                   run.error_message.c_str());
      continue;
    }
    // The adjusted time is per iteration in the run's own unit; dividing by units per second gives
    // seconds, e.g. 12.5 ms / 1000 = 0.0125.
    const double s = run.GetAdjustedCPUTime() /
                     benchmark::GetTimeUnitMultiplier(run.time_unit);
    const std::string &name = run.run_name.function_name;
    if (run.run_type == Run::RT_Aggregate) {
      // Mean, deviation and other aggregates are dropped.
      if (run.aggregate_name == "median") seconds_[name] = s;
    } else {
      // Repetitions share one name, so the last one reported stays.
      single_[name] = s;
    }
  }
  std::fputc('.', stderr);
}

double ResultsTable::seconds(const std::string &caseName,
                             Decoder decoder) const {
  const std::string name = caseName + "/" + decoderName(decoder);
  auto it = seconds_.find(name);
  if (it != seconds_.end()) return it->second;
  // Without a median, as with a single repetition, the plain run stands in.
  it = single_.find(name);
  return it != single_.end() ? it->second : -1;
}

namespace {

std::string fixed(double v, int decimals) {
  // Negative means "no value" here, which lets callers pass -1 for a missing figure.
  if (v < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// What a row misses of its targets, or "ok".
std::string verdict(const Targets &t, double stbRatio, double copyRatio) {
  // Each miss starts with a space so it can follow "MISS": with a copy limit of 1.5, a copy ratio
  // of 1.8 and the stb target met, the result is "MISS copy<=1.5x".
  std::string misses;
  if (stbRatio < t.minStbRatio)
    misses += " stb>=" + fixed(t.minStbRatio, 1) + "x";
  if (t.maxCopyRatio > 0 && copyRatio > t.maxCopyRatio)
    misses += " copy<=" + fixed(t.maxCopyRatio, 1) + "x";
  return misses.empty() ? "ok" : "MISS" + misses;
}

} // namespace

void ResultsTable::printCases(std::FILE *out,
                              const std::vector<Row> &rows) const {
  std::fprintf(out, "| case | file MB | plug-in Mpx/s | stb_image Mpx/s | "
                    "copy bound Mpx/s | stb time / plug-in time | "
                    "plug-in time / copy time | targets |\n"
                    "|---|--:|--:|--:|--:|--:|--:|---|\n");
  for (const Row &r : rows) {
    const double p = seconds(r.name, Decoder::Plugin);
    const double s = seconds(r.name, Decoder::Stb);
    const double c = seconds(r.name, Decoder::Copy);
    // Both ratios and the verdict need all three times, while each speed needs just its own.
    const bool all = p > 0 && s > 0 && c > 0;
    const double mpx = static_cast<double>(r.pixels) / 1e6;
    // The temporary strings behind c_str() live until the whole call ends.
    std::fprintf(out, "| %s | %s | %s | %s | %s | %s | %s | %s%s |\n",
                 r.label.c_str(), fixed(r.fileBytes / 1048576.0, 2).c_str(),
                 fixed(p > 0 ? mpx / p : -1, 0).c_str(),
                 fixed(s > 0 ? mpx / s : -1, 0).c_str(),
                 fixed(c > 0 ? mpx / c : -1, 0).c_str(),
                 fixed(all ? s / p : -1, 2).c_str(),
                 fixed(all ? p / c : -1, 2).c_str(),
                 all ? verdict(r.targets, s / p, p / c).c_str() : "not run",
                 r.note.empty() ? "" : ("; " + r.note).c_str());
  }
}

void ResultsTable::printSimd(std::FILE *out,
                             const std::vector<Row> &rows) const {
  std::fprintf(out, "| case | vector routine | against | against Mpx/s | "
                    "vector Mpx/s | against time / vector time | verdict |\n"
                    "|---|---|---|--:|--:|--:|---|\n");
  for (const Row &r : rows) {
    const double p = seconds(r.name, r.baseline);
    const double v = seconds(r.name, r.measured);
    const double mpx = static_cast<double>(r.pixels) / 1e6;
    const bool both = p > 0 && v > 0;
    std::string verdict = "not run";
    // With minGain 1.10, 12 ms against 10 ms gives 1.20 and wins; 10.5 ms gives 1.05 and misses.
    if (both)
      verdict = p / v >= r.minGain ? "wins"
                                   : "MISS gain>=" + fixed(r.minGain, 2) + "x";
    std::fprintf(out, "| %s | %s | %s | %s | %s | %s | %s |\n", r.label.c_str(),
                 r.routine.c_str(),
                 r.baseline == Decoder::Plain ? "plain" : "ssse3",
                 fixed(p > 0 ? mpx / p : -1, 0).c_str(),
                 fixed(v > 0 ? mpx / v : -1, 0).c_str(),
                 fixed(both ? p / v : -1, 2).c_str(), verdict.c_str());
  }
}

void ResultsTable::printScaling(std::FILE *out,
                                const std::vector<Row> &rows) const {
  std::fprintf(out, "| case | plug-in ns/px | stb_image ns/px | "
                    "copy bound ns/px | plug-in time / copy time |\n"
                    "|---|--:|--:|--:|--:|\n");
  for (const Row &r : rows) {
    const double p = seconds(r.name, Decoder::Plugin);
    const double s = seconds(r.name, Decoder::Stb);
    const double c = seconds(r.name, Decoder::Copy);
    const double px = static_cast<double>(r.pixels);
    // Seconds / pixels * 1e9 is ns per pixel: 0.0042 s over 4.2 million pixels is 1.00. The last
    // ratio doesn't depend on stb_image's time, unlike in printCases.
    std::fprintf(out, "| %s | %s | %s | %s | %s |\n", r.label.c_str(),
                 fixed(p > 0 ? p / px * 1e9 : -1, 2).c_str(),
                 fixed(s > 0 ? s / px * 1e9 : -1, 2).c_str(),
                 fixed(c > 0 ? c / px * 1e9 : -1, 2).c_str(),
                 fixed(p > 0 && c > 0 ? p / c : -1, 2).c_str());
  }
}

} // namespace tgabench
