// The SDK's choice between keeping and dropping a file's alpha: a table
// of the mode asked for x the descriptor's attribute bits x the attributes
// type x what the alpha holds, every input decided, and the inputs taken
// from a header and a tap's summary.
#include "alpha_decision.h"
#include "model.h"

#include <gtest/gtest.h>

#include <string>

using namespace tgarig;

namespace {

using tgahost::AlphaContent;
using tgahost::AlphaMode;
constexpr int kAbsent = tgahost::kNoAttributesType;

struct DecisionCase {
  AlphaMode mode;
  bool stored;
  int bits;
  int type;
  AlphaContent content;
  bool keep, premultiplied, zeroNote;
  const char *says; // a word the reason holds
};

const DecisionCase kDecisions[] = {
    // The descriptor alone decides where there is no attributes type.
    {AlphaMode::Auto, true, 8, kAbsent, AlphaContent::Mixed, true, false, false,
     "8 attribute bits"},
    {AlphaMode::Auto, true, 1, kAbsent, AlphaContent::AllOpaque, true, false,
     false, "1 attribute bit "},
    {AlphaMode::Auto, true, 0, kAbsent, AlphaContent::Mixed, false, false,
     false, "no attribute bits"},
    // The attributes type decides where there is one.
    {AlphaMode::Auto, true, 8, 0, AlphaContent::Mixed, false, false, false,
     "0 (no alpha)"},
    {AlphaMode::Auto, true, 8, 1, AlphaContent::Mixed, false, false, false,
     "1 (undefined"},
    {AlphaMode::Auto, true, 8, 2, AlphaContent::Mixed, false, false, false,
     "2 (undefined"},
    {AlphaMode::Auto, true, 8, 3, AlphaContent::Mixed, true, false, false,
     "3 (alpha)"},
    {AlphaMode::Auto, true, 8, 3, AlphaContent::AllOpaque, true, false, false,
     "3 (alpha)"},
    {AlphaMode::Auto, true, 8, 4, AlphaContent::Mixed, true, true, false,
     "4 (premultiplied"},
    // ... but not against a descriptor that declares no alpha.
    {AlphaMode::Auto, true, 0, 3, AlphaContent::Mixed, false, false, false,
     "though"},
    {AlphaMode::Auto, true, 0, 4, AlphaContent::Mixed, false, false, false,
     "though"},
    // A type not defined leaves it to the descriptor.
    {AlphaMode::Auto, true, 8, 5, AlphaContent::Mixed, true, false, false,
     "5 (not defined)"},
    {AlphaMode::Auto, true, 8, 200, AlphaContent::Mixed, true, false, false,
     "200 (not defined)"},
    {AlphaMode::Auto, true, 0, 200, AlphaContent::Mixed, false, false, false,
     "no attribute bits"},
    // Alpha zero everywhere is no alpha, whatever is declared.
    {AlphaMode::Auto, true, 8, kAbsent, AlphaContent::AllZero, false, false,
     true, "0 on every pixel"},
    {AlphaMode::Auto, true, 8, 3, AlphaContent::AllZero, false, false, true,
     "0 on every pixel"},
    {AlphaMode::Auto, true, 8, 4, AlphaContent::AllZero, false, false, true,
     "0 on every pixel"},
    // ... and a type that says no alpha is reason enough on its own.
    {AlphaMode::Auto, true, 8, 0, AlphaContent::AllZero, false, false, false,
     "0 (no alpha)"},
    // Asked to keep or drop.
    {AlphaMode::Keep, true, 0, 0, AlphaContent::AllZero, true, false, false,
     "as asked"},
    {AlphaMode::Keep, true, 8, 4, AlphaContent::Mixed, true, true, false,
     "premultiplied"},
    {AlphaMode::Drop, true, 8, 3, AlphaContent::Mixed, false, false, false,
     "as asked"},
    // Nothing to keep.
    {AlphaMode::Keep, false, 8, 3, AlphaContent::Mixed, false, false, false,
     "store no alpha"},
    {AlphaMode::Auto, false, 0, kAbsent, AlphaContent::AllOpaque, false, false,
     false, "store no alpha"},
};

TEST(AlphaDecision, DescriptorBitsAttributesTypeAndContent) {
  for (const DecisionCase &c : kDecisions) {
    tgahost::AlphaInputs in;
    in.mode = c.mode;
    in.stored = c.stored;
    in.attributeBits = c.bits;
    in.attributesType = c.type;
    in.content = c.content;
    const tgahost::AlphaDecision d = tgahost::decideAlpha(in);
    SCOPED_TRACE("mode " + std::to_string(static_cast<int>(c.mode)) +
                 ", bits " + std::to_string(c.bits) + ", type " +
                 std::to_string(c.type) + ", content " +
                 std::to_string(static_cast<int>(c.content)) + ": " + d.reason);
    EXPECT_EQ(d.keep, c.keep);
    EXPECT_EQ(d.premultiplied, c.premultiplied);
    EXPECT_EQ(d.zeroTakenAsNone, c.zeroNote);
    EXPECT_NE(d.reason.find(c.says), std::string::npos);
  }
}

// Every input has a decision with a reason, and the modes hold: drop
// never keeps, keep always keeps what is stored, nothing keeps alpha
// that is not stored.
TEST(AlphaDecision, EveryInputIsDecided) {
  for (AlphaMode mode : {AlphaMode::Auto, AlphaMode::Keep, AlphaMode::Drop})
    for (bool stored : {false, true})
      for (int bits = 0; bits < 16; ++bits)
        for (int type = -1; type < 256; ++type)
          for (AlphaContent content :
               {AlphaContent::AllZero, AlphaContent::AllOpaque,
                AlphaContent::Mixed}) {
            tgahost::AlphaInputs in{mode, stored, bits, type, content};
            const tgahost::AlphaDecision d = tgahost::decideAlpha(in);
            ASSERT_FALSE(d.reason.empty());
            ASSERT_EQ(d.reason.find('{'), std::string::npos) << d.reason;
            if (!stored || mode == AlphaMode::Drop) {
              ASSERT_FALSE(d.keep);
            }
            if (stored && mode == AlphaMode::Keep) {
              ASSERT_TRUE(d.keep);
            }
            ASSERT_EQ(d.premultiplied, d.keep && type == 4);
          }
}

TEST(AlphaDecision, InputsComeFromTheHeaderAndTheSummary) {
  TgaFile f;
  f.pixelDepth = 32;
  f.descriptor = 0x28;
  const tgahost::TgaHeader h = tgahost::parseHeader(writeTga(f).data());
  tgahost::AlphaSummary s;
  s.pixels = 4;
  s.allOpaque = false;
  const tgahost::AlphaInputs in = tgahost::alphaInputs(h, s);
  EXPECT_TRUE(in.stored);
  EXPECT_EQ(in.attributeBits, 8);
  EXPECT_EQ(in.content, AlphaContent::AllZero);
  EXPECT_EQ(in.mode, AlphaMode::Auto);
  EXPECT_EQ(in.attributesType, kAbsent);
}

} // namespace
