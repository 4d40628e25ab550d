#include "alpha_decision.h"

#include <iterator>

namespace tgahost {

namespace {

// The inputs as the rules see them, each a bit so that a rule can name a
// set of them.
enum ModeBit : unsigned { kAuto = 1, kKeep = 2, kDrop = 4 };
constexpr unsigned kAnyMode = kAuto | kKeep | kDrop;

enum TypeBit : unsigned {
  kAbsent = 1,
  kType0 = 2,  // no alpha
  kType1 = 4,  // undefined, may be ignored
  kType2 = 8,  // undefined, to be retained
  kType3 = 16, // alpha
  kType4 = 32, // premultiplied alpha
  kUndefined = 64,
};
constexpr unsigned kAnyType = 127;
constexpr unsigned kNotAlpha = kType0 | kType1 | kType2;
constexpr unsigned kSaysAlpha = kType3 | kType4;

enum class Has { Any, No, Yes };

// One rule: the inputs it applies to, and what follows. In the text,
// "{bits}" stands for the descriptor's declaration and "{type}" for the
// attributes type with its meaning.
struct Rule {
  unsigned modes;
  Has stored;
  Has attributeBits;
  unsigned types;
  bool onlyAllZero;
  bool keep;
  const char *text;
};

// The first rule that applies decides; the last ones cover every input
// the earlier ones leave.
const Rule kRules[] = {
    {kAnyMode, Has::No, Has::Any, kAnyType, false, false,
     "the pixels store no alpha"},
    {kDrop, Has::Yes, Has::Any, kAnyType, false, false, "dropped as asked"},
    {kKeep, Has::Yes, Has::Any, kType4, false, true,
     "kept as asked; the attributes type is {type}"},
    {kKeep, Has::Yes, Has::Any, kAnyType, false, true, "kept as asked"},
    {kAuto, Has::Yes, Has::No, kSaysAlpha, false, false,
     "the descriptor declares no attribute bits, though the attributes "
     "type is {type}"},
    {kAuto, Has::Yes, Has::No, kAnyType, false, false,
     "the descriptor declares no attribute bits"},
    {kAuto, Has::Yes, Has::Yes, kNotAlpha, false, false,
     "the attributes type is {type}"},
    {kAuto, Has::Yes, Has::Yes, kAnyType, true, false,
     "alpha is 0 on every pixel, which is taken as no alpha"},
    {kAuto, Has::Yes, Has::Yes, kSaysAlpha, false, true,
     "{bits} and the attributes type is {type}"},
    {kAuto, Has::Yes, Has::Yes, kAbsent, false, true,
     "{bits} and there is no attributes type"},
    {kAuto, Has::Yes, Has::Yes, kUndefined, false, true,
     "{bits}; the attributes type is {type}"},
};

// What each defined attributes type says.
const char *const kTypeMeanings[] = {
    "no alpha",
    "undefined data, to be ignored",
    "undefined data, to be retained",
    "alpha",
    "premultiplied alpha",
};

unsigned modeBit(AlphaMode mode) {
  switch (mode) {
  case AlphaMode::Keep:
    return kKeep;
  case AlphaMode::Drop:
    return kDrop;
  default:
    return kAuto;
  }
}

unsigned typeBit(int type) {
  if (type == kNoAttributesType) return kAbsent;
  if (type < 0 || type >= static_cast<int>(std::size(kTypeMeanings)))
    return kUndefined;
  return kType0 << type;
}

bool matches(Has has, bool value) {
  return has == Has::Any || (has == Has::Yes) == value;
}

std::string typePhrase(int type) {
  const unsigned bit = typeBit(type);
  const char *meaning = bit == kUndefined ? "not defined"
                        : bit == kAbsent  ? "absent"
                                          : kTypeMeanings[type];
  return std::to_string(type) + " (" + meaning + ")";
}

std::string bitsPhrase(int bits) {
  return "the descriptor declares " + std::to_string(bits) +
         (bits == 1 ? " attribute bit" : " attribute bits");
}

void replace(std::string *text, const std::string &key,
             const std::string &value) {
  const std::size_t at = text->find(key);
  if (at != std::string::npos) text->replace(at, key.size(), value);
}

} // namespace

AlphaInputs alphaInputs(const TgaHeader &header, const AlphaSummary &summary) {
  AlphaInputs in;
  in.stored = storesAlpha(header);
  in.attributeBits = header.attributeBits();
  in.content = summary.content();
  return in;
}

AlphaDecision decideAlpha(const AlphaInputs &in) {
  const unsigned mode = modeBit(in.mode);
  const unsigned type = typeBit(in.attributesType);
  const Rule *rule = &kRules[std::size(kRules) - 1];
  for (const Rule &r : kRules)
    if ((r.modes & mode) && matches(r.stored, in.stored) &&
        matches(r.attributeBits, in.attributeBits != 0) && (r.types & type) &&
        (!r.onlyAllZero || in.content == AlphaContent::AllZero)) {
      rule = &r;
      break;
    }
  AlphaDecision d;
  d.keep = rule->keep;
  d.premultiplied = d.keep && type == kType4;
  d.zeroTakenAsNone = rule->onlyAllZero;
  d.reason = rule->text;
  replace(&d.reason, "{bits}", bitsPhrase(in.attributeBits));
  replace(&d.reason, "{type}", typePhrase(in.attributesType));
  return d;
}

} // namespace tgahost
