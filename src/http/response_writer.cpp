/*
 * Builds an HTTP answer at the end of a caller's string. Header edits its lines as wire text
 * directly in that string, while ResponseWriter holds body bytes in its own buffer. The head is
 * written once, either by finish with a known length or by the first write that overflows the
 * buffer; after that the table is frozen and body bytes go straight to the string. Calling finish
 * comes last, as it emits a held-back answer or the closing chunk.
 */
#include "response_writer.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "bytes.h"

namespace http {
namespace {

char* put(char* at, std::string_view s) {
  if (!s.empty()) std::memcpy(at, s.data(), s.size());  // an empty view may hold no pointer
  return at + s.size();
}

// Finds the line for `name`; returns its offset in `lines` or npos.
size_t findLine(std::string_view lines, std::string_view name, size_t from = 0) {
  // `from` must be the start of a line. While the table is open each line has a colon and ends in
  // CRLF, and values hold no CR or LF, so both searches succeed.
  while (from < lines.size()) {
    const size_t colon = lines.find(':', from);
    const size_t end = lines.find("\r\n", colon) + 2;
    if (bytes::equalsNoCase(lines.substr(from, colon - from), name)) return from;
    from = end;
  }
  return std::string_view::npos;
}

}  // namespace

bool Header::set(std::string_view name, std::string_view value) {
  if (written_ || !bytes::isToken(name) || !bytes::isFieldValue(value)) return false;
  if (out_.size() > start_) del(name);
  const size_t at = out_.size();
  out_.resize(at + name.size() + value.size() + 4);
  char* const line = out_.data() + at;
  writeCanonicalName(line, name);
  // The comparison is case-sensitive, so it must run on the canonical name just written.
  if (isFramingField({line, name.size()})) framingFields_ = true;
  char* p = put(line + name.size(), ": ");
  p = put(p, value);
  put(p, "\r\n");
  return true;
}

// The view points into the output buffer, so a later set or del can invalidate it.
std::string_view Header::get(std::string_view name) const {
  const std::string_view lines = wireText();
  const size_t at = findLine(lines, name);
  if (at == std::string_view::npos) return {};
  const size_t start = at + name.size() + 2;
  return lines.substr(start, lines.find("\r\n", start) - start);
}

bool Header::has(std::string_view name) const {
  return findLine(wireText(), name) != std::string_view::npos;
}

void Header::del(std::string_view name) {
  if (written_) return;
  size_t at = 0;
  while ((at = findLine(wireText(), name, at)) != std::string_view::npos) {
    // The following line slides down to offset `at`, so the search resumes there without skipping
    // one.
    out_.erase(start_ + at, wireText().find("\r\n", at) + 2 - at);
  }
}

std::string_view statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

namespace {
// The second that httpDate's text was built for; -1 means none yet, so the first call formats.
thread_local time_t cachedSecond = -1;
}  // namespace

uint32_t lastDateSecond() { return cachedSecond < 0 ? 0 : static_cast<uint32_t>(cachedSecond); }

uint32_t coarseSecondNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<uint32_t>(now.tv_sec);
}

std::string_view httpDate() {
  thread_local char text[32];
  thread_local size_t length = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // Tested for inequality, so a clock set back rebuilds the text too.
  if (now.tv_sec != cachedSecond) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm t{};
    gmtime_r(&now.tv_sec, &t);
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon],
                                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    // snprintf returns the length it wanted, which can exceed the buffer; a four-digit year gives
    // 29.
    length = n > 0 ? std::min(static_cast<size_t>(n), sizeof text - 1) : 0;
    cachedSecond = now.tv_sec;
  }
  return {text, length};
}

size_t ResponseWriter::write(std::string_view data) {
  // Status 0 counts as allowing no body, so it must be settled before bodyAllowed is asked.
  writeHeader(200);
  if (!bodyAllowed()) return 0;
  if (!headWritten_) {
    // With 2000 bytes held, 48 more still fit; 49 commit the head.
    if (buffered_ + data.size() <= kBufferSize) {
      std::memcpy(buffer_ + buffered_, data.data(), data.size());
      buffered_ += data.size();
      return data.size();
    }
    // Too long to hold back: commit the head without a length and stream.
    writeHead(false, {});
    writeChunk(std::string_view(buffer_, buffered_));
    buffered_ = 0;
  }
  writeChunk(data);
  return data.size();
}

