#pragma once

// What the tests know of the agent's answers, written once for the unit
// tests, the end-to-end tests and the connection fuzzer: the reason phrases,
// the HTTP-date, a Date normaliser for byte comparisons, and a strict reader
// of one answer. It depends on nothing in src/, so that it judges the server
// rather than repeating it.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

// The reason phrase the agent sends with each status it can send; "" for any other.
inline std::string_view reasonPhrase(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"},          {301, "Moved Permanently"},
      {400, "Bad Request"}, {404, "Not Found"},
      {414, "URI Too Long"}, {431, "Request Header Fields Too Large"},
      {501, "Not Implemented"}, {503, "Service Unavailable"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return "";
}

// "Sun, 06 Nov 1994 08:49:37 GMT": fixed-width fields, English names, a real
// date, and a day name that matches it.
inline bool isHttpDate(std::string_view d) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // '0' stands for a digit, 'N' for a letter of a name checked below.
  static constexpr std::string_view kShape = "NNN, 00 NNN 0000 00:00:00 GMT";
  if (d.size() != kShape.size()) return false;
  for (size_t i = 0; i < d.size(); ++i) {
    if (kShape[i] == '0' ? d[i] < '0' || d[i] > '9' : kShape[i] != 'N' && d[i] != kShape[i]) return false;
  }
  const auto num = [&](size_t at, size_t len) {
    int n = 0;
    for (size_t i = at; i < at + len; ++i) n = n * 10 + (d[i] - '0');
    return n;
  };
  int wday = -1, mon = -1;
  for (int i = 0; i < 7; ++i) {
    if (d.substr(0, 3) == kDays[i]) wday = i;
  }
  for (int i = 0; i < 12; ++i) {
    if (d.substr(8, 3) == kMonths[i]) mon = i;
  }
  if (wday < 0 || mon < 0) return false;
  std::tm t{};
  t.tm_mday = num(5, 2);
  t.tm_mon = mon;
  t.tm_year = num(12, 4) - 1900;
  t.tm_hour = num(17, 2);
  t.tm_min = num(20, 2);
  t.tm_sec = num(23, 2);
  if (t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60) return false;
  const time_t when = timegm(&t);
  std::tm back{};
  gmtime_r(&when, &back);
  return back.tm_mday == num(5, 2) && back.tm_wday == wday;
}

// Answers carry the current time: each Date value that is an HTTP-date
// becomes "<d>", so that expected bytes can be written out in full. A
// malformed one is left as it is, so that the comparison shows it.
inline std::string normaliseDate(std::string_view wire) {
  static constexpr std::string_view kField = "\r\nDate: ";
  std::string out;
  size_t from = 0;
  for (size_t at; (at = wire.find(kField, from)) != std::string_view::npos;) {
    const size_t value = at + kField.size();
    const size_t end = wire.find("\r\n", value);
    if (end == std::string_view::npos) break;
    out.append(wire.substr(from, value - from));
    out.append(isHttpDate(wire.substr(value, end - value)) ? "<d>" : wire.substr(value, end - value));
    from = end;
  }
  out.append(wire.substr(from));
  return out;
}

inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// One answer as read off the wire.
struct Answer {
  std::string raw;         // every byte of it
  std::string statusLine;  // without its CRLF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent
  std::string body;        // de-chunked
  bool chunked = false;
  bool hasLength = false;

  // The field's value (names compare case-insensitively), or nullptr.
  const std::string* get(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (equalsNoCase(n, name)) return &v;
    }
    return nullptr;
  }
  // How many times the field is sent.
  size_t count(std::string_view name) const {
    size_t n = 0;
    for (const auto& field : fields) n += equalsNoCase(field.first, name) ? 1 : 0;
    return n;
  }
};

enum class ReadStatus { Complete, NeedMore, Malformed };

struct ReadOutcome {
  ReadStatus status = ReadStatus::Complete;
  size_t used = 0;    // bytes of the wire the answer took, when Complete
  std::string error;  // what is wrong or missing, otherwise
};

