/*
 * Drives ResponseWriter, Header, writeErrorAnswer and httpDate through tables of rows and checks
 * the bytes they append to a string. A test gives the writer an output string and a framing, may
 * set a status and fields, writes a body and calls finish(), whose result says whether the
 * connection can be kept. Whole answers are compared after finish(), since a body of up to 2048
 * bytes gets its Content-Length from the total written, while a longer one is streamed.
 * normaliseDate puts <d> in place of the changing Date value. Some tests start with an earlier
 * answer in the output, which must stay untouched.
 */
#include "http/response_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "support/http_answers.h"

namespace {

using http::Header;
using http::HeaderField;
using http::ResponseWriter;

std::string bytes(size_t n, char c) { return std::string(n, c); }

// Builds the wire form of one chunk: the size in lower-case hex, CRLF, the data, CRLF. For 2049
// bytes the size line is "801", for "z" it is "1". The rows spell out the closing "0\r\n\r\n"
// themselves, so a missing or doubled end of body shows up as a difference.
std::string chunk(const std::string& data) {
  // A 64-bit size takes at most 16 hex digits plus the terminating NUL, so 20 bytes are enough.
  char size[20];
  std::snprintf(size, sizeof size, "%zx", data.size());
  // The parentheses make the right-hand side a std::string first; size + "\r\n" on its own would
  // add two character arrays and not compile.
  return size + ("\r\n" + data + "\r\n");
}

TEST(ResponseWriter, Framing) {
  // 2048 and 2049 lie on either side of the largest body that is held back, so a limit that is off
  // by one makes a row fail.
  const std::string a2048 = bytes(2048, 'a');
  const std::string a2049 = bytes(2049, 'a');
  // a1000 and b1000 are held together; c100 would bring the total to 2100, over 2048. The 2000
  // held bytes then leave as one chunk of size 7d0 and the last 100 as a chunk of size 64: the
  // buffer is not topped up to 2048 first.
  const std::string a1000 = bytes(1000, 'a'), b1000 = bytes(1000, 'b'), c100 = bytes(100, 'c');
  struct Row {
    std::string name;
    ResponseWriter::Framing framing;
    std::vector<int> statuses;  // writeHeader calls before the writes
    std::vector<std::string> writes;
    std::string want;
    bool keepAlive;  // what finish() returns
    // False for the 204 and 304 rows, where write("x") must return 0. The HEAD rows have true:
    // their bytes are counted as taken, and still shape the framing, though none reaches the
    // output. Rows without writes do not use it.
    bool accepts;    // whether writes take their bytes
  } rows[] = {
      {"no write", {}, {}, {}, "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 0\r\n\r\n", true, false},
      {"short body", {}, {}, {"hello"},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 5\r\n\r\nhello", true, true},
      {"empty writes", {}, {}, {"", ""}, "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 0\r\n\r\n",
       true, true},
      {"several writes within the buffer", {}, {}, {"he", "ll", "o"},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 5\r\n\r\nhello", true, true},
      {"exactly 2048 bytes", {}, {}, {a2048},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 2048\r\n\r\n" + a2048, true, true},
      {"2048 bytes in two writes", {}, {}, {a1000, bytes(1048, 'a')},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 2048\r\n\r\n" + a2048, true, true},
      {"2049 bytes chunked", {}, {}, {a2049},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(a2049) +
           "0\r\n\r\n",
       true, true},
      {"writes exceeding the buffer chunked", {}, {}, {a1000, b1000, c100},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(a1000 + b1000) +
           chunk(c100) + "0\r\n\r\n",
       true, true},
      {"full buffer then one byte", {}, {}, {a2048, "z"},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(a2048) +
           chunk("z") + "0\r\n\r\n",
       true, true},
      {"empty write after streaming starts adds no chunk", {}, {}, {a2049, ""},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(a2049) +
           "0\r\n\r\n",
       true, true},
      {"HEAD short body", {.headMethod = true}, {}, {"hello"},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 5\r\n\r\n", true, true},
      {"HEAD long body", {.headMethod = true}, {}, {a2049},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nTransfer-Encoding: chunked\r\n\r\n", true, true},
      {"HTTP/1.0 keep-alive", {.versionMinor = 0}, {}, {"hello"},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello",
       true, true},
      {"HTTP/1.0 long body ends with the connection", {.versionMinor = 0}, {}, {a1000, b1000, c100},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nConnection: close\r\n\r\n" + a1000 + b1000 + c100, false, true},
      {"HTTP/1.0 without keep-alive", {.versionMinor = 0, .keepAlive = false}, {}, {"hello"},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", false, true},
      {"HTTP/1.1 close", {.keepAlive = false}, {}, {"hello"},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", false, true},
      {"HTTP/1.1 close chunked", {.keepAlive = false}, {}, {a2049},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           chunk(a2049) + "0\r\n\r\n",
       false, true},
      {"204 has no body and no length", {}, {204}, {"x"}, "HTTP/1.1 204 \r\nDate: <d>\r\n\r\n",
       true, false},
      {"304 has no body and no length", {}, {304}, {"x"}, "HTTP/1.1 304 \r\nDate: <d>\r\n\r\n",
       true, false},
      {"only the first status counts", {}, {404, 503}, {}, "HTTP/1.1 404 Not Found\r\nDate: <d>\r\nContent-Length: 0\r\n\r\n",
       true, false},
      {"status with a body", {}, {503}, {"boom"},
       "HTTP/1.1 503 Service Unavailable\r\nDate: <d>\r\nContent-Length: 4\r\n\r\nboom", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    ResponseWriter w(out, row.framing);
    // The first call wins: 404 then 503 still gives 404. Without a call the status is 200. 204 and
    // 304 get no reason text here, hence the space right before CR LF in their rows.
    for (int status : row.statuses) w.writeHeader(status);
    for (const std::string& data : row.writes) {
      EXPECT_EQ(w.write(data), row.accepts ? data.size() : 0);
    }
    // finish() settles the length of a held body or adds the last chunk of a streamed one, so it
    // has to run before out is compared.
    EXPECT_EQ(w.finish(), row.keepAlive);
    EXPECT_EQ(test_support::normaliseDate(out), row.want);
  }
}

// Fields known when built, set as a handler sets its Content-Type.
constexpr HeaderField kLowerType{"content-type", "text/plain"};
// Lower case on purpose: the tests see it go out as X-Foo and replace a field that was set earlier
// as "X-FOO".
constexpr HeaderField kFoo2{"x-foo", "2"};
// A framing field: set() takes it and returns true, yet it is absent from the answer and finish()
// still returns true, because the writer decides about the connection itself.
constexpr HeaderField kConnectionClose{"connection", "close"};

// Handler-set fields come first, in the order set; Date only when the handler
// did not set one.
TEST(ResponseWriter, HandlerFields) {
  struct Row {
    std::string name;
    // Set in this order, which is also the order on the wire, except that a field set again moves
    // to the end: Content-Type, X-A, then Content-Type once more gives X-A first.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
    bool keepAlive;
    const HeaderField* field = nullptr;  // set after `fields`
  } rows[] = {
      {"fields in order, canonical names",
       {{"content-type", "application/json"}, {"x-request-id", "7"}},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Request-Id: 7\r\nDate: <d>\r\n"
       "Content-Length: 2\r\n\r\n{}",
       true},
      {"handler Date kept", {{"date", "Thu, 01 Jan 1970 00:00:00 GMT"}},
       "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 2\r\n\r\n{}", true},
      {"framing fields dropped, the others kept in order",
       {{"X-A", "1"}, {"content-length", "99"}, {"Transfer-Encoding", "chunked"}, {"X-B", "2"},
        {"connection", "close"}},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\r\nDate: <d>\r\nContent-Length: 2\r\n\r\n{}", true},
      {"a framing field known when built dropped too", {{"X-A", "1"}},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: <d>\r\nContent-Length: 2\r\n\r\n{}", true, &kConnectionClose},
      {"a field known when built after the others", {{"Content-Type", "text/html"}, {"X-A", "1"}},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Type: text/plain\r\nDate: <d>\r\nContent-Length: 2\r\n\r\n{}",
       true, &kLowerType},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    ResponseWriter w(out, {});
    // set() returns true for framing fields too: they are left out of the answer, not refused like
    // a malformed field. A content-length of 99 is accepted here, and the answer still says 2, the
    // size of "{}".
    for (const auto& [name, value] : row.fields) EXPECT_TRUE(w.header().set(name, value));
    if (row.field) {
      EXPECT_TRUE(w.header().set(*row.field));
    }
    w.write("{}");
    EXPECT_EQ(w.finish(), row.keepAlive);
    // A row naming its own Date is compared as is.
    const bool ownDate = row.want.find("<d>") == std::string::npos;
    EXPECT_EQ(ownDate ? out : test_support::normaliseDate(out), row.want);
  }
}

// Checks that an answer frames its body one way only: never both
// Content-Length and chunked, never more body bytes than declared, and a short
// body only when the connection then closes.
std::string framingFault(const std::string& out, bool keepAlive) {
  // The result is empty when the framing holds and otherwise names the fault, so that a caller
  // comparing it with "" gets the reason in the failure message.
  const size_t headEnd = out.find("\r\n\r\n");
  if (headEnd == std::string::npos) return "no end of head";
  // Keeps the CRLF of the last field, because the search for the chunked field below ends in CRLF
  // and must also match when that field comes last.
  const std::string head = out.substr(0, headEnd + 2);
  // The 4 is the length of the "\r\n\r\n" that ends the head.
  const size_t bodySize = out.size() - headEnd - 4;
  const size_t cl = head.find("\r\nContent-Length: ");
  const bool chunked = head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
  // Without Content-Length there is no declared size to hold the body against, so the checks below
  // concern answers that carry one.
  if (cl == std::string::npos) return "";
  if (chunked) return "both Content-Length and Transfer-Encoding: chunked";
  // "\r\nContent-Length: " is 18 characters long, so the text starts at the first digit; stoul
  // stops at the CR behind the number.
  const size_t declared = std::stoul(head.substr(cl + 18));
  // On a kept connection the client would read the surplus as the start of the next answer: with 3
  // declared and "hello" sent, "lo" would be taken for a status line.
  if (bodySize > declared) {
    return std::to_string(bodySize) + " body bytes for Content-Length " + std::to_string(declared);
  }
  // The client goes on waiting for the missing bytes, or takes them from the next answer. Closing
  // the connection is what tells it that the body was cut short.
  if (bodySize < declared && keepAlive) return "short body on a kept connection";
  return "";
}

// A handler may declare the length itself.
TEST(ResponseWriter, HandlerContentLength) {
  // One byte over the hold-back limit, so the writer has to send its head before finish() and
  // cannot rely on having seen the whole body.
  const std::string a2049 = bytes(2049, 'a');
  struct Row {
    std::string name;
    std::string declared;
    std::vector<std::string> writes;
    // Empty where more than one framing is acceptable, such as keeping the declared 2049 or going
    // chunked; framingFault alone judges those rows.
    std::string want;  // exact bytes, when only one answer is right
  } rows[] = {
      {"declared length agrees", "5", {"hello"},
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 5\r\n\r\nhello"},
      {"declared length over the buffer", "2049", {a2049}, ""},
      {"declared length over the buffer in two writes", "2049", {bytes(2000, 'a'), bytes(49, 'a')}, ""},
      {"more written than declared", "3", {"hello"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    ResponseWriter w(out, {});
    w.header().set("Content-Length", row.declared);
    // The returned counts are not checked, since a writer given "hello" for a declared length of 3
    // may take fewer bytes. What matters is that the answer is consistent with what finish()
    // returns.
    for (const std::string& data : row.writes) w.write(data);
    const bool keepAlive = w.finish();
    EXPECT_EQ(framingFault(out, keepAlive), "") << test_support::normaliseDate(out).substr(0, 200);
    if (!row.want.empty()) {
      EXPECT_EQ(test_support::normaliseDate(out), row.want);
    }
  }
}

// A body produced straight into the writer's buffer frames like one written.
TEST(ResponseWriter, WriteInPlace) {
  // Checks that the choice of framing rests on the bytes really produced and not on the bound
  // given beforehand. After 2000 bytes a bound of 100 could reach 2100, over the limit, but 3
  // bytes are produced, so the answer still has Content-Length: 2003.
  struct Row {
    std::string name;
    ResponseWriter::Framing framing;
    int status;          // set before, 0 for none
    std::string before;  // written first
    // An upper bound on what the callback may store. The callback below copies without checking
    // it, so a new row must keep produced no longer than maxSize.
    size_t maxSize;
    std::string produced;
    // Counts produced bytes, as write does: 5 for HEAD although no body is sent, 0 for 204.
    size_t accepted;  // what writeInPlace returns
    std::string want;
  } rows[] = {
      {"held back with its length", {}, 0, "", 10, "hello", 5,
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 5\r\n\r\nhello"},
      {"after an earlier write", {}, 0, "he", 3, "llo", 3,
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 5\r\n\r\nhello"},
      {"bound over the room left, bytes within it", {}, 0, bytes(2000, 'a'), 100, "xyz", 3,
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 2003\r\n\r\n" + bytes(2000, 'a') + "xyz"},
      {"longer than the buffer is streamed", {}, 0, "", 3000, bytes(2500, 'b'), 2500,
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(bytes(2500, 'b')) +
           "0\r\n\r\n"},
      {"HEAD gets the length only", {.headMethod = true}, 0, "", 10, "hello", 5,
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nContent-Length: 5\r\n\r\n"},
      {"204 takes no body", {}, 204, "", 10, "hello", 0, "HTTP/1.1 204 \r\nDate: <d>\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    ResponseWriter w(out, row.framing);
    if (row.status != 0) w.writeHeader(row.status);
    if (!row.before.empty()) w.write(row.before);
    // std::copy returns the position just past the last byte stored. That is how the callback
    // reports that it made, say, 5 bytes where 10 were allowed.
    const size_t accepted = w.writeInPlace(row.maxSize, [&](char* at) {
      return std::copy(row.produced.begin(), row.produced.end(), at);
    });
    EXPECT_EQ(accepted, row.accepted);
    w.finish();
    EXPECT_EQ(test_support::normaliseDate(out), row.want);
  }
}

// The table lives at the end of the output until the head goes out; after
// that it is frozen, and a late field neither succeeds nor touches the answer.
TEST(Header, FrozenOnceTheHeadIsWritten) {
  std::string out;
  ResponseWriter w(out, {});
  EXPECT_TRUE(w.header().set("X-Early", "1"));
  w.write(bytes(3000, 'z'));  // longer than the buffer: the head goes out now
  // Taken once the head is out, so that the comparison below shows that neither form of set() nor
  // del() changed a byte.
  const std::string afterHead = out;
  EXPECT_FALSE(w.header().set("X-Late", "2"));
  EXPECT_FALSE(w.header().set(kFoo2));
  // del() is called without a result to check, so its having no effect shows in the unchanged
  // output and in X-Early still being in the final head.
  w.header().del("X-Early");
  EXPECT_EQ(out, afterHead);
  w.finish();
  const std::string answer = test_support::normaliseDate(out);
  // Cuts the answer after the blank line that ends the head; the 3000 body bytes are not part of
  // this check.
  EXPECT_EQ(answer.substr(0, answer.find("\r\n\r\n") + 4),
            "HTTP/1.1 200 OK\r\nX-Early: 1\r\nDate: <d>\r\nTransfer-Encoding: chunked\r\n\r\n");
}

// Runs a short script of operations on a bare Header, without a writer, and checks the table
// twice: as wire text and through get() and has(). Names match whatever their case and go out in
// canonical form, with a capital at the start and after each dash: x-1a-b2- becomes X-1a-B2-.
TEST(Header, SetGetDel) {
  // One step of a script. An 'f' step uses field alone, so its name and value stay empty, and it
  // is expected to succeed whatever ok says.
  struct Op {
    char kind;  // 's' set, 'f' set `field`, 'd' del
    std::string name;
    // A std::string so that a value can hold a NUL; such a row passes the length explicitly, as a
    // plain literal would end at the NUL.
    std::string value;
    bool ok = true;  // what set returns
    const HeaderField* field = nullptr;
  };
  struct Row {
    std::string name;
    std::vector<Op> ops;
    // The whole table in order. Replacing drops the old line and appends the new one: X-Foo 1, Y
    // y, x-foo 2 gives Y first and then X-Foo: 2.
    std::string wire;
    // As "" stands for absent here, a field that is present with an empty value cannot be
    // expressed; the X-Empty row therefore checks the wire text alone.
    std::vector<std::pair<std::string, std::string>> gets;  // name -> value ("" = absent)
  } rows[] = {
      {"name canonicalised", {{'s', "content-type", "text/plain"}}, "Content-Type: text/plain\r\n",
       {{"CONTENT-TYPE", "text/plain"}, {"content-type", "text/plain"}, {"Content-Typ", ""}}},
      {"upper-case name canonicalised", {{'s', "X-CONTENT-TYPE-OPTIONS", "nosniff"}},
       "X-Content-Type-Options: nosniff\r\n", {{"x-content-type-options", "nosniff"}}},
      {"set replaces whatever the case", {{'s', "X-Foo", "1"}, {'s', "Y", "y"}, {'s', "x-foo", "2"}},
       "Y: y\r\nX-Foo: 2\r\n", {{"X-FOO", "2"}, {"y", "y"}}},
      {"field known when built, canonicalised", {{'f', "", "", true, &kLowerType}}, "Content-Type: text/plain\r\n",
       {{"CONTENT-TYPE", "text/plain"}}},
      {"field known when built replaces whatever the case",
       {{'s', "X-FOO", "1"}, {'s', "Y", "y"}, {'f', "", "", true, &kFoo2}}, "Y: y\r\nX-Foo: 2\r\n",
       {{"x-foo", "2"}}},
      {"set replaces a field known when built", {{'f', "", "", true, &kFoo2}, {'s', "x-foo", "3"}},
       "X-Foo: 3\r\n", {{"X-Foo", "3"}}},
      {"del whatever the case", {{'s', "X-Foo", "1"}, {'s', "Y", "y"}, {'d', "x-FOO", ""}}, "Y: y\r\n",
       {{"X-Foo", ""}, {"Y", "y"}}},
      {"del of an absent name", {{'s', "Y", "y"}, {'d', "Z", ""}}, "Y: y\r\n", {{"Y", "y"}}},
      {"a longer name is another field", {{'s', "Content-Type-X", "1"}}, "Content-Type-X: 1\r\n",
       {{"Content-Type", ""}, {"Content-Type-X", "1"}}},
      {"value with a colon", {{'s', "Location", "http://h:1/"}}, "Location: http://h:1/\r\n",
       {{"location", "http://h:1/"}}},
      {"empty value", {{'s', "X-Empty", ""}}, "X-Empty: \r\n", {}},
      {"CR LF value refused", {{'s', "Location", "/a\r\nSet-Cookie: x", false}}, "", {{"Location", ""}}},
      {"LF value refused", {{'s', "Location", "/a\nb", false}}, "", {}},
      {"CR value refused", {{'s', "Location", "/a\rb", false}}, "", {}},
      {"NUL value refused", {{'s', "Location", std::string("/a\0b", 4), false}}, "", {}},
      {"refused value keeps the old one", {{'s', "Location", "/ok"}, {'s', "Location", "/a\r\nb", false}},
       "Location: /ok\r\n", {{"Location", "/ok"}}},
      {"name with a colon refused", {{'s', "X:Y", "1", false}}, "", {}},
      {"name with a space refused", {{'s', "X Y", "1", false}}, "", {}},
      {"empty name refused", {{'s', "", "1", false}}, "", {}},
      {"name with a separator refused", {{'s', "X(Y)", "1", false}}, "", {}},
      {"name with a quote refused", {{'s', "X\"Y", "1", false}}, "", {}},
      {"non-ASCII name refused", {{'s', "X-\xc3\xa9", "1", false}}, "", {}},
      {"refused name keeps the old field", {{'s', "X-A", "1"}, {'s', "X-A:", "2", false}}, "X-A: 1\r\n",
       {{"X-A", "1"}}},
      {"token symbols kept in the name", {{'s', "x!#$%&'*+.^_`|~y", "1"}}, "X!#$%&'*+.^_`|~y: 1\r\n", {}},
      {"canonical after each dash, digits kept", {{'s', "x-1a-b2-", "1"}}, "X-1a-B2-: 1\r\n", {}},
      {"tab and obs-text in a value kept", {{'s', "X-V", "a\tb \xc3\xa9"}}, "X-V: a\tb \xc3\xa9\r\n", {}},
      {"other control in a value refused", {{'s', "X-V", "a\x01" "b", false}}, "", {}},
      {"DEL in a value refused", {{'s', "X-V", "a\x7f", false}}, "", {}},
      {"control at the end of a long value refused", {{'s', "X-V", std::string(40, 'v') + "\x1f", false}}, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The table shares its string with answers written before it, so the tests start from a filled
    // one: an operation that reached too far back would damage this text.
    std::string out = "earlier answer|";
    Header h(out);
    for (const Op& op : row.ops) {
      if (op.kind == 's') {
        // A refused set() must leave the table as it was. The name and value have to be checked
        // before the old field is removed, or Location: /ok would be lost to the refused
        // "/a\r\nb".
        EXPECT_EQ(h.set(op.name, op.value), op.ok) << op.name;
      } else if (op.kind == 'f') {
        EXPECT_TRUE(h.set(*op.field)) << op.field->name();
      } else {
        h.del(op.name);
      }
    }
    EXPECT_EQ(h.wireText(), row.wire);
    EXPECT_EQ(out, "earlier answer|" + row.wire);  // the table is the tail of the output
    for (const auto& [name, value] : row.gets) {
      EXPECT_EQ(h.get(name), value) << name;
      EXPECT_EQ(h.has(name), !value.empty()) << name;
    }
  }
}

// These answers are complete after one call, with no writer or finish(). The body repeats the
// status line's code and reason, so "400 Bad Request" gives a length of 15. To HEAD the same
// length is declared and the body left out. Connection: close is present in each row.
TEST(WriteErrorAnswer, ExactBytes) {
  struct Row {
    std::string name;
    int status;
    bool head;
    std::string want;
  } rows[] = {
      {"400", 400, false,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <d>\r\n"
       "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request"},
      {"431", 431, false,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: <d>\r\nContent-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"},
      {"505", 505, false,
       "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: <d>\r\nContent-Length: 30\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported"},
      {"400 to HEAD", 400, true,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <d>\r\n"
       "Content-Length: 15\r\nConnection: close\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The error may follow answers that are still in the output, so it has to be appended and not
    // overwrite them.
    std::string out = "earlier answer|";
    http::writeErrorAnswer(out, row.status, row.head);
    EXPECT_EQ(test_support::normaliseDate(out), "earlier answer|" + row.want);
  }
}

using test_support::isHttpDate;

// The current time cannot be compared with a fixed text, so httpDate() is judged by isHttpDate.
// The rows before it show that this checker accepts a good date and refuses near misses, without
// which its approval would prove little.
TEST(HttpDate, Format) {
  struct Row {
    std::string name;
    std::string date;
    bool ok;
  } rows[] = {
      {"checker accepts a known date", "Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"checker refuses a wrong weekday", "Mon, 06 Nov 1994 08:49:37 GMT", false},
      {"checker refuses a one-digit day", "Sun, 6 Nov 1994 08:49:37 GMT", false},
      {"checker refuses UTC", "Sun, 06 Nov 1994 08:49:37 UTC", false},
      {"checker refuses 31 February", "Tue, 31 Feb 1994 08:49:37 GMT", false},
      {"httpDate", std::string(http::httpDate()), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " '" + row.date + "'");
    EXPECT_EQ(isHttpDate(row.date), row.ok);
  }

  // The answer's Date is that text.
  std::string out;
  // An answer without writes or fields still gets a Date from the writer.
  ResponseWriter w(out, {});
  w.finish();
  const size_t at = out.find("\r\nDate: ");
  // Stops the test here: adding 8 to npos would wrap round to a small offset and the lines below
  // would read unrelated text.
  ASSERT_NE(at, std::string::npos);
  // "\r\nDate: " is 8 characters long; the value runs from there to the next CRLF.
  const size_t from = at + 8;
  EXPECT_TRUE(isHttpDate(std::string_view(out).substr(from, out.find("\r\n", from) - from)));
}

}  // namespace
