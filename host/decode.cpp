/*
 * Drives a plug-in from its start call to its shutdown and checks what it delivers. For each pass,
 * decode takes one image object and runs a RowLoop over it, while a Collect hook copies the
 * delivered rows into the picture and passes the loop's events on to the caller's hook. The first
 * pass supplies the result; later passes are only compared with it. decodeBytes does this for
 * bytes in memory, through services that remember a refused allocation, so that it can explain a
 * rejection.
 */
#include "decode.h"

#include "services.h"
#include "stream.h"
#include "tga_header.h"

#include <cstring>

namespace tgahost {

// Negative sizes count as 0 here so that the buffers can still be built; the body then marks the
// loop Broken, and step() returns that without calling the reader. For 30 bytes per row, buffer_
// holds 46 and the guard starts at offset 30.
RowLoop::RowLoop(ImageDesc *desc, RowHook *hook)
    : desc_(desc), hook_(hook ? hook : &none_),
      height_(desc->pixelHeight > 0 ? desc->pixelHeight : 0),
      bytes_(desc->bytesPerRow > 0 ? static_cast<std::size_t>(desc->bytesPerRow)
                                   : 0),
      buffer_(bytes_ + kRowGuardBytes),
      seen_(static_cast<std::size_t>(height_), false) {
  if (desc->pixelHeight < 0 || desc->bytesPerRow < 0)
    broken("the image object gives a negative size");
}

RowStep RowLoop::broken(const std::string &why) {
  error_ = why;
  over_ = RowStep::Broken;
  return over_;
}

// A picture of 4 rows takes 5 reader calls: four that deliver and one that must return -1. Once
// over_ is anything but Row, further steps return it and call nothing.
RowStep RowLoop::step() {
  if (over_ != RowStep::Row) return over_;
  RowCall c;
  c.call = call_;
  c.last = call_ == height_;
  c.row = buffer_.data();
  c.bytes = bytes_;
  c.guard = buffer_.data() + bytes_;
  std::memset(c.guard, kRowFill, kRowGuardBytes);
  if (c.last) std::memset(c.row, kRowFill, bytes_);
  if (!hook_->beforeRow(c)) return over_ = RowStep::GivenUp;
  // The hook may have swapped the pointer; the last call goes back to the buffer filled above,
  // because the check after it looks for that pattern.
  if (c.last) c.row = buffer_.data();
  c.number = desc_->readRow(desc_, c.row);
  hook_->afterRow(c);
  // call_ moves on before any check can return; k keeps this call's number for the messages.
  const int k = call_++;
  for (std::size_t i = 0; i < kRowGuardBytes; ++i)
    if (c.guard[i] != kRowFill)
      return broken("row call " + std::to_string(k) +
                    " wrote past bytesPerRow");
  if (c.last) {
    if (c.number != -1)
      return broken("after the last row the reader returned " +
                    std::to_string(c.number));
    for (std::size_t i = 0; i < bytes_; ++i)
      if (c.row[i] != kRowFill)
        return broken("the reader wrote a row after the last one");
    return over_ = RowStep::End;
  }
  // An early -1 means a row is missing. Each earlier call marked exactly one row, so at call 2 of
  // a 4-row picture two are marked and the search finds the first of the others.
  if (c.number == -1)
    for (int y = 0; y < height_; ++y)
      if (!seen_[static_cast<std::size_t>(y)])
        return broken("row " + std::to_string(y) + " was never delivered");
  if (c.number < 0 || c.number >= height_)
    return broken("row call " + std::to_string(k) + " returned " +
                  std::to_string(c.number) + " of " + std::to_string(height_));
  if (seen_[static_cast<std::size_t>(c.number)])
    return broken("row " + std::to_string(c.number) + " was delivered twice");
  seen_[static_cast<std::size_t>(c.number)] = true;
  ++delivered_;
  // This row was delivered, so the step still returns Row; the hook's refusal comes out of the
  // next step().
  if (!hook_->rowDelivered(c)) over_ = RowStep::GivenUp;
  return RowStep::Row;
}

RowStep RowLoop::run() {
  RowStep s;
  while ((s = step()) == RowStep::Row) {
  }
  return s;
}

Image describeImage(const ImageDesc &d) {
  Image image;
  image.width = d.pixelWidth;
  image.height = d.pixelHeight;
  image.bitsPerPixel = d.bitsPerPixel;
  image.bytesPerRow = d.bytesPerRow;
  image.topDown = d.topDown;
  image.colorModel = d.colorModel;
  if (d.palette) {
    const std::uint8_t *p = TGA_PALETTE_ENTRIES(d.palette);
    image.palette.assign(p, p + kPaletteEntryBytes * paletteEntries(d.palette));
  }
  return image;
}

namespace {

// Copies each delivered row into the picture, after the caller's hook.
class Collect : public RowHook {
public:
  Collect(Image *image, RowHook *hook) : image_(image), hook_(hook) {}
  bool beforeRow(RowCall &c) override {
    return hook_ ? hook_->beforeRow(c) : true;
  }
  void afterRow(RowCall &c) override {
    if (hook_) hook_->afterRow(c);
  }
  bool rowDelivered(const RowCall &c) override {
    // With no bytes per row, pixels is empty and must not be indexed.
    if (c.bytes)
      std::memcpy(&image_->pixels[static_cast<std::size_t>(c.number) * c.bytes],
                  c.row, c.bytes);
    return hook_ ? hook_->rowDelivered(c) : true;
  }

private:
  Image *image_;
  RowHook *hook_;
};

// Reads every row of one pass through `obj` into image->pixels.
bool readPass(ImageObject *obj, Image *image, RowHook *hook,
              std::string *error) {
  const int height = image->height;
  // Checked before the casts below, which would turn a negative size into a huge one.
  if (image->bytesPerRow < 0 || height < 0) {
    *error = "the image object gives a negative size";
    return false;
  }
  const std::size_t rowBytes = static_cast<std::size_t>(image->bytesPerRow);
  // A header can claim 65,535 x 65,535 pixels of 3 bytes: more than a
  // 32-bit host can address, so the product is checked before it is used.
  if (height > 0 && rowBytes > image->pixels.max_size() / 2 /
                                   static_cast<std::size_t>(height)) {
    *error = "the picture is too large to hold in this host's memory";
    return false;
  }
  // The whole picture is sized at once because rows are placed by number, in whatever order they
  // come.
  image->pixels.assign(rowBytes * static_cast<std::size_t>(height), 0);
  Collect collect(image, hook);
  RowLoop rows(&obj->desc, &collect);
  switch (rows.run()) {
  case RowStep::End:
    return true;
  case RowStep::GivenUp:
    *error = "the host gave the pass up";
    return false;
  default:
    *error = rows.error();
    return false;
  }
}

} // namespace

DecodeResult decode(const Plugin &plugin, SrcStream *stream,
                    SrcServices *services, const DecodeOptions &options) {
  DecodeResult result;
  SrcInfo info;
  std::memset(&info, 0, sizeof info);
  info.services = services;
  SrcHeader *src = plugin.startSrcTGA(stream, &info);
  if (!src) {
    result.status = DecodeStatus::Rejected;
    result.error = "the plug-in rejected the file";
    return result;
  }
  Image &image = result.image;
  // These fields come from the start call; the pixel format, row order and palette follow from the
  // first pass's image object.
  image.width = info.width;
  image.height = info.height;
  image.colorModel = info.colorModel;
  image.widthInches = info.widthInches;
  image.heightInches = info.heightInches;

  result.status = DecodeStatus::Ok;
  for (int pass = 0; pass < options.passes && result.ok(); ++pass) {
    if (pass > 0 && !src->restart(src, 1)) {
      result.status = DecodeStatus::NoObject;
      result.error = "the source could not be restarted";
      break;
    }
    ImageObject *obj = plugin.getTGAobject(src);
    if (!obj || objectKind(obj) != OBJ_IMAGE) {
      disposeObject(services, obj);
      result.status = DecodeStatus::NoObject;
      result.error = "the plug-in handed out no image";
      break;
    }
    // Copies the palette's entries now, since the object is released before the passes are
    // compared.
    Image passImage = describeImage(obj->desc);
    std::string error;
    const bool rowsOk = readPass(obj, &passImage, options.hook, &error);
    // Released before the outcome is looked at, so that a failed pass gives its object back too.
    disposeObject(services, obj);
    if (!rowsOk) {
      result.status = DecodeStatus::BadRows;
      result.error = error;
      break;
    }
    if (pass == 0) {
      image.bitsPerPixel = passImage.bitsPerPixel;
      image.bytesPerRow = passImage.bytesPerRow;
      image.topDown = passImage.topDown;
      image.pixels = std::move(passImage.pixels);
      image.palette = std::move(passImage.palette);
    } else if (passImage.pixels != image.pixels ||
               passImage.palette != image.palette) {
      result.status = DecodeStatus::BadRows;
      result.error =
          "pass " + std::to_string(pass + 1) + " delivered a different picture";
    }
  }
  // Every break above ends here, so a source that started is shut down whatever the passes did.
  plugin.shutDownTGAsrc(src);
  return result;
}

namespace {

// Services that pass every call on to `inner` and note whether a block or
// palette the plug-in asked for was refused: with the whole file in
// memory, the one reason for a refusal that no header rule names.
class WatchedServices {
public:
  explicit WatchedServices(SrcServices *inner) {
    handle_.inner = inner;
    SrcServices &t = handle_.table;
    // The table's functions capture nothing, so each finds its Handle through the table pointer it
    // is called with.
    t.alloc = [](SrcServices *s, int size) {
      return note(s, in(s)->alloc(in(s), size));
    };
    t.allocZeroed = [](SrcServices *s, int count, int size) {
      return note(s, in(s)->allocZeroed(in(s), count, size));
    };
    t.free = [](SrcServices *s, void *block) { in(s)->free(in(s), block); };
    t.createObject = [](SrcServices *s, int kind) {
      return in(s)->createObject(in(s), kind);
    };
    t.releaseObject = [](SrcServices *s, ImageObject *object) {
      in(s)->releaseObject(in(s), object);
    };
    t.createPalette = [](SrcServices *s, int entries) {
      return note(s, in(s)->createPalette(in(s), entries));
    };
    t.createPaletteFrom = [](SrcServices *s, Palette *model) {
      return in(s)->createPaletteFrom(in(s), model);
    };
    t.freePalette = [](SrcServices *s, Palette *palette) {
      in(s)->freePalette(in(s), palette);
    };
  }
  // A copy would note refusals in its own Handle, not in the one whose table was handed out.
  WatchedServices(const WatchedServices &) = delete;
  WatchedServices &operator=(const WatchedServices &) = delete;

