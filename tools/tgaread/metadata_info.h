// What tgaread shows and carries of a file's TGA 2.0 parts (the SDK's
// readMetadata): info's lines and JSON object, the PNG chunks that hold the
// same facts, and the postage stamp as a picture of its own.
#ifndef TGAREAD_METADATA_INFO_H
#define TGAREAD_METADATA_INFO_H

#include "alpha_decision.h"
#include "byte_source.h"
#include "decode.h"
#include "png_writer.h"
#include "tga_metadata.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tgaread {

// info's "TGA 2.0" block on standard output: the footer's offsets, every
// field of the extension area, the developer directory's entries, and the
// reader's findings, a line each ("warning", "note", "error"). Nothing for
// a file without a footer and without findings (a TGA 1.0 file).
void printMetadataText(const tgahost::TgaMetadata &metadata);

// The same as one JSON object (info --json's "tga2"); texts as UTF-8, or
// their bytes in hex, as the ID is.
nlohmann::json metadataJson(const tgahost::TgaMetadata &metadata);

// The PNG chunks that carry the same facts, in the order they are
// written: pHYs from the pixel aspect ratio (unit unknown: a TGA file
// stores no physical size), tIME from a valid date and time stamp, and a
// text chunk each for Title (the job name), Author, Comment (the comment
// lines) and Software (the software ID and version). A text whose
// characters all lie in Latin-1 goes in tEXt, any other in iTXt
// (uncompressed UTF-8); control characters other than a line feed, which
// neither may hold, become spaces; a field that is not UTF-8 text is
// left out.
std::vector<PngChunk> pngChunksOf(const tgahost::TgaMetadata &metadata);

// The postage stamp of the file `source` holds as an RGB picture (top row
// first), and in *alpha its alpha (width x height bytes, straight) when
// the picture's would be kept under `mode`: the file's declarations
// decide, and the stamp's own alpha values (0 everywhere is none); else
// *alpha is empty. False, with the reason (a phrase to follow "FILE: "),
// when the file has none or it cannot be read.
bool stampPicture(tgahost::ByteSource &source, tgahost::AlphaMode mode,
                  tgahost::Image *picture, std::vector<std::uint8_t> *alpha,
                  std::string *error);

} // namespace tgaread

#endif
