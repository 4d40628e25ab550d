/*
 * Turns metadata already read from a TGA file into console lines, a JSON object or PNG chunks, and
 * extracts the postage stamp as a picture. The first three work from a finished TgaMetadata, while
 * stampPicture reads the metadata from the byte source itself, then decodes the pixels and settles
 * their alpha. The text output is built by small formatters whose strings go to line(); the PNG
 * texts are split into code points, so that characters can be replaced and the chunk type chosen.
 * No state is kept between calls. An offset may point at a part that was not read, so presence and
 * placement are told apart throughout.
 */
#include "metadata_info.h"

#include "header.h"

#include "alpha.h"
#include "alpha_decision.h"
#include "tga_stamp.h"

#include <cstdio>
#include <cstring>

namespace tgaread {

namespace {

using tgahost::TgaExtension;
using tgahost::TgaMetadata;
using tgahost::TgaText;

// The label is padded to 18 columns, so values line up; an empty label makes a continuation line
// under the one before. The longest label used here, "colour correction", has 17 characters and
// leaves one space.
void line(const char *label, const std::string &value) {
  std::printf("    %-18s%s\n", label, value.c_str());
}

std::string at(std::int64_t offset) {
  return "at byte " + std::to_string(offset);
}

// As info shows the ID: "\"text\"", or the bytes in hex when not UTF-8.
std::string textValue(const TgaText &t) {
  // Tested first, so that an empty field shows as a bare "none" and not as a pair of quotes.
  if (t.empty()) return "none";
  if (!t.utf8) return "not UTF-8 text: " + t.value + " in hex";
  return "\"" + escapeControls(t.value) + "\"";
}

// Pads but never cuts: 7 gives "07" and 123 gives "123". That matters because dateText also passes
// values that are out of range; the buffer holds any 32-bit int.
std::string twoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string dateText(const tgahost::TgaDate &d) {
  if (!d.given()) return "none";
  const std::string time =
      twoDigits(d.hour) + ":" + twoDigits(d.minute) + ":" + twoDigits(d.second);
  // Only a valid date gets the compact form. Otherwise each date number is spelled out with its
  // name, so that a month of 13, say, can be seen as the stored value.
  if (d.valid())
    return std::to_string(d.year) + "-" + twoDigits(d.month) + "-" +
           twoDigits(d.day) + " " + time;
  return "year " + std::to_string(d.year) + ", month " +
         std::to_string(d.month) + ", day " + std::to_string(d.day) + ", " +
         time + " (not a real date and time)";
}

std::string jobTimeText(const tgahost::TgaJobTime &t) {
  // All three at zero counts as no job time; a single nonzero field is enough to print it.
  if (t.hours == 0 && t.minutes == 0 && t.seconds == 0) return "none";
  return std::to_string(t.hours) + ":" + twoDigits(t.minutes) + ":" +
         twoDigits(t.seconds) + " (hours:minutes:seconds)";
}

// `meaning` is appended inside the parentheses right after the decimal value, so it brings its own
// leading comma or is empty. value() is called only once given() has confirmed the ratio.
std::string ratioText(const tgahost::TgaRatio &r, const char *meaning) {
  if (!r.given()) return "not given";
  char value[32];
  std::snprintf(value, sizeof value, "%.3f", r.value());
  return std::to_string(r.numerator) + "/" + std::to_string(r.denominator) +
         " (" + value + meaning + ")";
}

// The ID and the version may be missing independently: a version alone gives "no ID, version ...",
// an ID alone gives just the quoted ID, and "none" needs both to be empty.
std::string softwareText(const TgaExtension &e) {
  const std::string version = e.softwareVersionText();
  if (e.softwareId.empty() && version.empty()) return "none";
  std::string s = e.softwareId.empty() ? "no ID" : textValue(e.softwareId);
  return version.empty() ? s : s + ", version " + version;
}

// The four bytes of the key colour, A:R:G:B.
struct Argb {
  int a, r, g, b;
};
// Splits from the top byte down: 0x80FF4000 gives alpha 128, red 255, green 64, blue 0. The top
// byte needs no mask, as the shift of an unsigned value fills with zeros.
Argb argb(std::uint32_t v) {
  return {int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF),
          int(v & 0xFF)};
}

std::string keyColorText(std::uint32_t v) {
  const Argb c = argb(v);
  char buf[80];
  // The longest result, with four three-digit numbers, is 52 characters and a terminating zero, so
  // it fits the buffer.
  std::snprintf(buf, sizeof buf, "0x%08X (alpha %d, red %d, green %d, blue %d)",
                static_cast<unsigned>(v), c.a, c.r, c.g, c.b);
  return buf;
}

// A part an offset points at: where, and whether it was read.
std::string partText(bool present, bool placed, std::uint32_t offset,
                     const std::string &what) {
  // Three outcomes: absent, pointed at but not read, and read. The offset is shown in both of the
  // latter, while `what` appears only for a part that was read, since its numbers mean nothing
  // otherwise.
  if (!present) return "none";
  return at(offset) + (placed ? ", " + what : ", not read");
}

std::string stampText(const tgahost::TgaPostageStamp &s) {
  return partText(s.present, s.placed, s.offset,
                  std::to_string(s.width) + " x " + std::to_string(s.height) +
                      " pixels (" + std::to_string(s.bytes) + " bytes)");
}

std::string scanLinesText(const tgahost::TgaScanLineTable &t) {
  return partText(t.present, t.placed, t.offset,
                  t.entriesValid ? "every entry in the pixel data"
                                 : "entries outside the pixel data");
}

std::string footerText(const TgaMetadata &m) {
  if (!m.hasFooter) return "none";
  // An offset of 0 means the footer points at no such part.
  const std::string ext = m.extensionOffset
                              ? "extension area " + at(m.extensionOffset)
                              : std::string("no extension area");
  const std::string dev = m.developerOffset
                              ? "developer directory " + at(m.developerOffset)
                              : std::string("no developer directory");
  return ext + ", " + dev;
}

void printExtension(const TgaExtension &e) {
  line("author", textValue(e.authorName));
  // Empty comment lines are dropped from the end only. With the first and third filled and the
  // rest empty, three lines are printed and the middle one reads "none", so that the author's
  // layout stays visible.
  int lines = tgahost::kCommentLines;
  while (lines > 0 && e.authorComments[lines - 1].empty())
    --lines;
  if (lines == 0) line("comments", "none");
  for (int i = 0; i < lines; ++i)
    line(i == 0 ? "comments" : "", textValue(e.authorComments[i]));
  line("date and time", dateText(e.date));
  line("job", textValue(e.jobName));
  line("job time", jobTimeText(e.jobTime));
  line("software", softwareText(e));
  line("key colour", keyColorText(e.keyColor));
  line("pixel aspect", ratioText(e.pixelAspect, ", a pixel's width over its "
                                                "height"));
  line("gamma", ratioText(e.gamma, ""));
}

nlohmann::json textJson(const TgaText &t) {
  return {{"value", t.value}, {"encoding", t.utf8 ? "utf-8" : "hex"}};
}

nlohmann::json ratioJson(const tgahost::TgaRatio &r) {
  nlohmann::json j = {{"numerator", r.numerator},
                      {"denominator", r.denominator}};
  // The stored numerator and denominator are kept even when the ratio is not given; only the
  // quotient becomes null. Both branches are wrapped in json because the conditional operator
  // needs one common type.
  j["value"] = r.given() ? nlohmann::json(r.value()) : nlohmann::json(nullptr);
  return j;
}

nlohmann::json extensionJson(const TgaExtension &e) {
  // Unlike the text output, this keeps trailing empty lines, so an index in the array is the
  // line's index in the file.
  nlohmann::json comments = nlohmann::json::array();
  for (const TgaText &t : e.authorComments)
    comments.push_back(textJson(t));
  const tgahost::TgaDate &d = e.date;
  const Argb key = argb(e.keyColor);
  // The library makes an object of a braced list only while every element is a pair that starts
  // with a string; one element of another shape would turn the whole into an array.
  return {
      {"size", e.size},
      {"authorName", textJson(e.authorName)},
      {"authorComments", comments},
      {"date",
       {{"year", d.year},
        {"month", d.month},
        {"day", d.day},
        {"hour", d.hour},
        {"minute", d.minute},
        {"second", d.second},
        {"valid", d.valid()}}},
      {"jobName", textJson(e.jobName)},
      {"jobTime",
       {{"hours", e.jobTime.hours},
        {"minutes", e.jobTime.minutes},
        {"seconds", e.jobTime.seconds}}},
      {"softwareId", textJson(e.softwareId)},
      {"softwareVersion", e.softwareVersion},
      {"softwareLetter", std::string(1, static_cast<char>(e.softwareLetter))},
      {"softwareVersionText", e.softwareVersionText()},
      {"keyColor",
       {{"value", e.keyColor},
        {"alpha", key.a},
        {"red", key.r},
        {"green", key.g},
        {"blue", key.b}}},
      {"pixelAspect", ratioJson(e.pixelAspect)},
      {"gamma", ratioJson(e.gamma)},
      {"colorCorrectionOffset", e.colorCorrectionOffset},
      {"stampOffset", e.stampOffset},
      {"scanLineOffset", e.scanLineOffset},
      {"attributesType", e.attributesType},
      {"attributesTypeName", tgahost::attributesTypeName(e.attributesType)},
  };
}

// ------------------------------------------------------------ PNG chunks

using Bytes = std::vector<std::uint8_t>;

// PNG stores its integers with the high byte first: 258 becomes 0, 0, 1, 2. `shift` must be
// signed, as the loop ends when it drops to -8.
void putBe32(Bytes &b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The code points of valid UTF-8.
std::vector<std::uint32_t> codePoints(const std::string &utf8) {
  // Nothing is validated here, so callers pass only text already known to be UTF-8.
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the length, and 0x7F >> n keeps its payload bits. For C3 A9, n is 2 and
    // the mask 0x1F, so 3 is shifted up by 6 and joined with 0x29 to give 0xE9.
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    // The size test keeps a sequence cut off at the end from being read past the string; the step
    // by n then ends the outer loop.
    for (int k = 1; k < n && i + k < utf8.size(); ++k)
      cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// The reverse of codePoints: each continuation byte carries six bits, highest first. 0x20AC takes
// the three-byte branch and becomes E2 82 AC.
void putUtf8(std::string &s, std::uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | cp >> 18);
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Neither tEXt nor iTXt holds control characters but the line feed (C0,
// DEL, and C1, which Latin-1 leaves undefined).
bool isControl(std::uint32_t cp) {
  return (cp < 0x20 && cp != '\n') || (cp >= 0x7F && cp < 0xA0);
}

// A tEXt chunk when every character is Latin-1, else an iTXt one.
PngChunk textChunk(const char *keyword, const std::string &utf8) {
  std::vector<std::uint32_t> text = codePoints(utf8);
  bool latin1 = true;
  for (std::uint32_t &cp : text) {
    // Replaced through the reference before the range test, so both chunk types below get the
    // altered text. Each control character becomes one space, which leaves the count of characters
    // unchanged.
    if (isControl(cp)) cp = ' ';
    latin1 = latin1 && cp <= 0xFF;
  }
  PngChunk c;
  c.data.assign(keyword, keyword + std::strlen(keyword));
  // The zero byte ends the keyword in both chunk types, so the keyword itself must not contain
  // one.
  c.data.push_back(0);
  // A Latin-1 code point is its own byte value, so 0xE9 is written as one byte here although it
  // took two in UTF-8.
  if (latin1) {
    c.type = "tEXt";
    for (std::uint32_t cp : text)
      c.data.push_back(static_cast<std::uint8_t>(cp));
    return c;
  }
  c.type = "iTXt";
  // Not compressed, compression method 0, no language tag, no translated
  // keyword.
  for (int i = 0; i < 4; ++i)
    c.data.push_back(0);
  // Encoded again from the code points and not copied from `utf8`, which still holds the control
  // characters.
  std::string out;
  for (std::uint32_t cp : text)
    putUtf8(out, cp);
  c.data.insert(c.data.end(), out.begin(), out.end());
  return c;
}

// The comment lines as one text, when every line is text.
bool commentsText(const TgaExtension &e, std::string *text) {
  // One line that is not UTF-8 withholds the whole comment, since dropping just that line would
  // change the text unnoticed. An empty result also returns false, so no empty chunk is made.
  for (const TgaText &t : e.authorComments)
    if (!t.utf8) return false;
  *text = e.comments();
  return !text->empty();
}

} // namespace

void printMetadataText(const TgaMetadata &m) {
  // Findings alone are enough to print the block, so a problem met in a file without a footer
  // still reaches the user.
  if (!m.hasFooter && m.findings.empty()) return;
  std::printf("  TGA 2.0\n");
  line("footer", footerText(m));
  // The fields are printed only when the area was read. A nonzero offset without a read area gets
  // the "not read" line below; a zero offset needs none, as the footer line already says so.
  if (m.hasExtension) {
    const TgaExtension &e = m.extension;
    printExtension(e);
    line("colour correction",
         partText(m.colorCorrection.present, m.colorCorrection.placed,
                  m.colorCorrection.offset,
                  std::to_string(tgahost::kColorCorrectionEntries) +
                      " entries"));
    line("postage stamp", stampText(m.stamp));
    line("scan-line table", scanLinesText(m.scanLines));
    line("attributes type", std::to_string(e.attributesType) + ", " +
                                tgahost::attributesTypeName(e.attributesType));
  } else if (m.hasFooter && m.extensionOffset) {
    line("extension area", "not read");
  }
  if (m.hasDeveloperDirectory) {
    const std::size_t n = m.developerEntries.size();
    line("developer area",
         std::to_string(n) + (n == 1 ? " entry" : " entries"));
    for (const tgahost::TgaDeveloperEntry &d : m.developerEntries)
      line("", "tag " + std::to_string(d.tag) + ": " + std::to_string(d.size) +
                   " bytes " + at(d.offset) + (d.placed ? "" : ", not read"));
  } else if (m.hasFooter && m.developerOffset) {
    line("developer area", "not read");
  }
  // The severity is looked up from the finding's code and serves as the label, both here and in
  // the JSON.
  for (const tgahost::MetaFinding &f : m.findings)
    line(tgahost::metaSeverityName(tgahost::metaSeverity(f.code)),
         std::string(tgahost::metaCodeName(f.code)) + " " + at(f.offset) +
             ": " + f.text);
}

nlohmann::json metadataJson(const TgaMetadata &m) {
  // The top-level keys are written whatever the file holds: an area that was not read is null,
  // missing lists are empty arrays and missing offsets are 0, so a reader of the JSON need not
  // test for keys.
  nlohmann::json j;
  j["footer"] = m.hasFooter;
  j["extensionOffset"] = m.extensionOffset;
  j["developerOffset"] = m.developerOffset;
  j["extension"] =
      m.hasExtension ? extensionJson(m.extension) : nlohmann::json(nullptr);
  nlohmann::json correction = {{"present", m.colorCorrection.present},
                               {"placed", m.colorCorrection.placed},
                               {"offset", m.colorCorrection.offset}};
  // The exception is "entries", which is left out unless the table was read; "placed" tells a
  // reader whether to expect it.
  if (m.colorCorrection.placed) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto &e : m.colorCorrection.entries)
      entries.push_back({e[0], e[1], e[2], e[3]});
    correction["entries"] = entries; // alpha, red, green, blue
  }
  j["colorCorrection"] = correction;
  j["stamp"] = {{"present", m.stamp.present}, {"placed", m.stamp.placed},
                {"offset", m.stamp.offset},   {"width", m.stamp.width},
                {"height", m.stamp.height},   {"bytes", m.stamp.bytes}};
  j["scanLineTable"] = {{"present", m.scanLines.present},
                        {"placed", m.scanLines.placed},
                        {"offset", m.scanLines.offset},
                        {"entriesValid", m.scanLines.entriesValid}};
  nlohmann::json developer = nlohmann::json::array();
  for (const tgahost::TgaDeveloperEntry &d : m.developerEntries)
    developer.push_back({{"tag", d.tag},
                         {"offset", d.offset},
                         {"size", d.size},
                         {"placed", d.placed}});
  j["developerEntries"] = developer;
  nlohmann::json findings = nlohmann::json::array();
  for (const tgahost::MetaFinding &f : m.findings)
    findings.push_back(
        {{"severity", tgahost::metaSeverityName(tgahost::metaSeverity(f.code))},
         {"code", tgahost::metaCodeName(f.code)},
         {"offset", f.offset},
         {"text", f.text}});
  j["findings"] = findings;
  return j;
}

std::vector<PngChunk> pngChunksOf(const TgaMetadata &m) {
  std::vector<PngChunk> chunks;
  // Every chunk below draws on the extension area, so without one the list stays empty.
  if (!m.hasExtension) return chunks;
  const TgaExtension &e = m.extension;
  std::uint32_t x = 0, y = 0;
  // The chunk is nine bytes: two four-byte integers, x before y, and the unit. When no usable
  // ratio comes back, it is left out.
  if (e.physPixelsPerUnit(&x, &y)) {
    PngChunk c{"pHYs", {}};
    putBe32(c.data, x);
    putBe32(c.data, y);
    c.data.push_back(0); // unit unknown: the ratio only
    chunks.push_back(c);
  }
  // The validity test comes first because the fields are narrowed to single bytes, where a wrong
  // value would pass unnoticed. The year takes two, high byte first: 2024 is 7, 232.
  if (e.date.valid()) {
    const tgahost::TgaDate &d = e.date;
    chunks.push_back(
        {"tIME",
         {static_cast<std::uint8_t>(d.year >> 8),
          static_cast<std::uint8_t>(d.year), static_cast<std::uint8_t>(d.month),
          static_cast<std::uint8_t>(d.day), static_cast<std::uint8_t>(d.hour),
          static_cast<std::uint8_t>(d.minute),
          static_cast<std::uint8_t>(d.second)}});
  }
  if (!e.jobName.empty() && e.jobName.utf8)
    chunks.push_back(textChunk("Title", e.jobName.value));
  if (!e.authorName.empty() && e.authorName.utf8)
    chunks.push_back(textChunk("Author", e.authorName.value));
  std::string comments;
  if (commentsText(e, &comments))
    chunks.push_back(textChunk("Comment", comments));
  // A version without an ID writes no chunk.
  if (!e.softwareId.empty() && e.softwareId.utf8) {
    const std::string version = e.softwareVersionText();
    const std::string software =
        e.softwareId.value + (version.empty() ? "" : " " + version);
    // The ID was checked on its own, but the joined string also holds the version text. textChunk
    // needs valid UTF-8 as a whole, so the chunk is dropped if the join is not.
    if (tgahost::isUtf8(software))
      chunks.push_back(textChunk("Software", software));
  }
  return chunks;
}

bool stampPicture(tgahost::ByteSource &source, tgahost::AlphaMode mode,
                  tgahost::Image *picture, std::vector<std::uint8_t> *alpha,
                  std::string *error) {
  const TgaMetadata m = tgahost::readMetadata(source);
  // The causes are tested from the footer inward and the first that holds is reported. The order
  // matters: without a footer the later conditions would hold as well and give a misleading
  // reason.
  if (!m.stamp.present) {
    *error = "no postage stamp: ";
    *error += !m.hasFooter         ? "the file has no TGA 2.0 footer"
              : !m.extensionOffset ? "the file has no extension area"
              : !m.hasExtension
                  ? "the extension area is not read ('tgaread info' says why)"
                  : "the extension area's stamp offset is 0";
    return false;
  }
  tgahost::TgaStamp stamp;
  std::string why;
  // The decoder's reason goes into its own string, so that the prefix can be put before it.
  if (!tgahost::decodeStamp(source, m, &stamp, &why)) {
    *error = "the postage stamp cannot be read: " + why;
    return false;
  }
  picture->width = stamp.width;
  picture->height = stamp.height;
  picture->colorModel = CM_RGB;
  picture->bitsPerPixel = 24;
  // Rows are packed without padding, as the copy below relies on: a stamp 64 pixels wide has rows
  // of 192 bytes.
  picture->bytesPerRow = 3 * stamp.width;
  picture->topDown = 1;
  // Both factors are widened before multiplying, so the product is not computed in int.
  const std::size_t pixels =
      static_cast<std::size_t>(stamp.width) * std::size_t(stamp.height);
  picture->pixels.resize(3 * pixels);
  for (std::size_t i = 0; i < pixels; ++i)
    std::memcpy(&picture->pixels[3 * i], &stamp.rgba[4 * i], 3);
  // Cleared before the early returns below, so that success with an empty vector means an opaque
  // picture, even if the caller passed in old contents.
  alpha->clear();
  if (!stamp.alphaStored) return true;
  // The stamp is stored as the picture is, so what the header and the
  // extension area declare of the picture's alpha holds for it too.
  tgahost::AlphaSummary summary;
  summary.pixels = pixels;
  // Every pixel is scanned because one value can change either flag: a single 254 rules out
  // allOpaque, and a single 1 sets anyNonZero.
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t a = stamp.rgba[4 * i + 3];
    summary.anyNonZero = summary.anyNonZero || a != 0;
    summary.allOpaque = summary.allOpaque && a == 255;
  }
  // The header and the scan give the starting inputs. The caller's mode and the attributes type,
  // when there is an extension area to take it from, must be set before the decision is asked for.
  tgahost::AlphaInputs inputs = tgahost::alphaInputs(m.header, summary);
  inputs.mode = mode;
  if (m.hasExtension) inputs.attributesType = m.extension.attributesType;
  const tgahost::AlphaDecision decision = tgahost::decideAlpha(inputs);
  if (!decision.keep) return true;
  alpha->resize(pixels);
  for (std::size_t i = 0; i < pixels; ++i)
    (*alpha)[i] = stamp.rgba[4 * i + 3];
  // Premultiplied colours are divided back out in place, row by row. This needs the alpha vector
  // filled first, as each row's colours are paired with its own alpha values.
  if (decision.premultiplied)
    for (int y = 0; y < stamp.height; ++y) {
      // The index of the row's first pixel, used as it is for alpha and times 3 for colour: row 2
      // of a stamp 64 wide starts at alpha 128 and colour byte 384.
      const std::size_t at = std::size_t(y) * std::size_t(stamp.width);
      tgahost::straightenRow(picture->pixels.data() + 3 * at,
                             alpha->data() + at,
                             static_cast<std::size_t>(stamp.width));
    }
  return true;
}

} // namespace tgaread
