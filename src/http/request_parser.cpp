#include "request_parser.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"

namespace http {
namespace {

using bytes::is;

constexpr uint8_t CR = '\r';
constexpr uint8_t LF = '\n';

bool isSpace(uint8_t c) { return c == ' ' || c == '\t'; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && bytes::equalsNoCase(s.substr(0, prefix.size()), prefix);
}

// The kept fields' names, lower-case, in the order of RequestParser::Field.
constexpr std::string_view kFieldNames[] = {
    "", "host", "content-length", "transfer-encoding", "connection", "expect",
};
// The tracked list words, in the order of RequestParser::Word.
constexpr std::string_view kWords[] = {"", "chunked", "close", "keep-alive", "100-continue"};

enum class TargetCheck : uint8_t { Valid, Unencoded, Invalid };

// A target's path and query, from the path's first byte (RFC 3986 3.3, 3.4):
//   path-abempty = *( "/" segment ), segment = *pchar, query = *( pchar / "/" / "?" )
//   pchar = unreserved / pct-encoded / sub-delims / ":" / "@"
//   pct-encoded = "%" HEXDIG HEXDIG
// Any other byte here is visible ASCII (the scan let no other through): one
// that a URI must percent-encode, so the target is Unencoded, and so is a '%'
// that begins no pct-encoded in the query. In the path such a '%' makes it
// Invalid, since the path is decoded to be routed.
TargetCheck checkPathAndQuery(std::string_view s, size_t queryAt) {
  TargetCheck result = TargetCheck::Valid;
  for (size_t k = 0; k < s.size(); ++k) {
    const char c = s[k];
    if (is(c, bytes::kPathChar) || c == '?') continue;
    if (c == '%') {
      if (k + 2 < s.size() && is(s[k + 1], bytes::kHex) && is(s[k + 2], bytes::kHex)) {
        k += 2;
        continue;
      }
      if (k < queryAt) return TargetCheck::Invalid;
    }
    result = TargetCheck::Unencoded;
  }
  return result;
}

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
  // A line longer than the string's inline room lives on the heap: it goes
  // back, so that an idle connection holds no line. A short one costs nothing
  // to keep and nothing to clear.
  const size_t inlineCapacity = std::string().capacity();
  if (line_.capacity() > inlineCapacity) {
    std::string().swap(line_);
  } else {
    line_.clear();
  }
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
    // A body whose end cannot be found is a bad request; one framed by
    // chunked but coded by something the agent does not decode, a coding it
    // does not implement.
    if (versionMinor_ == 0 || request_.hasContentLength || !request_.lastIsChunked) return 400;
    if (request_.otherCoding) return 501;
  }
  if (request_.connect) return 501;  // a method the agent does not implement
  return 0;
}