void ResponseWriter::writeChunk(std::string_view data) {
  // A chunk of size zero would end the body, so empty data writes nothing.
  if (framing_.headMethod || data.empty()) return;
  if (!chunked_) {
    out_.append(data);
    return;
  }
  // The size is in hexadecimal: 5000 bytes are announced as "1388".
  char size[20];
  const auto res = std::to_chars(size, size + sizeof size, data.size(), 16);
  out_.append(size, res.ptr).append("\r\n").append(data).append("\r\n");
}

void ResponseWriter::writeHead(bool knownLength, std::string_view body) {
  headWritten_ = true;
  // Framing is the server's alone: a handler's own idea of it could only
  // disagree with the bytes actually sent.
  bool handlerDate = false;
  // Skips four table scans in the usual case. A handler's Date survives and replaces the server's.
  if (!header_.noFramingFields()) {
    handlerDate = header_.has("Date");
    header_.del("Content-Length");
    header_.del("Transfer-Encoding");
    header_.del("Connection");
  }
  // Must follow the deletions, since del does nothing once this is set.
  header_.written_ = true;
  if (!knownLength) {
    // HTTP/1.0 has no chunked coding: the end of the body is the close.
    if (framing_.versionMinor == 0) {
      framing_.keepAlive = false;
    } else {
      chunked_ = true;
    }
  }
  // Taken before the body is dropped, so a HEAD answer still reports the length.
  const size_t contentLength = body.size();
  if (framing_.headMethod) body = {};

  // The answer is built in place with one resize: the handler's lines move
  // up to make room for the status line in front of them; the server's own
  // fields, the blank line and the body follow them.
  char code[12];
  const size_t codeSize = static_cast<size_t>(std::to_chars(code, code + sizeof code, status_).ptr - code);
  const std::string_view reason = statusText(status_);
  // For 404: 9 for "HTTP/1.1 ", 3 digits, a space, 9 for "Not Found" and CRLF make 24.
  const size_t statusLineSize = 9 + codeSize + 1 + reason.size() + 2;
  // Date, Content-Length (up to 20 digits) and Connection: keep-alive, then CRLF.
  constexpr size_t kMaxServerFields = 6 + 32 + 2 + 16 + 20 + 2 + 24 + 2;
  const size_t start = header_.start_;
  const size_t lines = out_.size() - start;
  // Sized to an upper bound and trimmed at the end; `head` is taken afterwards because resizing
  // may reallocate.
  out_.resize(start + statusLineSize + lines + kMaxServerFields + body.size());
  char* const head = out_.data() + start;
  // The ranges can overlap, and the lines must move before the status line overwrites them.
  std::memmove(head + statusLineSize, head, lines);
  char* p = put(head, "HTTP/1.1 ");
  p = put(p, {code, codeSize});
  *p++ = ' ';
  // Adding `lines` steps over the handler's fields already in place.
  p = put(put(p, reason), "\r\n") + lines;
  if (!handlerDate) p = put(put(put(p, "Date: "), httpDate()), "\r\n");
  if (knownLength) {
    if (bodyAllowed()) {
      p = put(p, "Content-Length: ");
      p = std::to_chars(p, p + 20, contentLength).ptr;
      p = put(p, "\r\n");
    }
  } else if (chunked_) {
    p = put(p, "Transfer-Encoding: chunked\r\n");
  }
  if (!framing_.keepAlive) {
    p = put(p, "Connection: close\r\n");
  } else if (framing_.versionMinor == 0) {
    // HTTP/1.1 connections persist by default, so only an HTTP/1.0 client needs telling.
    p = put(p, "Connection: keep-alive\r\n");
  }
  p = put(p, "\r\n");
  p = put(p, body);
  out_.resize(static_cast<size_t>(p - out_.data()));
}

bool ResponseWriter::finish() {
  writeHeader(200);
  if (!headWritten_) {
    writeHead(true, std::string_view(buffer_, buffered_));
  } else if (chunked_ && !framing_.headMethod) {
    out_.append("0\r\n\r\n");
  }
  // Read after writeHead, which clears it when an HTTP/1.0 body has no known length.
  return framing_.keepAlive;
}

void writeErrorAnswer(std::string& out, int status, bool headMethod) {
  ResponseWriter w(out, {.versionMinor = 1, .headMethod = headMethod, .keepAlive = false});
  w.header().set(kPlainTextType);
  w.writeHeader(status);
  // The body names the status: "400 Bad Request".
  const std::string_view reason = statusText(status);
  // 12 is up to 11 characters for any int plus the space.
  w.writeInPlace(12 + reason.size(), [&](char* at) {
    at = std::to_chars(at, at + 11, status).ptr;
    *at++ = ' ';
    return put(at, reason);
  });
  w.finish();
}

}  // namespace http
