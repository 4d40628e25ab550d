#include "tga_check.h"

#include "file_magic.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iconv.h>

namespace tgahost {

namespace {

// A whole number of 1- and 2-byte pixels fills each read but the last, so
// that uncompressed indices never straddle two reads.
static_assert(kCheckChunkBytes % 2 == 0, "reads of whole 16-bit pixels");

// Byte offsets of the header's fields (tga_header.h).
constexpr std::int64_t kIdLengthAt = 0;
constexpr std::int64_t kColormapTypeAt = 1;
constexpr std::int64_t kImageTypeAt = 2;
constexpr std::int64_t kFirstEntryAt = 3;
constexpr std::int64_t kColormapLengthAt = 5;
constexpr std::int64_t kEntrySizeAt = 7;
constexpr std::int64_t kOriginAt = 8;
constexpr std::int64_t kWidthAt = 12;
constexpr std::int64_t kPixelDepthAt = 16;
constexpr std::int64_t kDescriptorAt = 17;

// The attributes type's byte in the extension area (tga_metadata.h).
constexpr std::int64_t kExtensionAttributesTypeAt = 494;

// The widest pixel, in bytes (32 bits).
constexpr int kMaxPixelBytes = 4;
// Colour-mapped pixels wider than this are not read as indices: TGA
// defines indices of 8 and 16 bits.
constexpr int kMaxIndexBytes = 2;

// Bytes a colormap entry of `bits` takes, for the entry sizes TGA defines
// (a true-colour pixel's, without 8); 0 for any other.
int colormapEntryBytes(int bits) {
  return bits == 8 ? 0 : filePixelBytes(bits);
}

// How many attribute (alpha) bits a pixel of this header has room for
// beside its colour: the top bit of a 16-bit pixel, the fourth byte of a
// 32-bit one (and the same of a colormap entry for colour-mapped
// pixels), the second byte of 16-bit gray.
int alphaRoom(const TgaHeader &h) {
  switch (h.baseType()) {
  case 1:
    return h.colormapEntrySize == 32 ? 8 : h.colormapEntrySize == 16 ? 1 : 0;
  case 2:
    return h.pixelDepth == 32 ? 8 : h.pixelDepth == 16 ? 1 : 0;
  case 3:
    return h.pixelDepth == 16 ? 8 : 0;
  default:
    return 0;
  }
}

// Whether the header lays the file out as TGA defines it (whether or not
// the plug-in reads it): a colormap type of 0 or 1, an image type of 1 to
// 3 or 9 to 11, a pixel depth of 8, 15, 16, 24 or 32 bits and colormap
// entries of 15, 16, 24 or 32 bits. Only then do its other fields mean
// anything, and the pixel data can be found.
bool describesTga(const TgaHeader &h) {
  return h.colormapType <= 1 && h.baseType() >= 1 && h.baseType() <= 3 &&
         filePixelBytes(h.pixelDepth) != 0 &&
         (h.colormapLength == 0 ||
          colormapEntryBytes(h.colormapEntrySize) != 0);
}

// "17 %" of the whole, rounded, and "<1 %" for a part that rounds to 0.
std::string percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "0 %";
  const std::uint64_t p = (part * 100 + whole / 2) / whole;
  if (p == 0 && part > 0) return "<1 %";
  return std::to_string(p) + " %";
}

std::string plural(std::uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The offset of the first byte of `s` at which it stops being text: a
// control character other than tab, line feed and carriage return (C0,
// DEL or C1), or a byte that is not valid UTF-8, as iconv judges it; -1
// when all of it is text.
long firstNonText(const std::vector<std::uint8_t> &s) {
  long bad = -1;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::uint8_t c = s[i];
    const bool c0 = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
    const bool c1 =
        c == 0xC2 && i + 1 < s.size() && s[i + 1] >= 0x80 && s[i + 1] < 0xA0;
    if (c0 || c == 0x7F || c1) {
      bad = static_cast<long>(i);
      break;
    }
  }
  if (s.empty()) return bad;
  iconv_t cd = ::iconv_open("UTF-8", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return bad;
  std::vector<char> in(s.begin(), s.end());
  std::vector<char> out(4 * s.size() + 8);
  char *from = in.data();
  char *to = out.data();
  std::size_t inLeft = in.size(), outLeft = out.size();
  const std::size_t r = ::iconv(cd, &from, &inLeft, &to, &outLeft);
  ::iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || inLeft != 0) {
    const long at = static_cast<long>(s.size() - inLeft);
    if (bad < 0 || at < bad) bad = at;
  }
  return bad;
}

// Sequential reads from an offset to the file's end, through one buffer.
class Reader {
public:
  Reader(ByteSource &bytes, std::int64_t from, std::int64_t end)
      : bytes_(bytes), bufAt_(from), end_(end), buf_(kCheckChunkBytes) {}

