// The fuzz target: one checked session of the test rig over the
// input (see plan.h), aborting on any promise the plug-in breaks: a row
// number out of range, repeated or out of order, no -1 after the last
// row, a write past a row, anything left live or released twice after
// shutdown, more block memory than the width allows, and the rest of
// what runSession checks; and, wherever the host's plan leaves the file's
// decode fixed (no injected failure, no read cut short), any fact or row
// byte other than the model decoder's.
#include "target.h"

#include "fuzz_plugin.h"
#include "plan.h"

#include <cstdio>
#include <cstdlib>

namespace {

tgafuzz::Judged judged;
std::string inputName;

} // namespace

tgafuzz::Judged tgafuzz::judgedSoFar() {
  return judged;
}

void tgafuzz::nameInput(const std::string &name) {
  inputName = name;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const tgafuzz::Input in = tgafuzz::parseInput(data, size);
  tgafuzz::offerPlainRoutinesOnly(in.plainRoutines);
  const tgarig::SessionReport r =
      tgarig::runSession(tgafuzz::plugin(), in.file, in.size, in.plan);
  if (!r.clean()) {
    std::fprintf(stderr, "tgafuzz: %s%s%zu broken promises (session %s):\n",
                 inputName.c_str(), inputName.empty() ? "" : ": ",
                 r.violations.size(), tgarig::sessionEndName(r.end));
    for (const std::string &v : r.violations)
      std::fprintf(stderr, "  %s\n", v.c_str());
    std::abort();
  }
  if (r.rowsChecked > 0) ++judged.inputs;
  judged.rows += r.rowsChecked;
  return 0;
}
