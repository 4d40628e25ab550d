// tgaread check, run as a program: one small file per finding through
// --json raising exactly that finding, with its verdict and exit status;
// -q, usage errors, unreadable files and standard input; the corpus, the
// demo's samples and the files of other programs' writers raising no
// error; and info and convert naming a renamed PNG.
#include "corpus.h"
#include "other_writers.h"
#include "tga_trailer.h"
#include "tgaread_harness.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef TGADEMO_PATH
#error "TGADEMO_PATH names the tgademo program whose samples are checked"
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tgareadtest::Bytes;
using tgareadtest::Result;
using tgawriter::TgaFile;

// Exit statuses of check, as its --help gives them.
constexpr int kClean = 0, kErrors = 1, kUsage = 2, kWarnings = 3,
              kUnreadable = 4;

class TgareadCheck : public tgareadtest::Tgaread {
protected:
  // One JSON object per line of `r`'s standard output.
  static std::vector<json> objects(const Result &r) {
    std::vector<json> v;
    for (const std::string &line : tgareadtest::lines(r.out))
      v.push_back(json::parse(line));
    return v;
  }
};

// ---------------------------------------------------------------- files

// A raw true-colour file of 4 x 2 pixels, every byte `fill`.
TgaFile trueColour(int depth, std::uint8_t fill = 0x40) {
  TgaFile f;
  f.imageType = 2;
  f.pixelDepth = static_cast<std::uint8_t>(depth);
  f.width = 4;
  f.height = 2;
  f.pixels.assign(std::size_t(8 * tgawriter::bytesPerPixel(depth)), fill);
  return f;
}

// A colour-mapped 4 x 2 file of 4 entries and these indices.
TgaFile mapped(Bytes indices) {
  TgaFile f;
  f.colormapType = 1;
  f.imageType = 1;
  f.pixelDepth = 8;
  f.colormapLength = 4;
  f.colormapEntrySize = 24;
  f.colormap.assign(12, 0x80);
  f.width = 4;
  f.height = 2;
  f.pixels = std::move(indices);
  return f;
}

template <class Edit> Bytes with(TgaFile f, Edit edit) {
  edit(f);
  return tgawriter::writeTga(f);
}

// `f` with an extension area (its size field `size`, attributes type
// `type`) and a footer behind its pixel data.
Bytes withExtension(TgaFile f, std::uint16_t size, std::uint8_t type) {
  tgawriter::TrailerLayout layout(f);
  tgawriter::Extension e;
  e.size = size;
  e.attributesType = type;
  const std::uint32_t at = layout.place(tgawriter::extensionArea(e));
  layout.place(tgawriter::footer(at, 0));
  f.trailer.insert(f.trailer.end(), layout.trailer().begin(),
                   layout.trailer().end());
  return tgawriter::writeTga(f);
}

struct Case {
  const char *name;
  Bytes bytes;
  const char *code; // the one finding; null for none
  const char *severity;
  const char *verdict;
  int status;
};

