/*
 * Pairs raw HTTP/1.x byte streams with the outcome a parser must give for them, and supplies the
 * value types used to compare and print both. A row's expected requests, end and status have the
 * same types and order as the members of an outcome, so the two can be set side by side. Expected
 * requests are written as differences from a plain "GET /", which makes the member defaults part
 * of what many rows assert. The table is built on each call from shared request prefixes, and a
 * small helper fills in the rows that must be refused. Only the standard library is needed, so a
 * program without a test framework can use the rows too.
 */
#pragma once

// The request parser's table of named cases: each input with the requests it
// frames and how the stream ends. The parser's unit test runs every row whole,
// byte by byte and split at every offset; fuzz/seeds/make_seeds writes the rows
// as the fuzzers' seeds.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace parser_cases {

// What the parser said about one request, read at Head.
struct Framed {
  // An extension method is framed under its own name, as the PURGE row shows. No row lists a
  // framed CONNECT: well-formed ones are expected to end in 501 and malformed ones in 400, so
  // neither gets as far as a request record.
  std::string method = "GET";
  std::string target = "/";
  std::string rawPath = "/";
  // The text after the '?', without the '?' itself, and empty when the target has none. Bad
  // escapes are accepted here but not in the path: "/?%zz&a%2" is framed with the query "%zz&a%2",
  // while "/%zz" is refused with 400.
  std::string rawQuery = "";
  // The minor version the request is served as, not always the one sent: the HTTP/1.2 row expects
  // 1. The major version needs no member, because the rows with another major version are refused
  // with 505.
  int versionMinor = 1;
  // The default is right for HTTP/1.1 only. A row for HTTP/1.0 must set this to false unless its
  // Connection field lists keep-alive. When both options are listed close wins, so "keep-alive,
  // close" expects false, and the match is on the whole option, so "closed" changes nothing.
  bool keepAlive = true;
  // True for "100-continue" in any letter case and with trailing whitespace. A longer word that
  // merely starts with it, "100-continue-later", leaves it false and is not an error.
  bool expectsContinue = false;
  // Says whether the head announces a body, not whether body bytes arrived. "Content-Length: 0"
  // gives false, but a chunked request gives true even when its first chunk is the last one, and a
  // body cut short still counts as true.
  bool hasBody = false;
  // Compares member by member, so a member added above is checked in every comparison without
  // further work here. Being defaulted, it also leaves the struct an aggregate, which the
  // designated initializers in the table rely on. Those initializers must follow the declaration
  // order, so moving a member can stop rows from compiling.
  bool operator==(const Framed&) const = default;
};

// How the stream stood once the input was used up or refused. NeedMore covers both a head without
// its blank line, where no request is listed, and a body cut short, where the request is already
// listed because its head was whole. A status goes with Rejected alone. The rows below expect one
// of the first three values.
enum class End { Complete, NeedMore, Rejected, BodyLimited };

// The requests framed, each as `Record` says, and how the stream ended
// (support/parser_runner.h runs the parser to get one).
template <class Record>
struct OutcomeOf {
  // In stream order, which equality takes into account. A request is listed once its head has been
  // read, so one whose body later proves malformed is still here: a bad chunk size after a good
  // chunked head leaves one request and a rejection.
  std::vector<Record> requests;
  // Starts as NeedMore, which fits a stream that has brought nothing yet. ParseCase starts its own
  // end at Complete instead, so a default outcome and a default row do not agree.
  End end = End::NeedMore;
  // Takes part in equality whatever the end is, so it has to stay 0 for the other ends or an
  // otherwise equal outcome will not match its row.
  int status = 0;  // errorStatus() when rejected
  // Comparing two outcomes compares their vectors element by element, so it needs an operator==
  // for Record, as Framed has. The order of requests, their number, the end and the status must
  // all agree.
  bool operator==(const OutcomeOf&) const = default;
};
using Outcome = OutcomeOf<Framed>;

// Found by argument-dependent lookup because it sits in the namespace of Framed, so a test
// framework can print a mismatch without being told about it. The record kRoot prints as {GET '/'
// path='/' query='' 1.1 keep-alive}, and kPostBody ends in "keep-alive body}".
inline std::ostream& operator<<(std::ostream& os, const Framed& f) {
  // Target and path are cut to their first 80 characters, so a very long target does not flood a
  // failure message: 81 characters print as 80 and "...". Two records that differ only past that
  // point therefore print alike though they compare unequal. The query is printed in full. The
  // parentheses round each conditional are needed, because << binds more tightly than ?: does.
  os << "{" << f.method << " '" << (f.target.size() > 80 ? f.target.substr(0, 80) + "..." : f.target)
     << "' path='" << (f.rawPath.size() > 80 ? f.rawPath.substr(0, 80) + "..." : f.rawPath)
     << "' query='" << f.rawQuery << "' 1." << f.versionMinor << (f.keepAlive ? " keep-alive" : " close")
     << (f.expectsContinue ? " expect-100" : "") << (f.hasBody ? " body" : "") << "}";
  return os;
}

