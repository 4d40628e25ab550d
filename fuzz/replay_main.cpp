// tgafuzz_replay [PATH...]: runs the fuzz target over the generated seeds
// and over every file of each PATH (a file, or a folder searched
// recursively; README.md files are skipped), as the fuzzer would, and
// aborts at the first input on which the plug-in breaks a promise or
// delivers other pixels than the model decoder's. Each line says how many
// of the inputs the model judged.
// Exit status: 0 every input clean, 1 the model judged no row at all (its
// oracle is off), 2 a path missing or unreadable (the target itself aborts
// on a broken promise).
#include "seeds.h"
#include "target.h"

#include "stream.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ", 120 judged by the model decoder (3456 rows)": what the model judged
// since `before`.
std::string judgedSince(const tgafuzz::Judged &before) {
  const tgafuzz::Judged now = tgafuzz::judgedSoFar();
  return ", " + std::to_string(now.inputs - before.inputs) +
         " judged by the model decoder (" +
         std::to_string(now.rows - before.rows) + " rows)";
}

bool replayFile(const fs::path &path) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!tgahost::readFile(path.string(), &bytes, &error)) {
    std::fprintf(stderr, "tgafuzz_replay: cannot read %s: %s\n",
                 path.string().c_str(), error.c_str());
    return false;
  }
  tgafuzz::nameInput(path.string());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

} // namespace

int main(int argc, char **argv) {
  int generated = 0;
  for (const tgafuzz::Seed &s : tgafuzz::generatedSeeds()) {
    tgafuzz::nameInput("seed " + s.name);
    LLVMFuzzerTestOneInput(s.bytes.data(), s.bytes.size());
    ++generated;
  }
  std::printf("tgafuzz_replay: %d generated seeds clean%s\n", generated,
              judgedSince(tgafuzz::Judged()).c_str());

  for (int i = 1; i < argc; ++i) {
    const fs::path root = argv[i];
    std::error_code ec;
    if (!fs::exists(root, ec)) {
      std::fprintf(stderr, "tgafuzz_replay: %s does not exist\n", argv[i]);
      return 2;
    }
    std::vector<fs::path> files;
    if (fs::is_directory(root, ec)) {
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
           it.increment(ec))
        if (it->is_regular_file() && it->path().filename() != "README.md")
          files.push_back(it->path());
      if (ec) {
        std::fprintf(stderr, "tgafuzz_replay: cannot list %s: %s\n", argv[i],
                     ec.message().c_str());
        return 2;
      }
    } else {
      files.push_back(root);
    }
    std::sort(files.begin(), files.end());
    const tgafuzz::Judged before = tgafuzz::judgedSoFar();
    for (const fs::path &f : files)
      if (!replayFile(f)) return 2;
    std::printf("tgafuzz_replay: %zu files of %s clean%s\n", files.size(),
                argv[i], judgedSince(before).c_str());
  }
  if (tgafuzz::judgedSoFar().rows == 0) {
    std::fprintf(stderr, "tgafuzz_replay: the model decoder judged no row: "
                         "the fuzz target's pixel oracle is off\n");
    return 1;
  }
  return 0;
}