std::vector<Case> cases() {
  const Bytes rgb = tgawriter::writeTga(trueColour(24));
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  png.resize(40, 0);
  Bytes cut = rgb;
  cut.resize(cut.size() - 5);
  // Run-length 4 x 2: a run of 2, one of 4 across the row end, one of 2.
  const Bytes crossing = with(trueColour(24), [](TgaFile &f) {
    f.imageType = 10;
    f.pixels = {0x81, 1, 2, 3, 0x83, 1, 2, 3, 0x81, 1, 2, 3};
  });
  return {
      {"clean", rgb, nullptr, nullptr, "clean", kClean},
      {"origin_is_a_note",
       with(trueColour(24), [](TgaFile &f) { f.xOrigin = 3; }), "origin",
       "note", "clean", kClean},
      {"id_not_text",
       with(trueColour(24),
            [](TgaFile &f) {
              f.id = {'a', 0xFF};
            }),
       "id-not-text", "note", "clean", kClean},
      {"not_tga", png, "not-tga", "error", "errors", kErrors},
      {"refused_image_type",
       with(trueColour(24), [](TgaFile &f) { f.imageType = 7; }),
       "refused-image-type", "error", "errors", kErrors},
      {"pixel_data_short", cut, "pixel-data-short", "error", "errors", kErrors},
      {"index_past_palette",
       tgawriter::writeTga(mapped({0, 1, 2, 3, 9, 1, 2, 3})),
       "index-past-palette", "error", "errors", kErrors},
      {"trailing_bytes",
       with(trueColour(24), [](TgaFile &f) { f.trailer = Bytes(7, 0); }),
       "trailing-bytes", "warning", "warnings", kWarnings},
      {"rle_crosses_row", crossing, "rle-crosses-row", "warning", "warnings",
       kWarnings},
      {"right_to_left",
       with(trueColour(24), [](TgaFile &f) { f.descriptor = 0x10; }),
       "right-to-left", "warning", "warnings", kWarnings},
      {"colormap_first_entry",
       with(mapped({1, 2, 3, 3, 2, 1, 1, 2}),
            [](TgaFile &f) { f.firstEntry = 1; }),
       "colormap-first-entry", "warning", "warnings", kWarnings},
      // The alpha comes from a decode: the fourth byte is 0 everywhere.
      {"alpha_all_zero",
       with(trueColour(32, 0), [](TgaFile &f) { f.descriptor = 8; }),
       "alpha-all-zero", "warning", "warnings", kWarnings},
      // The metadata reader's findings come through; an attributes type of
      // alpha without attribute bits is said once.
      {"extension_size", withExtension(trueColour(24), 12, 0), "extension-size",
       "warning", "warnings", kWarnings},
      {"attributes_type_contradiction", withExtension(trueColour(32), 495, 3),
       "attributes-type-contradiction", "warning", "warnings", kWarnings},
  };
}

TEST_F(TgareadCheck, EachFileRaisesExactlyItsFinding) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = put(std::string(c.name) + ".tga", c.bytes);
    const Result r = run({"check", "--json", file});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<json> out = objects(r);
    ASSERT_EQ(out.size(), 1u) << r.out;
    const json &j = out[0];
    EXPECT_EQ(j["file"], file);
    EXPECT_EQ(j["verdict"], c.verdict);
    ASSERT_TRUE(j["findings"].is_array()) << r.out;
    std::vector<std::string> codes;
    for (const json &f : j["findings"]) {
      codes.push_back(f["code"]);
      EXPECT_EQ(f["severity"], c.severity);
      EXPECT_TRUE(f["offset"].is_number_integer());
      EXPECT_GE(f["offset"].get<long long>(), 0);
      EXPECT_LE(f["offset"].get<long long>(),
                static_cast<long long>(c.bytes.size()));
      EXPECT_FALSE(f["text"].get<std::string>().empty());
    }
    EXPECT_EQ(codes, c.code ? std::vector<std::string>{c.code}
                            : std::vector<std::string>{})
        << r.out;
  }
}

// The text form says the same: a line per finding with the file, the
// byte, the severity and the code; then the verdict. -q leaves the
// verdicts only, in text and in JSON.
TEST_F(TgareadCheck, TextAndQuietForms) {
  const std::vector<Case> all = cases();
  const Case *picked[] = {&all[0], &all[5], &all[7]}; // clean, error, warning
  std::vector<std::string> files;
  for (const Case *c : picked)
    files.push_back(put(std::string(c->name) + ".tga", c->bytes));
  std::vector<std::string> args = {"check"};
  args.insert(args.end(), files.begin(), files.end());
  const Result text = run(args);
  EXPECT_EQ(text.status, kErrors) << text.out;
  EXPECT_EQ(tgareadtest::lines(text.out),
            (std::vector<std::string>{
                files[0] + ": clean",
                files[1] + ": byte " + std::to_string(all[5].bytes.size()) +
                    ": error pixel-data-short: the pixel data ends 5 bytes "
                    "short: 2 of 8 pixels (25 %) are missing",
                files[1] + ": errors (1 error)",
                files[2] + ": byte 42: warning trailing-bytes: 7 bytes follow "
                           "the pixel data, part of no field: readers that "
                           "look there for a footer or more pixels disagree "
                           "about them",
                files[2] + ": warnings (1 warning)",
            }));
  args.insert(args.begin() + 1, "-q");
  const Result quiet = run(args);
  EXPECT_EQ(quiet.status, kErrors);
  EXPECT_EQ(tgareadtest::lines(quiet.out),
            (std::vector<std::string>{files[0] + ": clean",
                                      files[1] + ": errors (1 error)",
                                      files[2] + ": warnings (1 warning)"}));
  args.insert(args.begin() + 1, "--json");
  const Result quietJson = run(args);
  const std::vector<json> out = objects(quietJson);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], json({{"file", files[1]}, {"verdict", "errors"}}));
}

