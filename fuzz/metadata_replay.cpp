// tgafuzz_metadata_replay [PATH...]: runs the metadata fuzz target over
// its generated seeds, the shared corpus (where one is found when it runs,
// corpus.h; when there is none it says so) and
// every file of each PATH (a file, or a folder searched recursively;
// README.md files are skipped), as the fuzzer would; the target aborts
// with the input's name at the first broken promise.
//
// tgafuzz_metadata_replay --write-seeds DIR: writes the seeds into DIR
// (made if missing) for the libFuzzer binary.
//
// Exit status: 0 every input clean (or the seeds written), 2 a PATH
// missing or unreadable, a seed not written, or a usage error.
#include "corpus.h"
#include "metadata_fuzz.h"

#include "stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int writeSeeds(const fs::path &dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "tgafuzz_metadata_replay: cannot make %s: %s\n",
                 dir.string().c_str(), ec.message().c_str());
    return 2;
  }
  const std::vector<tgafuzz_metadata::Seed> seeds =
      tgafuzz_metadata::generatedSeeds();
  for (const tgafuzz_metadata::Seed &s : seeds) {
    std::ofstream out(dir / s.name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(s.bytes.data()),
              static_cast<std::streamsize>(s.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "tgafuzz_metadata_replay: cannot write %s\n",
                   (dir / s.name).string().c_str());
      return 2;
    }
  }
  std::printf("tgafuzz_metadata_replay: %zu seeds in %s\n", seeds.size(),
              dir.string().c_str());
  return 0;
}

// Replays every file of `root`; false when it cannot be listed or read.
bool replay(const fs::path &root) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec))
      if (it->is_regular_file() && it->path().filename() != "README.md")
        files.push_back(it->path());
  } else if (fs::exists(root, ec)) {
    files.push_back(root);
  } else {
    std::fprintf(stderr, "tgafuzz_metadata_replay: %s does not exist\n",
                 root.string().c_str());
    return false;
  }
  if (ec) {
    std::fprintf(stderr, "tgafuzz_metadata_replay: cannot list %s: %s\n",
                 root.string().c_str(), ec.message().c_str());
    return false;
  }
  std::sort(files.begin(), files.end());
  for (const fs::path &f : files) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!tgahost::readFile(f.string(), &bytes, &error)) {
      std::fprintf(stderr, "tgafuzz_metadata_replay: cannot read %s: %s\n",
                   f.string().c_str(), error.c_str());
      return false;
    }
    tgafuzz_metadata::nameInput(f.string());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("tgafuzz_metadata_replay: %zu files of %s clean\n", files.size(),
              root.string().c_str());
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::string(argv[1]) == "--write-seeds") {
    if (argc != 3) {
      std::fprintf(stderr,
                   "usage: tgafuzz_metadata_replay --write-seeds DIR\n");
      return 2;
    }
    return writeSeeds(argv[2]);
  }
  const std::vector<tgafuzz_metadata::Seed> seeds =
      tgafuzz_metadata::generatedSeeds();
  for (const tgafuzz_metadata::Seed &s : seeds) {
    tgafuzz_metadata::nameInput("seed " + s.name);
    LLVMFuzzerTestOneInput(s.bytes.data(), s.bytes.size());
  }
  std::printf("tgafuzz_metadata_replay: %zu generated seeds clean\n",
              seeds.size());
  const tgarig::CorpusPlace corpus = tgarig::findCorpus();
  if (!corpus.error.empty()) {
    std::fprintf(stderr, "tgafuzz_metadata_replay: %s\n", corpus.error.c_str());
    return 2;
  }
  if (!corpus.dir.empty()) {
    if (!replay(corpus.dir)) return 2;
  } else {
    std::printf("tgafuzz_metadata_replay: %s: not replayed\n",
                corpus.absent.c_str());
  }
  for (int i = 1; i < argc; ++i)
    if (!replay(argv[i])) return 2;
  return 0;
}