  std::int64_t pos() const { return bufAt_ + std::int64_t(at_); }
  bool failed() const { return failed_; }

  // Copies up to `n` bytes to `dst`: fewer at the end of the file or after
  // a failed read.
  std::size_t take(std::uint8_t *dst, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      if (at_ == have_ && !fill()) break;
      const std::size_t k = std::min(n - done, have_ - at_);
      std::memcpy(dst + done, buf_.data() + at_, k);
      at_ += k;
      done += k;
    }
    return done;
  }

  // The next buffered bytes, consumed: their count in *n, 0 at the end.
  const std::uint8_t *chunk(std::size_t *n) {
    if (at_ == have_ && !fill()) {
      *n = 0;
      return nullptr;
    }
    const std::uint8_t *p = buf_.data() + at_;
    *n = have_ - at_;
    at_ = have_;
    return p;
  }

private:
  bool fill() {
    bufAt_ += std::int64_t(have_);
    at_ = have_ = 0;
    if (failed_ || bufAt_ >= end_) return false;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(std::int64_t(buf_.size()), end_ - bufAt_));
    if (!bytes_.readAt(bufAt_, buf_.data(), n)) {
      failed_ = true;
      return false;
    }
    have_ = n;
    return true;
  }

  ByteSource &bytes_;
  std::int64_t bufAt_; // file offset of buf_[0]
  std::int64_t end_;
  std::vector<std::uint8_t> buf_;
  std::size_t have_ = 0, at_ = 0;
  bool failed_ = false;
};

// The colour-mapped pixels' indices against the colormap: by the file's
// own meaning, the entries are numbered from the header's first entry on;
// the plug-in numbers them from 0.
class IndexTally {
public:
  IndexTally(int first, int length) : first_(first), length_(length) {}

  void pixels(unsigned value, std::uint64_t count, std::int64_t at) {
    if (value < first_ || value >= first_ + length_) {
      if (outside_ == 0) {
        outsideAt_ = at;
        outsideValue_ = value;
      }
      outside_ += count;
    }
    if (value >= length_) pastHere_ += count;
  }

  unsigned first() const { return first_; }
  unsigned length() const { return length_; }
  std::uint64_t outside() const { return outside_; }
  std::int64_t outsideAt() const { return outsideAt_; }
  unsigned outsideValue() const { return outsideValue_; }
  // Pixels past the palette as the plug-in reads it (first entry 0).
  std::uint64_t pastHere() const { return pastHere_; }

private:
  unsigned first_, length_;
  std::uint64_t outside_ = 0, pastHere_ = 0;
  std::int64_t outsideAt_ = 0;
  unsigned outsideValue_ = 0;
};

unsigned pixelValue(const std::uint8_t *p, int bytes) {
  return bytes == 1 ? p[0] : unsigned(le16(p));
}

Finding finding(Severity s, const char *code, std::int64_t offset,
                std::string text) {
  return Finding{s, code, offset, std::move(text)};
}