  SrcServices *table() { return &handle_.table; }
  bool refused() const { return handle_.refused; }

private:
  struct Handle {
    SrcServices table; // first: the plug-in passes &table back
    SrcServices *inner;
    bool refused = false;
  };
  static Handle *handle(SrcServices *s) {
    // Valid only while table is the first member of Handle, so that both share one address.
    return reinterpret_cast<Handle *>(s);
  }
  static SrcServices *in(SrcServices *s) { return handle(s)->inner; }
  // Sets the flag on a null result and never clears it, so one refusal is remembered to the end of
  // the decode.
  template <typename T> static T *note(SrcServices *s, T *p) {
    if (!p) handle(s)->refused = true;
    return p;
  }

  Handle handle_{};
};

} // namespace

DecodeResult decodeBytes(const Plugin &plugin,
                         const std::vector<std::uint8_t> &bytes,
                         const DecodeOptions &options) {
  MemoryStream stream(bytes.data(), bytes.size());
  Services services;
  WatchedServices watched(services.table());
  DecodeResult result =
      decode(plugin, stream.table(), watched.table(), options);
  // The other outcomes already carry their own error; only a rejection needs the header examined.
  if (result.status != DecodeStatus::Rejected) return result;
  const Explanation why =
      explainBytes(bytes.data(), static_cast<long long>(bytes.size()));
  // The verdict is kept even when the sentence below blames memory: a refused allocation is tested
  // first and decides the wording.
  result.refusal = why.verdict;
  if (watched.refused())
    result.error = "the plug-in refused the file: the host's services could "
                   "not give it the memory it asked for";
  else if (why.verdict != TGA_ACCEPTED)
    result.error = why.reason;
  else
    result.error = "the plug-in refused the file, although its header "
                   "passes every rule";
  return result;
}

} // namespace tgahost
