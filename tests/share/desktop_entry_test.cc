/*
 * Checks that the Exec value of a desktop entry can be written and read back without loss, and
 * that the parsers refuse malformed text. Writer and parser are first tested against each other,
 * then the exact escaped text is pinned down.
 */
#include "share/desktop_entry.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

// Every argument, however it is spelled, reads back unchanged.
TEST(DesktopEntry, ExecRoundTripsAnyArgument) {
  const std::vector<std::vector<std::string>> cases = {
      {"/opt/korvo/KorvoShareHost", "--host"},
      {"/home/u/My Files/KorvoShareHost", "--data-dir", "/home/u/My Files"},
      {"/tmp/q\"uote/x", "100%", "%%", "%u", "$HOME", "`id`", "a\\b", "\\\\server"},
      {"/tmp/line\nbreak\ttab\rret", " leading space", ""},
      {"/tmp/文档/管理 Korvo Share", "'single'", ";&|<>*?#()~"},
  };
  for (const auto& argv : cases) {
    const std::string value = desktopExecValue(argv);
    // A raw line break would end the Exec line inside the file, so it must be escaped.
    EXPECT_EQ(value.find('\n'), std::string::npos);
    Result<std::vector<std::string>> back = parseDesktopExec(value);
    ASSERT_TRUE(back.ok()) << value << ": " << back.error().message();
    EXPECT_EQ(*back, argv) << value;
  }
}

TEST(DesktopEntry, ExecEscapesAsTheFormatRequires) {
  EXPECT_EQ(desktopExecValue({"/a b/p", "100%"}), "\"/a b/p\" \"100%%\"");
  // A backslash is escaped for the quoted argument and again for the string.
  EXPECT_EQ(desktopExecValue({"a\\b"}), "\"a\\\\\\\\b\"");
  // Quotes and dollar signs inside an argument get a backslash, which is then doubled, so two
  // stand before each in the value.
  EXPECT_EQ(desktopExecValue({"say \"$x\""}), "\"say \\\\\"\\\\$x\\\\\"\"");
}

TEST(DesktopEntry, ParseRefusesWhatItNeverWrites) {
  for (const char* bad : {"prog %u", "\"unbalanced", "\"bad \\\\q escape\"", "", "   ", "x\\"}) {
    EXPECT_FALSE(parseDesktopExec(bad).ok()) << bad;
  }
  Result<std::vector<std::string>> plain = parseDesktopExec("prog  -a   b");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, (std::vector<std::string>{"prog", "-a", "b"}));
}

TEST(DesktopEntry, KeysOfTheMainGroupOnly) {
  // The spaces around "=" and the trailing "\r" must go, and the later Exec of another group must
  // not replace the first.
  Result<std::map<std::string, std::string>> keys = parseDesktopEntry(
      "# comment\n[Desktop Entry]\nType=Application\nExec = \"p\" x\r\n\n[Desktop Action x]\nExec=other\n");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->at("Exec"), "\"p\" x");
  EXPECT_EQ(keys->at("Type"), "Application");
  EXPECT_EQ(keys->size(), 2u);
  EXPECT_FALSE(parseDesktopEntry("[Other]\nExec=x\n").ok());
}

}  // namespace
}  // namespace korvo