// What the plug-in's refusal of each rule is called, and the byte whose
// field breaks it.
struct RefusalCode {
  TgaVerdict verdict;
  const char *code;
  std::int64_t offset; // -1: the file's end; -2: where the colormap begins
};
constexpr std::int64_t kAtFileEnd = -1;
constexpr std::int64_t kAtColormap = -2;
const RefusalCode kRefusals[] = {
    {TGA_REFUSED_SHORT_FILE, "refused-short-file", kAtFileEnd},
    {TGA_REFUSED_ID_PAST_END, "refused-id-past-end", kIdLengthAt},
    {TGA_REFUSED_COLORMAP_TYPE, "refused-colormap-type", kColormapTypeAt},
    {TGA_REFUSED_ENTRY_SIZE, "refused-colormap-entry-size", kEntrySizeAt},
    {TGA_REFUSED_PIXEL_DEPTH, "refused-pixel-depth", kPixelDepthAt},
    {TGA_REFUSED_TYPE_AND_DEPTH, "refused-type-and-depth", kImageTypeAt},
    {TGA_REFUSED_NO_COLORMAP, "refused-no-colormap", kColormapLengthAt},
    {TGA_REFUSED_IMAGE_TYPE, "refused-image-type", kImageTypeAt},
    {TGA_REFUSED_COLORMAP_PAST_END, "refused-colormap-past-end", kAtColormap},
};

// The walk of one file, from its header to the end of its pixel data.
class Walk {
public:
  Walk(ByteSource &bytes, CheckLayout *layout, std::vector<Finding> *out)
      : bytes_(bytes), l_(*layout), h_(layout->header), out_(*out) {}

  // Reads the header and judges the plug-in's answer; false when the file
  // holds no header, is no TGA, or its header lays out no TGA file.
  bool header(bool pluginAccepted);
  void fields();
  void idField();
  // Lays the colormap and pixel data out; false when the file does not
  // hold them.
  bool layOut();
  void pixelData();

  std::string readError;

private:
  void add(Severity s, const char *code, std::int64_t offset,
           std::string text) {
    out_.push_back(finding(s, code, offset, std::move(text)));
  }
  // Bytes within the file's size; a failed read (an I/O error, or a file
  // that shrank under the walk) ends the walk.
  bool read(std::int64_t offset, std::uint8_t *dst, std::size_t n) {
    if (bytes_.readAt(offset, dst, n)) return true;
    if (readError.empty()) readError = bytes_.error();
    return false;
  }
  void uncompressed(IndexTally *tally);
  void runLength(IndexTally *tally);
  void shortData(std::uint64_t done, bool byBytes);
  void indices(const IndexTally &tally);

  ByteSource &bytes_;
  CheckLayout &l_;
  TgaHeader &h_;
  std::vector<Finding> &out_;
  TgaVerdict refusal_ = TGA_ACCEPTED; // the rule the header breaks
  int pixelBytes_ = 0;
  std::uint64_t pixels_ = 0;
};

bool Walk::header(bool accepted) {
  std::uint8_t probe[kHeaderBytes] = {};
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::int64_t>(l_.fileSize, kHeaderBytes));
  if (!read(0, probe, want)) return false;
  if (!accepted) {
    if (const FileMagic *m = otherFormat(probe, want)) {
      add(Severity::Error, "not-tga", 0, notTgaSentence(*m));
      return false;
    }
  }
  l_.hasHeader = want == std::size_t(kHeaderBytes);
  if (l_.hasHeader) h_ = parseHeader(probe);
  if (accepted) return l_.hasHeader && describesTga(h_);

  const Explanation e = explainHeader(h_, l_.fileSize);
  refusal_ = e.verdict;
  if (e.verdict == TGA_ACCEPTED) {
    add(Severity::Error, "refused", 0,
        "refused here, although the header breaks none of the plug-in's "
        "rules (the host's services may have failed it)");
    return l_.hasHeader;
  }
  for (const RefusalCode &r : kRefusals) {
    if (r.verdict != e.verdict) continue;
    const std::int64_t at = r.offset == kAtFileEnd ? l_.fileSize
                            : r.offset == kAtColormap
                                ? kHeaderBytes + std::int64_t(h_.idLength)
                                : r.offset;
    add(Severity::Error, r.code, at, "refused here: " + e.reason);
    // Rules of this plug-in that other readers do not share.
    const int entry = h_.colormapEntrySize;
    if (e.verdict == TGA_REFUSED_ENTRY_SIZE && colormapEntryBytes(entry) != 0)
      add(Severity::Note, "accepted-elsewhere", at,
          "other readers accept colormaps of " + std::to_string(entry) +
              "-bit entries");
    if (e.verdict == TGA_REFUSED_TYPE_AND_DEPTH && h_.baseType() == 3 &&
        h_.pixelDepth == 16)
      add(Severity::Note, "accepted-elsewhere", at,
          "other readers read 16-bit grayscale pixels as gray and alpha");
  }
  return l_.hasHeader && e.verdict != TGA_REFUSED_ID_PAST_END &&
         describesTga(h_);
}