namespace detail {

inline bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Cursor {
 public:
  Cursor(std::string_view wire, bool ended) : wire_(wire), ended_(ended) {}

  // The next line, without its CRLF; false when it is not all there yet or malformed.
  bool line(std::string_view& out) {
    const size_t end = wire_.find("\r\n", pos_);
    if (end == std::string_view::npos) return more("a line without its CRLF");
    out = wire_.substr(pos_, end - pos_);
    if (out.find_first_of("\r\n") != std::string_view::npos) return bad("a bare CR or LF in a line");
    pos_ = end + 2;
    return true;
  }
  bool take(size_t n, std::string_view& out) {
    if (wire_.size() - pos_ < n) return more("a body cut short");
    out = wire_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  std::string_view rest() {
    const std::string_view r = wire_.substr(pos_);
    pos_ = wire_.size();
    return r;
  }
  bool ended() const { return ended_; }
  bool more(std::string_view what) {
    outcome.status = ended_ ? ReadStatus::Malformed : ReadStatus::NeedMore;
    outcome.error = std::string(what) + (ended_ ? " at the end of the stream" : "");
    return false;
  }
  bool bad(std::string what) {
    outcome.status = ReadStatus::Malformed;
    outcome.error = std::move(what);
    return false;
  }
  size_t pos() const { return pos_; }

  ReadOutcome outcome;

 private:
  std::string_view wire_;
  bool ended_;
  size_t pos_ = 0;
};

// The status line and the header block.
inline bool readHead(Cursor& in, Answer& a) {
  std::string_view status;
  if (!in.line(status)) return false;
  if (status.size() < 13 || status.substr(0, 9) != "HTTP/1.1 " || status[12] != ' ') {
    return in.bad("a status line not \"HTTP/1.1 NNN reason\"");
  }
  for (size_t i = 9; i < 12; ++i) {
    if (status[i] < '0' || status[i] > '9') return in.bad("a status code not three digits");
  }
  a.statusLine = std::string(status);
  a.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  if (reasonPhrase(a.status).empty() || status.substr(13) != reasonPhrase(a.status)) {
    return in.bad("status " + std::to_string(a.status) + " with reason \"" + std::string(status.substr(13)) + "\"");
  }
  for (;;) {
    std::string_view f;
    if (!in.line(f)) return false;
    if (f.empty()) return true;
    const size_t colon = f.find(':');
    if (colon == std::string_view::npos || colon == 0) return in.bad("a field line without a name and colon");
    for (char c : f.substr(0, colon)) {
      if (!isTokenChar(c)) return in.bad("a field name that is not a token");
    }
    if (f.size() <= colon + 1 || f[colon + 1] != ' ') return in.bad("a field without \": \"");
    const std::string_view value = f.substr(colon + 2);
    for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7f) return in.bad("a control character in a field value");
    }
    const std::string name(f.substr(0, colon));
    if (a.get(name) != nullptr) return in.bad("field " + name + " twice");
    a.fields.emplace_back(name, std::string(value));
  }
}

// A chunked body: sizes in lowercase or uppercase hex without leading zeros,
// no extensions, no trailers.
inline bool readChunks(Cursor& in, Answer& a) {
  for (;;) {
    std::string_view size;
    if (!in.line(size)) return false;
    if (size.empty() || size.size() > 8 || (size != "0" && size[0] == '0')) return in.bad("a malformed chunk size");
    size_t chunk = 0;
    for (char c : size) {
      if (hexDigit(c) < 0) return in.bad("a malformed chunk size");
      chunk = chunk * 16 + static_cast<size_t>(hexDigit(c));
    }
    if (chunk == 0) {
      std::string_view end;
      if (!in.line(end)) return false;
      return end.empty() || in.bad("a trailer after the last chunk");
    }
    std::string_view data, crlf;
    if (!in.take(chunk, data) || !in.take(2, crlf)) return false;
    if (crlf != "\r\n") return in.bad("a chunk without its CRLF");
    a.body.append(data);
  }
}

}  // namespace detail

// Reads one answer strictly from the front of `wire`: an HTTP/1.1 status line
// with the reason phrase of its status, fields written "Name: value" once
// each, a valid Date, and Content-Length or chunked framing (not both); with
// neither, the body runs to the end of the stream. `head`: the request was
// HEAD, so no body follows whatever the framing fields say. `ended`: the
// peer has closed, so `wire` is all there is.
inline ReadOutcome readAnswer(std::string_view wire, bool head, bool ended, Answer& a) {
  a = Answer{};
  detail::Cursor in(wire, ended);
  if (!detail::readHead(in, a)) return in.outcome;
  const std::string* date = a.get("Date");
  if (date == nullptr || !isHttpDate(*date)) return {ReadStatus::Malformed, 0, "no Date, or not an HTTP-date"};
  const std::string* length = a.get("Content-Length");
  const std::string* te = a.get("Transfer-Encoding");
  if (length && te) return {ReadStatus::Malformed, 0, "both Content-Length and Transfer-Encoding"};
  if (te && *te != "chunked") return {ReadStatus::Malformed, 0, "Transfer-Encoding other than chunked"};
  a.chunked = te != nullptr;
  size_t n = 0;
  if (length) {
    if (length->empty() || length->size() >= 10) return {ReadStatus::Malformed, 0, "a malformed Content-Length"};
    for (char c : *length) {
      if (c < '0' || c > '9') return {ReadStatus::Malformed, 0, "a malformed Content-Length"};
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    a.hasLength = true;
  }
  if (head) {
    // nothing follows the header block
  } else if (a.hasLength) {
    std::string_view body;
    if (!in.take(n, body)) return in.outcome;
    a.body = std::string(body);
  } else if (a.chunked) {
    if (!detail::readChunks(in, a)) return in.outcome;
  } else if (!ended) {
    return {ReadStatus::NeedMore, 0, "a body that ends with the connection"};
  } else {
    a.body = std::string(in.rest());
  }
  a.raw = std::string(wire.substr(0, in.pos()));
  return {ReadStatus::Complete, in.pos(), ""};
}

}  // namespace test_support
