#include "thumbnail.h"

#include "header.h"
#include "outfile.h"
#include "png_writer.h"
#include "source.h"

#include "alpha.h"
#include "alpha_decision.h"
#include "decode.h"
#include "orientation.h"
#include "services.h"
#include "tga_metadata.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace tgaread {

namespace {

// The text keys of a thumbnail, each a tEXt chunk.
constexpr char kWidthKey[] = "Thumb::Image::Width";
constexpr char kHeightKey[] = "Thumb::Image::Height";
constexpr char kMimeKey[] = "Thumb::Mimetype";

// Red, green, blue.
constexpr std::size_t kRgb = 3;

// How the pixels of one axis of the picture, `from` of them, fall on the
// thumbnail's `to` (to <= from). On an axis of from x to units, picture
// pixel i covers [i x to, (i + 1) x to) and thumbnail pixel k covers
// [k x from, (k + 1) x from): every overlap is a whole number of units,
// each thumbnail pixel gathers `from` units, and a picture pixel falls on
// one thumbnail pixel or on two neighbours.
//
// Picture row i falls on thumbnail row `first` with `units`, and on
// first + 1 with the other to - units.
struct Cover {
  std::uint32_t first = 0;
  std::uint32_t units = 0;
};

std::vector<Cover> coversOf(int from, int to) {
  std::vector<Cover> covers(static_cast<std::size_t>(from));
  const std::uint64_t f = std::uint64_t(from), t = std::uint64_t(to);
  for (std::uint64_t i = 0; i < f; ++i) {
    const std::uint64_t start = i * t;
    const std::uint64_t first = start / f;
    const std::uint64_t end = std::min(start + t, (first + 1) * f);
    covers[i] = {static_cast<std::uint32_t>(first),
                 static_cast<std::uint32_t>(end - start)};
  }
  return covers;
}

// Thumbnail column k holds the picture pixels [begin, end) whole (`to`
// units each), `head` units of pixel begin - 1 and `tail` units of pixel
// end (0: none of it).
struct Span {
  std::uint32_t begin = 0, end = 0, head = 0, tail = 0;
};

std::vector<Span> spansOf(int from, int to) {
  std::vector<Span> spans(static_cast<std::size_t>(to));
  const std::uint64_t f = std::uint64_t(from), t = std::uint64_t(to);
  for (std::uint64_t k = 0; k < t; ++k) {
    const std::uint64_t start = k * f, stop = (k + 1) * f;
    const std::uint64_t begin = (start + t - 1) / t, end = stop / t;
    spans[k] = {static_cast<std::uint32_t>(begin),
                static_cast<std::uint32_t>(end),
                static_cast<std::uint32_t>(begin * t - start),
                static_cast<std::uint32_t>(stop - end * t)};
  }
  return spans;
}

// What a finished thumbnail pixel is made of, each a sum over the picture
// pixels that fall on it of the units they cover times: their colour
// (plain), their alpha, and their colour times their alpha (weighted).
// With `from` at most 65,535 on each axis a pixel gathers at most 2^32
// units, so a sum is below 255 x 255 x 2^32: it fits 64 bits.
using Sum = std::uint64_t;

// The sums of each thumbnail pixel's parts, for `columns` pixels: plain
// colours, alpha and weighted colours, each part a run of its own.
struct Parts {
  std::vector<Sum> plain, alpha, weighted;
  void resize(std::size_t columns, bool withAlpha) {
    plain.assign(columns * kRgb, 0);
    alpha.assign(withAlpha ? columns : 0, 0);
    weighted.assign(withAlpha ? columns * kRgb : 0, 0);
  }
  void clear() {
    std::fill(plain.begin(), plain.end(), Sum(0));
    std::fill(alpha.begin(), alpha.end(), Sum(0));
    std::fill(weighted.begin(), weighted.end(), Sum(0));
  }
};

// The area average of the picture's rows into the thumbnail, row by row in
// the order they come (top first or bottom first). A thumbnail row is
// gathered in one of two slots and finished once it holds all its units:
// the rows a picture row falls on are neighbours, and while rows come in
// one direction no third one is under way.
class Shrink {
public:
  Shrink(int width, int height, ThumbnailSize size, bool withAlpha)
      : size_(size), withAlpha_(withAlpha),
        columns_(spansOf(width, size.width)),
        rows_(coversOf(height, size.height)),
        pixelUnits_(Sum(width) * Sum(height)),
        rowUnits_(static_cast<std::uint32_t>(height)) {
    const std::size_t w = static_cast<std::size_t>(size.width);
    rowSums_.resize(w, withAlpha);
    for (Slot &s : slots_)
      s.sums.resize(w, withAlpha);
    const std::size_t pixels = w * static_cast<std::size_t>(size.height);
    plain.assign(pixels * kRgb, 0);
    weighted.assign(withAlpha ? pixels * kRgb : 0, 0);
    alpha.assign(withAlpha ? pixels : 0, 0);
  }

