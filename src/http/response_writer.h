#pragma once

#include <cstddef>
#include <string>
#include <cstdint>
#include <string_view>

#include "bytes.h"

namespace http {

// Writes the token `name` at `out` in canonical form: upper case first and
// after each '-', lower case elsewhere. Each byte is decided by its own
// predecessor, not by a running state, so that the loop vectorises.
constexpr void writeCanonicalName(char* out, std::string_view name) {
  out[0] = bytes::toUpper(name[0]);
  for (size_t i = 1; i < name.size(); ++i) {
    out[i] = name[i - 1] == '-' ? bytes::toUpper(name[i]) : bytes::toLower(name[i]);
  }
}

// Whether a name in canonical form is one of the fields the server frames
// answers with.
constexpr bool isFramingField(std::string_view canonicalName) {
  switch (canonicalName.size()) {
    case 4: return canonicalName == "Date";
    case 10: return canonicalName == "Connection";
    case 14: return canonicalName == "Content-Length";
    case 17: return canonicalName == "Transfer-Encoding";
    default: return false;
  }
}

// A header field known when the program is built, such as a handler's
// Content-Type: its name and value are checked, and its line written with
// the name in canonical form, by the compiler (a field that Header::set would
// refuse does not compile), so that setting it on each answer is one copy.
class HeaderField {
 public:
  consteval HeaderField(std::string_view name, std::string_view value)
      : nameSize_(name.size()), size_(name.size() + 2 + value.size() + 2) {
    if (!bytes::isToken(name) || !bytes::isFieldValue(value)) {
      throw "a header field's name must be a token, its value field text";
    }
    if (size_ > sizeof line_) throw "a header field known when built must be shorter";
    writeCanonicalName(line_, name);
    framing_ = isFramingField(std::string_view(line_, nameSize_));
    size_t at = nameSize_;
    line_[at++] = ':';
    line_[at++] = ' ';
    for (char c : value) line_[at++] = c;
    line_[at++] = '\r';
    line_[at++] = '\n';
  }

  std::string_view name() const { return {line_, nameSize_}; }
  std::string_view line() const { return {line_, size_}; }  // "Name: value\r\n"
  bool framing() const { return framing_; }

 private:
  char line_[128]{};
  size_t nameSize_;
  size_t size_;
  bool framing_ = false;
};

// The response's header table: fields in the order they were first set, with
// names compared case-insensitively and written in canonical form
// ("content-type" becomes "Content-Type"). It is kept as wire text at the end
// of the output buffer, where the head of the answer goes, so a table costs no
// memory of its own and is never copied: the status line is put in front of
// it when the head is written. Until then nothing else may append to that
// buffer.
class Header {
 public:
  explicit Header(std::string& out) : out_(out), start_(out.size()) {}
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;

  // Replaces every value of `name` with `value`. The name must be a token and
  // the value field text (no CR, LF, NUL or other control but HTAB), or the
  // field could split the header block; such a field is refused (returns
  // false), and so is any field once the head has been written.
  bool set(std::string_view name, std::string_view value);
  // The same for a field checked when the program was built.
  bool set(const HeaderField& field) {
    if (written_) return false;
    if (out_.size() > start_) del(field.name());
    out_.append(field.line());
    framingFields_ |= field.framing();
    return true;
  }
  // The first value of `name`, or an empty view when it is absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  void del(std::string_view name);
  // True when no field that the server frames answers with (Date,
  // Content-Length, Transfer-Encoding, Connection) has been set.
  bool noFramingFields() const { return !framingFields_; }
  // "Name: value\r\n" lines (until the head is written).
  std::string_view wireText() const { return std::string_view(out_).substr(start_); }

 private:
  friend class ResponseWriter;

  std::string& out_;
  size_t start_;  // where the lines begin in out_
  bool framingFields_ = false;
  bool written_ = false;  // the head has gone out; the table is frozen
};

// The reason phrase of a status the server sends ("Not Found"), or "" for
// any other (the status line then ends after the code and a space).
std::string_view statusText(int status);

// The current time as an HTTP date ("Tue, 15 Dec 2026 04:36:44 GMT"),
// formatted at most once a second per thread.
std::string_view httpDate();
// The second (CLOCK_REALTIME_COARSE) of the last Date this thread built,
// read without a clock call; 0 before the first.
uint32_t lastDateSecond();
// The second now, on the same clock.
uint32_t coarseSecondNow();

// What a request handler writes its answer through. Status, header table and
// up to kBufferSize bytes of body are held back until the handler returns, so
// a short answer goes out with a Content-Length; a longer one is sent chunked
// (or, to an HTTP/1.0 client, delimited by closing the connection). Output is
// appended to a byte buffer, so writing never blocks and never fails.
class ResponseWriter {
 public:
  static constexpr size_t kBufferSize = 2048;

  // What the request decides about how its answer is framed.
  struct Framing {
    int versionMinor = 1;   // 0 for HTTP/1.0: no chunked coding
    bool headMethod = false;  // head only, no body bytes
    bool keepAlive = true;  // what the request asked for
  };

  ResponseWriter(std::string& out, Framing framing) : out_(out), framing_(framing), header_(out) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // May be changed until the head goes out (when the answer completes, or
  // when the body outgrows the buffer). Content-Length, Transfer-Encoding and
  // Connection set here are dropped: the server frames every answer itself.
  Header& header() { return header_; }
  // Sets the status; only the first call counts. Without it, the first write
  // (or finish) commits 200.
  void writeHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  // Appends body bytes. Returns the number accepted (all of them, or 0 when
  // the status allows no body).
  size_t write(std::string_view data);
  // Like write, for a body that is produced rather than copied: `fill(char*
  // at)` writes at most `maxSize` bytes from `at` and returns the end of what
  // it wrote. When they fit, they are written straight into the body buffer.
  template <typename Fill>
  size_t writeInPlace(size_t maxSize, Fill&& fill);
  // Completes the answer after the handler has returned. Returns whether the
  // connection may carry another request afterwards.
  bool finish();

 private:
  bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }
  // Writes the head, then `body`: all of it when the length is known, none
  // otherwise (streaming follows).
  void writeHead(bool knownLength, std::string_view body);
  void writeChunk(std::string_view data);

  std::string& out_;
  Framing framing_;
  Header header_;
  int status_ = 0;
  bool headWritten_ = false;
  bool chunked_ = false;
  size_t buffered_ = 0;
  char buffer_[kBufferSize];
};

template <typename Fill>
size_t ResponseWriter::writeInPlace(size_t maxSize, Fill&& fill) {
  writeHeader(200);
  if (!bodyAllowed()) return 0;
  if (!headWritten_ && maxSize <= kBufferSize - buffered_) {
    char* const at = buffer_ + buffered_;
    const size_t written = static_cast<size_t>(fill(at) - at);
    buffered_ += written;
    return written;
  }
  // Longer than the room left: the writer streams it anyway.
  std::string text(maxSize, '\0');
  text.resize(static_cast<size_t>(fill(text.data()) - text.data()));
  return write(text);
}

// The type of the server's own plain-text answers.
inline constexpr HeaderField kPlainTextType{"Content-Type", "text/plain; charset=utf-8"};

// Appends the server's own answer to a request it rejects: status, a plain
// text body naming it ("400 Bad Request") and "Connection: close".
void writeErrorAnswer(std::string& out, int status, bool headMethod);

}  // namespace http
