#include "response_writer.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace http {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Finds the line for `name`; returns its offset in `lines` or npos.
size_t findLine(std::string_view lines, std::string_view name, size_t from = 0) {
  while (from < lines.size()) {
    const size_t colon = lines.find(':', from);
    const size_t end = lines.find("\r\n", colon) + 2;
    if (equalsNoCase(lines.substr(from, colon - from), name)) return from;
    from = end;
  }
  return std::string_view::npos;
}

void appendNumber(std::string& out, size_t n) {
  char digits[24];
  const auto res = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, res.ptr);
}

}  // namespace

thread_local std::string spareHeaderBuffer;

Header::Header() {
  lines_.swap(spareHeaderBuffer);
  lines_.clear();
}

Header::~Header() {
  if (lines_.capacity() > spareHeaderBuffer.capacity()) lines_.swap(spareHeaderBuffer);
}

bool Header::set(std::string_view name, std::string_view value) {
  static constexpr auto kBadInName = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view(":\r\n \t\0", 6)) t[static_cast<uint8_t>(c)] = true;
    return t;
  }();
  bool bad = name.empty();
  for (char c : name) bad |= kBadInName[static_cast<uint8_t>(c)];
  for (char c : value) bad |= c == '\r' || c == '\n' || c == '\0';
  if (bad) return false;
  if (!lines_.empty()) del(name);
  const size_t start = lines_.size();
  lines_.resize(start + name.size() + value.size() + 4);
  char* out = lines_.data() + start;
  bool startOfWord = true;
  for (char c : name) {
    *out++ = startOfWord ? upper(c) : lower(c);
    startOfWord = c == '-';
  }
  *out++ = ':';
  *out++ = ' ';
  std::memcpy(out, value.data(), value.size());
  out += value.size();
  *out++ = '\r';
  *out = '\n';
  // Only a name that starts like one of Date, Content-Length,
  // Transfer-Encoding or Connection can be one.
  const char first = lower(name[0]);
  if (first == 'd' || first == 'c' || first == 't') {
    for (std::string_view framing : {"Date", "Content-Length", "Transfer-Encoding", "Connection"}) {
      if (equalsNoCase(name, framing)) framingFields_ = true;
    }
  }
  return true;
}

std::string_view Header::get(std::string_view name) const {
  const std::string_view lines = lines_;
  const size_t at = findLine(lines, name);
  if (at == std::string_view::npos) return {};
  const size_t start = at + name.size() + 2;
  return lines.substr(start, lines.find("\r\n", start) - start);
}

bool Header::has(std::string_view name) const {
  return findLine(lines_, name) != std::string_view::npos;
}

void Header::del(std::string_view name) {
  size_t at;
  while ((at = findLine(lines_, name)) != std::string_view::npos) {
    lines_.erase(at, lines_.find("\r\n", at) + 2 - at);
  }
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string_view httpDate() {
  thread_local time_t cachedSecond = -1;
  thread_local char text[32];
  thread_local size_t length = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cachedSecond) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm t{};
    gmtime_r(&now.tv_sec, &t);
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon],
                                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    length = n > 0 ? static_cast<size_t>(n) : 0;
    cachedSecond = now.tv_sec;
  }
  return {text, length};
}

void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

bool ResponseWriter::bodyAllowed() const {
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

size_t ResponseWriter::write(std::string_view data) {
  writeHeader(200);
  if (!bodyAllowed()) return 0;
  if (!headWritten_) {
    if (buffered_ + data.size() <= kBufferSize) {
      std::memcpy(buffer_ + buffered_, data.data(), data.size());
      buffered_ += data.size();
      return data.size();
    }
    // Too long to hold back: commit the head without a length and stream.
    writeHead(false, 0);
    writeChunk(std::string_view(buffer_, buffered_));
    buffered_ = 0;
  }
  writeChunk(data);
  return data.size();
}

void ResponseWriter::writeChunk(std::string_view data) {
  if (request_.headMethod || data.empty()) return;
  if (!chunked_) {
    out_.append(data);
    return;
  }
  char size[20];
  const auto res = std::to_chars(size, size + sizeof size, data.size(), 16);
  out_.append(size, res.ptr).append("\r\n").append(data).append("\r\n");
}

void ResponseWriter::writeHead(bool knownLength, size_t contentLength) {
  headWritten_ = true;
  // Framing is the server's alone: a handler's own idea of it could only
  // disagree with the bytes actually sent.
  const bool handlerDate = !header_.noFramingFields() && header_.has("Date");
  if (!header_.noFramingFields()) {
    header_.del("Content-Length");
    header_.del("Transfer-Encoding");
    header_.del("Connection");
  }
  if (!knownLength) {
    // HTTP/1.0 has no chunked coding: the end of the body is the close.
    if (request_.versionMinor == 0) {
      request_.keepAlive = false;
    } else {
      chunked_ = true;
    }
  }
  out_.append("HTTP/1.1 ");
  appendNumber(out_, static_cast<size_t>(status_));
  out_.push_back(' ');
  out_.append(statusText(status_)).append("\r\n");
  out_.append(header_.wireText());
  if (!handlerDate) out_.append("Date: ").append(httpDate()).append("\r\n");
  if (knownLength) {
    if (bodyAllowed()) {
      out_.append("Content-Length: ");
      appendNumber(out_, contentLength);
      out_.append("\r\n");
    }
  } else if (chunked_) {
    out_.append("Transfer-Encoding: chunked\r\n");
  }
  if (!request_.keepAlive) {
    out_.append("Connection: close\r\n");
  } else if (request_.versionMinor == 0) {
    out_.append("Connection: keep-alive\r\n");
  }
  out_.append("\r\n");
}

bool ResponseWriter::finish() {
  writeHeader(200);
  if (!headWritten_) {
    writeHead(true, buffered_);
    if (!request_.headMethod) out_.append(buffer_, buffered_);
  } else if (chunked_ && !request_.headMethod) {
    out_.append("0\r\n\r\n");
  }
  return request_.keepAlive;
}

void writeErrorAnswer(std::string& out, int status, bool headMethod) {
  ResponseWriter w(out, {.versionMinor = 1, .headMethod = headMethod, .keepAlive = false});
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  std::string body;
  appendNumber(body, static_cast<size_t>(status));
  body.push_back(' ');
  body.append(statusText(status));
  w.write(body);
  w.finish();
}

}  // namespace http
