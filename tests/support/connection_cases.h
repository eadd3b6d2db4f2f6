/*
 * Builds HTTP request streams and the exact bytes expected in return, and pairs them in a table.
 * Small helpers write the requests and the answers; connCases joins them, so a pipelined row's
 * expected text is its answers put together in request order. Comparison is byte for byte with
 * each date written as "<d>", so real output has to be normalised the same way first. Rows about
 * body size depend on the connection's discard budget, partly through chunk sizes written out by
 * hand.
 */
#pragma once

// The connection's table of named cases: each byte stream with the answers
// it must get (Dates normalised) through the tests' route table, and how the
// connection ends. The connection's unit test runs every row whole, byte by
// byte and split at every offset; fuzz/seeds/make_seeds writes the rows as the
// connection fuzzer's seeds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.h"
#include "http/response_writer.h"
#include "support/http_answers.h"
#include "support/test_router.h"

namespace connection_cases {

using http::Connection;

inline constexpr size_t kNoLimit = SIZE_MAX;
// Taken from the connection, so the Content-Length rows follow a change of the budget. The chunked
// rows do not: their hex sizes 40000 and 40001 fit only a budget of 0x40000 (262144) bytes and
// have to be changed with it.
inline constexpr size_t kBudget = Connection::kMaxDiscardBytes;

// The echo handler's answer; `connection` is "", "close" or "keep-alive".
inline std::string echo(std::string_view method, std::string_view target, std::string_view connection = "") {
  // Built even for HEAD, whose answer gives the length of the body it leaves out.
  const std::string body = test_support::echoBody(method, target);
  std::string a = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <d>\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n";
  // The place of this field matters: the comparison is of bytes, so Connection has to come after
  // Content-Length.
  if (!connection.empty()) a += "Connection: " + std::string(connection) + "\r\n";
  a += "\r\n";
  if (method != "HEAD") a += body;
  return a;
}

// Uses the server's own writer, so the rows show which status is answered, how often and whether
// with a body, but cannot show that the writer's text is right.
inline std::string errorAnswer(int status, bool head = false) {
  std::string out;
  http::writeErrorAnswer(out, status, head);
  return test_support::normaliseDate(out);
}

// Written out in full, unlike the other error answers. The Content-Length of 19 counts the final
// newline, so it changes with the text.
inline const std::string k404 =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <d>\r\nContent-Length: 19\r\n\r\n"
    "404 page not found\n";

// `fields` holds whole lines, each with its own CRLF; the last CRLF added here is the empty line
// that ends the header block. A field without its CRLF would swallow that end and leave the
// request incomplete.
inline std::string get(std::string_view target, std::string_view fields = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n" + std::string(fields) + "\r\n";
}

// Content-Length is counted from the body, so "abc" gives 3 and the request is always complete.
// Rows that need a wrong, missing or separate length write their header block by hand.
inline std::string post(std::string_view target, std::string_view body, std::string_view fields = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n" + std::string(fields) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The rows fill this by position, so the order of the fields is part of the table, and a new field
// belongs at the end with a default. A row that sets `closing` must also give `consumed`, if only
// as nullopt.
struct ConnCase {
  std::string name;
  std::string input;
  std::string want;
  // Input that is still incomplete counts as taken too: the rows that wait expect no answer, yet
  // all their bytes consumed.
  std::optional<size_t> consumed = std::nullopt;  // bytes onData takes; all of the input when absent
  bool closing = false;
  // Set in the rows that close on a rejected request or before a body has been read to its end.
  // Rows that close after a whole request leave it false, even with another request behind it.
  bool peerMaySend = false;
  bool consumedUnchecked = false;  // where a rejected stream stops is not part of the contract
};

// gtest finds this through the namespace of ConnCase, so it has to stay beside the type. Without
// it a failing row would be shown as the raw bytes of the object.
inline void PrintTo(const ConnCase& c, std::ostream* os) { *os << c.name; }

inline std::vector<ConnCase> connCases() {
  const std::string budgetBody(kBudget, 'b');
  const std::string overBody(kBudget + 1, 'b');
  // Kept apart from the body so that the row can work out where reading stops: the header block
  // plus kBudget bytes, with the body's last byte and the next request left untaken.
  const std::string overHead =
      "POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kBudget + 1) + "\r\n\r\n";
  // A whole request, which the row cuts by one byte: the header promises 3 bytes and only "ab"
  // arrives.
  const std::string shortBody = post("/healthz", "abc");
  const std::string chunkedHead =
      "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The budget counts content, not chunk framing.
  const std::string exactChunk = "40000\r\n" + std::string(0x40000, 'c') + "\r\n0\r\n\r\n";
  // One chunk of 0x40001 = 262145 bytes, one over the budget. Its size line "40001\r\n" is 7 bytes
  // long, hence the 7 in that row's `consumed`: header block, size line, then kBudget bytes of
  // content.
  const std::string overChunk = "40001\r\n" + std::string(0x40001, 'c') + "\r\n0\r\n\r\n";
  // Promises 10 bytes that one row never sends and another sends anyway. Both expect the final
  // answer at once and a close, with nothing taken past the header block, since the server cannot
  // know whether the bytes that follow are the body or a new request.
  const std::string expectHead =
      "POST /healthz HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n";
  // A named string, like http10 below, so that its size can serve as `consumed`: the request
  // pipelined behind it must be neither taken nor answered.
  const std::string closeReq = get("/healthz", "Connection: close\r\n");
  const std::string http10 = "GET /healthz HTTP/1.0\r\n\r\n";
  // The space inside the Host value is what gets this request rejected with 400; the rest is well
  // formed.
  const std::string badHost = "GET /healthz HTTP/1.1\r\nHost: a b\r\n\r\n";

  // Many rows end with a request for /healthz?n=2 as a probe. Its answer in `want` shows that the
  // connection went on and found the exact end of the body before it; its absence shows that the
  // connection stopped. The chunk sizes are hex: bb8 is the 3000 bytes of /big, and 3e8 is 1000.
  return {
      {"single request", get("/healthz"), echo("GET", "/healthz")},
      {"pipelined requests answered in order",
       get("/healthz?n=1") + "HEAD /healthz?n=2 HTTP/1.1\r\nHost: a\r\n\r\n" + post("/healthz?n=3", "abc") +
           get("/nope"),
       echo("GET", "/healthz?n=1") + echo("HEAD", "/healthz?n=2") + echo("POST", "/healthz?n=3") + k404},
      {"leading empty line before a request", "\r\n" + get("/healthz"), echo("GET", "/healthz")},
      {"incomplete request waits", "GET /healthz HTTP/1.1\r\nHost: a\r\n", ""},
      {"incomplete body waits", shortBody.substr(0, shortBody.size() - 1), ""},
      {"percent-encoded path routed decoded", get("/heal%74hz"), echo("GET", "/heal%74hz")},
      {"unclean path redirected", get("//healthz?x=1"),
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /healthz?x=1\r\nDate: <d>\r\nContent-Length: 0\r\n\r\n"},
      {"absolute-form routed by its path", get("http://h/healthz?x=1"), echo("GET", "http://h/healthz?x=1")},
      {"long answer chunked then the next request", get("/big") + get("/healthz"),
       "HTTP/1.1 200 OK\r\nDate: <d>\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + std::string(3000, 'x') +
           "\r\n0\r\n\r\n" + echo("GET", "/healthz")},
      {"Connection close ends the stream", closeReq + get("/healthz?n=2"), echo("GET", "/healthz", "close"),
       closeReq.size(), true, false},
      {"HTTP/1.0 ends the stream", http10 + get("/healthz?n=2"), echo("GET", "/healthz", "close"),
       http10.size(), true, false},
      {"HTTP/1.0 keep-alive goes on",
       "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get("/healthz?n=2"),
       echo("GET", "/healthz", "keep-alive") + echo("GET", "/healthz?n=2")},
      {"rejected request answered once", badHost + get("/healthz"), errorAnswer(400), std::nullopt, true,
       true, true},
      {"rejection after a valid request", get("/healthz") + badHost + get("/healthz?n=2"),
       echo("GET", "/healthz") + errorAnswer(400), std::nullopt, true, true, true},
      {"rejected HEAD answered without body", "HEAD /healthz HTTP/1.1\r\nHost: a b\r\n\r\n",
       errorAnswer(400, true), std::nullopt, true, true, true},
      {"unsupported version", "GET /healthz HTTP/2.0\r\nHost: a\r\n\r\n", errorAnswer(505), std::nullopt,
       true, true, true},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", errorAnswer(505), std::nullopt, true, true,
       true},
      {"body of exactly the discard budget", post("/healthz", budgetBody) + get("/healthz?n=2"),
       echo("POST", "/healthz") + echo("GET", "/healthz?n=2")},
      {"body one byte over the discard budget", overHead + overBody + get("/healthz?n=2"),
       echo("POST", "/healthz", "close"), overHead.size() + kBudget, true, true},
      {"chunked body within the budget",
       chunkedHead + "3e8;x=y\r\n" + std::string(1000, 'c') + "\r\n0\r\nT: v\r\n\r\n" + get("/healthz?n=2"),
       echo("POST", "/healthz") + echo("GET", "/healthz?n=2")},
      {"chunked body of exactly the budget", chunkedHead + exactChunk + get("/healthz?n=2"),
       echo("POST", "/healthz") + echo("GET", "/healthz?n=2")},
      {"chunked body over the budget", chunkedHead + overChunk + get("/healthz?n=2"),
       echo("POST", "/healthz", "close"), chunkedHead.size() + 7 + kBudget, true, true},
      {"Expect 100-continue without the body answered at once", expectHead,
       echo("POST", "/healthz", "close"), expectHead.size(), true, true},
      {"Expect 100-continue with the body sent anyway", expectHead + "0123456789" + get("/healthz?n=2"),
       echo("POST", "/healthz", "close"), expectHead.size(), true, true},
      {"Expect in HTTP/1.0 ignored",
       "POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi" +
           get("/healthz?n=2"),
       echo("POST", "/healthz", "keep-alive") + echo("GET", "/healthz?n=2")},
      {"Expect on a bodyless request ignored", get("/healthz", "Expect: 100-continue\r\n") + get("/healthz?n=2"),
       echo("GET", "/healthz") + echo("GET", "/healthz?n=2")},
  };
}

}  // namespace connection_cases
