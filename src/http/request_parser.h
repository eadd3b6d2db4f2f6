#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "authority.h"
#include "field_value.h"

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
// Done, which starts the next request, or until answered(). After Error
// nothing more is parsed.
class RequestParser {
 public:
  // Largest request line plus header block accepted: 1 MiB and 4 KiB of slack.
  static constexpr size_t kMaxHeaderBytes = (1u << 20) + 4096;
  // Longest chunk extension accepted on one chunk-size line.
  static constexpr size_t kMaxChunkExtensionBytes = 4096;
  // Most significant hexadecimal digits in a chunk-size: enough for any
  // 64-bit size. Leading zeros are valid and not counted; the framing
  // allowance below bounds them.
  static constexpr size_t kMaxChunkSizeDigits = 16;
  // Bytes of a chunked body that are not content (size lines, extensions,
  // CRLFs, the trailer section) framed before parse() says BodyLimit: 64 KiB,
  // so that a body limit of 256 KiB bounds a chunked body at 320 KiB in all,
  // however it is cut into chunks. Chunks of 1 KiB or more spend under 1% of
  // it; a body of one-byte chunks or long extensions runs out of it.
  static constexpr size_t kMaxChunkFramingBytes = 64 * 1024;

  enum class Status : uint8_t { NeedMore, Head, Done, BodyLimit, Error };
  struct Result {
    Status status;
    size_t consumed;  // bytes of `data` used; all of it on NeedMore
  };

  Result parse(std::string_view data);

  // Stops framing a body once this many bytes of its content (chunk data, not
  // chunk framing) have been consumed and more content follows: parse() then
  // returns BodyLimit, now and on every later call. Unlimited by default; the
  // framing of a chunked body is always limited (kMaxChunkFramingBytes).
  void setBodyLimit(uint64_t bytes) { bodyLimit_ = bytes; }

  // The answer to the current request has been built, so its method and
  // target are no longer needed: the request line's memory is given back
  // now, not when the next request starts, which may be long in coming (an
  // idle connection then holds no line).
  void answered();
  // Bytes the parser holds for the request being read (its request line).
  size_t heldBytes() const { return line_.capacity(); }
  // Bytes of that line written so far. This, not the capacity, is what the
  // line costs the cgroup: pages of a large buffer cost nothing until written.
  size_t lineBytes() const { return line_.size(); }

  // The status to answer a rejected stream with: 400, 414 (the limit was
  // reached inside the target), 431, 501 (CONNECT, or a transfer coding other
  // than chunked) or 505.
  int errorStatus() const { return errorStatus_; }

  // True before the first byte of a request has been seen.
  bool idle() const { return state_ == State::RequestStart && headBytes_ == 0; }
  // True once a request has been completed (Done), until the next parse().
  bool done() const { return state_ == State::Done; }
  // The method is known once the request line has been read (so that an error
  // answer to a HEAD request can leave out its body).
  bool isHeadMethod() const { return request_.headMethod; }

  std::string_view method() const { return std::string_view(line_).substr(0, methodLen_); }
  std::string_view target() const {
    return line_.empty() ? std::string_view() : std::string_view(line_).substr(methodLen_ + 1);
  }
  // The target's path, still percent-encoded ("/" for an absolute-form target
  // without one, "*" for OPTIONS *), and its query without the '?'.
  std::string_view rawPath() const;
  std::string_view rawQuery() const;
  // When the target holds bytes that a URI must percent-encode (a "|", a
  // stray "%" in the query): its path and query as sent; else empty.
  std::string_view unencodedTarget() const {
    return request_.unencoded ? target().substr(pathStart_) : std::string_view();
  }
  int versionMinor() const { return versionMinor_; }  // 0 or 1 (1.x, x >= 1)
  bool keepAlive() const;
  bool expectsContinue() const { return values_.expectContinue(); }
  bool hasBody() const { return values_.chunked() || values_.contentLength() > 0; }

