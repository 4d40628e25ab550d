// tgafuzz_seeds DIR: writes the generated seed inputs into DIR (made if
// missing), one file each. Exit status: 0 done, 1 a file could not be
// written, 2 usage.
#include "seeds.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tgafuzz_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "tgafuzz_seeds: cannot make %s: %s\n", argv[1],
                 ec.message().c_str());
    return 1;
  }
  int written = 0;
  for (const tgafuzz::Seed &s : tgafuzz::generatedSeeds()) {
    const std::filesystem::path path = dir / s.name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(s.bytes.data()),
              static_cast<std::streamsize>(s.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "tgafuzz_seeds: cannot write %s\n",
                   path.string().c_str());
      return 1;
    }
    ++written;
  }
  std::printf("tgafuzz_seeds: %d seeds in %s\n", written, argv[1]);
  return 0;
}