void Walk::fields() {
  if (h_.width == 0 || h_.height == 0)
    add(Severity::Warning, "empty-picture", kWidthAt,
        "the picture is " + std::to_string(h_.width) + " x " +
            std::to_string(h_.height) +
            " pixels: it holds none, and other readers refuse such files");
  if (h_.colormapType == 0 && h_.colormapLength != 0)
    add(Severity::Warning, "colormap-type-zero", kColormapTypeAt,
        "colormap type 0 (none) with a colormap of " +
            plural(h_.colormapLength, "entry", "entries") +
            ": the plug-in reads it, readers that go by the type do not and "
            "take it for pixel data");
  if (h_.xOrigin != 0 || h_.yOrigin != 0)
    add(Severity::Note, "origin", kOriginAt,
        "origin " + std::to_string(h_.xOrigin) + ", " +
            std::to_string(h_.yOrigin) +
            ": a position on a screen, which readers ignore");
  if (h_.rightToLeft())
    add(Severity::Warning, "right-to-left", kDescriptorAt,
        "the pixels of each row are stored right to left (descriptor bit "
        "4): the plug-in delivers them as stored, mirrored, and readers "
        "differ on honouring the bit");
  if (h_.interleave() != 0)
    add(Severity::Warning, "interleave", kDescriptorAt,
        "interleave " + std::to_string(h_.interleave()) +
            " (descriptor bits 6-7): TGA 2.0 reserves these bits; the rows "
            "are read in stored order here, and readers differ");
  const int room = alphaRoom(h_);
  const int bits = h_.attributeBits();
  if (bits != 0 && bits != room)
    add(Severity::Warning, "attribute-bits", kDescriptorAt,
        "the descriptor declares " +
            plural(bits, "attribute bit", "attribute bits") +
            ", but these pixels have room for " + std::to_string(room) +
            ": readers that go by either disagree about the alpha");
}

void Walk::idField() {
  const std::int64_t left = l_.fileSize - kHeaderBytes;
  const std::size_t n = static_cast<std::size_t>(
      std::max<std::int64_t>(0, std::min<std::int64_t>(h_.idLength, left)));
  h_.id.resize(n);
  if (n > 0 && !read(kHeaderBytes, h_.id.data(), n)) {
    h_.id.clear();
    return;
  }
  // NULs that pad a fixed-size field at its end are not part of the text.
  std::vector<std::uint8_t> text = h_.id;
  while (!text.empty() && text.back() == 0)
    text.pop_back();
  const long bad = firstNonText(text);
  if (bad >= 0) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", text[std::size_t(bad)]);
    add(Severity::Note, "id-not-text", kHeaderBytes + bad,
        "the ID field (" + plural(n, "byte", "bytes") + ") is not text: byte " +
            hex + " at offset " + std::to_string(kHeaderBytes + bad) +
            " is a control character or not UTF-8");
  }
}

bool Walk::layOut() {
  pixelBytes_ = filePixelBytes(h_.pixelDepth);
  const int entryBytes = colormapEntryBytes(h_.colormapEntrySize);
  l_.colormapOffset = kHeaderBytes + std::int64_t(h_.idLength);
  l_.pixelDataOffset =
      l_.colormapOffset + std::int64_t(h_.colormapLength) * entryBytes;
  if (l_.pixelDataOffset > l_.fileSize) {
    if (refusal_ != TGA_REFUSED_COLORMAP_PAST_END)
      add(Severity::Error, "colormap-past-end", l_.colormapOffset,
          "the colormap (" + plural(h_.colormapLength, "entry", "entries") +
              " of " + std::to_string(h_.colormapEntrySize) +
              " bits) runs past the end of the file");
    return false;
  }
  pixels_ = std::uint64_t(h_.width) * std::uint64_t(h_.height);
  l_.walked = true;
  return true;
}

