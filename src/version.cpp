// The plug-in's version, carried without a fourth export: an ELF note in
// its own section, which the loader maps with the code and which
// `readelf -n tgasrc.so` lists (the SDK's pluginVersion reads it from the
// file). The version comes from the build (TGASRC_VERSION), one place for
// the whole project.
//
// An ELF note, 4-byte words in the object's byte order:
//
//   word  field
//   0     name size   bytes of the owner's name with its NUL ("tgasrc": 7)
//   1     desc size   bytes of the description with its NUL
//   2     type        1: the description is the version, as text
//   3...  the name, then the description, each padded to a 4-byte multiple
//
// The note is constant data: no state, nothing run at load.
#ifndef TGASRC_VERSION
#error "TGASRC_VERSION names the version the plug-in is built as"
#endif

namespace tga {

namespace {

constexpr unsigned TGA_NOTE_TYPE_VERSION = 1;
constexpr char TGA_NOTE_OWNER[] = "tgasrc";
constexpr char TGA_VERSION_TEXT[] = TGASRC_VERSION;

// The ELF rule: name and description each take whole 4-byte words.
constexpr unsigned padded(unsigned bytes) {
  return (bytes + 3) & ~3u;
}

struct VersionNote {
  unsigned nameSize;
  unsigned descSize;
  unsigned type;
  char name[padded(sizeof TGA_NOTE_OWNER)];
  char desc[padded(sizeof TGA_VERSION_TEXT)];
};

// "used": nothing refers to the note, and the compiler must keep it.
__attribute__((section(".note.tgasrc.version"), aligned(4), used))
const VersionNote kVersionNote = {
    sizeof TGA_NOTE_OWNER, sizeof TGA_VERSION_TEXT, TGA_NOTE_TYPE_VERSION,
    "tgasrc", TGASRC_VERSION};

} // namespace

} // namespace tga
