#include "request_parser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "bytes.h"

namespace http {
namespace {

using bytes::is;

constexpr uint8_t CR = '\r';
constexpr uint8_t LF = '\n';

bool isSpace(uint8_t c) { return c == ' ' || c == '\t'; }

// The usual versions as they lie in memory, for one comparison each.
constexpr uint64_t kHttp11 = std::bit_cast<uint64_t>(std::array<char, 8>{'H', 'T', 'T', 'P', '/', '1', '.', '1'});
constexpr uint64_t kHttp10 = std::bit_cast<uint64_t>(std::array<char, 8>{'H', 'T', 'T', 'P', '/', '1', '.', '0'});

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && bytes::equalsNoCase(s.substr(0, prefix.size()), prefix);
}

// The kept fields' names, lower-case, in the order of RequestParser::Field.
constexpr std::string_view kFieldNames[] = {
    "", "host", "content-length", "transfer-encoding", "connection", "expect",
};
// The tracked list words, in the order of RequestParser::Word.
constexpr std::string_view kWords[] = {"", "chunked", "close", "keep-alive", "100-continue"};

}  // namespace

std::string_view RequestParser::rawPath() const {
  if (pathStart_ == pathEnd_) return "/";
  return std::string_view(line_.data() + methodLen_ + 1 + pathStart_, pathEnd_ - pathStart_);
}

std::string_view RequestParser::rawQuery() const {
  if (!request_.sawQuery) return {};
  return target().substr(pathEnd_ + 1);  // skips the '?'
}

bool RequestParser::keepAlive() const {
  if (request_.connectionClose) return false;
  return versionMinor_ >= 1 || request_.connectionKeepAlive;
}

size_t RequestParser::takeBody(size_t available) {
  const uint64_t take = std::min<uint64_t>({remaining_, available, bodyLimit_ - bodyBytes_});
  remaining_ -= take;
  bodyBytes_ += take;
  return static_cast<size_t>(take);
}

void RequestParser::releaseLine() {
  if (line_.capacity() > kKeptLineCapacity) {
    std::string().swap(line_);
  } else {
    line_.clear();
  }
}

void RequestParser::answered() {
  std::string().swap(line_);
  methodLen_ = pathStart_ = pathEnd_ = 0;
  request_.sawQuery = false;
}

void RequestParser::reset() {
  releaseLine();
  contentLength_ = remaining_ = bodyBytes_ = 0;
  headBytes_ = framingBytes_ = methodLen_ = pathStart_ = pathEnd_ = 0;
  state_ = State::RequestStart;
  versionMinor_ = 1;
  hostCount_ = 0;
  request_ = RequestFlags();
}

RequestParser::Result RequestParser::limitReached(size_t consumed) {
  state_ = State::BodyLimited;
  return {Status::BodyLimit, consumed};
}

RequestParser::Result RequestParser::fail(int status, size_t consumed) {
  state_ = State::Failed;
  errorStatus_ = static_cast<uint16_t>(status);
  std::string().swap(line_);
  return {Status::Error, consumed};
}

int RequestParser::checkHead() const {
  if (versionMinor_ >= 1 && hostCount_ != 1) return 400;
  if (hostCount_ > 1) return 400;
  if (request_.hasTransferEncoding) {
    if (versionMinor_ == 0 || request_.hasContentLength || !request_.lastIsChunked) return 400;
  }
  return 0;
}

// The target, once the request line has ended: origin-form, or absolute-form
// whose path is routed. Escapes are checked in the path only.
bool RequestParser::endRequestLine() {
  const std::string_view t(line_.data() + methodLen_ + 1, line_.size() - methodLen_ - 1);
  const size_t end = request_.sawQuery ? pathEnd_ : t.size();
  size_t start;
  if (t[0] == '/') {
    start = 0;
  } else if (startsWithNoCase(t, "http://") || startsWithNoCase(t, "https://")) {
    const size_t authority = t.find("//") + 2;
    start = std::min(t.find_first_of("/?", authority), t.size());
    if (!isValidUriAuthority(t.substr(authority, start - authority))) return false;
  } else {
    return false;  // "*", authority-form and anything else
  }
  if (request_.pathEscapes) {
    for (size_t k = start; k < end; ++k) {
      if (t[k] != '%') continue;
      if (k + 2 >= end || !is(t[k + 1], bytes::kHex) || !is(t[k + 2], bytes::kHex)) return false;
    }
  }
  pathStart_ = static_cast<uint32_t>(start);
  pathEnd_ = static_cast<uint32_t>(end);
  return true;
}

