// Seed inputs made with the TGA writer: every image type and
// depth, raw and run-length, both row orders, rows wider than one buffer
// fill, narrow run-length rows, long colormaps, ID fields, cut-off data;
// each as a plain file and under a few host plans (plan.h).
#ifndef TGAFUZZ_SEEDS_H
#define TGAFUZZ_SEEDS_H

#include <cstdint>
#include <string>
#include <vector>

namespace tgafuzz {

struct Seed {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Seed> generatedSeeds();

} // namespace tgafuzz

#endif