  // Adds picture row y (0: the top row), left to right as it shows:
  // `rgb` its colours, `straight` the same made straight where the alpha
  // is premultiplied (else `rgb`), `alphaRow` their alpha (null without
  // alpha). False when it falls on a thumbnail row that is not under way
  // and cannot be begun: the rows do not come in one direction.
  bool addRow(int y, const std::uint8_t *rgb, const std::uint8_t *straight,
              const std::uint8_t *alphaRow) {
    sumRow(rgb, straight, alphaRow);
    const Cover &c = rows_[static_cast<std::size_t>(y)];
    if (!gather(c.first, c.units)) return false;
    const std::uint32_t rest =
        static_cast<std::uint32_t>(size_.height) - c.units;
    return rest == 0 || gather(c.first + 1, rest);
  }

  bool complete() const { return finished_ == size_.height; }

  // Per thumbnail pixel, top row first: the plain colours, and with alpha
  // the weighted colours and the alpha.
  std::vector<std::uint8_t> plain, weighted, alpha;

private:
  struct Slot {
    int row = -1; // the thumbnail row under way; -1: none
    std::uint32_t units = 0;
    Parts sums;
  };

  // The row's sums over each thumbnail column: its whole pixels added
  // plainly and counted `to` units each, then the shares of the pixels at
  // its ends. Over one column's whole pixels (at most 65,535 of them) a
  // colour times an alpha adds up to less than 2^32.
  void sumRow(const std::uint8_t *rgb, const std::uint8_t *straight,
              const std::uint8_t *alphaRow) {
    const Sum to = Sum(size_.width);
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      const Span &s = columns_[k];
      std::uint32_t whole[kRgb] = {0, 0, 0};
      for (const std::uint8_t *p = rgb + kRgb * s.begin,
                              *end = rgb + kRgb * s.end;
           p < end; p += kRgb)
        for (std::size_t c = 0; c < kRgb; ++c)
          whole[c] += p[c];
      Sum *plain = &rowSums_.plain[kRgb * k];
      for (std::size_t c = 0; c < kRgb; ++c)
        plain[c] = to * whole[c] + ends(s, rgb, c);
      if (!alphaRow) continue;
      std::uint32_t a = 0;
      std::uint32_t weighted[kRgb] = {0, 0, 0};
      for (std::uint32_t x = s.begin; x < s.end; ++x) {
        const std::uint32_t ax = alphaRow[x];
        a += ax;
        for (std::size_t c = 0; c < kRgb; ++c)
          weighted[c] += ax * straight[kRgb * x + c];
      }
      const Sum headAlpha = s.head ? Sum(s.head) * alphaRow[s.begin - 1] : 0;
      const Sum tailAlpha = s.tail ? Sum(s.tail) * alphaRow[s.end] : 0;
      rowSums_.alpha[k] = to * a + headAlpha + tailAlpha;
      Sum *w = &rowSums_.weighted[kRgb * k];
      for (std::size_t c = 0; c < kRgb; ++c)
        w[c] = to * weighted[c] +
               (s.head ? headAlpha * straight[kRgb * (s.begin - 1) + c] : 0) +
               (s.tail ? tailAlpha * straight[kRgb * s.end + c] : 0);
    }
  }

  // The units of channel c of the pixels at the span's ends.
  static Sum ends(const Span &s, const std::uint8_t *rgb, std::size_t c) {
    return (s.head ? Sum(s.head) * rgb[kRgb * (s.begin - 1) + c] : 0) +
           (s.tail ? Sum(s.tail) * rgb[kRgb * s.end + c] : 0);
  }

