// The fuzz target of the SDK's TGA 2.0 metadata reader
// (metadata_target.cpp), its seeds (metadata_seeds.cpp) and what the
// replay driver tells it.
#ifndef TGAFUZZ_METADATA_FUZZ_H
#define TGAFUZZ_METADATA_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size);

namespace tgafuzz_metadata {

struct Seed {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// Files made with the TGA writer: every TGA 2.0 part in each pixel format,
// a footer alone, no footer, and one of each kind of malformation.
std::vector<Seed> generatedSeeds();

// Names the inputs that follow in the target's report of a broken promise.
void nameInput(const std::string &name);

} // namespace tgafuzz_metadata

#endif