// More bytes of a field name whose bytes so far matched field_'s name.
void RequestParser::matchName(const uint8_t* text, size_t size) {
  // Locals, not members, in the loop: the compiler must assume a store
  // through `this` may change the bytes of `text`.
  Field field = field_;
  std::string_view name = kFieldNames[static_cast<uint8_t>(field)];
  size_t matched = nameMatched_;
  for (size_t k = 0; k < size; ++k) {
    const char l = bytes::toLower(static_cast<char>(text[k]));
    if (matched < name.size() && name[matched] == l) {
      ++matched;
    } else if (field == Field::Connection && matched == 3 && l == 't') {
      field = Field::ContentLength;  // "con" is shared
      name = kFieldNames[static_cast<uint8_t>(field)];
      ++matched;
    } else {
      field = Field::Other;
      break;
    }
  }
  field_ = field;
  nameMatched_ = static_cast<uint8_t>(std::min<size_t>(matched, UINT8_MAX));
}

void RequestParser::beginValue() {
  valueStarted_ = valueSpace_ = false;
  word_ = Word::None;
  wordMatched_ = 0;
  elementNumber_ = 0;
  host_.reset();
}

// Ends one element of a comma-separated list value (Content-Length,
// Transfer-Encoding, Connection).
bool RequestParser::endListElement() {
  const bool started = valueStarted_;
  const Word word = wordMatched_ == kWords[static_cast<uint8_t>(word_)].size() ? word_ : Word::None;
  valueStarted_ = valueSpace_ = false;
  word_ = Word::None;
  wordMatched_ = 0;
  switch (field_) {
    case Field::ContentLength: {
      if (!started) return false;
      const uint64_t n = elementNumber_;
      elementNumber_ = 0;
      if (request_.hasContentLength && n != contentLength_) return false;
      request_.hasContentLength = true;
      contentLength_ = n;
      return true;
    }
    case Field::TransferEncoding: {
      if (!started) return true;  // empty list elements are allowed
      const bool isChunked = word == Word::Chunked;
      if (isChunked && request_.chunked) return false;  // chunked applied twice
      request_.chunked = request_.chunked || isChunked;
      request_.lastIsChunked = isChunked;
      return true;
    }
    case Field::Connection:
      if (word == Word::Close) request_.connectionClose = true;
      if (word == Word::KeepAlive) request_.connectionKeepAlive = true;
      return true;
    default:
      return true;
  }
}

// One byte of a Content-Length, Transfer-Encoding, Connection or Expect
// value; CR and control characters never get here.
bool RequestParser::valueByte(uint8_t c) {
  const bool expect = field_ == Field::Expect;
  if (c == ',' && !expect) return endListElement();
  if (isSpace(c)) {
    valueSpace_ = valueStarted_;
    return true;
  }
  if (valueSpace_) {
    if (!expect) return false;  // whitespace inside a list element
    word_ = Word::None;         // not a single word
  }
  if (field_ == Field::ContentLength) {
    valueStarted_ = true;
    if (!is(c, bytes::kDigit)) return false;
    if (elementNumber_ > (UINT64_MAX - 9) / 10) return false;
    elementNumber_ = elementNumber_ * 10 + (c - '0');
    return true;
  }
  if (!expect && !is(c, bytes::kToken)) return false;
  matchWord(&c, 1);
  return true;
}