void Walk::pixelData() {
  std::optional<IndexTally> tally;
  if (h_.baseType() == 1 && h_.colormapLength != 0 &&
      pixelBytes_ <= kMaxIndexBytes)
    tally.emplace(h_.colormapFirst, h_.colormapLength);
  if (h_.runLength())
    runLength(tally ? &*tally : nullptr);
  else
    uncompressed(tally ? &*tally : nullptr);
  if (tally) indices(*tally);
  if (h_.baseType() == 1 && h_.colormapLength != 0 && h_.colormapFirst != 0) {
    std::string text = "first colormap entry " +
                       std::to_string(h_.colormapFirst) +
                       ": readers that honour it take index " +
                       std::to_string(h_.colormapFirst) +
                       " for the colormap's first entry; the plug-in ignores "
                       "it (index i is entry i), so the colours differ";
    if (tally && tally->pastHere() != 0)
      text +=
          ", and " + plural(tally->pastHere(), "pixel falls", "pixels fall") +
          " past its " + std::to_string(h_.colormapLength) + "-entry palette";
    add(Severity::Warning, "colormap-first-entry", kFirstEntryAt, text);
  }
}

void Walk::uncompressed(IndexTally *tally) {
  const std::int64_t want = std::int64_t(pixels_) * pixelBytes_;
  const std::int64_t have = std::min(want, l_.fileSize - l_.pixelDataOffset);
  l_.pixelDataEnd = l_.pixelDataOffset + have;
  if (tally) {
    // Whole reads of kCheckChunkBytes hold whole pixels, from the first on.
    Reader r(bytes_, l_.pixelDataOffset, l_.pixelDataEnd);
    std::int64_t at = l_.pixelDataOffset;
    for (;;) {
      std::size_t n = 0;
      const std::uint8_t *p = r.chunk(&n);
      if (n == 0) break;
      for (std::size_t i = 0; i + pixelBytes_ <= n; i += pixelBytes_)
        tally->pixels(pixelValue(p + i, pixelBytes_), 1, at + std::int64_t(i));
      at += std::int64_t(n);
    }
    if (r.failed() && readError.empty()) readError = bytes_.error();
  }
  if (have < want) shortData(std::uint64_t(have / pixelBytes_), true);
}

void Walk::runLength(IndexTally *tally) {
  Reader r(bytes_, l_.pixelDataOffset, l_.fileSize);
  const std::uint64_t width = std::uint64_t(h_.width);
  std::uint64_t done = 0, packets = 0, crossing = 0;
  std::int64_t crossingAt = 0;
  std::uint8_t px[kMaxPixelBytes];
  const std::size_t pb = std::size_t(pixelBytes_);
  bool cut = false;
  while (done < pixels_) {
    const std::int64_t at = r.pos();
    std::uint8_t h;
    if (r.take(&h, 1) != 1) {
      cut = true;
      break;
    }
    ++packets;
    const std::uint64_t count = (h & kPacketCountMask) + 1u;
    const std::uint64_t inPicture = std::min(count, pixels_ - done);
    if (done % width + inPicture > width) {
      if (crossing == 0) crossingAt = at;
      ++crossing;
    }
    if (count > inPicture)
      add(Severity::Warning, "rle-past-picture", at,
          "the run-length packet at byte " + std::to_string(at) + " runs " +
              plural(count - inPicture, "pixel", "pixels") +
              " past the end of the picture; readers may refuse it or "
              "overrun, and the plug-in drops them");
    if (h & kRunPacketBit) {
      const std::int64_t pixelAt = r.pos();
      if (r.take(px, pb) != pb) {
        cut = true;
        break;
      }
      if (tally) tally->pixels(pixelValue(px, pixelBytes_), inPicture, pixelAt);
      done += inPicture;
      continue;
    }
    std::uint64_t i = 0;
    for (; i < count; ++i) {
      const std::int64_t pixelAt = r.pos();
      if (r.take(px, pb) != pb) break;
      if (tally && i < inPicture)
        tally->pixels(pixelValue(px, pixelBytes_), 1, pixelAt);
    }
    if (i < count) {
      // The whole pixels of a cut literal packet came from the file.
      done += std::min(i, inPicture);
      cut = done < pixels_;
      break;
    }
    done += inPicture;
  }
  l_.pixelDataEnd = r.pos();
  if (r.failed()) {
    // A failed read is no end of the data: nothing is known past it.
    if (readError.empty()) readError = bytes_.error();
    return;
  }
  if (crossing != 0)
    add(Severity::Warning, "rle-crosses-row", crossingAt,
        plural(crossing, "run-length packet crosses",
               "run-length packets cross") +
            " a row end (of " + std::to_string(packets) +
            "; the first at byte " + std::to_string(crossingAt) +
            "): TGA 2.0 forbids it, and several readers refuse such files");
  if (cut) shortData(done, false);
}

