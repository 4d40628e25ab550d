#include "decode.h"
#include "memcheck.h"

#include <cstring>

namespace tgahost {

namespace {

// Reads every row of one pass through `obj` into image->pixels.
bool readPass(ImageObject *obj, Image *image, std::string *error) {
  ImageDesc *desc = &obj->desc;
  const int height = image->height;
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
  image->pixels.assign(rowBytes * static_cast<std::size_t>(height), 0);
  std::vector<bool> seen(static_cast<std::size_t>(height), false);
  // One spare byte past the row catches a reader that writes too much.
  std::vector<std::uint8_t> row(rowBytes + 1);
  for (int call = 0;; ++call) {
    row[rowBytes] = 0x5A;
    // Under memcheck the row starts undefined, so a delivered byte the
    // reader left unwritten, or computed from uninitialised memory, is
    // reported here rather than passing as the previous row's value.
    markUndefined(row.data(), rowBytes);
    const int n = desc->readRow(desc, row.data());
    if (row[rowBytes] != 0x5A) {
      *error = "the row reader wrote past bytesPerRow";
      return false;
    }
    if (n == -1) break;
    if (call >= height || n < 0 || n >= height) {
      *error = "row number " + std::to_string(n) + " is out of range";
      return false;
    }
    if (seen[static_cast<std::size_t>(n)]) {
      *error = "row " + std::to_string(n) + " was delivered twice";
      return false;
    }
    seen[static_cast<std::size_t>(n)] = true;
    checkDefined(row.data(), rowBytes);
    if (rowBytes)
      std::memcpy(&image->pixels[static_cast<std::size_t>(n) * rowBytes],
                  row.data(), rowBytes);
  }
  for (int y = 0; y < height; ++y)
    if (!seen[static_cast<std::size_t>(y)]) {
      *error = "row " + std::to_string(y) + " was never delivered";
      return false;
    }
  return true;
}

} // namespace

Image describeImage(const ImageDesc &d) {
  Image image;
  image.width = d.pixelWidth;
  image.height = d.pixelHeight;
  image.bitsPerPixel = d.bitsPerPixel;
  image.bytesPerRow = d.bytesPerRow;
  image.topDown = d.topDown;
  image.colorModel = d.colorModel;
  if (d.palette) {
    const int entries = CountingServices::paletteEntries(d.palette);
    const std::uint8_t *p = TGA_PALETTE_ENTRIES(d.palette);
    image.palette.assign(p, p + 3 * entries);
  }
  return image;
}

DecodeResult decode(const Plugin &plugin, Stream &stream,
                    CountingServices &services, const DecodeOptions &options) {
  DecodeResult result;
  SrcInfo info;
  std::memset(&info, 0, sizeof info);
  info.services = services.table();
  SrcHeader *src = plugin.startSrcTGA(stream.table(), &info);
  if (!src) {
    result.status = DecodeStatus::Rejected;
    result.error = "the plug-in rejected the file";
    return result;
  }
  Image &image = result.image;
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
    if (!obj || CountingServices::objectKind(obj) != OBJ_IMAGE) {
      services.disposeObject(obj);
      result.status = DecodeStatus::NoObject;
      result.error = "the plug-in handed out no image";
      break;
    }
    Image passImage = describeImage(obj->desc);
    std::string error;
    const bool rowsOk = readPass(obj, &passImage, &error);
    services.disposeObject(obj);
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
  plugin.shutDownTGAsrc(src);
  return result;
}

DecodeResult decodeBytes(const Plugin &plugin,
                         const std::vector<std::uint8_t> &bytes) {
  MemoryStream stream(bytes.data(), bytes.size());
  CountingServices services;
  return decode(plugin, stream, services);
}

} // namespace tgahost