  // Adds `units` of the row's sums to thumbnail row `row`, finishing it
  // once it holds all it gathers.
  bool gather(std::uint32_t row, std::uint32_t units) {
    Slot &s = slots_[row % 2];
    if (s.row != static_cast<int>(row)) {
      if (s.row != -1) return false;
      s.row = static_cast<int>(row);
      s.units = 0;
      s.sums.clear();
    }
    add(s.sums.plain, rowSums_.plain, units);
    add(s.sums.alpha, rowSums_.alpha, units);
    add(s.sums.weighted, rowSums_.weighted, units);
    s.units += units;
    if (s.units == rowUnits_) {
      finish(s);
      s.row = -1;
    }
    return true;
  }

  static void add(std::vector<Sum> &to, const std::vector<Sum> &from,
                  std::uint32_t units) {
    for (std::size_t i = 0; i < to.size(); ++i)
      to[i] += Sum(units) * from[i];
  }

  // sum / by, rounded to nearest (halves up).
  static std::uint8_t mean(Sum sum, Sum by) {
    return static_cast<std::uint8_t>((sum + by / 2) / by);
  }

  // The row's pixels from its sums: every colour over the pixel's units;
  // the alpha too; the weighted colours over the alpha's sum (0 where the
  // pixel is wholly transparent).
  void finish(const Slot &s) {
    const std::size_t w = static_cast<std::size_t>(size_.width);
    const std::size_t at = static_cast<std::size_t>(s.row) * w;
    for (std::size_t i = 0; i < w * kRgb; ++i)
      plain[at * kRgb + i] = mean(s.sums.plain[i], pixelUnits_);
    if (withAlpha_)
      for (std::size_t j = 0; j < w; ++j) {
        const Sum a = s.sums.alpha[j];
        alpha[at + j] = mean(a, pixelUnits_);
        for (std::size_t k = 0; k < kRgb; ++k)
          weighted[(at + j) * kRgb + k] =
              a ? mean(s.sums.weighted[j * kRgb + k], a) : 0;
      }
    ++finished_;
  }

  ThumbnailSize size_;
  bool withAlpha_;
  std::vector<Span> columns_; // by thumbnail column
  std::vector<Cover> rows_;   // by picture row, top first
  Sum pixelUnits_;            // the units each thumbnail pixel gathers
  std::uint32_t rowUnits_;    // the row units each thumbnail row gathers
  Parts rowSums_;
  Slot slots_[2];
  int finished_ = 0;
};

// Hands each delivered row to the average: its colours as red, green,
// blue (indices through the palette; one beyond it black), its alpha from
// the tap (mirrored with the colours of a right-to-left file), and its
// colours made straight where the alpha is premultiplied.
class ThumbnailRows : public tgahost::RowHook {
public:
  ThumbnailRows(const tgahost::Image &image, tgahost::AlphaTap *tap,
                bool premultiplied, bool mirrored, Shrink *shrink)
      : image_(image), tap_(tap), premultiplied_(premultiplied),
        mirrored_(mirrored), shrink_(shrink),
        width_(static_cast<std::size_t>(image.width)),
        rgb_(image.bitsPerPixel == 24 ? 0 : width_ * kRgb),
        straight_(tap && premultiplied ? width_ * kRgb : 0),
        alpha_(tap ? width_ : 0) {}

  bool rowDelivered(const tgahost::RowCall &c) override {
    const std::uint8_t *rgb = c.row;
    if (!rgb_.empty()) {
      const int entries = image_.paletteEntries();
      for (std::size_t x = 0; x < width_; ++x) {
        const int v = c.row[x];
        std::uint8_t *dst = &rgb_[x * kRgb];
        if (v < entries)
          std::memcpy(dst, &image_.palette[kRgb * std::size_t(v)], kRgb);
        else
          std::memset(dst, 0, kRgb);
      }
      rgb = rgb_.data();
    }
    const std::uint8_t *straight = rgb;
    const std::uint8_t *alpha = nullptr;
    if (tap_) {
      if (!tap_->takeRow(c.number, alpha_.data())) {
        failure = "the alpha of row " + std::to_string(c.number) +
                  " could not be read";
        return false;
      }
      if (mirrored_) tgahost::mirrorRow(alpha_.data(), width_, 1);
      alpha = alpha_.data();
      if (premultiplied_) {
        std::memcpy(straight_.data(), rgb, width_ * kRgb);
        tgahost::straightenRow(straight_.data(), alpha, width_);
        straight = straight_.data();
      }
    }
    if (!shrink_->addRow(c.number, rgb, straight, alpha)) {
      failure = "the plug-in delivered the rows out of order";
      return false;
    }
    return true;
  }

