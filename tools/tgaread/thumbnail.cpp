#include "thumbnail.h"

#include "header.h"
#include "outfile.h"
#include "png_writer.h"
#include "source.h"

#include "alpha.h"
#include "alpha_decision.h"
#include "decode.h"
#include "orientation.h"
#include "pixel_tally.h"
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

// Red, green, blue; and with alpha, as a thumbnail pixel is written.
constexpr std::size_t kRgb = 3;
constexpr std::size_t kRgba = 4;
constexpr std::uint8_t kOpaque = 255;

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
//
// A finished row is made as the PNG takes it (red, green, blue, alpha) in
// its place in the PNG stream, which holds the thumbnail until handOver:
// four bytes a pixel whatever the alpha turns out to hold. Without alpha
// its colours are the plain ones, opaque. With alpha, whether it shows
// is known only once every row is in (alpha 0 on every pixel is taken as
// none, and the plain colours show), but until some alpha is not 0 every
// weighted colour is 0 (its alpha's sum is 0), and after that the plain
// colours are never shown. So a row finished before the first alpha that
// is not 0 keeps its plain colours (with alpha 0), later ones the
// weighted colours and their alpha, and handOver settles the first ones:
// all 0 where the alpha shows, opaque where it is taken as none.
class Shrink {
public:
  Shrink(int width, int height, ThumbnailSize size, bool withAlpha,
         PngStream *out)
      : size_(size), withAlpha_(withAlpha), out_(out),
        columns_(spansOf(width, size.width)),
        rows_(coversOf(height, size.height)),
        pixelUnits_(Sum(width) * Sum(height)),
        rowUnits_(static_cast<std::uint32_t>(height)),
        places_(static_cast<std::size_t>(size.height), nullptr),
        plainRows_(withAlpha ? static_cast<std::size_t>(size.height) : 0, 0) {
    const std::size_t w = static_cast<std::size_t>(size.width);
    rowSums_.resize(w, withAlpha);
    for (Slot &s : slots_)
      s.sums.resize(w, withAlpha);
  }

  enum class Added { Yes, OutOfOrder, NoPlace };

  // Adds picture row y (0: the top row), left to right as it shows:
  // `rgb` its colours, `straight` the same made straight where the alpha
  // is premultiplied (else `rgb`), `alphaRow` their alpha (null without
  // alpha). OutOfOrder when it falls on a thumbnail row that is not under
  // way and cannot be begun: the rows do not come in one direction;
  // NoPlace when the stream has no place for a finished row (it failed).
  Added addRow(int y, const std::uint8_t *rgb, const std::uint8_t *straight,
               const std::uint8_t *alphaRow) {
    sumRow(rgb, straight, alphaRow);
    const Cover &c = rows_[static_cast<std::size_t>(y)];
    const Added first = gather(c.first, c.units);
    if (first != Added::Yes) return first;
    const std::uint32_t rest =
        static_cast<std::uint32_t>(size_.height) - c.units;
    return rest == 0 ? Added::Yes : gather(c.first + 1, rest);
  }

  bool complete() const { return finished_ == size_.height; }

  // Some alpha added was not 0: the plain colours are not kept from now.
  bool alphaSeen() const { return alphaSeen_; }

  // Settles the rows finished before the first alpha that is not 0 (with
  // alpha: `showAlpha`, the decision on it, now that every row is in),
  // then hands every row to the stream and finishes it. False when the
  // stream fails; a decision to show no alpha after alpha that was not 0
  // is the caller's to refuse (see alphaSeen).
  bool handOver(bool showAlpha) {
    const std::size_t rowBytes = static_cast<std::size_t>(size_.width) * kRgba;
    for (std::size_t y = 0; y < plainRows_.size(); ++y) {
      if (!plainRows_[y]) continue;
      std::uint8_t *row = places_[y];
      if (showAlpha)
        std::memset(row, 0, rowBytes);
      else
        for (std::size_t i = kRgb; i < rowBytes; i += kRgba)
          row[i] = kOpaque;
    }
    for (std::size_t y = 0; y < places_.size(); ++y)
      if (!out_->putRow(static_cast<int>(y), places_[y])) return false;
    return out_->finish();
  }

private:
  struct Slot {
    int row = -1; // the thumbnail row under way; -1: none
    std::uint32_t units = 0;
    Parts sums;
  };

  // Whether the plain colours are still wanted.
  bool plainWanted() const { return !alphaSeen_; }

