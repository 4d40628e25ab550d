#include "check.h"

#include "outfile.h"
#include "source.h"

#include "alpha.h"
#include "byte_source.h"
#include "decode.h"
#include "pixel_tally.h"
#include "services.h"
#include "tga_check.h"
#include "tga_metadata.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace tgaread {

namespace {

using tgahost::CheckVerdict;
using tgahost::Finding;
using tgahost::Severity;

// What one file came to.
struct FileCheck {
  std::string failure; // why it could not be checked; empty when it was
  std::vector<Finding> findings;
  CheckVerdict verdict = CheckVerdict::Clean;
};

// Takes each delivered row's alpha from the tap (for its summary) and
// gives the pass up once the pixel data has ended: the rest of the
// picture is zeros, alpha and all.
class AlphaRows : public tgahost::RowHook {
public:
  AlphaRows(const tgahost::PixelDataTally &tally, tgahost::AlphaTap *tap,
            std::size_t width)
      : tally_(tally), tap_(tap), alpha_(width) {}
  bool beforeRow(tgahost::RowCall &) override { return !tally_.ended(); }
  bool rowDelivered(const tgahost::RowCall &c) override {
    if (tap_) tap_->takeRow(c.number, alpha_.data());
    return !tally_.ended();
  }

private:
  const tgahost::PixelDataTally &tally_;
  tgahost::AlphaTap *tap_;
  std::vector<std::uint8_t> alpha_;
};

// What the plug-in made of a file: whether it opened a source, and for a
// true-colour file that stores alpha, what that alpha holds.
struct PluginAnswer {
  bool accepted = false;
  bool alphaRead = false;
  tgahost::AlphaFacts alpha;
  std::string failure; // a read or the row loop failed
};

// Starts a source on the input and, when its pixels store alpha, decodes
// the rows for it; the source is shut down when the walk is done (the
// stream is closed with it), so `walk` reads the same stream.
template <class Walk>
PluginAnswer askPlugin(const tgahost::Plugin &plugin, Input &in, Walk walk) {
  PluginAnswer a;
  const FileFacts &f = in.facts;
  std::unique_ptr<tgahost::PixelDataTally> tally;
  std::unique_ptr<tgahost::AlphaTap> tap;
  if (f.hasHeader) {
    tally.reset(new tgahost::PixelDataTally(f.header));
    if (tgahost::storesAlpha(f.header))
      tap.reset(new tgahost::AlphaTap(f.header));
  }
  tgahost::ReadObservers observers{tally.get(), tap.get()};
  in.stream().observe(&observers);
  tgahost::Services services;
  SrcInfo info;
  std::memset(&info, 0, sizeof info);
  info.services = services.table();
  SrcHeader *src = plugin.startSrcTGA(in.stream().table(), &info);
  a.accepted = src != nullptr;
  ImageObject *obj = src ? plugin.getTGAobject(src) : nullptr;
  if (tap && obj && tgahost::objectKind(obj) == OBJ_IMAGE) {
    AlphaRows rows(*tally, tap.get(), f.header.width);
    tgahost::RowLoop loop(&obj->desc, &rows);
    const tgahost::RowStep step = loop.run();
    if (step == tgahost::RowStep::Broken) {
      a.failure = "decoding failed: " + loop.error();
    } else {
      // Pixels the data did not hold read as zero, alpha too.
      const tgahost::AlphaSummary &s = tap->summary();
      a.alphaRead = true;
      a.alpha.anyNonZero = s.anyNonZero;
      a.alpha.allOpaque =
          s.allOpaque && step == tgahost::RowStep::End && !tally->ended();
    }
  }
  if (!in.readError().empty()) a.failure = "cannot read: " + in.readError();
  // The walk's reads are its own.
  in.stream().observe(nullptr);
  if (a.failure.empty()) walk(a);
  tgahost::disposeObject(services.table(), obj);
  if (src) plugin.shutDownTGAsrc(src);
  return a;
}

FileCheck checkFile(const tgahost::Plugin &plugin, const std::string &path) {
  FileCheck out;
  Input in;
  std::string error;
  if (!openInput(path, &in, &error)) {
    out.failure = "cannot read: " + error;
    return out;
  }
  const PluginAnswer answer = askPlugin(plugin, in, [&](const PluginAnswer &a) {
    tgahost::StreamSource bytes(in.stream(), std::int64_t(in.facts.size));
    tgahost::TgaCheck check(bytes, a.accepted);
    if (!check.readError().empty()) {
      out.failure = "cannot read: " + check.readError();
      return;
    }
    tgahost::MetadataOptions options;
    if (check.layout().walked)
      options.pixelDataEnd = check.layout().pixelDataEnd;
    const tgahost::TgaMetadata metadata = tgahost::readMetadata(bytes, options);
    for (const tgahost::MetaFinding &f : metadata.findings)
      if (f.code == tgahost::MetaCode::ReadFailed) {
        out.failure = "cannot read: " + f.text;
        return;
      }
    check.addMetadata(tgahost::metadataFacts(metadata));
    if (a.alphaRead) check.addAlpha(a.alpha);
    out.findings = check.findings();
    out.verdict = check.verdict();
  });
  if (!answer.failure.empty()) out.failure = answer.failure;
  return out;
}

// The exit status of each verdict, and how bad it is.
struct VerdictStatus {
  CheckVerdict verdict;
  int status;
};
constexpr VerdictStatus kStatuses[] = {
    {CheckVerdict::Clean, kCheckClean},
    {CheckVerdict::Warnings, kCheckWarnings},
    {CheckVerdict::Errors, kCheckErrors},
};
// Worst last.
constexpr int kStatusOrder[] = {kCheckClean, kCheckWarnings, kCheckErrors,
                                kCheckUnreadable};

int statusOf(const FileCheck &c) {
  if (!c.failure.empty()) return kCheckUnreadable;
  for (const VerdictStatus &v : kStatuses)
    if (v.verdict == c.verdict) return v.status;
  return kCheckErrors;
}

int rank(int status) {
  int r = 0;
  for (int s : kStatusOrder) {
    if (s == status) return r;
    ++r;
  }
  return r;
}

// "1 error", "2 warnings".
std::string count(std::size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "errors (1 error, 2 warnings)", "clean (1 note)", "clean".
std::string verdictText(const FileCheck &c) {
  std::size_t n[3] = {};
  for (const Finding &f : c.findings)
    ++n[f.severity == Severity::Error     ? 0
        : f.severity == Severity::Warning ? 1
                                          : 2];
  std::string parts;
  const auto add = [&](std::size_t k, const char *one, const char *many) {
    if (k == 0) return;
    parts += (parts.empty() ? "" : ", ") + count(k, one, many);
  };
  add(n[0], "error", "errors");
  add(n[1], "warning", "warnings");
  add(n[2], "note", "notes");
  std::string s = tgahost::verdictName(c.verdict);
  return parts.empty() ? s : s + " (" + parts + ")";
}

void printText(const std::string &path, const FileCheck &c, bool quiet) {
  const std::string name = inputName(path);
  if (!quiet)
    for (const Finding &f : c.findings)
      std::printf("%s: byte %lld: %s %s: %s\n", name.c_str(),
                  static_cast<long long>(f.offset),
                  tgahost::severityName(f.severity), f.code.c_str(),
                  f.text.c_str());
  std::printf("%s: %s\n", name.c_str(), verdictText(c).c_str());
}

nlohmann::ordered_json checkJson(const std::string &path, const FileCheck &c,
                                 bool quiet) {
  nlohmann::ordered_json j;
  j["file"] = path;
  if (!c.failure.empty()) {
    j["error"] = c.failure;
    j["verdict"] = "unreadable";
    return j;
  }
  if (!quiet) {
    nlohmann::ordered_json findings = nlohmann::ordered_json::array();
    for (const Finding &f : c.findings)
      findings.push_back(nlohmann::ordered_json{
          {"severity", tgahost::severityName(f.severity)},
          {"code", f.code},
          {"offset", f.offset},
          {"text", f.text}});
    j["findings"] = findings;
  }
  j["verdict"] = tgahost::verdictName(c.verdict);
  return j;
}

} // namespace

int runCheck(const tgahost::Plugin &plugin,
             const std::vector<std::string> &files,
             const CheckOptions &options) {
  int status = kCheckClean;
  for (const std::string &path : files) {
    FileCheck c;
    try {
      c = checkFile(plugin, path);
    } catch (const std::bad_alloc &) {
      c = FileCheck();
      c.failure = "not enough memory to check it";
    }
    if (!c.failure.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "tgaread: %s: %s\n", inputName(path).c_str(),
                   c.failure.c_str());
    }
    if (options.json) {
      // File names need not be UTF-8; bytes that are not become U+FFFD.
      const std::string text =
          checkJson(path, c, options.quiet)
              .dump(-1, ' ', false,
                    nlohmann::ordered_json::error_handler_t::replace);
      std::printf("%s\n", text.c_str());
    } else if (c.failure.empty()) {
      printText(path, c, options.quiet);
    }
    const int s = statusOf(c);
    if (rank(s) > rank(status)) status = s;
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      const int err = errno ? errno : EIO;
      endIfPipeClosed(err);
      std::fprintf(stderr, "tgaread: cannot write standard output: %s\n",
                   std::strerror(err));
      return kCheckUnreadable;
    }
  }
  return status;
}

} // namespace tgaread