  std::string failure; // why the pass was given up

private:
  const tgahost::Image &image_;
  tgahost::AlphaTap *tap_;
  bool premultiplied_;
  bool mirrored_;
  Shrink *shrink_;
  std::size_t width_;
  std::vector<std::uint8_t> rgb_, straight_, alpha_;
};

// convert's default decision (--alpha auto) on a file's alpha, from what
// it declares and what its alpha holds.
tgahost::AlphaDecision alphaDecision(const TgaHeader &header,
                                     const tgahost::AlphaSummary &summary,
                                     const tgahost::TgaMetadata &metadata) {
  tgahost::AlphaInputs inputs = tgahost::alphaInputs(header, summary);
  if (metadata.hasExtension)
    inputs.attributesType = metadata.extension.attributesType;
  return tgahost::decideAlpha(inputs);
}

struct Thumbnail {
  tgahost::Image image; // RGB
  std::vector<std::uint8_t> alpha;
  int pictureWidth = 0, pictureHeight = 0;
};

// The source and image object of one decode, let go together.
struct Session {
  const tgahost::Plugin &plugin;
  tgahost::Services services;
  SrcHeader *src = nullptr;
  ImageObject *obj = nullptr;
  explicit Session(const tgahost::Plugin &p) : plugin(p) {}
  ~Session() {
    if (obj) tgahost::disposeObject(services.table(), obj);
    if (src) plugin.shutDownTGAsrc(src);
  }
};

bool makeThumbnail(const tgahost::Plugin &plugin, const std::string &path,
                   int size, Thumbnail *thumbnail, std::string *reason) {
  Input in;
  std::string error;
  if (!openInput(path, &in, &error)) {
    *reason = "cannot read: " + error;
    return false;
  }
  const FileFacts &facts = in.facts;
  const TgaHeader &h = facts.header;
  const bool accepted = facts.hasHeader && rejectionReason(facts).empty();
  if (accepted && holdsHeaderOnly(facts)) {
    *reason = "the file holds a header only: there is no pixel data for its " +
              std::to_string(h.width) + " x " + std::to_string(h.height) +
              " pixels";
    return false;
  }
  // The alpha is read only when what the file declares may keep it: the
  // decision from the declarations alone, as if the alpha held anything.
  tgahost::TgaMetadata metadata;
  std::unique_ptr<tgahost::AlphaTap> tap;
  bool premultiplied = false;
  if (accepted && tgahost::storesAlpha(h)) {
    // Only what a footer leads to (the attributes type) is wanted.
    tgahost::MetadataOptions footerOnly;
    footerOnly.walkWithoutFooter = false;
    metadata = in.metadata(footerOnly);
    tgahost::AlphaSummary mixed;
    mixed.anyNonZero = true;
    mixed.allOpaque = false;
    mixed.pixels = 1;
    const tgahost::AlphaDecision declared = alphaDecision(h, mixed, metadata);
    if (declared.keep) {
      tap.reset(new tgahost::AlphaTap(h));
      in.stream().observe(tap.get());
      premultiplied = declared.premultiplied;
    }
  }

  Session session(plugin);
  SrcInfo info;
  std::memset(&info, 0, sizeof info);
  info.services = session.services.table();
  session.src = plugin.startSrcTGA(in.stream().table(), &info);
  if (!session.src) {
    if (!in.readError().empty())
      *reason = "cannot read: " + in.readError();
    else if (facts.otherFormat)
      *reason = "rejected: " + tgahost::notTgaSentence(*facts.otherFormat);
    else if (!accepted)
      *reason = "rejected: " + rejectionReason(facts);
    else
      *reason = "rejected: the plug-in refused the file, although its "
                "header passes every rule checked here";
    return false;
  }
  session.obj = plugin.getTGAobject(session.src);
  if (!session.obj || tgahost::objectKind(session.obj) != OBJ_IMAGE) {
    *reason = "decoding failed: the plug-in accepted the file but handed out "
              "no image";
    return false;
  }
  if (!facts.hasHeader) {
    *reason = "decoding failed: the plug-in accepted a file shorter than a "
              "TGA header";
    return false;
  }
  const tgahost::Image image = tgahost::describeImage(session.obj->desc);
  if (image.width != h.width || image.height != h.height ||
      (image.bitsPerPixel != 8 && image.bitsPerPixel != 24)) {
    *reason = "decoding failed: the plug-in describes another picture than "
              "the header's";
    return false;
  }
  if (image.width == 0 || image.height == 0) {
    *reason = "the picture has no pixels (" + std::to_string(image.width) +
              " x " + std::to_string(image.height) +
              "), so there is nothing to show";
    return false;
  }

  const ThumbnailSize ts = thumbnailSize(image.width, image.height, size);
  Shrink shrink(image.width, image.height, ts, tap != nullptr);
  ThumbnailRows rows(image, tap.get(), premultiplied, h.rightToLeft(), &shrink);
  // A right-to-left file's rows are mirrored before they are taken.
  tgahost::MirrorRows mirror(h, &rows);
  tgahost::RowLoop loop(&session.obj->desc, &mirror);
  const tgahost::RowStep step = loop.run();
  if (!in.readError().empty()) {
    *reason = "cannot read: " + in.readError();
    return false;
  }
  if (step == tgahost::RowStep::Broken) {
    *reason = "decoding failed: " + loop.error();
    return false;
  }
  if (step == tgahost::RowStep::GivenUp || !shrink.complete()) {
    *reason =
        "decoding failed: " +
        (rows.failure.empty() ? std::string("rows are missing") : rows.failure);
    return false;
  }

  // Kept alpha shows through its weighted colours; alpha that is 0 on
  // every pixel is taken as none, and the plain colours show.
  const bool keep = tap && alphaDecision(h, tap->summary(), metadata).keep;
  Thumbnail &t = *thumbnail;
  t.pictureWidth = image.width;
  t.pictureHeight = image.height;
  t.image.width = ts.width;
  t.image.height = ts.height;
  t.image.colorModel = CM_RGB;
  t.image.bitsPerPixel = 24;
  t.image.bytesPerRow = ts.width * static_cast<int>(kRgb);
  t.image.topDown = 1;
  if (keep) {
    t.image.pixels = std::move(shrink.weighted);
    t.alpha = std::move(shrink.alpha);
  } else {
    t.image.pixels = std::move(shrink.plain);
    t.alpha.assign(std::size_t(ts.width) * std::size_t(ts.height), 0xFF);
  }
  return true;
}