void Walk::shortData(std::uint64_t done, bool byBytes) {
  const std::uint64_t missing = pixels_ - done;
  std::string text;
  if (byBytes) {
    const std::int64_t want = std::int64_t(pixels_) * pixelBytes_;
    text = "the pixel data ends " +
           plural(std::uint64_t(want - (l_.pixelDataEnd - l_.pixelDataOffset)),
                  "byte", "bytes") +
           " short: ";
  } else {
    text = "the run-length data ends inside the picture: ";
  }
  text += std::to_string(missing) + " of " +
          plural(pixels_, "pixel", "pixels") + " (" +
          percent(missing, pixels_) + ") are missing";
  add(Severity::Error, "pixel-data-short", l_.pixelDataEnd, text);
}

void Walk::indices(const IndexTally &t) {
  if (t.outside() == 0) return;
  const std::string entries =
      t.first() == 0 ? "the " + std::to_string(t.length()) + "-entry colormap"
                     : "the colormap's entries " + std::to_string(t.first()) +
                           " to " + std::to_string(t.first() + t.length() - 1);
  add(Severity::Error, "index-past-palette", t.outsideAt(),
      plural(t.outside(), "pixel has an index", "pixels have an index") +
          " outside " + entries + " (the first at byte " +
          std::to_string(t.outsideAt()) + ", index " +
          std::to_string(t.outsideValue()) + "): they have no colour");
}

} // namespace

const char *severityName(Severity s) {
  switch (s) {
  case Severity::Error:
    return "error";
  case Severity::Warning:
    return "warning";
  case Severity::Note:
    break;
  }
  return "note";
}

const char *verdictName(CheckVerdict v) {
  switch (v) {
  case CheckVerdict::Errors:
    return "errors";
  case CheckVerdict::Warnings:
    return "warnings";
  case CheckVerdict::Clean:
    break;
  }
  return "clean";
}

CheckVerdict verdictOf(const std::vector<Finding> &findings) {
  CheckVerdict v = CheckVerdict::Clean;
  for (const Finding &f : findings) {
    if (f.severity == Severity::Error) return CheckVerdict::Errors;
    if (f.severity == Severity::Warning) v = CheckVerdict::Warnings;
  }
  return v;
}

TgaCheck::TgaCheck(ByteSource &bytes, bool pluginAccepted) {
  walk(bytes, pluginAccepted);
}

void TgaCheck::walk(ByteSource &bytes, bool accepted) {
  layout_.fileSize = bytes.size();
  if (layout_.fileSize < 0) { // the source cannot say
    layout_.fileSize = 0;
    readError_ = bytes.error();
    return;
  }
  Walk w(bytes, &layout_, &found_);
  if (w.header(accepted)) {
    w.fields();
    w.idField();
    if (w.readError.empty() && w.layOut()) w.pixelData();
  }
  readError_ = w.readError;
}