  // The row's sums over each thumbnail column: its whole pixels added
  // plainly and counted `to` units each, then the shares of the pixels at
  // its ends. Over one column's whole pixels (at most 65,535 of them) a
  // colour times an alpha adds up to less than 2^32. The alpha comes
  // first, so that a row whose alpha is not 0 everywhere makes no plain
  // sums.
  void sumRow(const std::uint8_t *rgb, const std::uint8_t *straight,
              const std::uint8_t *alphaRow) {
    const Sum to = Sum(size_.width);
    if (alphaRow) {
      Sum any = 0;
      for (std::size_t k = 0; k < columns_.size(); ++k) {
        const Span &s = columns_[k];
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
        any |= rowSums_.alpha[k];
        Sum *w = &rowSums_.weighted[kRgb * k];
        for (std::size_t c = 0; c < kRgb; ++c)
          w[c] = to * weighted[c] +
                 (s.head ? headAlpha * straight[kRgb * (s.begin - 1) + c] : 0) +
                 (s.tail ? tailAlpha * straight[kRgb * s.end + c] : 0);
      }
      if (any) alphaSeen_ = true;
      if (!plainWanted()) return;
    }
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
    }
  }

  // The units of channel c of the pixels at the span's ends.
  static Sum ends(const Span &s, const std::uint8_t *rgb, std::size_t c) {
    return (s.head ? Sum(s.head) * rgb[kRgb * (s.begin - 1) + c] : 0) +
           (s.tail ? Sum(s.tail) * rgb[kRgb * s.end + c] : 0);
  }

  // Adds `units` of the row's sums to thumbnail row `row`, finishing it
  // once it holds all it gathers.
  Added gather(std::uint32_t row, std::uint32_t units) {
    Slot &s = slots_[row % 2];
    if (s.row != static_cast<int>(row)) {
      if (s.row != -1) return Added::OutOfOrder;
      s.row = static_cast<int>(row);
      s.units = 0;
      s.sums.clear();
    }
    if (plainWanted()) add(s.sums.plain, rowSums_.plain, units);
    add(s.sums.alpha, rowSums_.alpha, units);
    add(s.sums.weighted, rowSums_.weighted, units);
    s.units += units;
    if (s.units == rowUnits_) {
      if (!finish(s)) return Added::NoPlace;
      s.row = -1;
    }
    return Added::Yes;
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

  // The row's pixels from its sums, in the row's place in the stream:
  // every colour over the pixel's units; the alpha too; the weighted
  // colours over the alpha's sum (0 where the pixel is wholly
  // transparent).
  bool finish(const Slot &s) {
    const std::size_t w = static_cast<std::size_t>(size_.width);
    const std::size_t y = static_cast<std::size_t>(s.row);
    std::uint8_t *row = out_->rowSpace(s.row);
    if (!row) return false;
    places_[y] = row;
    const bool plain = plainWanted();
    if (withAlpha_ && plain) plainRows_[y] = 1;
    for (std::size_t j = 0; j < w; ++j) {
      std::uint8_t *p = row + j * kRgba;
      if (plain) {
        for (std::size_t k = 0; k < kRgb; ++k)
          p[k] = mean(s.sums.plain[j * kRgb + k], pixelUnits_);
        // Without alpha opaque; with it (all 0 so far) 0.
        p[kRgb] = withAlpha_ ? mean(s.sums.alpha[j], pixelUnits_) : kOpaque;
        continue;
      }
      const Sum a = s.sums.alpha[j];
      for (std::size_t k = 0; k < kRgb; ++k)
        p[k] = a ? mean(s.sums.weighted[j * kRgb + k], a) : 0;
      p[kRgb] = mean(a, pixelUnits_);
    }
    ++finished_;
    return true;
  }

  ThumbnailSize size_;
  bool withAlpha_;
  PngStream *out_;
  std::vector<Span> columns_; // by thumbnail column
  std::vector<Cover> rows_;   // by picture row, top first
  Sum pixelUnits_;            // the units each thumbnail pixel gathers
  std::uint32_t rowUnits_;    // the row units each thumbnail row gathers
  Parts rowSums_;
  Slot slots_[2];
  int finished_ = 0;
  bool alphaSeen_ = false;
  // By thumbnail row: its place in the stream; with alpha, 1 where it was
  // finished with its plain colours.
  std::vector<std::uint8_t *> places_;
  std::vector<std::uint8_t> plainRows_;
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
    switch (shrink_->addRow(c.number, rgb, straight, alpha)) {
    case Shrink::Added::Yes:
      return true;
    case Shrink::Added::OutOfOrder:
      failure = "the plug-in delivered the rows out of order";
      return false;
    case Shrink::Added::NoPlace:
      return false; // the stream says why
    }
    return false;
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

// One file's thumbnail: opened and judged first, so that a file refused
// makes no output; then its rows averaged into a PNG stream on the
// output, which holds the finished rows and writes them once every row
// is in.
class Maker {
public:
  explicit Maker(const tgahost::Plugin &plugin)
      : plugin_(plugin), session_(plugin) {}

  // Reads what the file declares and starts the plug-in on it; false,
  // with the reason, when it is refused or cannot be read.
  bool open(const std::string &path, int size, std::string *reason);

  // Writes the thumbnail to `out`. False with *decodeFailure set when the
  // rows cannot be read or decoded, or with *writeFailure set when the
  // output cannot be written.
  bool write(const PngSettings &settings, std::FILE *out,
             std::string *decodeFailure, std::string *writeFailure);

  // After write: what the pixel data lacked (read as zero).
  Shortfall shortfall() const {
    return tally_ ? shortfallOf(*tally_) : Shortfall();
  }

  int pictureWidth() const { return image_.width; }
  int pictureHeight() const { return image_.height; }

private:
  const tgahost::Plugin &plugin_;
  Input in_;
  tgahost::TgaMetadata metadata_;
  std::unique_ptr<tgahost::PixelDataTally> tally_;
  std::unique_ptr<tgahost::AlphaTap> tap_;
  tgahost::ReadObservers observers_;
  bool premultiplied_ = false;
  Session session_;
  tgahost::Image image_;
  ThumbnailSize size_;
};

bool Maker::open(const std::string &path, int size, std::string *reason) {
  std::string error;
  if (!openInput(path, &in_, &error)) {
    *reason = "cannot read: " + error;
    return false;
  }
  const FileFacts &facts = in_.facts;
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
  if (accepted && tgahost::storesAlpha(h)) {
    // Only what a footer leads to (the attributes type) is wanted.
    tgahost::MetadataOptions footerOnly;
    footerOnly.walkWithoutFooter = false;
    metadata_ = in_.metadata(footerOnly);
    tgahost::AlphaSummary mixed;
    mixed.anyNonZero = true;
    mixed.allOpaque = false;
    mixed.pixels = 1;
    const tgahost::AlphaDecision declared = alphaDecision(h, mixed, metadata_);
    if (declared.keep) {
      tap_.reset(new tgahost::AlphaTap(h));
      premultiplied_ = declared.premultiplied;
    }
  }
  // What the pixel data lacks, counted as the plug-in reads it.
  if (accepted) tally_.reset(new tgahost::PixelDataTally(h));
  observers_.set({tally_.get(), tap_.get()});
  in_.stream().observe(&observers_);

  SrcInfo info;
  std::memset(&info, 0, sizeof info);
  info.services = session_.services.table();
  session_.src = plugin_.startSrcTGA(in_.stream().table(), &info);
  if (!session_.src) {
    if (!in_.readError().empty())
      *reason = "cannot read: " + in_.readError();
    else if (facts.otherFormat)
      *reason = "rejected: " + tgahost::notTgaSentence(*facts.otherFormat);
    else if (!accepted)
      *reason = "rejected: " + rejectionReason(facts);
    else
      *reason = "rejected: the plug-in refused the file, although its "
                "header passes every rule checked here";
    return false;
  }
  session_.obj = plugin_.getTGAobject(session_.src);
  if (!session_.obj || tgahost::objectKind(session_.obj) != OBJ_IMAGE) {
    *reason = "decoding failed: the plug-in accepted the file but handed out "
              "no image";
    return false;
  }
  if (!facts.hasHeader) {
    *reason = "decoding failed: the plug-in accepted a file shorter than a "
              "TGA header";
    return false;
  }
  image_ = tgahost::describeImage(session_.obj->desc);
  if (image_.width != h.width || image_.height != h.height ||
      (image_.bitsPerPixel != 8 && image_.bitsPerPixel != 24)) {
    *reason = "decoding failed: the plug-in describes another picture than "
              "the header's";
    return false;
  }
  if (image_.width == 0 || image_.height == 0) {
    *reason = "the picture has no pixels (" + std::to_string(image_.width) +
              " x " + std::to_string(image_.height) +
              "), so there is nothing to show";
    return false;
  }
  size_ = thumbnailSize(image_.width, image_.height, size);
  return true;
}

bool Maker::write(const PngSettings &settings, std::FILE *out,
                  std::string *decodeFailure, std::string *writeFailure) {
  const TgaHeader &h = in_.facts.header;
  PngLayout layout;
  layout.colorType = kPngRgba;
  layout.channels = static_cast<int>(kRgba);
  layout.width = static_cast<std::uint32_t>(size_.width);
  layout.height = static_cast<std::uint32_t>(size_.height);
  PngWorkspace workspace;
  // The rows are handed over top first once all are in.
  PngStream stream(workspace, layout, settings, PngRowOrder::TopDown, out);
  if (!stream.ok()) {
    *writeFailure = stream.error();
    return false;
  }
  Shrink shrink(image_.width, image_.height, size_, tap_ != nullptr, &stream);
  ThumbnailRows rows(image_, tap_.get(), premultiplied_, h.rightToLeft(),
                     &shrink);
  // A right-to-left file's rows are mirrored before they are taken.
  tgahost::MirrorRows mirror(h, &rows);
  tgahost::RowLoop loop(&session_.obj->desc, &mirror);
  const tgahost::RowStep step = loop.run();
  if (!stream.ok()) {
    *writeFailure = stream.error();
    return false;
  }
  if (!in_.readError().empty()) {
    *decodeFailure = "cannot read: " + in_.readError();
    return false;
  }
  if (step == tgahost::RowStep::Broken) {
    *decodeFailure = "decoding failed: " + loop.error();
    return false;
  }
  if (step == tgahost::RowStep::GivenUp || !shrink.complete()) {
    *decodeFailure =
        "decoding failed: " +
        (rows.failure.empty() ? std::string("rows are missing") : rows.failure);
    return false;
  }
  // Kept alpha shows through its weighted colours; alpha that is 0 on
  // every pixel is taken as none, and the plain colours show. The tap's
  // summary counts every row taken, so alpha seen not 0 is alpha kept.
  const bool keep = tap_ && alphaDecision(h, tap_->summary(), metadata_).keep;
  if (tap_ && !keep && shrink.alphaSeen()) {
    *decodeFailure = "decoding failed: the alpha of the rows is not 0 "
                     "everywhere, but was read as 0 on every pixel";
    return false;
  }
  if (!shrink.handOver(keep)) {
    *writeFailure = stream.error();
    return false;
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

// What a copy of a finished thumbnail moves at a time: a pipe's buffer.
constexpr std::size_t kCopyBytes = 64u << 10;

// Copies `from`, from its start, to `to`; false, errno set, when a read or
// a write fails.
bool copyAll(std::FILE *from, std::FILE *to) {
  if (std::fseek(from, 0, SEEK_SET) != 0) return false;
  std::vector<char> chunk(kCopyBytes);
  for (;;) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), from);
    if (got != 0 && std::fwrite(chunk.data(), 1, got, to) != got) return false;
    if (got < chunk.size()) return !std::ferror(from);
  }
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
    Maker maker(plugin);
    std::string error, decodeFailure;
    if (!maker.open(in, size, &error)) return say(error);
    // A cut file's thumbnail is made, its missing pixels zero, as convert
    // makes its picture: with the same warning.
    const auto warnShort = [&] {
      const Shortfall s = maker.shortfall();
      if (s.any()) say("warning: the pixel data " + shortfallText(s));
      return 0;
    };
    PngSettings png;
    png.chunks = {textChunk(kWidthKey, std::to_string(maker.pictureWidth())),
                  textChunk(kHeightKey, std::to_string(maker.pictureHeight())),
                  textChunk(kMimeKey, kTgaMimeType)};
    const auto write = [&](std::FILE *f, std::string *why) {
      return maker.write(png, f, &decodeFailure, why);
    };
    if (out == "-") {
      // Made in an unnamed temporary file and copied once whole, so that a
      // file whose rows fail writes nothing to standard output; straight
      // to standard output where no temporary file can be made.
      const std::unique_ptr<std::FILE, int (*)(std::FILE *)> spool(
          std::tmpfile(), &std::fclose);
      errno = 0;
      const bool made = write(spool ? spool.get() : stdout, &error);
      if (!decodeFailure.empty()) return say(decodeFailure);
      if (made && (!spool || copyAll(spool.get(), stdout)) &&
          std::fflush(stdout) == 0)
        return warnShort();
      endIfPipeClosed(errno);
      return say("cannot write standard output: " +
                 (error.empty() ? std::string(std::strerror(errno)) : error));
    }
    if (writeOutputFile(out, write, &error)) return warnShort();
    if (!decodeFailure.empty()) return say(decodeFailure);
    return say("cannot write " + out + ": " + error);
  } catch (const std::bad_alloc &) {
    return say("not enough memory to make the thumbnail");
  }
}

} // namespace tgaread
