#include "base/unicode_case.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

// Expected texts come from Python's str.lower() applied per character
// (Unicode 14.0), an independent implementation of the same mapping.
TEST(UnicodeLower, FullMappingPerCodePoint) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"ABC xyz 019 /\\:", "abc xyz 019 /\\:"},
      {"ÀÉÎÕÜ Ÿ", "àéîõü ÿ"},
      {"ĀĂĄ Ǆ ǅ", "āăą ǆ ǆ"},                       // alternate-stride Latin Extended, title-case digraph
      {"ΣΟΦΊΑ", "σοφία"},                            // no final-sigma rule: every Σ becomes σ
      {"İstanbul", "i\xCC\x87stanbul"},              // U+0130: the one multi-character lower-case mapping
      {"ДОКУМЕНТЫ Ѐ", "документы ѐ"},
      {"ᲐᲑᲒ", "აბგ"},                                // Georgian Mtavruli (Unicode 11)
      {"\xE2\x84\xA6 \xE2\x84\xAA \xE2\x84\xAB", "ω k å"},  // Ohm, Kelvin and Angstrom signs
      {"ⅠⅫ Ⓐ", "ⅰⅻ ⓐ"},                              // number forms and enclosed letters
      {"\xF0\x90\x90\x80\xF0\x9E\xA4\x80", "\xF0\x90\x90\xA8\xF0\x9E\xA4\xA2"},  // Deseret, Adlam (4 bytes)
      {"文档 ß ǰ", "文档 ß ǰ"},                       // unchanged: no case, or already lower
      {"bad \xFF\xC3 end", "bad \xFF\xC3 end"},      // invalid bytes kept
  };
  for (const Case& c : cases) EXPECT_EQ(toLowerUnicode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korvo