// Written for the Framed outcome alone and not as a template, so an OutcomeOf with another record
// type needs a printer of its own. One root request followed by a refusal prints as {GET '/'
// path='/' query='' 1.1 keep-alive} rejected 400.
inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  // The space follows each request, so the end is set off from the last one, and an outcome
  // without requests starts directly with its end.
  for (const Framed& f : o.requests) os << f << " ";
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a value is added to End.
  switch (o.end) {
    case End::Complete: return os << "complete";
    case End::NeedMore: return os << "needs more";
    // The one end that prints its status; for the others a stray nonzero status would make
    // outcomes unequal without showing in the text.
    case End::Rejected: return os << "rejected " << o.status;
    case End::BodyLimited: return os << "body limited";
  }
  // Reached only when end holds a value that is no named enumerator. The requests are then printed
  // without an end, and the function still returns the stream on every path.
  return os;
}

// One row of the table. The rows fill it by position, so the order name, input, requests, end,
// status is fixed by every row and by rejected(). New members belong at the end with a default,
// which leaves the existing rows as they are.
struct ParseCase {
  std::string name;
  // The exact bytes of the stream, which may include NUL, so its length must come from the string
  // and not from a terminator. The NUL row passes a length of 10 to the string constructor for
  // this reason: built from the bare literal, the text would stop after "X: a" and the row would
  // test something else.
  std::string input;
  // Only requests whose heads are accepted before the stream ends. A head that is itself refused
  // is not listed, nor is anything after it.
  std::vector<Framed> requests;
  // Complete by default, so a row that expects success can stop after its requests. A row for an
  // unfinished stream has to name NeedMore.
  End end = End::Complete;
  // Stays 0 unless end is Rejected. The refused rows expect 400, 501 or 505.
  int status = 0;
};

// GoogleTest looks for a function of this name and signature beside the type when it prints a
// parameter. The row then shows as its name; without this, the fallback would dump the bytes of
// the object, as ParseCase has no stream operator.
inline void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Stops after the Host line, with the blank line still to come. A row can append fields and then
// "\r\n" to end the head: kGet + "\r\n" is one whole request, and kGet alone is a stream that
// needs more. Host is already present, so a row that appends another one tests a duplicate, and
// rows about the Host value itself spell out their whole head.
inline const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n";
// Open at the end like kGet, and with no framing field yet, so each row supplies its own
// Content-Length or Transfer-Encoding. It is a std::string so that + can join it to a literal,
// which two literals cannot do.
inline const std::string kPost = "POST / HTTP/1.1\r\nHost: a\r\n";
// Unlike the two prefixes above, this one includes the blank line, so whatever is appended is
// body, starting with a chunk-size line. Appending "5\r\nhello\r\n0\r\n\r\n" gives a five-byte
// chunk and the end of the body. A row that needs another header field has to start from kPost. It
// must stay below kPost, which is initialized first because it is defined first.
inline const std::string kChunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";
// Every member at its default, which is what kGet with its blank line must yield. Changing a
// default in Framed changes the meaning of each row that uses this.
inline const Framed kRoot{};
// Framed holds neither the length nor the bytes of a body, so this one value serves Content-Length
// and chunked rows alike.
inline const Framed kPostBody{.method = "POST", .hasBody = true};

// Builds a row that must be refused with the given status. The last argument lists what was framed
// before the fault, and its default suits a fault in the first head. For a fault in a chunked body
// it has to be {kPostBody}, since that head was accepted. In the last row that uses it, a good
// request, a bad one and another good one expect {kRoot} alone, because nothing is framed after a
// refusal.
inline ParseCase rejected(std::string name, std::string input, int status,
                   std::vector<Framed> before = {}) {
  // Relies on the member order of ParseCase. The parameters are taken by value, so the strings
  // that the rows build with + are moved into the row and not copied.
  return {std::move(name), std::move(input), std::move(before), End::Rejected, status};
}