PngChunk textChunk(const std::string &key, const std::string &text) {
  PngChunk c;
  c.type = "tEXt";
  c.data.assign(key.begin(), key.end());
  c.data.push_back(0);
  c.data.insert(c.data.end(), text.begin(), text.end());
  return c;
}

} // namespace

ThumbnailSize thumbnailSize(int width, int height, int size) {
  const int longest = std::max(width, height);
  if (longest <= size) return {width, height};
  // The other side, in proportion: other x size / longest, halves up.
  const auto scaled = [&](int other) {
    const std::uint64_t s = (2 * std::uint64_t(other) * std::uint64_t(size) +
                             std::uint64_t(longest)) /
                            (2 * std::uint64_t(longest));
    return std::max(1, static_cast<int>(s));
  };
  if (width >= height) return {size, scaled(height)};
  return {scaled(width), size};
}

int writeThumbnail(const tgahost::Plugin &plugin, const std::string &in,
                   const std::string &out, int size) {
  const std::string name = inputName(in);
  const auto say = [&name](const std::string &what) {
    std::fprintf(stderr, "tgaread: %s: %s\n", name.c_str(), what.c_str());
    return 1;
  };
  try {
    Thumbnail t;
    std::string error;
    if (!makeThumbnail(plugin, in, size, &t, &error)) return say(error);
    PngSettings png;
    png.chunks = {textChunk(kWidthKey, std::to_string(t.pictureWidth)),
                  textChunk(kHeightKey, std::to_string(t.pictureHeight)),
                  textChunk(kMimeKey, kTgaMimeType)};
    const auto write = [&](std::FILE *f, std::string *why) {
      return writePng(t.image, t.alpha.data(), png, f, why);
    };
    if (out == "-") {
      errno = 0;
      if (write(stdout, &error) && std::fflush(stdout) == 0) return 0;
      endIfPipeClosed(errno);
      return say("cannot write standard output: " +
                 (error.empty() ? std::string(std::strerror(errno)) : error));
    }
    if (writeOutputFile(out, write, &error)) return 0;
    return say("cannot write " + out + ": " + error);
  } catch (const std::bad_alloc &) {
    return say("not enough memory to make the thumbnail");
  }
}

} // namespace tgaread
