/*
 * Checks header values as their bytes arrive in pieces, keeping a small state between calls
 * instead of buffering the value. begin() picks the field, take() consumes what the grammar
 * allows, and end() settles what is left. Inside take(), runs of token characters go to
 * matchWord() and other bytes to takeByte(), which passes coding parameters to ParameterScanner.
 * endElement() turns a finished list element into results that last across values until reset().
 */
#include "field_value.h"

#include <string_view>

#include "bytes.h"

namespace http {
namespace {

using bytes::is;

bool isSpace(uint8_t c) { return c == ' ' || c == '\t'; }

// The tracked words, in the order of FieldValueScanner::Word.
constexpr std::string_view kWords[] = {"", "chunked", "close", "keep-alive", "100-continue"};

}  // namespace

// Makes one state step per byte; a refused byte leaves the state unchanged. For example, ;a="x"
// starting from Space goes through BeforeName, Name, BeforeValue and Quoted to QuoteEnd.
bool ParameterScanner::take(uint8_t c, bool valueRequired) {
  const bool space = isSpace(c);
  switch (part_) {
    case Part::Space:
      if (c == ';') {
        part_ = Part::BeforeName;
      } else if (!space) {
        return false;
      }
      return true;
    case Part::BeforeName:
      if (is(c, bytes::kToken)) {
        part_ = Part::Name;
      } else if (!space) {
        return false;
      }
      return true;
    // Both states accept "=" and whitespace, but only Name takes further token characters, so "a
    // b" fails at "b".
    case Part::Name:
    case Part::AfterName:
      if (c == '=') {
        part_ = Part::BeforeValue;
      } else if (c == ';' && !valueRequired) {
        part_ = Part::BeforeName;
      } else if (space) {
        part_ = Part::AfterName;
      } else if (part_ != Part::Name || !is(c, bytes::kToken)) {
        return false;
      }
      return true;
    case Part::BeforeValue:
      if (c == '"') {
        part_ = Part::Quoted;
      } else if (is(c, bytes::kToken)) {
        part_ = Part::Token;
      } else if (!space) {
        return false;
      }
      return true;
    case Part::Token:
      if (c == ';') {
        part_ = Part::BeforeName;
      } else if (space) {
        part_ = Part::Space;
      } else if (!is(c, bytes::kToken)) {
        return false;
      }
      return true;
    case Part::Quoted:
      // qdtext (RFC 9110 5.6.4): HTAB, SP, VCHAR but '"' and '\', obs-text
      if (c == '"') {
        part_ = Part::QuoteEnd;
      } else if (c == '\\') {
        part_ = Part::QuotedPair;
      } else if (!is(c, bytes::kFieldValue)) {
        return false;
      }
      return true;
    case Part::QuotedPair:  // "\" ( HTAB / SP / VCHAR / obs-text )
      if (!is(c, bytes::kFieldValue)) return false;
      // Going back to Quoted without looking for '"' is what keeps an escaped quote from ending
      // the string.
      part_ = Part::Quoted;
      return true;
    case Part::QuoteEnd:
      if (c == ';') {
        part_ = Part::BeforeName;
      } else if (space) {
        part_ = Part::Space;
      } else {
        return false;
      }
      return true;
    case Part::None:
      return false;
  }
  return false;
}

void FieldValueScanner::begin(Field field) {
  field_ = field;
  word_ = Word::None;
  wordMatched_ = 0;
  number_ = 0;
  params_.clear();
  started_ = space_ = false;
}

size_t FieldValueScanner::take(const uint8_t* text, size_t size) {
  size_t k = 0;
  while (k < size && text[k] != '\r') {
    const uint8_t c = text[k];
    // Content-Length is kept out because its digits must be summed one by one; after whitespace or
    // inside parameters, takeByte() has to decide whether the byte may come at all.
    if (field_ != Field::ContentLength && !space_ && !params_.active() && is(c, bytes::kToken)) {
      // A word, in one step.
      size_t wordEnd = k + 1;
      while (wordEnd < size && is(text[wordEnd], bytes::kToken)) ++wordEnd;
      matchWord(text + k, wordEnd - k);
      k = wordEnd;
      continue;
    }
    // Stopping at the refused byte makes the returned length point at it, which is how the caller
    // learns of the error.
    if (!is(c, bytes::kFieldValue) || !takeByte(c)) return k;
    ++k;
  }
  return k;
}

// One byte of a value that the word step above did not take; CR and control
// characters never get here.
bool FieldValueScanner::takeByte(uint8_t c) {
  const bool expect = field_ == Field::Expect;
  if (params_.active()) {
    // A transfer coding's parameters: a ',' outside a quoted string ends it.
    if (c == ',' && !params_.inQuotedString()) return endElement();
    return params_.take(c, true);
  }
  if (c == ',' && !expect) return endElement();
  if (isSpace(c)) {
    // Leading whitespace leaves space_ false and is ignored; after an element has started it is
    // remembered, so "close x" is refused at "x" while "close ," passes.
    space_ = started_;
    return true;
  }
  if (c == ';' && field_ == Field::TransferEncoding && started_) {
    word_ = Word::None;  // a coding with parameters is not plain "chunked"
    space_ = false;
    params_.startAtName();
    return true;
  }
  if (space_) {
    if (!expect) return false;  // whitespace inside a list element
    word_ = Word::None;         // not a single word
  }
  if (field_ == Field::ContentLength) {
    started_ = true;
    if (!is(c, bytes::kDigit)) return false;
    // Checked before multiplying: the largest number_ let through is 1844674407370955160, and ten
    // times that plus 9 is 18446744073709551609, which still fits in 64 bits.
    if (number_ > (UINT64_MAX - 9) / 10) return false;
    number_ = number_ * 10 + (c - '0');
    return true;
  }
  if (!expect && !is(c, bytes::kToken)) return false;
  matchWord(&c, 1);
  return true;
}

// More bytes of a list element (or of an Expect value), matched against the
// tracked word its first byte picked.
void FieldValueScanner::matchWord(const uint8_t* text, size_t size) {
  size_t k = 0;
  if (!started_) {
    started_ = true;
    const char first = bytes::toLower(static_cast<char>(text[0]));
    switch (field_) {
      case Field::TransferEncoding: word_ = first == 'c' ? Word::Chunked : Word::None; break;
      case Field::Connection: word_ = first == 'c' ? Word::Close : first == 'k' ? Word::KeepAlive : Word::None; break;
      default: word_ = first == '1' ? Word::Continue : Word::None; break;
    }
    wordMatched_ = 1;
    k = 1;
  }
  if (word_ == Word::None) return;
  const std::string_view word = kWords[static_cast<uint8_t>(word_)];
  size_t matched = wordMatched_;  // a local, so that the loop keeps it in a register
  for (; k < size; ++k) {
    // The length test must come first: for "closed" it stops at "d" before word is indexed past
    // its end.
    if (matched == word.size() || word[matched] != bytes::toLower(static_cast<char>(text[k]))) {
      word_ = Word::None;
      return;
    }
    ++matched;
  }
  wordMatched_ = static_cast<uint8_t>(matched);
}

FieldValueScanner::Word FieldValueScanner::matchedWord() const {
  // A mere prefix does not count: "chunk" has matched 5 bytes of 7 and gives None.
  return wordMatched_ == kWords[static_cast<uint8_t>(word_)].size() ? word_ : Word::None;
}

// Ends one element of a comma-separated list value (Content-Length,
// Transfer-Encoding, Connection).
bool FieldValueScanner::endElement() {
  const bool started = started_;
  const Word word = matchedWord();
  // The element's state is saved above and cleared here, before any return below, so the next
  // element starts afresh.
  started_ = space_ = false;
  word_ = Word::None;
  wordMatched_ = 0;
  switch (field_) {
    case Field::ContentLength: {
      // Unlike the other lists, an empty element is an error here, so "5,,5" and an empty value
      // both fail.
      if (!started) return false;
      const uint64_t n = number_;
      number_ = 0;
      // The earlier number survives begin(), so repeated fields are compared as well: "5, 5"
      // passes, "5, 6" fails.
      if (said_.contentLength && n != contentLength_) return false;
      said_.contentLength = true;
      contentLength_ = n;
      return true;
    }
    case Field::TransferEncoding: {
      // Must be worked out before clear() drops the state. A parameter without its value, as in
      // "gzip;q", fails here.
      const bool paramsEnd = !params_.active() || params_.atSpace() || params_.mayEnd(true);
      params_.clear();
      if (!paramsEnd) return false;
      if (!started) return true;  // empty list elements are allowed
      const bool isChunked = word == Word::Chunked;
      if (isChunked && said_.chunked) return false;  // chunked applied twice
      said_.chunked = said_.chunked || isChunked;
      // Overwritten by each non-empty coding, while chunked only accumulates: "gzip, chunked"
      // leaves it true, "chunked, gzip" false.
      said_.lastIsChunked = isChunked;
      said_.otherCoding = said_.otherCoding || !isChunked;
      return true;
    }
    case Field::Connection:
      if (word == Word::Close) said_.close = true;
      if (word == Word::KeepAlive) said_.keepAlive = true;
      return true;
    case Field::Expect:
      return true;
  }
  return true;
}

bool FieldValueScanner::end() {
  switch (field_) {
    // Commas do not split an Expect value, so the whole of it, apart from surrounding whitespace,
    // must be the tracked word.
    case Field::Expect:
      if (matchedWord() == Word::Continue) said_.expectContinue = true;
      return true;
    case Field::TransferEncoding:
      // Set before the last element is checked, so even an empty value counts as the field being
      // present.
      said_.transferEncoding = true;
      return endElement();
    case Field::ContentLength:
    case Field::Connection:
      return endElement();
  }
  return true;
}

}  // namespace http