// Returns a new vector on each call, owned by the caller, so a caller can change its rows without
// affecting another. Take the row "pipelined requests": GET /a has no body, the POST announces 3
// bytes and takes "xyz", and the next byte starts HEAD /c?d. Three records are expected in that
// order, the last split into path "/c" and query "d".
inline std::vector<ParseCase> parseCases() {
  // Accepted and unfinished streams come first, refused ones after them. Many rows work in pairs
  // round a limit: sixteen f digits after zeros, 2^64 - 1, still fit a chunk size, while 1 and
  // sixteen zeros, 2^64, is refused. Malformed syntax takes precedence over 501: "gzip, chunked"
  // expects 501 but "gzip;x, chunked" 400, and a CONNECT without its Host in HTTP/1.1 expects 400.
  // Mind hex escapes when adding rows, as they take in all hex digits that follow: "\x01" "b" is
  // split in two because "\x01b" would be the single byte 0x1b.
  std::vector<ParseCase> c = {
      {"simple GET", "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n",
       {{.target = "/healthz", .rawPath = "/healthz"}}},
      {"leading empty lines ignored", "\r\n\r\n" + kGet + "\r\n", {kRoot}},
      {"head without its blank line needs more", kGet, {}, End::NeedMore},
      {"request line alone needs more", "GET / HTTP/1.1\r\n", {}, End::NeedMore},
      {"HTTP/1.0 closes by default", "GET / HTTP/1.0\r\n\r\n",
       {{.versionMinor = 0, .keepAlive = false}}},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {{.versionMinor = 0}}},
      {"HTTP/1.0 Keep-Alive within a list", "GET / HTTP/1.0\r\nConnection: foo, Keep-Alive\r\n\r\n",
       {{.versionMinor = 0}}},
      {"HTTP/1.1 Connection close", kGet + "Connection: close\r\n\r\n", {{.keepAlive = false}}},
      {"HTTP/1.1 Connection Close", kGet + "Connection: Close\r\n\r\n", {{.keepAlive = false}}},
      {"Connection keep-alive then close", kGet + "Connection: keep-alive, close\r\n\r\n",
       {{.keepAlive = false}}},
      {"Connection close with trailing tab", kGet + "Connection: close\t\r\n\r\n",
       {{.keepAlive = false}}},
      {"Connection closed is not close", kGet + "Connection: closed\r\n\r\n", {kRoot}},
      {"absolute-form with path and query", "GET http://h/healthz?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       {{.target = "http://h/healthz?x=1", .rawPath = "/healthz", .rawQuery = "x=1"}}},
      {"absolute-form without path", "GET http://h HTTP/1.1\r\nHost: h\r\n\r\n",
       {{.target = "http://h"}}},
      {"absolute-form https upper case with query only", "GET HTTPS://h?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       {{.target = "HTTPS://h?x=1", .rawQuery = "x=1"}}},
      {"absolute-form with IPv6 literal and port", "GET http://[::1]:8082/healthz HTTP/1.1\r\nHost: h\r\n\r\n",
       {{.target = "http://[::1]:8082/healthz", .rawPath = "/healthz"}}},
      {"extension method", "PURGE /cache HTTP/1.1\r\nHost: a\r\n\r\n",
       {{.method = "PURGE", .target = "/cache", .rawPath = "/cache"}}},
      {"HTTP/1.2 served as 1.1", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", {kRoot}},
      {"percent escapes kept raw in the path", "GET /%41%2f?q HTTP/1.1\r\nHost: a\r\n\r\n",
       {{.target = "/%41%2f?q", .rawPath = "/%41%2f", .rawQuery = "q"}}},
      {"obs-text in an untracked value", kGet + "X-Name: caf\xc3\xa9\r\n\r\n", {kRoot}},
      {"Content-Length body", kPost + "Content-Length: 5\r\n\r\nhello", {kPostBody}},
      {"Content-Length body cut short", kPost + "Content-Length: 5\r\n\r\nhel", {kPostBody},
       End::NeedMore},
      {"Content-Length zero has no body", kPost + "Content-Length: 0\r\n\r\n", {{.method = "POST"}}},
      {"Content-Length with optional whitespace", kPost + "Content-Length: \t5 \r\n\r\nhello",
       {kPostBody}},
      {"repeated identical Content-Length in a list", kPost + "Content-Length: 5, 5\r\n\r\nhello",
       {kPostBody}},
      {"repeated identical Content-Length lines",
       kPost + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", {kPostBody}},
      {"chunked body with extensions and trailers",
       kChunked + "5;a=b\r\nhello\r\nA;x;y=\"z z\"\r\n0123456789\r\n0;last\r\nTrailer-One: v\r\n"
                  "Content-Length: 9\r\n\r\n" + kGet + "\r\n",
       {kPostBody, kRoot}},
      {"chunked coding name is case-insensitive", kPost + "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
       {kPostBody}},
      {"chunked body cut short", kChunked + "5\r\nhello\r\n", {kPostBody}, End::NeedMore},
      {"chunk size with leading zeros and upper-case hex", kChunked + "000A\r\n0123456789\r\n0\r\n\r\n",
       {kPostBody}},
      {"pipelined requests",
       "GET /a HTTP/1.1\r\nHost: a\r\n\r\n" + kPost + "Content-Length: 3\r\n\r\nxyz" +
           "HEAD /c?d HTTP/1.1\r\nHost: a\r\n\r\n",
       {{.target = "/a", .rawPath = "/a"}, kPostBody,
        {.method = "HEAD", .target = "/c?d", .rawPath = "/c", .rawQuery = "d"}}},
      {"request flags reset between pipelined requests",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx" +
           kGet + "Connection: close\r\n\r\n" + kGet + "\r\n",
       {{.method = "POST", .versionMinor = 0, .expectsContinue = true, .hasBody = true},
        {.keepAlive = false},
        kRoot}},
      {"empty lines between pipelined requests", kGet + "\r\n\r\n\r\n" + kGet + "\r\n", {kRoot, kRoot}},
      {"field names extending tracked ones are untracked",
       kGet + "Content-Lengthy: x\r\nTransfer-Encodings: gzip\r\nHosts: a b\r\n\r\n", {kRoot}},
      {"Host with an IPv6 literal and port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", {kRoot}},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {kRoot}},
      {"Expect 100-continue", kPost + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       {{.method = "POST", .expectsContinue = true, .hasBody = true}}},
      {"Expect 100-Continue any case", kPost + "Expect: 100-Continue \r\nContent-Length: 2\r\n\r\nhi",
       {{.method = "POST", .expectsContinue = true, .hasBody = true}}},
      {"Expect of something else", kGet + "Expect: 100-continue-later\r\n\r\n", {kRoot}},

      {"Host name with a port", "GET / HTTP/1.1\r\nHost: example.com:8082\r\n\r\n", {kRoot}},
      {"Host IPv4 address", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {kRoot}},
      {"Host with an escape and sub-delims", "GET / HTTP/1.1\r\nHost: a%20b!$&'()*+,;=-._~\r\n\r\n",
       {kRoot}},
      {"Host with an empty port", "GET / HTTP/1.1\r\nHost: a:\r\n\r\n", {kRoot}},
      {"Host empty name with a port", "GET / HTTP/1.1\r\nHost: :80\r\n\r\n", {kRoot}},
      {"Host with whitespace around it", "GET / HTTP/1.1\r\nHost: \t a:1 \t\r\n\r\n", {kRoot}},
      {"Host IPvFuture literal", "GET / HTTP/1.1\r\nHost: [v1.x]\r\n\r\n", {kRoot}},
      {"Host IPvFuture literal with port", "GET / HTTP/1.1\r\nHost: [VaF.a:b!~]:1\r\n\r\n", {kRoot}},
      {"Host IPv6 all zeros compressed", "GET / HTTP/1.1\r\nHost: [::]\r\n\r\n", {kRoot}},
      {"Host IPv6 eight groups", "GET / HTTP/1.1\r\nHost: [1:2:3:4:5:6:7:ABCD]\r\n\r\n", {kRoot}},
      {"Host IPv6 trailing compression", "GET / HTTP/1.1\r\nHost: [1:2:3:4:5:6:7::]\r\n\r\n", {kRoot}},
      {"Host IPv6 leading compression seven groups", "GET / HTTP/1.1\r\nHost: [::2:3:4:5:6:7:8]\r\n\r\n",
       {kRoot}},
      {"Host IPv6 inner compression", "GET / HTTP/1.1\r\nHost: [fe80::1:0:ff]:8082\r\n\r\n", {kRoot}},
      {"Host IPv6 with IPv4 tail", "GET / HTTP/1.1\r\nHost: [::ffff:192.168.0.255]\r\n\r\n", {kRoot}},
      {"Host IPv6 six groups and IPv4 tail", "GET / HTTP/1.1\r\nHost: [1:2:3:4:5:6:0.0.0.0]\r\n\r\n",
       {kRoot}},
      {"Host IPv6 five groups compressed and IPv4 tail",
       "GET / HTTP/1.1\r\nHost: [1:2:3:4:5::10.0.0.1]\r\n\r\n", {kRoot}},
      {"absolute-form with IPvFuture literal", "GET http://[v7.h]/ HTTP/1.1\r\nHost: h\r\n\r\n",
       {{.target = "http://[v7.h]/"}}},
      {"chunk size then BWS before the extension", kChunked + "1 ;x=y\r\na\r\n0\r\n\r\n", {kPostBody}},
      {"chunk size then tab before the extension", kChunked + "1\t;x\r\na\r\n0\r\n\r\n", {kPostBody}},
      {"chunk extension with BWS around every part", kChunked + "1 \t; x = y ;\tz\r\na\r\n0 ; q = \"r\"\r\n\r\n",
       {kPostBody}},
      {"chunk extension quoted value with quoted-pairs and obs-text",
       kChunked + "1;a=\"b\\\"c\\\\ \t\xe9\";d\r\na\r\n0\r\n\r\n", {kPostBody}},
      {"chunk extension quoted value then BWS then another", kChunked + "1;a=\"\" ;b\r\na\r\n0\r\n\r\n",
       {kPostBody}},
      {"chunk size of 16 digits", kChunked + "0000000000000001\r\na\r\n0000000000000000\r\n\r\n",
       {kPostBody}},

      // Asterisk form, for a server-wide OPTIONS: framed, the path is "*".
      {"OPTIONS asterisk-form", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
       {{.method = "OPTIONS", .target = "*", .rawPath = "*"}}},
      // Leading zeros do not count towards the significant digits of a chunk size.
      {"chunk size of 17 digits with leading zeros", kChunked + "00000000000000001\r\na\r\n00000000000000000\r\n\r\n",
       {kPostBody}},
      {"chunk size of 16 significant digits after zeros", kChunked + "000ffffffffffffffff\r\n", {kPostBody},
       End::NeedMore},
      // Bytes that RFC 3986 does not allow in a target are framed; the answer
      // (a 301 to the target percent-encoded) is the router's.
      {"disallowed bytes in the path", "GET /a\"<>\\^`{|}[] HTTP/1.1\r\nHost: a\r\n\r\n",
       {{.target = "/a\"<>\\^`{|}[]", .rawPath = "/a\"<>\\^`{|}[]"}}},
      {"disallowed bytes in the query", "GET /healthz?a|b{} HTTP/1.1\r\nHost: a\r\n\r\n",
       {{.target = "/healthz?a|b{}", .rawPath = "/healthz", .rawQuery = "a|b{}"}}},
      {"bad escapes in the query", "GET /?%zz&a%2 HTTP/1.1\r\nHost: a\r\n\r\n",
       {{.target = "/?%zz&a%2", .rawQuery = "%zz&a%2"}}},
      {"disallowed byte in an absolute-form path", "GET http://[::1]/a|b HTTP/1.1\r\nHost: h\r\n\r\n",
       {{.target = "http://[::1]/a|b", .rawPath = "/a|b"}}},

      rejected("missing Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400),
      rejected("two Host fields", kGet + "Host: b\r\n\r\n", 400),
      rejected("two identical Host fields", kGet + "Host: a\r\n\r\n", 400),
      rejected("two Host fields in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400),
      rejected("Host with inner space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400),
      rejected("Host with a non-ASCII byte", "GET / HTTP/1.1\r\nHost: a\x80\r\n\r\n", 400),
      rejected("space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400),
      rejected("obs-fold line", kGet + "X: a\r\n b\r\n\r\n", 400),
      rejected("bare CR in a value", kGet + "X: a\rb\r\n\r\n", 400),
      rejected("bare LF ends a field line", "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", 400),
      rejected("bare LF ends the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n", 400),
      rejected("bare LF ends the head", kGet + "\n", 400),
      rejected("differing Content-Length lines",
               kPost + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400),
      rejected("differing Content-Length in a list", kPost + "Content-Length: 5, 6\r\n\r\nhello!", 400),
      rejected("Content-Length plus 5", kPost + "Content-Length: +5\r\n\r\nhello", 400),
      rejected("Content-Length minus 5", kPost + "Content-Length: -5\r\n\r\n", 400),
      rejected("Content-Length 0x5", kPost + "Content-Length: 0x5\r\n\r\nhello", 400),
      rejected("Content-Length 5a", kPost + "Content-Length: 5a\r\n\r\nhello", 400),
      rejected("Content-Length with inner space", kPost + "Content-Length: 5 5\r\n\r\nhello", 400),
      rejected("Content-Length overflowing", kPost + "Content-Length: " + std::string(30, '9') + "\r\n\r\n",
               400),
      rejected("Content-Length empty", kPost + "Content-Length: \r\n\r\n", 400),
      rejected("Content-Length empty list element", kPost + "Content-Length: 5,\r\n\r\nhello", 400),
      rejected("Transfer-Encoding with Content-Length",
               kPost + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400),
      rejected("Transfer-Encoding in HTTP/1.0",
               "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
      rejected("Transfer-Encoding gzip", kPost + "Transfer-Encoding: gzip\r\n\r\n", 400),
      rejected("Transfer-Encoding chunked then gzip", kPost + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400),
      rejected("Transfer-Encoding chunked twice", kPost + "Transfer-Encoding: chunked, chunked\r\n\r\n", 400),
      rejected("Transfer-Encoding chunked with a parameter", kPost + "Transfer-Encoding: chunked;a=b\r\n\r\n", 400),
      rejected("Transfer-Encoding gzip with a parameter", kPost + "Transfer-Encoding: gzip;a=b\r\n\r\n", 400),
      // Framing that is known but a coding that is not: 501.
      rejected("Transfer-Encoding gzip then chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
               501),
      rejected("Transfer-Encoding foo then chunked", kPost + "Transfer-Encoding: foo, chunked\r\n\r\n", 501),
      rejected("Transfer-Encoding deflate then chunked without space",
               kPost + "Transfer-Encoding: deflate,chunked\r\n\r\n", 501),
      rejected("Transfer-Encoding gzip then chunked on two lines",
               kPost + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501),
      rejected("Transfer-Encoding gzip with a parameter then chunked",
               kPost + "Transfer-Encoding: gzip;x=1, chunked\r\n\r\n", 501),
      rejected("Transfer-Encoding parameters with OWS, BWS and a quoted comma",
               kPost + "Transfer-Encoding: gzip ; x = \"a,\\\"b\" ;y=z , chunked\r\n\r\n", 501),
      rejected("Transfer-Encoding parameter without a value",
               kPost + "Transfer-Encoding: gzip;x, chunked\r\n\r\n", 400),
      rejected("Transfer-Encoding parameter with an empty value",
               kPost + "Transfer-Encoding: gzip;x=, chunked\r\n\r\n", 400),
      rejected("Transfer-Encoding parameter without a coding", kPost + "Transfer-Encoding: ;x=1, chunked\r\n\r\n",
               400),
      rejected("Transfer-Encoding parameter with an unterminated quote",
               kPost + "Transfer-Encoding: gzip;x=\"a, chunked\r\n\r\n", 400),
      rejected("Transfer-Encoding text after a quoted parameter",
               kPost + "Transfer-Encoding: gzip;x=\"a\"b, chunked\r\n\r\n", 400),
      rejected("Transfer-Encoding lone semicolon", kPost + "Transfer-Encoding: gzip;, chunked\r\n\r\n", 400),
      rejected("Transfer-Encoding chunked on two lines",
               kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400),
      rejected("chunk size -1", kChunked + "-1\r\n", 400, {kPostBody}),
      rejected("chunk size 0x5", kChunked + "0x5\r\nhello\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk size with leading space", kChunked + " 5\r\nhello\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk size with trailing space", kChunked + "5 \r\nhello\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk size zz", kChunked + "zz\r\n", 400, {kPostBody}),
      rejected("chunk size empty", kChunked + "\r\nhello\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk size empty before extension", kChunked + ";a\r\nhello\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk size overflowing 17 hex digits", kChunked + "10000000000000000\r\n", 400,
               {kPostBody}),
      rejected("chunk size overflowing all f", kChunked + std::string(17, 'f') + "\r\n", 400, {kPostBody}),
      rejected("Host a:b", "GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", 400),
      rejected("Host lone bracket", "GET / HTTP/1.1\r\nHost: [\r\n\r\n", 400),
      rejected("Host closing bracket inside a name", "GET / HTTP/1.1\r\nHost: a]b\r\n\r\n", 400),
      rejected("Host brackets reversed", "GET / HTTP/1.1\r\nHost: ]:[::\r\n\r\n", 400),
      rejected("Host with two ports", "GET / HTTP/1.1\r\nHost: a:80:90\r\n\r\n", 400),
      rejected("Host unclosed IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400),
      rejected("Host IPv6 literal with a non-numeric port", "GET / HTTP/1.1\r\nHost: [::1]:x\r\n\r\n", 400),
      rejected("Host IPv6 literal followed by a name", "GET / HTTP/1.1\r\nHost: [::1]a\r\n\r\n", 400),
      rejected("Host bracket after a name", "GET / HTTP/1.1\r\nHost: a[::1]\r\n\r\n", 400),
      rejected("Host empty literal", "GET / HTTP/1.1\r\nHost: []\r\n\r\n", 400),
      rejected("Host IPv6 seven groups without compression", "GET / HTTP/1.1\r\nHost: [1:2:3:4:5:6:7]\r\n\r\n",
               400),
      rejected("Host IPv6 nine groups", "GET / HTTP/1.1\r\nHost: [1:2:3:4:5:6:7:8:9]\r\n\r\n", 400),
      rejected("Host IPv6 eight groups and compression", "GET / HTTP/1.1\r\nHost: [1:2:3:4::5:6:7:8]\r\n\r\n",
               400),
      rejected("Host IPv6 two compressions", "GET / HTTP/1.1\r\nHost: [1::2::3]\r\n\r\n", 400),
      rejected("Host IPv6 three colons", "GET / HTTP/1.1\r\nHost: [:::]\r\n\r\n", 400),
      rejected("Host IPv6 lone leading colon", "GET / HTTP/1.1\r\nHost: [:1::]\r\n\r\n", 400),
      rejected("Host IPv6 lone trailing colon", "GET / HTTP/1.1\r\nHost: [1::2:]\r\n\r\n", 400),
      rejected("Host IPv6 group of five digits", "GET / HTTP/1.1\r\nHost: [12345::]\r\n\r\n", 400),
      rejected("Host IPv6 non-hex digit", "GET / HTTP/1.1\r\nHost: [::g]\r\n\r\n", 400),
      rejected("Host IPv6 zone", "GET / HTTP/1.1\r\nHost: [fe80::1%25eth0]\r\n\r\n", 400),
      rejected("Host IPv4 alone in brackets", "GET / HTTP/1.1\r\nHost: [1.2.3.4]\r\n\r\n", 400),
      rejected("Host IPv4 tail of three octets", "GET / HTTP/1.1\r\nHost: [::1.2.3]\r\n\r\n", 400),
      rejected("Host IPv4 tail octet over 255", "GET / HTTP/1.1\r\nHost: [::1.2.3.256]\r\n\r\n", 400),
      rejected("Host IPv4 tail octet with a leading zero", "GET / HTTP/1.1\r\nHost: [::1.02.3.4]\r\n\r\n", 400),
      rejected("Host IPv4 tail of four digits", "GET / HTTP/1.1\r\nHost: [::0255.1.1.1]\r\n\r\n", 400),
      rejected("Host IPv4 tail with hex", "GET / HTTP/1.1\r\nHost: [::a.1.1.1]\r\n\r\n", 400),
      rejected("Host IPv4 tail not last", "GET / HTTP/1.1\r\nHost: [::1.2.3.4:5]\r\n\r\n", 400),
      rejected("Host IPv4 tail after seven groups", "GET / HTTP/1.1\r\nHost: [1:2:3:4:5:6::1.2.3.4]\r\n\r\n",
               400),
      rejected("Host IPvFuture without text", "GET / HTTP/1.1\r\nHost: [v1.]\r\n\r\n", 400),
      rejected("Host IPvFuture without version", "GET / HTTP/1.1\r\nHost: [v.x]\r\n\r\n", 400),
      rejected("Host IPvFuture without dot", "GET / HTTP/1.1\r\nHost: [v1]\r\n\r\n", 400),
      rejected("Host truncated escape", "GET / HTTP/1.1\r\nHost: a%2\r\n\r\n", 400),
      rejected("Host invalid escape", "GET / HTTP/1.1\r\nHost: a%zz\r\n\r\n", 400),
      rejected("Host with userinfo", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400),
      rejected("absolute-form with an unclosed IPv6 literal", "GET http://[::1/ HTTP/1.1\r\nHost: h\r\n\r\n",
               400),
      rejected("absolute-form with an empty host and a port", "GET http://:80/ HTTP/1.1\r\nHost: h\r\n\r\n",
               400),
      rejected("absolute-form with two ports", "GET http://a:80:90/ HTTP/1.1\r\nHost: h\r\n\r\n", 400),
      rejected("chunk extension with an empty name", kChunked + "2;\r\nab\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk extension with an unterminated quoted string", kChunked + "5;a=\"b\r\nhello\r\n0\r\n\r\n",
               400, {kPostBody}),
      rejected("chunk extension with an empty value", kChunked + "1;a=\r\nx\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk extension without a name", kChunked + "1;=b\r\nx\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk extension name with inner space", kChunked + "1;a b\r\nx\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk extension value with inner space", kChunked + "1;a=b c\r\nx\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk extension text after a quoted value", kChunked + "1;a=\"b\"c\r\nx\r\n0\r\n\r\n", 400,
               {kPostBody}),
      rejected("chunk extension name then BWS and line end", kChunked + "1;a \r\nx\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk extension lone semicolon after BWS", kChunked + "1 ;\r\nx\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk extension value with a separator", kChunked + "1;a=b/c\r\nx\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk extension quoted value with a control byte", kChunked + "1;a=\"\x01\"\r\nx\r\n0\r\n\r\n", 400,
               {kPostBody}),
      rejected("chunk extension quoted-pair with CR", kChunked + "1;a=\"b\\\r\nx\"\r\nx\r\n0\r\n\r\n", 400,
               {kPostBody}),
      rejected("chunk size with BWS between digits", kChunked + "1 2\r\nx\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk size of 17 significant digits after zeros", kChunked + "0010000000000000000\r\n", 400,
               {kPostBody}),
      rejected("chunk data without CRLF", kChunked + "5\r\nhelloX\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk data followed by next size", kChunked + "5\r\nhello0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk data with bare LF", kChunked + "5\r\nhello\n0\r\n\r\n", 400, {kPostBody}),
      rejected("chunk extension over 4096 bytes",
               kChunked + "5;" + std::string(4097, 'e') + "\r\nhello\r\n0\r\n\r\n", 400, {kPostBody}),
      rejected("control byte 01 in a value", kGet + "X: a\x01" "b\r\n\r\n", 400),
      rejected("control byte 7f in a value", kGet + "X: a\x7f\r\n\r\n", 400),
      rejected("NUL in a value", kGet + std::string("X: a\0b\r\n\r\n", 10), 400),
      rejected("control byte 01 in the target", "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("control byte 7f in the target", "GET /\x7f HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("non-ASCII byte in the target", "GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("asterisk target with GET", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("asterisk target with a query", "OPTIONS *?a HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("asterisk target with lower-case options", "options * HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("authority-form target with GET", "GET example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n",
               400),
      // CONNECT is valid syntax that the agent does not implement.
      rejected("CONNECT authority-form", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
               501),
      rejected("CONNECT IPv6 literal", "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n", 501),
      rejected("CONNECT in HTTP/1.0 without Host", "CONNECT example.com:443 HTTP/1.0\r\n\r\n", 501),
      rejected("CONNECT without a port", "CONNECT example.com HTTP/1.1\r\nHost: example.com\r\n\r\n", 400),
      rejected("CONNECT to a bad authority", "CONNECT a|b:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("CONNECT without Host in HTTP/1.1", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", 400),
      // CONNECT names a host and port to open a tunnel to, and only that
      // (RFC 9112 3.2.3): any other form of target is a malformed CONNECT.
      rejected("CONNECT to an origin-form target", "CONNECT /healthz HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("CONNECT to the root", "CONNECT / HTTP/1.0\r\n\r\n", 400),
      rejected("CONNECT to an absolute-form target", "CONNECT http://a/healthz HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("CONNECT to an asterisk", "CONNECT * HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("disallowed byte in an absolute-form host", "GET http://a|b/ HTTP/1.1\r\nHost: h\r\n\r\n", 400),
      rejected("bracket in an absolute-form host name", "GET http://a[b]/ HTTP/1.1\r\nHost: h\r\n\r\n", 400),
      rejected("bad escape in the path with a disallowed byte", "GET /|%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("invalid escape %zz in the path", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("truncated escape %4 in the path", "GET /%4 HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("truncated escape %4 before the query", "GET /%4?x HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("invalid escape in an absolute-form path", "GET http://h/%g0 HTTP/1.1\r\nHost: h\r\n\r\n",
               400),
      rejected("absolute-form without a host", "GET http:///healthz HTTP/1.1\r\nHost: h\r\n\r\n", 400),
      rejected("absolute-form with userinfo", "GET http://a@b/healthz HTTP/1.1\r\nHost: h\r\n\r\n", 400),
      rejected("absolute-form with a non-numeric port", "GET http://h:abc/ HTTP/1.1\r\nHost: h\r\n\r\n",
               400),
      rejected("absolute-form with quotes in the host", "GET http://<\"h\">/ HTTP/1.1\r\nHost: h\r\n\r\n",
               400),
      rejected("fragment in the target", "GET /healthz?a#b HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("request line without version", "GET /\r\nHost: a\r\n\r\n", 400),
      rejected("request line with two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("request line in lower case", "get / http/1.1\r\nHost: a\r\n\r\n", 400),
      rejected("version HTTP/1.10", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", 400),
      rejected("version HTTP/11", "GET / HTTP/11\r\nHost: a\r\n\r\n", 400),
      rejected("request line with trailing space", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", 400),
      rejected("field line without colon", kGet + "X-No-Colon\r\n\r\n", 400),
      rejected("empty field name", kGet + ": v\r\n\r\n", 400),
      rejected("version HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505),
      rejected("version HTTP/0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", 505),
      rejected("version HTTP/3.1", "GET / HTTP/3.1\r\nHost: a\r\n\r\n", 505),
      rejected("HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505),
      rejected("nothing framed after a rejection", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n" + kGet + "\r\n", 400),
      rejected("valid request then rejection then valid request",
               kGet + "\r\n" + "GET / HTTP/1.1\r\n\r\n" + kGet + "\r\n", 400, {kRoot}),
  };
  // The accepted counterpart of the row with 4097 bytes: the same five-byte chunk, but with an
  // extension name of 4000 bytes, 96 short of the 4096 which that row names. Without it, a parser
  // that refused long extensions far too early would still pass. End and status are left out, so
  // the row expects Complete and 0.
  c.push_back({"chunk extension of 4000 bytes",
               kChunked + "5;" + std::string(4000, 'e') + "\r\nhello\r\n0\r\n\r\n", {kPostBody}});
  return c;
}

}  // namespace parser_cases
