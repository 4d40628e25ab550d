// tgafuzz_replay [--corpus] [PATH...]: runs the fuzz target over the
// generated seeds and over every file of each PATH (a file, or a folder
// searched recursively; README.md files are skipped), as the fuzzer would,
// and aborts at the first input on which the plug-in breaks a promise or
// delivers other pixels than the model decoder's. --corpus adds the shared
// corpus where one is found (corpus.h); with none it says so and replays
// the rest. Each line says how many of the inputs the model judged.
// Exit status: 0 every input clean, 1 the model judged no row at all (its
// oracle is off), 2 a path missing or unreadable, or TGA_CORPUS_DIR naming
// no corpus (the target itself aborts on a broken promise).
#include "corpus.h"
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
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--corpus") {
      paths.push_back(argv[i]);
      continue;
    }
    const tgarig::CorpusPlace corpus = tgarig::findCorpus();
    if (!corpus.error.empty()) {
      std::fprintf(stderr, "tgafuzz_replay: %s\n", corpus.error.c_str());
      return 2;
    }
    if (corpus.dir.empty())
      std::printf("tgafuzz_replay: %s; replaying the rest\n",
                  corpus.absent.c_str());
    else
      paths.push_back(corpus.dir);
  }

  int generated = 0;
  for (const tgafuzz::Seed &s : tgafuzz::generatedSeeds()) {
    tgafuzz::nameInput("seed " + s.name);
    LLVMFuzzerTestOneInput(s.bytes.data(), s.bytes.size());
    ++generated;
  }
  std::printf("tgafuzz_replay: %d generated seeds clean%s\n", generated,
              judgedSince(tgafuzz::Judged()).c_str());

  for (const std::string &path : paths) {
    const fs::path root = path;
    std::error_code ec;
    if (!fs::exists(root, ec)) {
      std::fprintf(stderr, "tgafuzz_replay: %s does not exist\n", path.c_str());
      return 2;
    }
    std::vector<fs::path> files;
    if (fs::is_directory(root, ec)) {
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
           it.increment(ec))
        if (it->is_regular_file() && it->path().filename() != "README.md")
          files.push_back(it->path());
      if (ec) {
        std::fprintf(stderr, "tgafuzz_replay: cannot list %s: %s\n",
                     path.c_str(), ec.message().c_str());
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
                path.c_str(), judgedSince(before).c_str());
  }
  if (tgafuzz::judgedSoFar().rows == 0) {
    std::fprintf(stderr, "tgafuzz_replay: the model decoder judged no row: "
                         "the fuzz target's pixel oracle is off\n");
    return 1;
  }
  return 0;
}