// Several files: the worst one's status, a file not read before errors
// before warnings before clean.
TEST_F(TgareadCheck, StatusIsTheWorstFilesStatus) {
  const std::vector<Case> all = cases();
  const std::string clean = put("clean.tga", all[0].bytes);
  const std::string error = put("short.tga", all[5].bytes);
  const std::string warning = put("trailing.tga", all[7].bytes);
  const std::string note = put("origin.tga", all[1].bytes);
  struct Run {
    std::vector<std::string> files;
    int status;
  };
  const Run runs[] = {
      {{clean, note}, kClean},
      {{note, warning, clean}, kWarnings},
      {{warning, error}, kErrors},
      {{error, warning}, kErrors},
      {{clean, "missing.tga", error}, kUnreadable},
  };
  for (const Run &run : runs) {
    std::vector<std::string> args = {"check", "-q"};
    args.insert(args.end(), run.files.begin(), run.files.end());
    const Result r = Tgaread::run(args);
    EXPECT_EQ(r.status, run.status) << r.out << r.err;
  }
}

// A file that cannot be read is said on standard error, and in JSON as an
// object with the error; the other files are checked all the same.
TEST_F(TgareadCheck, UnreadableFiles) {
  const std::string clean = put("clean.tga", cases()[0].bytes);
  fs::create_directory(path("folder.tga"));
  const Result r =
      run({"check", "--json", "missing.tga", path("folder.tga"), clean});
  EXPECT_EQ(r.status, kUnreadable);
  EXPECT_EQ(
      tgareadtest::lines(r.err),
      (std::vector<std::string>{
          "tgaread: missing.tga: cannot read: No such file or directory",
          "tgaread: " + path("folder.tga") + ": cannot read: is a directory"}));
  const std::vector<json> out = objects(r);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], json({{"file", "missing.tga"},
                          {"error", "cannot read: No such file or directory"},
                          {"verdict", "unreadable"}}));
  EXPECT_EQ(out[2]["verdict"], "clean");
  const Result text = run({"check", "missing.tga"});
  EXPECT_EQ(text.status, kUnreadable);
  EXPECT_EQ(text.out, "");
}

TEST_F(TgareadCheck, UsageErrors) {
  const std::string clean = put("clean.tga", cases()[0].bytes);
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{
           {"check"}, {"check", "--bogus", clean}, {"check", "-x", clean}}) {
    const Result r = run(args);
    EXPECT_EQ(r.status, kUsage) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("(see 'tgaread check --help')"), std::string::npos)
        << r.err;
  }
  const Result help = run({"check", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("0 clean, 3 warnings, 1 errors, 4"),
            std::string::npos)
      << help.out;
}

// Standard input, read into memory first, is checked as the file is.
TEST_F(TgareadCheck, StandardInputAsTheFile) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = put("in.tga", c.bytes);
    tgareadtest::RunOptions piped;
    piped.script = "\"$T\" check --json - < \"$1\"";
    const Result fromPipe = run({"check", file}, piped);
    const Result fromFile = run({"check", "--json", file});
    EXPECT_EQ(fromPipe.status, fromFile.status);
    const std::vector<json> a = objects(fromPipe), b = objects(fromFile);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0]["file"], "-");
    EXPECT_EQ(a[0]["findings"], b[0]["findings"]);
  }
}

// ---------------------------------------------------------------- others

// The errors among a run's findings, "FILE: code" each.
std::vector<std::string> errorsOf(const std::vector<json> &out) {
  std::vector<std::string> v;
  for (const json &j : out) {
    if (j.contains("error"))
      v.push_back(j["file"].get<std::string>() + ": " +
                  j["error"].get<std::string>());
    if (!j.contains("findings")) continue;
    for (const json &f : j["findings"])
      if (f["severity"] == "error")
        v.push_back(j["file"].get<std::string>() + ": " +
                    f["code"].get<std::string>());
  }
  return v;
}

