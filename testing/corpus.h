// Where the shared corpus of outside TGA files is, decided when the program
// runs (never when it was configured): the folder TGA_CORPUS_DIR names in
// the environment, else the default the build passes in as
// TGA_CORPUS_DEFAULT (../shared/corpus beside the source tree). A corpus
// is a folder holding MANIFEST.tsv.
//
// None at the default is no fault (a clone on its own has none): the tests
// that need it skip, saying why. A TGA_CORPUS_DIR that names no corpus is
// one: it was asked for and is not there.
#ifndef TGARIG_CORPUS_H
#define TGARIG_CORPUS_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef TGA_CORPUS_DEFAULT
#error "the build defines TGA_CORPUS_DEFAULT, the corpus beside the source tree"
#endif

namespace tgarig {

struct CorpusPlace {
  std::string dir;    // the corpus folder, or empty when there is none
  std::string absent; // when there is none at the default: why, to skip
  std::string error;  // when TGA_CORPUS_DIR names no corpus: the failure
};

inline constexpr const char *kCorpusManifest = "MANIFEST.tsv";

inline CorpusPlace findCorpus() {
  CorpusPlace place;
  const char *named = std::getenv("TGA_CORPUS_DIR");
  const bool asked = named && *named;
  const std::string dir = asked ? named : TGA_CORPUS_DEFAULT;
  if (std::ifstream(dir + "/" + kCorpusManifest).good())
    place.dir = dir;
  else if (asked)
    place.error = "TGA_CORPUS_DIR is " + dir + ", which holds no readable " +
                  kCorpusManifest;
  else
    place.absent = std::string("no shared corpus: TGA_CORPUS_DIR is not set "
                               "and there is no ") +
                   kCorpusManifest + " in " + dir;
  return place;
}

// A line of the corpus's MANIFEST.tsv as most tests read it: the file
// (below the corpus folder), "accept" or "reject", and the expected
// picture ("-": none). The corpus test reads every column, and checks
// them.
struct CorpusListing {
  std::string file, outcome, expected;
  bool accepted() const { return outcome == "accept"; }
};

// The lines of `dir`'s manifest, comments and blank lines left out;
// empty when there is none.
inline std::vector<CorpusListing> corpusListing(const std::string &dir) {
  // file, outcome, width, height, colorModel, bitsPerPixel, topDown,
  // crc32_rows, crc32_palette, expected
  constexpr std::size_t kExpectedColumn = 9;
  std::vector<CorpusListing> listing;
  std::ifstream in(dir + "/" + kCorpusManifest);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> columns;
    std::istringstream fields(line);
    for (std::string c; std::getline(fields, c, '\t');)
      columns.push_back(c);
    CorpusListing l;
    l.file = columns.empty() ? std::string() : columns[0];
    if (columns.size() > 1) l.outcome = columns[1];
    l.expected =
        columns.size() > kExpectedColumn ? columns[kExpectedColumn] : "-";
    listing.push_back(l);
  }
  return listing;
}

} // namespace tgarig

#endif
