#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// The response's header table: fields in the order they were first set, with
// names compared case-insensitively and written in canonical form
// ("content-type" becomes "Content-Type"). Kept as the wire text itself.
class Header {
 public:
  // The wire text lives in a per-thread buffer that is handed from one
  // answer to the next, so building a header table allocates nothing.
  Header();
  ~Header();
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;

  // Replaces every value of `name` with `value`. A value holding CR, LF or NUL
  // would split the header block, so it is refused (returns false).
  bool set(std::string_view name, std::string_view value);
  // The first value of `name`, or an empty view when it is absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  void del(std::string_view name);
  // True when no field that the server frames answers with (Date,
  // Content-Length, Transfer-Encoding, Connection) has been set.
  bool noFramingFields() const { return !framingFields_; }
  // "Name: value\r\n" lines.
  std::string_view wireText() const { return lines_; }

 private:
  std::string lines_;
  bool framingFields_ = false;
};

// The reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view statusText(int status);

// The current time as an HTTP date ("Tue, 15 Dec 2026 04:36:44 GMT"),
// formatted at most once a second per thread.
std::string_view httpDate();

// What a request handler writes its answer through. Status, header table and
// up to kBufferSize bytes of body are held back until the handler returns, so
// a short answer goes out with a Content-Length; a longer one is sent chunked
// (or, to an HTTP/1.0 client, delimited by closing the connection). Output is
// appended to a byte buffer, so writing never blocks and never fails.
class ResponseWriter {
 public:
  static constexpr size_t kBufferSize = 2048;

  struct Request {
    int versionMinor = 1;   // 0 for HTTP/1.0
    bool headMethod = false;
    bool keepAlive = true;  // what the request asked for
  };

  ResponseWriter(std::string& out, Request request) : out_(out), request_(request) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // May be changed until the head goes out (when the answer completes, or
  // when the body outgrows the buffer). Content-Length, Transfer-Encoding and
  // Connection set here are dropped: the server frames every answer itself.
  Header& header() { return header_; }
  // Sets the status; only the first call counts. Without it, the first write
  // (or finish) commits 200.
  void writeHeader(int status);
  // Appends body bytes. Returns the number accepted (all of them, or 0 when
  // the status allows no body).
  size_t write(std::string_view data);
  // Completes the answer after the handler has returned. Returns whether the
  // connection may carry another request afterwards.
  bool finish();

  int status() const { return status_; }
  // Makes the answer end the connection ("Connection: close"), for a handler
  // that wants the client to reconnect.
  void closeAfter() { request_.keepAlive = false; }

 private:
  bool bodyAllowed() const;
  void writeHead(bool knownLength, size_t contentLength);
  void writeChunk(std::string_view data);

  std::string& out_;
  Request request_;
  Header header_;
  int status_ = 0;
  bool headWritten_ = false;
  bool chunked_ = false;
  size_t buffered_ = 0;
  char buffer_[kBufferSize];
};

// Appends the server's own answer to a request it rejects: status, a plain
// text body naming it ("400 Bad Request") and "Connection: close".
void writeErrorAnswer(std::string& out, int status, bool headMethod);

}  // namespace http
