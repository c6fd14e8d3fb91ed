// Decoding of listing bodies: key matching, null and duplicate keys, and what is refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gtype/gtype.h"
#include "request/request.h"

namespace {

using gtype::ObxListFileNode;
using gtype::ObxlistInfo;

// The decoded result is compared as a whole, so want also fixes the values of fields the body does
// not mention: 0 for numbers and "" for text.
struct AcceptedCase {
  const char* name;
  std::string_view body;
  // The braces nest as result, file list, entry. {{}, "e"} is therefore a page with no entries,
  // while {{{}}, ""} is a page with one empty entry.
  ObxlistInfo want;
};

// Keys match in any letter case, and the last of several equal keys wins. "Files" replaces the
// list read under "files" instead of adding to it, and a later null takes size from 4 back to 0.
// An unknown key is skipped with everything inside it, so the "iter":"no" nested in total never
// reaches the result.
const AcceptedCase kAccepted[] = {
    {"plain page",
     R"({"files":[{"name":"a.txt","ctime":1600000000,"size":1536,"type":"file"},)"
     R"({"name":"d","ctime":0,"size":0,"type":"folder"}],"iter":"abc="})",
     {{{"a.txt", 1600000000, 1536, "file"}, {"d", 0, 0, "folder"}}, "abc="}},
    {"keys in other cases", R"({"Files":[{"NAME":"x","CTime":5,"Size":7,"tYpE":"file"}],"ITER":"i"})",
     {{{"x", 5, 7, "file"}}, "i"}},
    {"unknown keys with nested values skipped, even when they hold known names",
     R"({"total":{"files":[1,{"iter":"no"}],"x":[[]]},"files":[{"name":"a","extra":{"size":9},"size":3}],"iter":"e"})",
     {{{"a", 0, 3, ""}}, "e"}},
    {"missing iter and missing entry keys leave them empty", R"({"files":[{}]})", {{{}}, ""}},
    {"null values leave fields empty",
     R"({"files":[{"name":null,"ctime":null,"size":null,"type":null}],"iter":null})", {{{}}, ""}},
    {"null files is an empty list", R"({"files":null,"iter":"e"})", {{}, "e"}},
    {"null entry is an empty entry", R"({"files":[null,{"name":"b"}]})", {{{}, {"b", 0, 0, ""}}, ""}},
    {"later duplicate wins across cases",
     R"({"files":[{"name":"a"}],"iter":"1","Files":[{"name":"b","NAME":"c"}],"ITER":"2"})",
     {{{"c", 0, 0, ""}}, "2"}},
    {"later null duplicate empties the field", R"({"iter":"1","iter":null,"files":[{"size":4,"Size":null}]})",
     {{{}}, ""}},
    {"64-bit limits", R"({"files":[{"ctime":-9223372036854775808,"size":9223372036854775807}]})",
     {{{"", INT64_MIN, INT64_MAX, ""}}, ""}},
    {"white space around the object", " \n{ \"iter\" : \"e\" }\r\n", {{}, "e"}},
    {"escaped and multi-byte names", R"({"files":[{"name":"a\"b\u00e9\/c"}]})",
     {{{"a\"b\xc3\xa9/c", 0, 0, ""}}, ""}},
};

TEST(DecodeListingTest, AcceptsListingBodies) {
  for (const AcceptedCase& c : kAccepted) {
    ObxlistInfo got;
    std::optional<std::string> error = request::decodeListing(c.body, got);
    // The message uses value_or because it must not dereference the optional when the check
    // passes.
    EXPECT_FALSE(error.has_value()) << c.name << ": " << error.value_or("");
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// No expected message is stored; the test checks only properties that every error text must have.
struct RefusedCase {
  const char* name;
  std::string_view body;
};

// Numbers must be written as plain integers, so 1.0 is refused although its value is whole.
// 9223372036854775808 is one above the signed 64-bit maximum, and 18446744073709551616 is 2^64,
// which overflows even an unsigned value. null is accepted for a field, an entry or the list, but
// not as the body itself.
const RefusedCase kRefused[] = {
    {"size as a string", R"({"files":[{"size":"12"}]})"},
    {"ctime with an exponent", R"({"files":[{"ctime":1.6e9}]})"},
    {"ctime with a fraction", R"({"files":[{"ctime":1.0}]})"},
    {"size above the 64-bit range", R"({"files":[{"size":9223372036854775808}]})"},
    {"size below the 64-bit range", R"({"files":[{"size":-9223372036854775809}]})"},
    {"size beyond unsigned 64 bits", R"({"files":[{"size":18446744073709551616}]})"},
    {"name as a number", R"({"files":[{"name":5}]})"},
    {"type as a boolean", R"({"files":[{"type":true}]})"},
    {"name as an object", R"({"files":[{"name":{}}]})"},
    {"size as an array", R"({"files":[{"size":[]}]})"},
    {"iter as a number", R"({"iter":5})"},
    {"files as an object", R"({"files":{}})"},
    {"files as a string", R"({"files":"x"})"},
    {"entry as a number", R"({"files":[1]})"},
    {"entry as an array", R"({"files":[[]]})"},
    {"body is an array", "[]"},
    {"body is a string", R"("x")"},
    {"body is the null literal", "null"},
    {"empty body", ""},
    {"blank body", " \n"},
    {"text after the object", R"({"iter":"e"} x)"},
    {"second object after the first", "{}{}"},
    {"truncated object", R"({"files":[{"name":"a")"},
    {"invalid JSON", R"({files:[]})"},
};

TEST(DecodeListingTest, RefusesBodiesThatAreNotAListingObject) {
  for (const RefusedCase& c : kRefused) {
    // The result starts with old data, so the last check can tell a cleared result from one that
    // was left untouched.
    ObxlistInfo got{{{"stale", 1, 2, "file"}}, "stale"};
    std::optional<std::string> error = request::decodeListing(c.body, got);
    // An ASSERT, because the following lines dereference the error.
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_FALSE(error->empty()) << c.name;
    // The message has to stay on one line.
    EXPECT_EQ(error->find('\n'), std::string::npos) << c.name;
    // Nothing read before the error may remain, such as the entry "a" of the truncated object.
    EXPECT_EQ(got, ObxlistInfo{}) << c.name;
  }
}

}  // namespace