 private:
  enum class State : uint8_t {
    RequestStart, LeadingLF, Method, Target, Version, RequestLineLF,
    FieldStart, FieldName, FieldValue, FieldLF, HeadEndLF,
    HeadNoBody, BodyLength,
    // chunk-size [ chunk-ext ] CRLF; the extension's own states are extension_'s
    ChunkSize, ChunkExt, ChunkSizeLF, ChunkData, ChunkDataCR, ChunkDataLF,
    Done, BodyLimited, Failed,
  };
  // The fields whose values are kept: Host, and those of FieldValueScanner,
  // in its order.
  enum class Field : uint8_t { Other, Host, ContentLength, TransferEncoding, Connection, Expect };
  // One parseHead call's input: no byte at or past `end` is looked at;
  // method and target bytes from `lineFrom` on are not yet in line_.
  struct Input {
    const uint8_t* p;
    size_t end;
    size_t lineFrom;
    // The first index from `from` on whose byte is not of class `cls`.
    [[gnu::always_inline]] inline size_t skip(size_t from, uint8_t cls) const;
  };

  // What the head said, reset for every request.
  struct RequestFlags {
    bool headMethod : 1 = false;
    bool sawQuery : 1 = false;      // the target has a '?'; pathEnd_ is where
    bool checkTarget : 1 = false;   // a '%' or a byte a URI must encode, left to the grammar
    bool unencoded : 1 = false;     // ... and it found the latter: see unencodedTarget()
    bool connect : 1 = false;       // CONNECT to an authority-form target
    bool inTrailers : 1 = false;
  };

  Result parseHead(const uint8_t* p, size_t n, size_t i);
  // The parts of parseHead, inlined into it: a keep-alive request passes
  // through most of them, and a call each would cost more than the work.
  [[gnu::always_inline]] inline size_t scanRequestLine(Input& in, size_t i);
  [[gnu::always_inline]] inline size_t scanVersion(Input& in, size_t i);
  [[gnu::always_inline]] inline size_t scanFields(Input& in, size_t i);
  [[gnu::always_inline]] inline size_t scanFieldValue(const Input& in, size_t i);
  [[gnu::always_inline]] inline size_t takeHost(const uint8_t* text, size_t size);
  [[gnu::always_inline]] inline void appendLine(Input& in, size_t to);
  [[gnu::always_inline]] inline void endMethod(const Input& in, size_t at);
  [[gnu::always_inline]] inline void startField(uint8_t first);
  [[gnu::always_inline]] inline void beginValue();
  [[gnu::always_inline]] inline bool endValue();
  [[gnu::always_inline]] inline size_t endHead(size_t at);
  size_t reject(int status, size_t at);
  Result fail(int status, size_t consumed);
  Result limitReached(size_t consumed);
  void reset();
  void releaseLine();
  bool endRequestLine();
  int checkHead() const;  // 0 when the head is acceptable, else the status
  void matchName(const uint8_t* text, size_t size);
  size_t takeBody(size_t available);

  std::string line_;  // method, SP, target
  uint64_t remaining_ = 0;  // bytes left of a Content-Length body or chunk
  uint64_t bodyBytes_ = 0;  // content bytes of this request's body consumed
  uint64_t bodyLimit_ = UINT64_MAX;
  uint32_t headBytes_ = 0;      // of the request line and header block
  uint32_t framingBytes_ = 0;   // of a chunked body, not content
  uint32_t methodLen_ = 0;
  uint32_t pathStart_ = 0;      // offsets into target()
  uint32_t pathEnd_ = 0;
  uint16_t errorStatus_ = 0;
  uint16_t extensionBytes_ = 0; // of the chunk-size line being read
  State state_ = State::RequestStart;
  Field field_ = Field::Other;  // the field being read; while its name is, the one it may be
  uint8_t versionLen_ = 0;      // bytes of the version read, byte by byte
  uint8_t versionMajor_ = 1;
  uint8_t versionMinor_ = 1;
  uint8_t hostCount_ = 0;
  uint8_t nameMatched_ = 0;     // bytes of the field name matched against field_'s
  ParameterScanner extension_;  // of the chunk extension being read
  RequestFlags request_;
  // Of the Host value being read: a non-space byte seen, whitespace seen after it.
  bool hostStarted_ : 1 = false;
  bool hostSpace_ : 1 = false;
  bool chunkDigit_ : 1 = false; // a digit of the chunk size being read seen
  AuthorityScanner host_;       // the Host value being read
  FieldValueScanner values_;    // the other kept fields' values, and what they said
};

}  // namespace http
