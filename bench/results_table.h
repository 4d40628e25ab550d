// Collects Google Benchmark's runs and prints them as Markdown tables:
// every case's pixels per second for the plug-in, stb_image and the copy
// bound side by side, with the ratios between them measured in one run.
#ifndef TGABENCH_RESULTS_TABLE_H
#define TGABENCH_RESULTS_TABLE_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tgabench {

// What each case's benchmarks decode, named "<case>/<decoder>": the
// module, stb_image, the copy bound, and the plug-in's objects offered no
// CPU features (plain), SSSE3 alone (vector) or everything this CPU has
// (avx2).
enum class Decoder { Plugin, Stb, Copy, Plain, Vector, Avx2 };
const char *decoderName(Decoder decoder);

// The speed targets, as ratios; a row that misses one says so.
struct Targets {
  double maxCopyRatio = 0; // plug-in time / copy-bound time; 0: none
  double minStbRatio = 1;  // stb_image time / plug-in time
};

struct Row {
  std::string name;   // the case, as registered
  std::string label;  // what the table shows
  long pixels = 0;    // pixels one decode delivers
  long fileBytes = 0; // the TGA file's size
  Targets targets;
  std::string note; // shown after the figures, e.g. stb's extra work
  // Rows of the vector table: the routine the case measures, the decoders
  // that run without it and with it, and the least baseline time / its
  // time that keeps it.
  std::string routine;
  Decoder baseline = Decoder::Plain, measured = Decoder::Vector;
  double minGain = 0;
};

// Quiet reporter: a dot per benchmark on stderr, the medians kept.
class ResultsTable : public benchmark::BenchmarkReporter {
public:
  bool ReportContext(const Context &context) override;
  void ReportRuns(const std::vector<Run> &runs) override;

  // Median CPU seconds of one decode, or a negative value when missing.
  double seconds(const std::string &caseName, Decoder decoder) const;

  // One table of main cases; `scaling` rows show cost per pixel instead.
  void printCases(std::FILE *out, const std::vector<Row> &rows) const;
  void printScaling(std::FILE *out, const std::vector<Row> &rows) const;
  // The plain routines beside the vector ones, case by case.
  void printSimd(std::FILE *out, const std::vector<Row> &rows) const;

private:
  std::map<std::string, double> seconds_;
  std::map<std::string, double> single_; // runs without aggregates
};

} // namespace tgabench

#endif