TEST_F(TgareadCheck, FilesOfOtherWritersRaiseNoError) {
  std::vector<std::string> names;
  ASSERT_EQ(otherwriters::writeFiles(dir_, &names), "");
  std::vector<std::string> args = {"check", "--json"};
  args.insert(args.end(), names.begin(), names.end());
  const Result r = run(args);
  const std::vector<json> out = objects(r);
  EXPECT_EQ(out.size(), names.size());
  EXPECT_EQ(errorsOf(out), std::vector<std::string>{}) << r.out;
  EXPECT_NE(r.status, kErrors);
  EXPECT_NE(r.status, kUnreadable);
}

// The demo's samples: every one it means to be decoded raises no error;
// the refused one (refused_*) only the plug-in's refusal.
TEST_F(TgareadCheck, DemoSamplesRaiseNoError) {
  tgareadtest::RunOptions demoRun;
  demoRun.script = "\"" TGADEMO_PATH "\" --tgaread \"$T\" --out \"$0\"";
  const Result demo = run({path("demo")}, demoRun);
  ASSERT_EQ(demo.status, 0) << demo.err;
  std::vector<std::string> args = {"check", "--json"};
  for (const auto &e : fs::directory_iterator(path("demo/samples")))
    args.push_back(e.path().string());
  ASSERT_GT(args.size(), 2u);
  const std::vector<json> out = objects(run(args));
  ASSERT_EQ(out.size(), args.size() - 2);
  int refused = 0;
  for (const json &j : out) {
    const std::string name = fs::path(j["file"].get<std::string>()).filename();
    const bool meantRefused = name.rfind("refused_", 0) == 0;
    refused += meantRefused;
    for (const json &f : j["findings"]) {
      if (f["severity"] != "error") continue;
      EXPECT_TRUE(meantRefused &&
                  f["code"].get<std::string>().rfind("refused-", 0) == 0)
          << name << ": " << f;
    }
  }
  EXPECT_GT(refused, 0);
}

// The corpus: an accepted file raises no error; a refused one only the
// refusal, with the rule.
TEST_F(TgareadCheck, CorpusRaisesNoErrorOnAcceptedFiles) {
  const tgarig::CorpusPlace place = tgarig::findCorpus();
  ASSERT_EQ(place.error, "");
  if (place.dir.empty()) GTEST_SKIP() << place.absent;
  std::vector<std::string> args = {"check", "--json"};
  std::set<std::string> accepted;
  for (const tgarig::CorpusListing &l : tgarig::corpusListing(place.dir)) {
    args.push_back(place.dir + "/" + l.file);
    if (l.accepted()) accepted.insert(args.back());
  }
  ASSERT_GT(args.size(), 2u);
  const Result r = run(args);
  const std::vector<json> out = objects(r);
  ASSERT_EQ(out.size(), args.size() - 2) << r.err;
  for (const json &j : out) {
    const std::string file = j["file"];
    ASSERT_TRUE(j.contains("findings")) << j;
    int errors = 0;
    for (const json &f : j["findings"])
      if (f["severity"] == "error") {
        ++errors;
        EXPECT_EQ(f["code"].get<std::string>().rfind("refused-", 0), 0u)
            << file << ": " << f;
      }
    EXPECT_EQ(errors, accepted.count(file) ? 0 : 1) << file << ": " << j;
  }
}

// ---------------------------------------------------------------- info

// A PNG named .tga: info and convert name it by its signature, where they
// would explain a colormap type of 80.
TEST_F(TgareadCheck, InfoAndConvertNameARenamedPng) {
  put("picture.tga", cases()[0].bytes);
  ASSERT_EQ(run({"convert", "picture.tga", "picture.png"}).status, 0);
  fs::rename(path("picture.png"), path("png.tga"));
  const std::string said = "rejected: this is a PNG file, not a TGA";
  const Result info = run({"info", "png.tga"});
  EXPECT_EQ(info.status, 1);
  EXPECT_NE(info.out.find("verdict           " + said), std::string::npos)
      << info.out;
  EXPECT_EQ(info.err, "tgaread: png.tga: " + said + "\n");
  const Result j = run({"info", "--json", "png.tga"});
  const std::vector<json> out = objects(j);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["rejection"], "this is a PNG file, not a TGA");
  const Result convert = run({"convert", "png.tga", "out.png"});
  EXPECT_EQ(convert.status, 1);
  EXPECT_EQ(convert.err, "tgaread: png.tga: " + said + "\n");
  EXPECT_FALSE(fs::exists(path("out.png")));
}

} // namespace