void TgaCheck::judgeAlpha(std::vector<Finding> *out) const {
  const TgaHeader &h = layout_.header;
  const int room = alphaRoom(h);
  const int bits = h.attributeBits();
  // -1: no extension area, so no attributes type.
  const int type =
      metadata_ && metadata_->attributesType ? *metadata_->attributesType : -1;
  const bool typeSaysAlpha =
      type == TGA_ATTR_ALPHA || type == TGA_ATTR_PREMULTIPLIED;
  if (type >= 0) {
    const std::int64_t at = metadata_->attributesTypeOffset;
    const std::string said = "attributes type " + std::to_string(type) + " (" +
                             attributesTypeName(type) + ")";
    if (typeSaysAlpha && room == 0)
      out->push_back(
          finding(Severity::Warning, "attributes-type-contradiction", at,
                  said + ", but " + std::to_string(h.pixelDepth) +
                      "-bit pixels of image type " +
                      std::to_string(h.imageType) + " have no room for alpha"));
    else if (typeSaysAlpha && bits == 0)
      out->push_back(finding(Severity::Warning, "attributes-type-contradiction",
                             at,
                             said + ", but the descriptor declares no "
                                    "attribute bits"));
    else if (type == TGA_ATTR_NO_ALPHA && bits != 0)
      out->push_back(
          finding(Severity::Warning, "attributes-type-contradiction", at,
                  said + ", but the descriptor declares " +
                      plural(bits, "attribute bit", "attribute bits")));
  }
  // The alpha facts cover true-colour pixels, whose alpha the plug-in
  // drops.
  if (!alpha_ || h.baseType() != 2 || room == 0 || h.width == 0 ||
      h.height == 0)
    return;
  // A 32-bit pixel's fourth byte is taken for alpha by readers that do not
  // look at the attribute bits; bit 15 of a 16-bit one only when declared.
  const bool takenForAlpha = room == 8 || bits != 0 || typeSaysAlpha;
  if (!alpha_->anyNonZero && takenForAlpha) {
    std::string text = std::string("the alpha (") +
                       (room == 8 ? "the fourth byte" : "bit 15") +
                       " of each pixel) is zero on every pixel";
    if (typeSaysAlpha)
      text += ", although the attributes type says " +
              std::string(attributesTypeName(type));
    text += ": readers that take it for alpha show nothing, others ignore it";
    out->push_back(finding(Severity::Warning, "alpha-all-zero",
                           layout_.pixelDataOffset, text));
  }
}

MetadataFacts metadataFacts(const TgaMetadata &m) {
  MetadataFacts facts;
  // TgaPart lists the parts that follow the pixel data after it.
  for (const TgaRegion &r : m.regions)
    if (r.part > TgaPart::PixelData &&
        (facts.start < 0 || r.begin < facts.start))
      facts.start = r.begin;
  if (m.hasExtension) {
    facts.attributesType = m.extension.attributesType;
    facts.attributesTypeOffset =
        std::int64_t(m.extensionOffset) + kExtensionAttributesTypeAt;
  }
  for (const MetaFinding &f : m.findings) {
    if (f.code == MetaCode::AttributesMismatch) continue;
    const MetaSeverity s = metaSeverity(f.code);
    facts.findings.push_back(finding(s == MetaSeverity::Error ? Severity::Error
                                     : s == MetaSeverity::Warning
                                         ? Severity::Warning
                                         : Severity::Note,
                                     metaCodeName(f.code), f.offset, f.text));
  }
  return facts;
}

std::vector<Finding> TgaCheck::findings() const {
  std::vector<Finding> all = found_;
  if (layout_.walked) {
    const std::int64_t end = metadata_ && metadata_->start >= 0
                                 ? std::min(metadata_->start, layout_.fileSize)
                                 : layout_.fileSize;
    if (end > layout_.pixelDataEnd) {
      const std::int64_t n = end - layout_.pixelDataEnd;
      all.push_back(finding(
          Severity::Warning, "trailing-bytes", layout_.pixelDataEnd,
          plural(std::uint64_t(n), "byte follows", "bytes follow") +
              " the pixel data" +
              (metadata_ && metadata_->start >= 0 ? " before the TGA 2.0 data"
                                                  : "") +
              ", part of no field: readers that look there for a footer or "
              "more pixels disagree about them"));
    }
  }
  if (layout_.walked) judgeAlpha(&all);
  if (metadata_)
    all.insert(all.end(), metadata_->findings.begin(),
               metadata_->findings.end());
  std::stable_sort(
      all.begin(), all.end(),
      [](const Finding &a, const Finding &b) { return a.offset < b.offset; });
  return all;
}

} // namespace tgahost
