// `tgaread thumbnail [-s SIZE] IN OUT`: a thumbnail of one TGA file as
// file managers keep them (the freedesktop thumbnail rules): an 8-bit RGBA
// PNG whose longest side is SIZE, the picture's aspect kept and a smaller
// picture kept at its size, with the text keys Thumb::Image::Width,
// Thumb::Image::Height (the picture's size) and Thumb::Mimetype.
//
// The picture is never held: each row, as the plug-in delivers it, is
// shown upright (rows top first, a right-to-left file mirrored), with its
// alpha as convert keeps it by default, and added into running sums for
// the thumbnail rows it falls on (an area average: each picture pixel
// counts with the share of a thumbnail pixel it covers, and where the
// alpha is kept its colour counts with its alpha too, so that a
// transparent pixel's colour does not show). A thumbnail row is finished
// as soon as its last picture row is in, so the sums held are two
// thumbnail rows, whatever the picture's height, and the scratch rows the
// picture's width; the finished rows wait in the PNG stream for the last.
#ifndef TGAREAD_THUMBNAIL_H
#define TGAREAD_THUMBNAIL_H

#include "loader.h"

#include <string>

namespace tgaread {

// The thumbnail rules' sizes are 128 (normal), 256 (large), 512 (x-large)
// and 1024 (xx-large); large is what file managers ask for most.
constexpr int kDefaultThumbnailSize = 256;
// The largest SIZE taken: the rules' largest size. The finished
// thumbnail rows are held until the last picture row is in (whether the
// alpha shows is known only then), as the PNG takes them, in the PNG
// stream's slices: 4 bytes a pixel, 4 MiB at 1024 x 1024, so its size
// bounds the memory beside the picture's rows.
constexpr int kMaxThumbnailSize = 1024;

// The MIME type of TGA files in the shared MIME database, which
// Thumb::Mimetype names.
constexpr char kTgaMimeType[] = "image/x-tga";

struct ThumbnailSize {
  int width = 0, height = 0;
};

// The size of the thumbnail of a width x height picture (both at least 1)
// whose longest side is to be `size`: the picture's own when neither side
// is longer; otherwise the longest side `size` and the other in
// proportion, rounded to nearest (halves up), at least 1.
ThumbnailSize thumbnailSize(int width, int height, int size);

// Writes the thumbnail of `in` ("-": standard input) to `out` ("-":
// standard output), as a PNG whatever its name. Returns the exit status:
// 0, or 1 with one line on standard error when the file is refused,
// cannot be read or decoded, or the output cannot be written (and then no
// output file is left).
int writeThumbnail(const tgahost::Plugin &plugin, const std::string &in,
                   const std::string &out, int size);

} // namespace tgaread

#endif
