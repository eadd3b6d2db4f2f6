#pragma once

#include <cstddef>
#include <cstdint>

namespace http {

// A run of parameters, one byte at a time: one rule for chunk extensions and
// transfer-coding parameters (RFC 9112 7.1.1 and 7):
//
//   *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
//
// A transfer parameter must have its value; a chunk extension need not. CR,
// and in a list a "," outside a quoted string, are the caller's to see.
class ParameterScanner {
 public:
  // Parameters may begin: after the chunk size or the coding, before any ";".
  void start() { part_ = Part::Space; }
  // A ";" has been seen: a name comes next.
  void startAtName() { part_ = Part::BeforeName; }
  void clear() { part_ = Part::None; }
  bool active() const { return part_ != Part::None; }
  // Nothing but whitespace since start(): no ";" yet, or a token or quoted
  // string ended by whitespace.
  bool atSpace() const { return part_ == Part::Space; }
  bool inQuotedString() const { return part_ == Part::Quoted || part_ == Part::QuotedPair; }
  // False when the grammar allows no such byte here.
  bool take(uint8_t c, bool valueRequired);
  // The parameters may end here, after a whole name, token or quoted
  // string (whitespace after one is BWS, for a ";" or a "," to follow).
  bool mayEnd(bool valueRequired) const {
    return part_ == Part::Token || part_ == Part::QuoteEnd || (part_ == Part::Name && !valueRequired);
  }

 private:
  // Space is BWS that only ";" (or, in a list, ",") may follow; None is
  // outside any parameters.
  enum class Part : uint8_t {
    None, Space, BeforeName, Name, AfterName, BeforeValue, Token, Quoted, QuotedPair, QuoteEnd,
  };
  Part part_ = Part::None;
};

// The values of the fields a request's framing and connection depend on,
// checked by their grammar as their bytes stream past (leading whitespace
// already dropped, CR not included), and what they said, kept for the head:
//
//   Content-Length    = 1#DIGIT, every element the same number
//   Transfer-Encoding = #transfer-coding, transfer-coding = token *( OWS ";" OWS transfer-parameter )
//   Connection        = #token ("close", "keep-alive" tracked)
//   Expect            = any field value ("100-continue" tracked)
//
// Names and words compare case-insensitively; empty list elements are
// allowed where the grammar allows them (RFC 9110 5.6.1).
class FieldValueScanner {
 public:
  enum class Field : uint8_t { ContentLength, TransferEncoding, Connection, Expect };

  // A new request: what earlier heads said is forgotten (begin() clears
  // the rest).
  void reset() {
    contentLength_ = 0;
    said_ = Said();
  }
  // A value of `field` begins.
  void begin(Field field);
  // Takes the longest prefix of `text` (up to a CR) that the grammar allows
  // to follow what was taken so far, and returns its length; a byte after
  // it other than CR is a malformed value.
  size_t take(const uint8_t* text, size_t size);
  // The value has ended at its line's end: false when it is malformed (an
  // element cut short, differing lengths, "chunked" named twice).
  bool end();

  uint64_t contentLength() const { return contentLength_; }
  bool hasContentLength() const { return said_.contentLength; }
  bool hasTransferEncoding() const { return said_.transferEncoding; }
  bool chunked() const { return said_.chunked; }              // a coding named "chunked"
  bool lastIsChunked() const { return said_.lastIsChunked; }  // ... as the last one
  bool otherCoding() const { return said_.otherCoding; }      // ... and a coding other than chunked
  bool connectionClose() const { return said_.close; }
  bool connectionKeepAlive() const { return said_.keepAlive; }
  bool expectContinue() const { return said_.expectContinue; }

 private:
  // The tracked words of list elements: "chunked", "close", "keep-alive" and
  // "100-continue", in that order; None once an element cannot be one.
  enum class Word : uint8_t { None, Chunked, Close, KeepAlive, Continue };

  bool takeByte(uint8_t c);
  void matchWord(const uint8_t* text, size_t size);
  bool endElement();
  Word matchedWord() const;

  uint64_t contentLength_ = 0;
  uint64_t number_ = 0;  // the Content-Length element being read
  Field field_ = Field::Expect;
  Word word_ = Word::None;  // the tracked word the current element may be
  uint8_t wordMatched_ = 0;  // bytes of it matched
  ParameterScanner params_;  // of a transfer coding
  // Per value: a non-space byte of the current element seen, whitespace
  // seen after it.
  bool started_ : 1 = false;
  bool space_ : 1 = false;
  struct Said {
    bool contentLength : 1 = false;
    bool transferEncoding : 1 = false;
    bool chunked : 1 = false;
    bool lastIsChunked : 1 = false;
    bool otherCoding : 1 = false;
    bool close : 1 = false;
    bool keepAlive : 1 = false;
    bool expectContinue : 1 = false;
  } said_;
};

}  // namespace http
