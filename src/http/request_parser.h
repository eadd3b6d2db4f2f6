#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// A streaming, strict HTTP/1.x request parser. It never touches a socket: it is
// given bytes as they arrive and says what it framed, that it needs more, or
// that the stream is rejected. It keeps only what an answer needs (method,
// target, version, Host count, body framing, Connection and Expect); every
// other field is validated and dropped as it streams past, so its memory grows
// with the request line alone, never with the header block.
//
// Per request, parse() returns Head once the header block is complete (the
// accessors below are then valid), then, once the body (if any) has been
// consumed, Done. The accessors stay valid until the next parse() call after
// Done, which starts the next request. After Error nothing more is parsed.
class RequestParser {
 public:
  // Largest request line plus header block accepted: 1 MiB and 4 KiB of slack.
  static constexpr size_t kMaxHeaderBytes = (1u << 20) + 4096;
  // Longest chunk extension accepted on one chunk-size line.
  static constexpr size_t kMaxChunkExtensionBytes = 4096;

  enum class Status : uint8_t { NeedMore, Head, Done, BodyLimit, Error };
  // The fields whose values are kept.
  enum class Field : uint8_t { Other, Host, ContentLength, TransferEncoding, Connection, Expect };
  struct Result {
    Status status;
    size_t consumed;  // bytes of `data` used; all of it on NeedMore
  };

  Result parse(std::string_view data);

  // Stops framing a body once this many bytes of its content (chunk data, not
  // chunk framing) have been consumed and more content follows: parse() then
  // returns BodyLimit, now and on every later call. Unlimited by default.
  void setBodyLimit(uint64_t bytes) { bodyLimit_ = bytes; }

  // The status to answer a rejected stream with: 400, 431 or 505.
  int errorStatus() const { return errorStatus_; }

  // True before the first byte of a request has been seen.
  bool idle() const { return state_ == State::RequestStart && headBytes_ == 0; }
  // True once a request has been completed (Done), until the next parse().
  bool done() const { return state_ == State::Done; }
  // True while the body is being framed (between Head and Done).
  bool inBody() const;
  // The method is known once the request line has been read (so that an error
  // answer to a HEAD request can leave out its body).
  bool isHeadMethod() const { return headMethod_; }

  std::string_view method() const { return std::string_view(line_).substr(0, methodLen_); }
  std::string_view target() const { return std::string_view(line_).substr(methodLen_); }
  // The target's path, still percent-encoded ("/" for an absolute-form target
  // without one), and its query without the '?'.
  std::string_view rawPath() const;
  std::string_view rawQuery() const;
  int versionMinor() const { return versionMinor_; }  // 0 or 1 (1.x, x >= 1)
  bool keepAlive() const;
  bool expectsContinue() const { return expectContinue_; }
  bool hasBody() const { return chunked_ || contentLength_ > 0; }

 private:
  enum class State : uint8_t {
    RequestStart, LeadingLF, Method, Target, Version, RequestLineLF,
    FieldStart, FieldName, FieldValue, FieldLF, HeadEndLF,
    HeadNoBody, BodyLength,
    ChunkSize, ChunkExtension, ChunkSizeLF, ChunkData, ChunkDataCR, ChunkDataLF,
    Done, BodyLimited, Failed,
  };

  Result fail(int status, size_t consumed);
  Result limitReached(size_t consumed);
  void reset();
  int checkHead() const;  // 0 when the head is acceptable, else the status
  void beginValue();
  bool valueByte(uint8_t c);
  bool endValue();
  bool endListElement();
  size_t takeBody(size_t available);

  std::string line_;  // method followed by the target
  uint64_t contentLength_ = 0;
  uint64_t remaining_ = 0;  // bytes left of a Content-Length body or chunk
  uint64_t bodyBytes_ = 0;  // content bytes of this request's body consumed
  uint64_t bodyLimit_ = UINT64_MAX;
  uint32_t headBytes_ = 0;
  uint32_t methodLen_ = 0;
  uint32_t pathEnd_ = 0;    // offsets into target()
  uint32_t pathStart_ = 0;
  uint32_t extensionBytes_ = 0;
  State state_ = State::RequestStart;
  Field field_ = Field::Other;
  uint16_t errorStatus_ = 0;
  uint8_t versionMinor_ = 1;
  uint8_t hostCount_ = 0;
  bool headMethod_ = false;
  bool inTrailers_ = false;
  bool hasContentLength_ = false;
  bool hasTransferEncoding_ = false;
  bool chunked_ = false;       // a Transfer-Encoding list named "chunked"
  bool lastIsChunked_ = false; // ... as its final coding
  bool connectionClose_ = false;
  bool connectionKeepAlive_ = false;
  bool expectContinue_ = false;
  bool chunkHasDigits_ = false;
  // Per field-value scanning state.
  bool valueStarted_ = false;  // a non-space byte of the current element seen
  bool valueSpace_ = false;    // whitespace seen after it
  uint8_t nameLen_ = 0;
  uint8_t elementLen_ = 0;
  uint64_t elementNumber_ = 0;
  // One buffer, used in turn for the version text, a lower-cased field name
  // and a lower-cased list element: each is long enough for the ones tracked.
  static constexpr uint8_t kMaxVersion = 8;
  static constexpr uint8_t kMaxName = 18;
  static constexpr uint8_t kMaxElement = 16;
  char scratch_[kMaxName];
};

}  // namespace http