// The target, once the request line has ended: origin-form; absolute-form,
// whose path is routed; "*" for OPTIONS; or authority-form for CONNECT, which
// is refused once the head is read. The path and query are checked by their
// grammar when the scan met a byte it leaves to it.
bool RequestParser::endRequestLine() {
  const std::string_view method(line_.data(), methodLen_);
  const std::string_view t(line_.data() + methodLen_ + 1, line_.size() - methodLen_ - 1);
  const size_t end = request_.sawQuery ? pathEnd_ : t.size();
  size_t start;
  if (t[0] == '/') {
    start = 0;
  } else if (startsWithNoCase(t, "http://") || startsWithNoCase(t, "https://")) {
    const size_t authority = t.find("//") + 2;
    start = std::min(t.find_first_of("/?", authority), t.size());
    if (!isValidUriAuthority(t.substr(authority, start - authority))) return false;
  } else if (t == "*" && method == "OPTIONS") {
    start = 0;  // rawPath() is "*"
  } else if (method == "CONNECT" && isValidAuthorityForm(t)) {
    request_.connect = true;
    return true;
  } else {
    return false;
  }
  if (request_.checkTarget) {
    const TargetCheck check = checkPathAndQuery(t.substr(start), end - start);
    if (check == TargetCheck::Invalid) return false;
    request_.unencoded = check == TargetCheck::Unencoded;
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
  param_ = Param::None;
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
      // transfer-coding = token *( OWS ";" OWS transfer-parameter )
      const Param param = param_;
      param_ = Param::None;
      if (param != Param::None && param != Param::Space && !paramsMayEnd(param, true)) return false;
      if (!started) return true;  // empty list elements are allowed
      const bool isChunked = word == Word::Chunked;
      if (isChunked && request_.chunked) return false;  // chunked applied twice
      request_.chunked = request_.chunked || isChunked;
      request_.lastIsChunked = isChunked;
      request_.otherCoding = request_.otherCoding || !isChunked;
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
  if (param_ != Param::None) {
    // A transfer coding's parameters: a ',' outside a quoted string ends it.
    if (c == ',' && param_ != Param::Quoted && param_ != Param::QuotedPair) return endListElement();
    return paramByte(param_, c, true);
  }
  if (c == ',' && !expect) return endListElement();
  if (isSpace(c)) {
    valueSpace_ = valueStarted_;
    return true;
  }
  if (c == ';' && field_ == Field::TransferEncoding && valueStarted_) {
    word_ = Word::None;  // a coding with parameters is not plain "chunked"
    valueSpace_ = false;
    param_ = Param::BeforeName;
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

// One byte of parameters (see Param), CR and "," excluded; false when the
// grammar allows none here. A transfer parameter must have its value; a
// chunk extension need not.
bool RequestParser::paramByte(Param& param, uint8_t c, bool valueRequired) {
  const bool space = isSpace(c);
  switch (param) {
    case Param::Space:
      if (c == ';') {
        param = Param::BeforeName;
      } else if (!space) {
        return false;
      }
      return true;
    case Param::BeforeName:
      if (is(c, bytes::kToken)) {
        param = Param::Name;
      } else if (!space) {
        return false;
      }
      return true;
    case Param::Name:
    case Param::AfterName:
      if (c == '=') {
        param = Param::BeforeValue;
      } else if (c == ';' && !valueRequired) {
        param = Param::BeforeName;
      } else if (space) {
        param = Param::AfterName;
      } else if (param != Param::Name || !is(c, bytes::kToken)) {
        return false;
      }
      return true;
    case Param::BeforeValue:
      if (c == '"') {
        param = Param::Quoted;
      } else if (is(c, bytes::kToken)) {
        param = Param::Token;
      } else if (!space) {
        return false;
      }
      return true;
    case Param::Token:
      if (c == ';') {
        param = Param::BeforeName;
      } else if (space) {
        param = Param::Space;
      } else if (!is(c, bytes::kToken)) {
        return false;
      }
      return true;
    case Param::Quoted:
      // qdtext (RFC 9110 5.6.4): HTAB, SP, VCHAR but '"' and '\', obs-text
      if (c == '"') {
        param = Param::QuoteEnd;
      } else if (c == '\\') {
        param = Param::QuotedPair;
      } else if (!is(c, bytes::kFieldValue)) {
        return false;
      }
      return true;
    case Param::QuotedPair:  // "\" ( HTAB / SP / VCHAR / obs-text )
      if (!is(c, bytes::kFieldValue)) return false;
      param = Param::Quoted;
      return true;
    case Param::QuoteEnd:
      if (c == ';') {
        param = Param::BeforeName;
      } else if (space) {
        param = Param::Space;
      } else {
        return false;
      }
      return true;
    case Param::None:
      return false;
  }
  return false;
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
    chunkDigit_ = false;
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
        i = skip(i + 1, bytes::kPathChar);
        if (i == end) break;
        c = p[i];
        [[fallthrough]];

      case State::Target:
        if (is(c, bytes::kPathChar)) {
          i = skip(i + 1, bytes::kPathChar);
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
        if (c != '#' && is(c, bytes::kVisible)) {
          // A '%', or a byte that is not a path character (a bracket of an
          // IP literal, or one that a URI must encode): left to the grammar
          // once the line has ended.
          request_.checkTarget = true;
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
        // "HTTP/" DIGIT "." DIGIT, then CR, checked as it comes: all of it
        // that is at hand in one turn of the outer loop.
        {
          uint8_t len = versionLen_;  // a local: see matchName
          // A second path for the versions nearly every request names, whole
          // and at hand: eight bytes in two compares instead of a turn each.
          // It keeps a keep-alive request within 3,000 user-space
          // instructions by bench/counts.sh (3,009 without it). The loop
          // below stays the rule; the split-point tables run it.
          if (len == 0 && end - i > 8 &&
              (std::memcmp(p + i, "HTTP/1.1", 8) == 0 || std::memcmp(p + i, "HTTP/1.0", 8) == 0)) {
            versionMajor_ = 1;
            versionMinor_ = p[i + 7] == '0' ? 0 : 1;
            len = 8;
            i += 8;
            c = p[i];
          }
          while (len < 8) {
            const bool ok = len < 5 ? c == "HTTP/"[len] : len == 6 ? c == '.' : is(c, bytes::kDigit);
            if (!ok) return fail(400, i);
            if (len == 5) versionMajor_ = static_cast<uint8_t>(c - '0');
            if (len == 7) versionMinor_ = c == '0' ? 0 : 1;
            ++len;
            if (++i == end) break;
            c = p[i];
          }
          versionLen_ = len;
        }
        if (i == end) break;
        if (c != CR) return fail(400, i);
        state_ = State::RequestLineLF;
        if (++i == end) break;
        c = p[i];
        [[fallthrough]];

      case State::RequestLineLF:
        if (c != LF) return fail(400, i);
        if (versionMajor_ != 1) return fail(505, i);
        if (!endRequestLine()) return fail(400, i);
        state_ = State::FieldStart;
        if (++i == end) break;
        c = p[i];
        [[fallthrough]];

      case State::FieldStart:
        if (c == CR) {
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
          } else if (field_ != Field::ContentLength && !valueSpace_ && param_ == Param::None &&
                     is(c, bytes::kToken)) {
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
        state_ = State::FieldLF;
        if (++i == end) break;
        c = p[i];
        [[fallthrough]];

      case State::FieldLF: {
        if (c != LF) return fail(400, i);
        // The usual fields without a call: Host's end and an untracked one's.
        const bool ok = field_ == Field::Host ? endHostValue() : field_ == Field::Other || endValue();
        if (!ok) return fail(400, i);
        state_ = State::FieldStart;
        ++i;
        break;
      }

      case State::HeadEndLF:
        if (c != LF) return fail(400, i);
        return endHead(i + 1);

      case State::LeadingLF:
        if (c != LF) return fail(400, i);
        state_ = State::RequestStart;
        ++i;
        break;

      default:
        return fail(400, i);  // unreachable: parse() sends only these states here
    }
  }
  if (i < n) {
    // The byte at `end` is one too many: in the target, the target is what
    // is too long.
    if (request_.inTrailers) return limitReached(i);
    return fail(state_ == State::Target ? 414 : 431, i);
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
          chunkDigit_ = false;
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
          // Leading zeros add nothing; a significant digit past the last
          // that fits is refused.
          if ((remaining_ >> (4 * (kMaxChunkSizeDigits - 1))) != 0) return fail(400, i);
          remaining_ = (remaining_ << 4) | static_cast<uint64_t>(bytes::hexValue(static_cast<char>(c)));
          chunkDigit_ = true;
        } else if (c == CR) {
          // The line may end after the digits, or after an extension's
          // name, token or quoted string.
          const bool ends = state_ == State::ChunkSize ? chunkDigit_ : paramsMayEnd(param_, false);
          if (!ends) return fail(400, i);
          state_ = State::ChunkSizeLF;
        } else {
          if (state_ == State::ChunkSize) {
            if (!chunkDigit_) return fail(400, i);
            state_ = State::ChunkExt;
            param_ = Param::Space;
          } else if (param_ != Param::Space && ++extensionBytes_ > kMaxChunkExtensionBytes) {
            return fail(400, i);  // the extension's bytes after its first ";" count against its limit
          }
          if (!paramByte(param_, c, false)) return fail(400, i);
        }
        ++i;
        break;
    }
  }
  return {Status::NeedMore, n};
}

}  // namespace http
