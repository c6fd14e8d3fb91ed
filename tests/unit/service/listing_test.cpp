/*
 * Checks how a sorted name list is cut into pages and how the place to go on from travels between
 * calls as text. DecodeIter turns that text into a PageStart, SelectPage takes the names after it
 * and returns them with the next text, and kEndIter says that nothing is left. The text holds the
 * last name and not an index, so a listing can go on after names were removed. The last test
 * covers the JSON form of a page.
 */
#include "service/listing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "service/codec.h"

namespace {

using service::DecodeIter;
using service::EncodeIter;
using service::kEndIter;
using service::PageCut;
using service::PageStart;
using service::SelectPage;

using Names = std::vector<std::string>;

TEST(IterTest, DecodesStartsAndRefusesJunk) {
  struct Case {
    const char* name;
    std::optional<std::string> iter;
    std::optional<PageStart> want;
  } cases[] = {
      {"absent: first page", std::nullopt, PageStart{}},
      {"end", std::string(kEndIter), PageStart{"", true, true}},
      {"after a name", EncodeIter("b.txt"), PageStart{"b.txt", false, false}},
      {"after an empty name", EncodeIter(""), PageStart{"", false, false}},
      {"name with any byte", EncodeIter(std::string("a\0\xff", 3)), PageStart{std::string("a\0\xff", 3), false, false}},
      {"not base64", std::string("%%%"), std::nullopt},
      {"other prefix", service::Base64Encode("before:x"), std::nullopt},
      {"empty text", std::string(), std::nullopt},
  };
  for (const auto& c : cases) {
    // An absent iter must go in as nullopt, since that means the first page, while a text that is
    // present but empty is refused.
    const auto got = c.iter ? DecodeIter(std::string_view(*c.iter)) : DecodeIter(std::nullopt);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PageTest, CutsPagesByNameNotPosition) {
  const Names sorted = {"a", "b", "c", "d", "e"};
  // The start name need not be in the list: after "bb" the page begins at "c", the first greater
  // name. A page that uses up the list gets kEndIter even when it is full, as "d", "e" at size 2
  // does, so no empty page has to follow.
  struct Case {
    const char* name;
    PageStart start;
    std::size_t page_size;
    PageCut want;
  } cases[] = {
      {"first page", {}, 2, {{"a", "b"}, EncodeIter("b")}},
      {"middle page", {"b", false, false}, 2, {{"c", "d"}, EncodeIter("d")}},
      {"last page, short", {"d", false, false}, 2, {{"e"}, std::string(kEndIter)}},
      {"last page, exactly full", {"c", false, false}, 2, {{"d", "e"}, std::string(kEndIter)}},
      {"all on one page", {}, 5, {sorted, std::string(kEndIter)}},
      {"after a deleted name", {"bb", false, false}, 2, {{"c", "d"}, EncodeIter("d")}},
      {"after the last name", {"z", false, false}, 2, {{}, std::string(kEndIter)}},
      {"at the end", {"", true, true}, 2, {{}, std::string(kEndIter)}},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectPage(sorted, c.start, c.page_size), c.want) << c.name;
  EXPECT_EQ(SelectPage({}, {}, 3), (PageCut{{}, std::string(kEndIter)}));
}

TEST(PageTest, WalkingAllPagesSeesEveryNameOnce) {
  Names sorted;
  // Counting from 100 keeps three digits in each name, so the order of insertion is also the
  // sorted order. From 0, "n10" would sort before "n2".
  for (int i = 0; i < 23; ++i) sorted.push_back("n" + std::to_string(100 + i));
  Names seen;
  std::optional<std::string> iter;
  // The 23 names take five pages, the last with three names. The cap of 100 ends the loop if the
  // iter never reaches kEndIter.
  for (int pages = 0; pages < 100 && iter != std::string(kEndIter); ++pages) {
    const auto start = iter ? DecodeIter(std::string_view(*iter)) : DecodeIter(std::nullopt);
    ASSERT_TRUE(start);
    const PageCut cut = SelectPage(sorted, *start, 5);
    seen.insert(seen.end(), cut.Names.begin(), cut.Names.end());
    iter = cut.Iter;
  }
  EXPECT_EQ(seen, sorted);
}

TEST(PageTest, JsonShape) {
  service::Page page{{{"f.txt", 7, 3, false}, {"dir", 8, 0, true}}, std::string(kEndIter)};
  const auto json = nlohmann::json::parse(service::PageJson(page));
  EXPECT_EQ(json["iter"], std::string(kEndIter));
  ASSERT_EQ(json["files"].size(), 2u);
  // Compares the whole object, so an additional key in a file entry fails too.
  EXPECT_EQ(json["files"][0], (nlohmann::json{{"name", "f.txt"}, {"ctime", 7}, {"size", 3}, {"type", "file"}}));
  EXPECT_EQ(json["files"][1]["type"], "folder");
}

}  // namespace
