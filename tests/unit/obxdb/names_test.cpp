/*
 * Pins by tables of byte strings which names count as UTF-8, which problem a local name is
 * reported with, and how a name is made printable on one line. All three must agree on what is
 * malformed: the surrogate ED A0 80 is refused by the first table and escaped byte by byte in the
 * last.
 */
#include "obxdb/names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using obxdb::NameProblem;

// An overlong form spends more bytes than its code point needs: C0 AF would decode to 0x2F, the
// slash, and must not pass as one. F4 8F BF BF is U+10FFFF, and F4 90 80 80 would be the next code
// point.
TEST(NamesTest, OnlyWellFormedUtf8IsValid) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"ascii", "plain.txt", true},
      {"empty", "", true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"last before the surrogates", "\xED\x9F\xBF", true},
      {"stray continuation byte", "a\x80", false},
      {"bytes that never occur", "b_\xFF\xFE.txt", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short at the end", "ok\xE2\x82", false},
      {"lead byte followed by ascii", "\xC3(", false},
  };
  for (const auto& c : cases) EXPECT_EQ(obxdb::isValidUtf8(c.text), c.valid) << c.name;
}

// A name gets one problem at most. With both a line feed and a bad byte the encoding is reported;
// tabs and carriage returns are accepted.
TEST(NamesTest, ProblemOfALocalName) {
  struct Case {
    const char* name;
    std::string text;
    NameProblem want;
  } cases[] = {
      {"fine", "a b\tc\r.txt", NameProblem::None},
      {"line feed", "a\nz", NameProblem::LineFeed},
      {"not utf-8 comes first", "a\n\xFF", NameProblem::NotUtf8},
      {"not utf-8", "\xFF", NameProblem::NotUtf8},
  };
  for (const auto& c : cases) EXPECT_EQ(obxdb::localNameProblem(c.text), c.want) << c.name;
}

TEST(NamesTest, PrintableNameKeepsOneLineOfText) {
  struct Case {
    const char* name;
    // A std::string so that the NUL case, built with its length of 5, keeps the bytes after the
    // NUL.
    std::string text;
    std::string want;
  } cases[] = {
      {"unchanged", "/d/\xC3\xA9t\xC3\xA9 x.txt", "/d/\xC3\xA9t\xC3\xA9 x.txt"},
      {"line feed and nul", std::string("a\nb\0c", 5), "a\\nb\\0c"},
      {"bad bytes", "b_\xFF\xFE.txt", "b_\\xff\\xfe.txt"},
      {"each byte of a broken sequence", "\xE2\x82(", "\\xe2\\x82("},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
  };
  // In E2 82 ( the lead byte needs two continuation bytes and finds one, so both are escaped
  // singly while the bracket stays as text.
  for (const auto& c : cases) EXPECT_EQ(obxdb::printableName(c.text), c.want) << c.name;
}

}  // namespace
