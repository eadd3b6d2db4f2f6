/*
 * Checks the JSON string and object writers by comparing their complete output with expected text
 * held in tables. Two helpers stand between the tests and the writers: each asks for the size
 * bound of its input, allocates a block of that size, lets the writer fill it and copies the
 * result into a string. Every row therefore tests the bound as well as the text. The rows share no
 * state, so they can be added or reordered freely.
 */
#include "http/json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using http::JsonMember;

// The encoder writes into a block of exactly the size its bound gives, so
// that AddressSanitizer reports any write past the bound.
std::string jsonString(std::string_view s) {
  const size_t room = http::jsonStringMaxSize(s.size());
  const auto block = std::make_unique<char[]>(room);
  // The writer's return value ends the copy, so the unused tail of the block never reaches the
  // comparison. Both arguments are evaluated before the string copies, and the block is freed only
  // after that.
  return std::string(block.get(), http::writeJsonString(block.get(), s));
}

// The vector is taken by value, so whatever the calls below do to it, such as reordering, stays in
// this copy.
std::string jsonObject(std::vector<JsonMember> members) {
  // The bound must cover the punctuation too: an empty list still writes the two bytes of "{}".
  const size_t room = http::jsonObjectMaxSize(members);
  const auto block = std::make_unique<char[]>(room);
  return std::string(block.get(), http::writeJsonObject(block.get(), members));
}

TEST(JsonString, Escapes) {
  struct Row {
    std::string name;
    // A std::string can carry a NUL, but that row must pass its length, since conversion from a
    // literal stops at the first zero. Literals such as "a\x80" "b" are split because a hex escape
    // would otherwise swallow the "b" as another digit.
    std::string in;
    std::string want;  // without the surrounding quotes
  } rows[] = {
      {"plain ASCII kept", "qir-agent 0.1.1", "qir-agent 0.1.1"},
      {"empty", "", ""},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"slash kept", "a/b", "a/b"},
      {"newline", "\n", "\\n"},
      {"carriage return", "\r", "\\r"},
      {"tab", "\t", "\\t"},
      {"backspace", "\b", "\\b"},
      {"form feed", "\f", "\\f"},
      {"NUL", std::string("\0", 1), "\\u0000"},
      {"other control in lower-case hex", "\x1b\x1f\x0b", "\\u001b\\u001f\\u000b"},
      {"DEL kept", "\x7f", "\x7f"},
      {"less than", "<", "\\u003c"},
      {"greater than", ">", "\\u003e"},
      {"ampersand", "&", "\\u0026"},
      {"script end tag", "</script>", "\\u003c/script\\u003e"},
      {"line separator", "\xe2\x80\xa8", "\\u2028"},
      {"paragraph separator", "\xe2\x80\xa9", "\\u2029"},
      {"neighbours of the separators kept", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"two-byte UTF-8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte UTF-8 kept", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four-byte UTF-8 kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"highest code point kept", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"U+FFFD itself kept", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"lone continuation byte", "a\x80" "b", "a\\ufffdb"},
      {"truncated two-byte sequence at end", "a\xc3", "a\\ufffd"},
      {"truncated three-byte sequence then ASCII", "\xe2\x82" "A", "\\ufffd\\ufffdA"},
      {"truncated four-byte sequence at end", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"overlong C0 80", "\xc0\x80", "\\ufffd\\ufffd"},
      {"overlong C1 BF", "\xc1\xbf", "\\ufffd\\ufffd"},
      {"overlong E0 80 80", "\xe0\x80\x80", "\\ufffd\\ufffd\\ufffd"},
      {"overlong F0 80 80 80", "\xf0\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"surrogate ED A0 80", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF F4 90 80 80", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"F5 lead byte", "\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"FF byte", "\xff", "\\ufffd"},
      {"lead byte followed by ASCII", "\xc3(", "\\ufffd("},
      {"invalid byte between valid ones", "\xc3\xa9\xff\xc3\xa9", "\xc3\xa9\\ufffd\xc3\xa9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(jsonString(row.in), "\"" + row.want + "\"");
  }
}

// Keys compare as unsigned bytes: B (0x42), a (0x61), ab, b (0x62), then 0xc3. A signed comparison
// would put the last one first.
TEST(JsonObject, SortedByKeyBytesWithoutWhitespace) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> members;
    std::string want;
  } rows[] = {
      {"health document",
       {{"status", "ok"}, {"service", "qir-agent"}, {"version", "0.1.1"}},
       R"({"service":"qir-agent","status":"ok","version":"0.1.1"})"},
      {"already sorted",
       {{"service", "qir-agent"}, {"status", "ok"}, {"version", "0.1.1"}},
       R"({"service":"qir-agent","status":"ok","version":"0.1.1"})"},
      {"reverse order",
       {{"version", "0.1.1"}, {"status", "ok"}, {"service", "qir-agent"}},
       R"({"service":"qir-agent","status":"ok","version":"0.1.1"})"},
      {"byte order: upper case before lower, prefix first",
       {{"b", "1"}, {"B", "2"}, {"ab", "3"}, {"a", "4"}, {"\xc3\xa9", "5"}},
       "{\"B\":\"2\",\"a\":\"4\",\"ab\":\"3\",\"b\":\"1\",\"\xc3\xa9\":\"5\"}"},
      {"keys and values escaped", {{"<k>", "a\"b"}}, R"({"\u003ck\u003e":"a\"b"})"},
      {"empty object", {}, "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<JsonMember> members;
    // Here k and v refer to strings inside the row, which outlive the call below, so members that
    // merely point at them stay valid.
    for (const auto& [k, v] : row.members) members.push_back({k, v});
    EXPECT_EQ(jsonObject(members), row.want);
  }
}

// Strings made only of what escapes longest fill the bound and stay within
// it; an escape in the middle of a string, or several, keep the bytes around
// them in order.
TEST(JsonString, WorstCasesStayWithinTheBound) {
  struct Row {
    std::string name;
    std::string in;
    std::string want;  // without the surrounding quotes
  } rows[] = {
      {"all '<'", std::string(100, '<'), [] {
         // Each one-byte "<" becomes six characters, so 100 of them give 600, or 602 with the
         // quotes.
         std::string w;
         for (int i = 0; i < 100; ++i) w += "\\u003c";
         return w;
       }()},
      {"all invalid bytes", std::string(64, '\xff'), [] {
         // 0xff can't begin or continue a UTF-8 sequence, so each of the 64 bytes is replaced on
         // its own, giving 384 characters between the quotes.
         std::string w;
         for (int i = 0; i < 64; ++i) w += "\\ufffd";
         return w;
       }()},
      {"all control bytes", std::string(50, '\x01'), [] {
         std::string w;
         for (int i = 0; i < 50; ++i) w += "\\u0001";
         return w;
       }()},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa8", "\\u2028\\u2028"},
      {"one escape in the middle of a long run", "abcdefghij<klmnopqrst", "abcdefghij\\u003cklmnopqrst"},
      {"escape first and last", "\"abc\\", "\\\"abc\\\\"},
      {"escapes between runs", "a&b<c>d", "a\\u0026b\\u003cc\\u003ed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(jsonString(row.in), "\"" + row.want + "\"");
  }
}

}  // namespace
