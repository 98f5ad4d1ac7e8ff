/*
 * Fixes the exact text that the formatting helpers produce: placeholders filled in, one error
 * wrapped in the text of another, and arbitrary bytes turned into a quoted, printable form. The
 * expected strings are written out whole, so a changed marker or escape shows up here.
 */
#include <gtest/gtest.h>

#include "common/format.h"
#include "testsupport/tables.h"

namespace {

using common::Format;

TEST(FormatTest, RendersEachPlaceholder) {
  EXPECT_EQ(Format("Couldn't create file %s (%s)", "a b", common::Error("inner")),
            "Couldn't create file a b (inner)");
  EXPECT_EQ(Format("%d entries, %v", 295, std::string("text")), "295 entries, text");
  EXPECT_EQ(Format("100%% of %s", "it"), "100% of it");
  EXPECT_EQ(Format("plain text"), "plain text");
}

TEST(FormatTest, ArgumentTextIsNeverReadAsAFormat) {
  // Just the format is scanned. If the inserted path were scanned again, its "%s" would come out
  // as "%!s(MISSING)".
  EXPECT_EQ(Format("%s", "/home/100%s/x"), "/home/100%s/x");
}

TEST(FormatTest, MissingArgumentIsMarked) { EXPECT_EQ(Format("a %s b"), "a %!s(MISSING) b"); }

TEST(FormatTest, ErrorsNestByText) {
  const common::Error inner = common::Errorf("Couldn't copy content of file %s (%s)", "/t/f", "crc");
  const common::Error outer = common::Errorf("Couldn't create file %s (%s)", "f", inner);
  EXPECT_TRUE(outer);
  EXPECT_EQ(outer.Text(), "Couldn't create file f (Couldn't copy content of file /t/f (crc))");
  // A default Error means no error, while one made from an empty text still counts as an error.
  // Truth therefore cannot be derived from whether the text is empty.
  EXPECT_FALSE(common::Error());
  EXPECT_TRUE(common::Error(""));
}

struct QuoteCase {
  std::string name;
  std::string text;
  std::string quoted;
};

// Prints the escaped form, so that raw control bytes do not end up in the test output.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.quoted; }

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, EscapesSpecialCharacters) { EXPECT_EQ(common::Quote(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Texts, QuoteTest,
    testing::Values(QuoteCase{"Empty", "", R"("")"}, QuoteCase{"Plain", "yes", R"("yes")"},
                    QuoteCase{"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
                    QuoteCase{"NamedControls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                    QuoteCase{"OtherControls", std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
                    QuoteCase{"NulByte", std::string("\0", 1), R"("\x00")"},
                    QuoteCase{"PrintableUtf8Stays", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
                    QuoteCase{"InvalidUtf8Bytes", "\xff\xc3", R"("\xff\xc3")"},
                    QuoteCase{"C1Control", "\xc2\x85", R"("\u0085")"}),
    testsupport::CaseName());

}  // namespace