// More bytes of a list element (or of an Expect value), matched against the
// tracked word its first byte picked.
void RequestParser::matchWord(const uint8_t* text, size_t size) {
  size_t k = 0;
  if (!valueStarted_) {
    valueStarted_ = true;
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
  size_t matched = wordMatched_;  // a local: see matchName
  for (; k < size; ++k) {
    if (matched == word.size() || word[matched] != bytes::toLower(static_cast<char>(text[k]))) {
      word_ = Word::None;
      return;
    }
    ++matched;
  }
  wordMatched_ = static_cast<uint8_t>(matched);
}

bool RequestParser::endValue() {
  switch (field_) {
    case Field::Other:
      return true;
    case Field::Host:
      return endHostValue();
    case Field::Expect:
      if (word_ == Word::Continue && wordMatched_ == kWords[static_cast<uint8_t>(Word::Continue)].size()) {
        request_.expectContinue = true;
      }
      return true;
    case Field::TransferEncoding:
      request_.hasTransferEncoding = true;
      return endListElement();
    case Field::ContentLength:
    case Field::Connection:
      return endListElement();
  }
  return true;
}

// One byte of a chunk-size line after its digits, CR excluded:
//   chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
//   chunk-ext-name = token, chunk-ext-val = token / quoted-string
bool RequestParser::chunkLineByte(uint8_t c) {
  const bool space = isSpace(c);
  switch (state_) {
    case State::ChunkSize:
    case State::ChunkSpace:  // BWS that only ";" may follow
      if (c == ';') {
        state_ = State::ChunkExtBeforeName;
      } else if (space) {
        state_ = State::ChunkSpace;
      } else {
        return false;
      }
      return true;
    case State::ChunkExtBeforeName:
      if (is(c, bytes::kToken)) {
        state_ = State::ChunkExtName;
      } else if (!space) {
        return false;
      }
      return true;
    case State::ChunkExtName:
    case State::ChunkExtAfterName:
      if (c == '=') {
        state_ = State::ChunkExtBeforeValue;
      } else if (c == ';') {
        state_ = State::ChunkExtBeforeName;
      } else if (space) {
        state_ = State::ChunkExtAfterName;
      } else if (state_ != State::ChunkExtName || !is(c, bytes::kToken)) {
        return false;
      }
      return true;
    case State::ChunkExtBeforeValue:
      if (c == '"') {
        state_ = State::ChunkExtQuoted;
      } else if (is(c, bytes::kToken)) {
        state_ = State::ChunkExtToken;
      } else if (!space) {
        return false;
      }
      return true;
    case State::ChunkExtToken:
      if (c == ';') {
        state_ = State::ChunkExtBeforeName;
      } else if (space) {
        state_ = State::ChunkSpace;
      } else if (!is(c, bytes::kToken)) {
        return false;
      }
      return true;
    case State::ChunkExtQuoted:
      // qdtext (RFC 9110 5.6.4): HTAB, SP, VCHAR but '"' and '\', obs-text
      if (c == '"') {
        state_ = State::ChunkExtQuoteEnd;
      } else if (c == '\\') {
        state_ = State::ChunkExtQuotedPair;
      } else if (!is(c, bytes::kFieldValue)) {
        return false;
      }
      return true;
    case State::ChunkExtQuotedPair:  // "\" ( HTAB / SP / VCHAR / obs-text )
      if (!is(c, bytes::kFieldValue)) return false;
      state_ = State::ChunkExtQuoted;
      return true;
    case State::ChunkExtQuoteEnd:
      if (c == ';') {
        state_ = State::ChunkExtBeforeName;
      } else if (space) {
        state_ = State::ChunkSpace;
      } else {
        return false;
      }
      return true;
    default:
      return false;
  }
}

// The empty line after the header block or trailer section has ended at
// `consumed`.
RequestParser::Result RequestParser::endHead(size_t consumed) {
  if (request_.inTrailers) {
    state_ = State::Done;
    return {Status::Done, consumed};
  }
  if (int status = checkHead()) return fail(status, consumed);
  if (request_.chunked) {
    state_ = State::ChunkSize;
    remaining_ = 0;
    chunkDigits_ = 0;
    extensionBytes_ = 0;
  } else if (contentLength_ > 0) {
    state_ = State::BodyLength;
    remaining_ = contentLength_;
  } else {
    state_ = State::HeadNoBody;
  }
  return {Status::Head, consumed};
}

// The request line, the header block and the trailer section, from p[i]: the
// call ends with this part (Head, or Done after trailers), a rejection, or
// the end of the input.
RequestParser::Result RequestParser::parseHead(const uint8_t* p, size_t n, size_t i) {
  // Every byte of the request line and header block counts against its limit;
  // a trailer section counts against what the chunk framing has left. No
  // byte past `end` is looked at: reaching it with input left is the limit.
  const size_t start = i;
  const size_t left = request_.inTrailers ? kMaxChunkFramingBytes - framingBytes_
                                          : kMaxHeaderBytes - headBytes_;
  const size_t end = std::min(n, i + left);
  // Method and target bytes of this input not yet copied into line_ start here.
  size_t lineFrom = i;
  const auto appendLine = [&](size_t to) {
    line_.append(reinterpret_cast<const char*>(p + lineFrom), to - lineFrom);
    lineFrom = to;
  };
  // The first index from `from` on whose byte is not of class `cls`.
  const auto skip = [&](size_t from, uint8_t cls) {
    while (from < end && is(p[from], cls)) ++from;
    return from;
  };
  // "HTTP/1.1" or "HTTP/1.0" and the line end, all at hand, taken in one step;
  // any other version is read byte by byte.
  const auto takeUsualVersion = [&] {
    if (end - i < 10 || p[i + 8] != CR || p[i + 9] != LF) return false;
    uint64_t version;
    std::memcpy(&version, p + i, 8);
    if (version != kHttp11 && version != kHttp10) return false;
    versionMinor_ = version == kHttp11 ? 1 : 0;
    i += 10;
    return true;
  };
  // A step that ends with input at hand may go on into the next state's
  // case below it (they are in the order a request comes), which spares a
  // turn of the loop for each part of a usual request.
  while (i < end) {
    uint8_t c = p[i];
    switch (state_) {
      case State::RequestStart:
        if (c == CR) {
          state_ = State::LeadingLF;
          ++i;
          break;
        }
        if (!is(c, bytes::kToken)) return fail(400, i);
        lineFrom = i;
        state_ = State::Method;
        i = skip(i + 1, bytes::kToken);
        if (i == end) break;
        c = p[i];
        [[fallthrough]];

      case State::Method:
        if (is(c, bytes::kToken)) {
          i = skip(i + 1, bytes::kToken);
          break;
        }
        if (c != ' ') return fail(400, i);
        {
          if (!line_.empty()) appendLine(i);  // the method began in an earlier input
          const std::string_view method =
              line_.empty() ? std::string_view(reinterpret_cast<const char*>(p + lineFrom), i - lineFrom)
                            : std::string_view(line_);
          methodLen_ = static_cast<uint32_t>(method.size());
          request_.headMethod = method == "HEAD";
        }
        state_ = State::Target;
        i = skip(i + 1, bytes::kTargetPlain);
        if (i == end) break;
        c = p[i];
        [[fallthrough]];

      case State::Target:
        if (is(c, bytes::kTargetPlain)) {
          i = skip(i + 1, bytes::kTargetPlain);
          break;
        }
        if (c == '?') {
          if (!request_.sawQuery) {
            request_.sawQuery = true;
            pathEnd_ = static_cast<uint32_t>(line_.size() + (i - lineFrom) - methodLen_ - 1);
          }
          ++i;
          break;
        }
        if (c == '%') {
          request_.pathEscapes = request_.pathEscapes || !request_.sawQuery;
          ++i;
          break;
        }
        if (c != ' ') return fail(400, i);
        if (line_.size() + (i - lineFrom) == methodLen_ + 1u) return fail(400, i);  // no target
        appendLine(i);
        state_ = State::Version;
        versionLen_ = 0;
        if (++i == end) break;
        c = p[i];
        [[fallthrough]];

      case State::Version:
        if (versionLen_ == 0 && takeUsualVersion()) {
          if (!endRequestLine()) return fail(400, i - 1);
          state_ = State::FieldStart;
          break;
        }
        if (c == CR) {
          state_ = State::RequestLineLF;
        } else {
          // "HTTP/" DIGIT "." DIGIT, checked as it comes
          const bool ok = versionLen_ < 5   ? c == "HTTP/"[versionLen_]
                          : versionLen_ == 6 ? c == '.'
                          : versionLen_ < 8  ? is(c, bytes::kDigit)
                                             : false;
          if (!ok) return fail(400, i);
          if (versionLen_ == 5) versionMajor_ = static_cast<uint8_t>(c - '0');
          if (versionLen_ == 7) versionMinor_ = c == '0' ? 0 : 1;
          ++versionLen_;
        }
        ++i;
        break;

      case State::RequestLineLF:
        if (c != LF || versionLen_ != 8) return fail(400, i);
        if (versionMajor_ != 1) return fail(505, i);
        if (!endRequestLine()) return fail(400, i);
        state_ = State::FieldStart;
        ++i;
        break;

      case State::LeadingLF:
        if (c != LF) return fail(400, i);
        state_ = State::RequestStart;
        ++i;
        break;

      case State::FieldStart:
        if (c == CR) {
          if (i + 1 < end && p[i + 1] == LF) return endHead(i + 2);  // LF at hand
          state_ = State::HeadEndLF;
          ++i;
          break;
        }
        if (!is(c, bytes::kToken)) return fail(400, i);  // obs-fold, bare LF, or junk
        if (request_.inTrailers) {
          field_ = Field::Other;
        } else {
          switch (bytes::toLower(static_cast<char>(c))) {
            case 'h': field_ = Field::Host; break;
            case 'c': field_ = Field::Connection; break;  // or Content-Length
            case 't': field_ = Field::TransferEncoding; break;
            case 'e': field_ = Field::Expect; break;
            default: field_ = Field::Other; break;
          }
        }
        nameMatched_ = 1;
        state_ = State::FieldName;
        {
          const size_t nameEnd = skip(i + 1, bytes::kToken);
          if (field_ != Field::Other) matchName(p + i + 1, nameEnd - i - 1);
          i = nameEnd;
        }
        if (i == end) break;
        c = p[i];
        [[fallthrough]];

      case State::FieldName:
        if (is(c, bytes::kToken)) {
          const size_t nameEnd = skip(i + 1, bytes::kToken);
          if (field_ != Field::Other) matchName(p + i, nameEnd - i);
          i = nameEnd;
          break;
        }
        if (c != ':') return fail(400, i);  // whitespace before the colon, or junk
        if (field_ != Field::Other && nameMatched_ != kFieldNames[static_cast<uint8_t>(field_)].size()) {
          field_ = Field::Other;  // a longer name's beginning
        }
        beginValue();
        state_ = State::FieldValue;
        for (++i; i < end && isSpace(p[i]);) ++i;  // leading whitespace is never part of a value
        if (i == end) break;
        c = p[i];
        [[fallthrough]];

      case State::FieldValue:
        if (c != CR) {
          if (field_ == Field::Other) {
            if (!is(c, bytes::kFieldValue)) return fail(400, i);
            i = skip(i + 1, bytes::kFieldValue);  // an untracked value is only checked
          } else if (field_ == Field::Host && !isSpace(c)) {
            const size_t took = valueSpace_ ? 0 : host_.take(reinterpret_cast<const char*>(p + i), end - i);
            if (took == 0) return fail(400, i);
            valueStarted_ = true;
            i += took;
          } else if (field_ == Field::Host) {
            valueSpace_ = valueStarted_;
            ++i;
          } else if (field_ != Field::ContentLength && !valueSpace_ && is(c, bytes::kToken)) {
            const size_t wordEnd = skip(i + 1, bytes::kToken);  // a word, in one step
            matchWord(p + i, wordEnd - i);
            i = wordEnd;
          } else {
            if (!is(c, bytes::kFieldValue) || !valueByte(c)) return fail(400, i);
            ++i;
          }
          if (i == end || p[i] != CR) break;
        }
        // The line ends here.
        if (i + 1 < end && p[i + 1] == LF) {  // LF at hand
          // The usual fields without a call: Host's end and an untracked one's.
          const bool ok = field_ == Field::Host ? endHostValue() : field_ == Field::Other || endValue();
          if (!ok) return fail(400, i + 1);
          state_ = State::FieldStart;
          i += 2;
          break;
        }
        state_ = State::FieldLF;
        ++i;
        break;

      case State::FieldLF:
        if (c != LF || !endValue()) return fail(400, i);
        state_ = State::FieldStart;
        ++i;
        break;

      case State::HeadEndLF:
        if (c != LF) return fail(400, i);
        return endHead(i + 1);

      default:
        return fail(400, i);  // unreachable: parse() sends only these states here
    }
  }
  if (i < n) {
    // The byte at `end` is one too many.
    return request_.inTrailers ? limitReached(i) : fail(431, i);
  }
  if (state_ == State::Method || state_ == State::Target) appendLine(n);
  if (request_.inTrailers) {
    framingBytes_ += static_cast<uint32_t>(n - start);
  } else {
    headBytes_ += static_cast<uint32_t>(n - start);
  }
  return {Status::NeedMore, n};
}

RequestParser::Result RequestParser::parse(std::string_view data) {
  if (state_ >= State::HeadNoBody) {
    switch (state_) {
      case State::Failed: return {Status::Error, 0};
      case State::BodyLimited: return {Status::BodyLimit, 0};
      case State::HeadNoBody: state_ = State::Done; return {Status::Done, 0};
      case State::Done: reset(); break;  // the next request starts
      default: break;  // in a body
    }
  }
  if (data.empty()) return {Status::NeedMore, 0};
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  if (state_ < State::HeadNoBody) return parseHead(p, n, 0);

  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    switch (state_) {
      case State::BodyLength:
        i += takeBody(n - i);
        if (remaining_ == 0) {
          state_ = State::Done;
          return {Status::Done, i};
        }
        if (bodyBytes_ == bodyLimit_) return limitReached(i);
        break;

      case State::ChunkData:
        i += takeBody(n - i);
        if (remaining_ == 0) {
          state_ = State::ChunkDataCR;
        } else if (bodyBytes_ == bodyLimit_) {
          return limitReached(i);
        }
        break;

      default:
        // A byte of chunk framing: a size line or the CRLF after chunk data.
        if (++framingBytes_ > kMaxChunkFramingBytes) return limitReached(i);
        if (state_ == State::ChunkDataCR) {
          if (c != CR) return fail(400, i);
          state_ = State::ChunkDataLF;
        } else if (state_ == State::ChunkDataLF) {
          if (c != LF) return fail(400, i);
          state_ = State::ChunkSize;
          chunkDigits_ = 0;
          extensionBytes_ = 0;
        } else if (state_ == State::ChunkSizeLF) {
          if (c != LF) return fail(400, i);
          ++i;
          if (remaining_ == 0) {
            request_.inTrailers = true;
            state_ = State::FieldStart;
            return parseHead(p, n, i);
          }
          if (bodyBytes_ == bodyLimit_) return limitReached(i);
          state_ = State::ChunkData;
          break;
        } else if (state_ == State::ChunkSize && is(c, bytes::kHex)) {
          if (++chunkDigits_ > kMaxChunkSizeDigits) return fail(400, i);
          remaining_ = (remaining_ << 4) | static_cast<uint64_t>(bytes::hexValue(static_cast<char>(c)));
        } else if (c == CR) {
          // The line may end after the digits, a token or a quoted string.
          const bool ends = (state_ == State::ChunkSize && chunkDigits_ > 0) ||
                            state_ == State::ChunkExtName || state_ == State::ChunkExtToken ||
                            state_ == State::ChunkExtQuoteEnd;
          if (!ends) return fail(400, i);
          state_ = State::ChunkSizeLF;
        } else {
          if (state_ == State::ChunkSize && chunkDigits_ == 0) return fail(400, i);
          // The extension's bytes, after its first ";", count against its limit.
          const bool extension = state_ != State::ChunkSize && state_ != State::ChunkSpace;
          if (extension && ++extensionBytes_ > kMaxChunkExtensionBytes) return fail(400, i);
          if (!chunkLineByte(c)) return fail(400, i);
        }
        ++i;
        break;
    }
  }
  return {Status::NeedMore, n};
}

}  // namespace http
