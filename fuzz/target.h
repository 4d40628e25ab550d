// The fuzz target's entry (fuzz_target.cpp), and what its model oracle has
// judged, for the replay driver.
#ifndef TGAFUZZ_TARGET_H
#define TGAFUZZ_TARGET_H

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size);

namespace tgafuzz {

// Since the program started: the inputs whose rows the model decoder
// judged (at least one row compared) and the rows it compared.
struct Judged {
  long inputs = 0;
  long rows = 0;
};
Judged judgedSoFar();

// Names the inputs that follow in the target's report of a broken promise
// (the replay driver names seeds and files; libFuzzer writes its own).
void nameInput(const std::string &name);

} // namespace tgafuzz

#endif
