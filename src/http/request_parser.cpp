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
  if (values_.connectionClose()) return false;
  return versionMinor_ >= 1 || values_.connectionKeepAlive();
}

size_t RequestParser::takeBody(size_t available) {
  const uint64_t take = std::min<uint64_t>({remaining_, available, bodyLimit_ - bodyBytes_});
  remaining_ -= take;
  bodyBytes_ += take;
  return static_cast<size_t>(take);
}

// A line longer than the string's inline room lives on the heap: it goes
// back, so that an idle connection holds no line. A short one costs nothing
// to keep and nothing to clear.
void RequestParser::releaseLine() {
  if (line_.capacity() > std::string().capacity()) {
    std::string().swap(line_);
  } else {
    line_.clear();
  }
}

void RequestParser::answered() {
  releaseLine();
  methodLen_ = pathStart_ = pathEnd_ = 0;
  request_.sawQuery = false;
}

void RequestParser::reset() {
  releaseLine();
  remaining_ = bodyBytes_ = 0;
  headBytes_ = framingBytes_ = methodLen_ = pathStart_ = pathEnd_ = 0;
  state_ = State::RequestStart;
  versionMinor_ = 1;
  hostCount_ = 0;
  request_ = RequestFlags();
  values_.reset();
}

RequestParser::Result RequestParser::limitReached(size_t consumed) {
  state_ = State::BodyLimited;
  return {Status::BodyLimit, consumed};
}

// The stream is rejected at `at`: nothing more is parsed.
size_t RequestParser::reject(int status, size_t at) {
  state_ = State::Failed;
  errorStatus_ = static_cast<uint16_t>(status);
  std::string().swap(line_);
  return at;
}

RequestParser::Result RequestParser::fail(int status, size_t consumed) {
  return {Status::Error, reject(status, consumed)};
}

int RequestParser::checkHead() const {
  if (versionMinor_ >= 1 && hostCount_ != 1) return 400;
  if (hostCount_ > 1) return 400;
  if (values_.hasTransferEncoding()) {
    // A body whose end cannot be found is a bad request; one framed by
    // chunked but coded by something the agent does not decode, a coding it
    // does not implement.
    if (versionMinor_ == 0 || values_.hasContentLength() || !values_.lastIsChunked()) return 400;
    if (values_.otherCoding()) return 501;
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
  if (method == "CONNECT") {
    // CONNECT has one form of target, host:port, where a tunnel would go.
    // Any other is a malformed CONNECT, not a request to route: a 2xx to
    // CONNECT would open a tunnel, and could carry no Content-Length.
    if (!isValidAuthorityForm(t)) return false;
    request_.connect = true;
    return true;
  }
  size_t start;
  if (t[0] == '/') {
    start = 0;
  } else if (startsWithNoCase(t, "http://") || startsWithNoCase(t, "https://")) {
    const size_t authority = t.find("//") + 2;
    start = std::min(t.find_first_of("/?", authority), t.size());
    if (!isValidUriAuthority(t.substr(authority, start - authority))) return false;
  } else if (t == "*" && method == "OPTIONS") {
    start = 0;  // rawPath() is "*"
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

// The empty line after the header block or trailer section has ended at
// `at`: the state says what follows (a body, none, the next request) or
// that the head is rejected.
size_t RequestParser::endHead(size_t at) {
  if (request_.inTrailers) {
    state_ = State::Done;
    return at;
  }
  if (int status = checkHead()) return reject(status, at);
  if (values_.chunked()) {
    state_ = State::ChunkSize;
    remaining_ = 0;
    chunkDigit_ = false;
    extensionBytes_ = 0;
  } else if (values_.contentLength() > 0) {
    state_ = State::BodyLength;
    remaining_ = values_.contentLength();
  } else {
    state_ = State::HeadNoBody;
  }
  return at;
}

size_t RequestParser::Input::skip(size_t from, uint8_t cls) const {
  while (from < end && is(p[from], cls)) ++from;
  return from;
}

void RequestParser::appendLine(Input& in, size_t to) {
  line_.append(reinterpret_cast<const char*>(in.p + in.lineFrom), to - in.lineFrom);
  in.lineFrom = to;
}

// The method has ended at `at`, the space after it.
void RequestParser::endMethod(const Input& in, size_t at) {
  const std::string_view method =
      line_.empty() ? std::string_view(reinterpret_cast<const char*>(in.p + in.lineFrom), at - in.lineFrom)
                    : std::string_view(line_);
  methodLen_ = static_cast<uint32_t>(method.size());
  request_.headMethod = method == "HEAD";
}

// The request line from in.p[i] (and the empty lines that may come before
// it): returns where it stopped, at the input's end, after the line's LF,
// or at a rejection (state_ then says so). A part that ends with input at
// hand goes on into the next part's case below it (they are in the order a
// request comes), which spares a turn of parseHead's loop for each; so do
// the field lines in scanFields.
size_t RequestParser::scanRequestLine(Input& in, size_t i) {
  const uint8_t* p = in.p;
  uint8_t c = p[i];
  switch (state_) {
    case State::RequestStart:
      if (c == CR) {
        state_ = State::LeadingLF;
        return i + 1;
      }
      if (!is(c, bytes::kToken)) return reject(400, i);
      in.lineFrom = i;
      state_ = State::Method;
      i = in.skip(i + 1, bytes::kToken);
      if (i == in.end) return i;
      c = p[i];
      [[fallthrough]];

    case State::Method:
      if (is(c, bytes::kToken)) return in.skip(i + 1, bytes::kToken);
      if (c != ' ') return reject(400, i);
      if (!line_.empty()) appendLine(in, i);  // the method began in an earlier input
      endMethod(in, i);
      state_ = State::Target;
      i = in.skip(i + 1, bytes::kPathChar);
      if (i == in.end) return i;
      c = p[i];
      [[fallthrough]];

    case State::Target:
      if (is(c, bytes::kPathChar)) return in.skip(i + 1, bytes::kPathChar);
      if (c == '?') {
        if (!request_.sawQuery) {
          request_.sawQuery = true;
          pathEnd_ = static_cast<uint32_t>(line_.size() + (i - in.lineFrom) - methodLen_ - 1);
        }
        return i + 1;
      }
      if (c != '#' && is(c, bytes::kVisible)) {
        // A '%', or a byte that is not a path character (a bracket of an
        // IP literal, or one that a URI must encode): left to the grammar
        // once the line has ended.
        request_.checkTarget = true;
        return i + 1;
      }
      if (c != ' ') return reject(400, i);
      if (line_.size() + (i - in.lineFrom) == methodLen_ + 1u) return reject(400, i);  // no target
      appendLine(in, i);
      state_ = State::Version;
      versionLen_ = 0;
      if (++i == in.end) return i;
      [[fallthrough]];

    case State::Version:
      i = scanVersion(in, i);
      if (i == in.end || state_ != State::Version) return i;
      if (p[i] != CR) return reject(400, i);
      state_ = State::RequestLineLF;
      if (++i == in.end) return i;
      c = p[i];
      [[fallthrough]];

    case State::RequestLineLF:
      if (c != LF) return reject(400, i);
      if (versionMajor_ != 1) return reject(505, i);
      if (!endRequestLine()) return reject(400, i);
      state_ = State::FieldStart;
      return i + 1;

    case State::LeadingLF:
      if (c != LF) return reject(400, i);
      state_ = State::RequestStart;
      return i + 1;

    default:
      return reject(400, i);  // unreachable: parseHead sends only these states here
  }
}

// "HTTP/" DIGIT "." DIGIT, checked as it comes: all of it that is at hand.
// Returns where it stopped: the byte after the version, the input's end, or
// a rejection.
size_t RequestParser::scanVersion(Input& in, size_t i) {
  const uint8_t* p = in.p;
  uint8_t len = versionLen_;  // a local: see matchName
  // A second path for the versions nearly every request names, whole and at
  // hand: eight bytes in two compares instead of a turn each (it keeps a
  // keep-alive request within its instruction budget: see bench/). The loop
  // below stays the rule; the split-point tables run it.
  if (len == 0 && in.end - i > 8 &&
      (std::memcmp(p + i, "HTTP/1.1", 8) == 0 || std::memcmp(p + i, "HTTP/1.0", 8) == 0)) {
    versionMajor_ = 1;
    versionMinor_ = p[i + 7] == '0' ? 0 : 1;
    versionLen_ = 8;
    return i + 8;
  }
  for (; len < 8 && i < in.end; ++len, ++i) {
    const uint8_t c = p[i];
    const bool ok = len < 5 ? c == "HTTP/"[len] : len == 6 ? c == '.' : is(c, bytes::kDigit);
    if (!ok) return reject(400, i);
    if (len == 5) versionMajor_ = static_cast<uint8_t>(c - '0');
    if (len == 7) versionMinor_ = c == '0' ? 0 : 1;
  }
  versionLen_ = len;
  return i;
}

// The field whose name begins with `first` may be one of those kept.
void RequestParser::startField(uint8_t first) {
  if (request_.inTrailers) {
    field_ = Field::Other;
  } else {
    switch (bytes::toLower(static_cast<char>(first))) {
      case 'h': field_ = Field::Host; break;
      case 'c': field_ = Field::Connection; break;  // or Content-Length
      case 't': field_ = Field::TransferEncoding; break;
      case 'e': field_ = Field::Expect; break;
      default: field_ = Field::Other; break;
    }
  }
  nameMatched_ = 1;
}

// The field name has ended (at its colon): a kept field's value begins.
void RequestParser::beginValue() {
  if (field_ != Field::Other && nameMatched_ != kFieldNames[static_cast<uint8_t>(field_)].size()) {
    field_ = Field::Other;  // a longer name's beginning
  }
  if (field_ == Field::Host) {
    hostStarted_ = hostSpace_ = false;
    host_.reset();
  } else if (field_ != Field::Other) {
    static_assert(static_cast<uint8_t>(Field::Expect) - static_cast<uint8_t>(Field::ContentLength) ==
                      static_cast<uint8_t>(FieldValueScanner::Field::Expect));
    values_.begin(static_cast<FieldValueScanner::Field>(static_cast<uint8_t>(field_) -
                                                        static_cast<uint8_t>(Field::ContentLength)));
  }
}

// Bytes of a Host value up to its CR: one authority, with whitespace after it.
size_t RequestParser::takeHost(const uint8_t* text, size_t size) {
  size_t k = 0;
  while (k < size && text[k] != CR) {
    if (isSpace(text[k])) {
      hostSpace_ = hostStarted_;
      ++k;
      continue;
    }
    const size_t took = hostSpace_ ? 0 : host_.take(reinterpret_cast<const char*>(text + k), size - k);
    if (took == 0) break;
    hostStarted_ = true;
    k += took;
  }
  return k;
}

// Bytes of a field value from in.p[i] up to its CR, checked by the field's
// grammar: returns where it stopped, the CR or the input's end unless the
// value is malformed.
size_t RequestParser::scanFieldValue(const Input& in, size_t i) {
  const uint8_t* text = in.p + i;
  const size_t size = in.end - i;
  size_t took;
  switch (field_) {
    case Field::Other: took = in.skip(i, bytes::kFieldValue) - i; break;  // only checked
    case Field::Host: took = takeHost(text, size); break;
    default: took = values_.take(text, size); break;
  }
  i += took;
  if (i < in.end && in.p[i] != CR) return reject(400, i);
  return i;
}

// The field value has ended at its line's end.
bool RequestParser::endValue() {
  switch (field_) {
    case Field::Other:
      return true;
    case Field::Host:
      if (!host_.complete()) return false;
      if (hostCount_ < 2) ++hostCount_;
      return true;
    default:
      return values_.end();
  }
}

// Field lines and the empty line that ends the head, from in.p[i]: returns
// where it stopped, at the input's end, or at a rejection or the head's end
// (state_ then says which).
size_t RequestParser::scanFields(Input& in, size_t i) {
  const uint8_t* p = in.p;
  while (i < in.end) {
    uint8_t c = p[i];
    switch (state_) {
      case State::FieldStart: {
        if (c == CR) {
          state_ = State::HeadEndLF;
          if (++i == in.end) return i;
          if (p[i] != LF) return reject(400, i);
          return endHead(i + 1);
        }
        if (!is(c, bytes::kToken)) return reject(400, i);  // obs-fold, bare LF, or junk
        startField(c);
        state_ = State::FieldName;
        const size_t nameEnd = in.skip(i + 1, bytes::kToken);
        if (field_ != Field::Other) matchName(p + i + 1, nameEnd - i - 1);
        i = nameEnd;
        if (i == in.end) return i;
        c = p[i];
        [[fallthrough]];
      }

      case State::FieldName:
        if (is(c, bytes::kToken)) {
          const size_t nameEnd = in.skip(i + 1, bytes::kToken);
          if (field_ != Field::Other) matchName(p + i, nameEnd - i);
          i = nameEnd;
          break;
        }
        if (c != ':') return reject(400, i);  // whitespace before the colon, or junk
        beginValue();
        state_ = State::FieldValue;
        for (++i; i < in.end && isSpace(p[i]);) ++i;  // leading whitespace is never part of a value
        if (i == in.end) return i;
        [[fallthrough]];

      case State::FieldValue:
        i = scanFieldValue(in, i);
        if (i == in.end || state_ == State::Failed) return i;
        state_ = State::FieldLF;  // at the line's CR
        if (++i == in.end) return i;
        c = p[i];
        [[fallthrough]];

      case State::FieldLF:
        if (c != LF) return reject(400, i);
        if (!endValue()) return reject(400, i);
        state_ = State::FieldStart;
        ++i;
        break;

      case State::HeadEndLF:
        if (c != LF) return reject(400, i);
        return endHead(i + 1);

      default:
        return reject(400, i);  // unreachable: parseHead sends only these states here
    }
  }
  return i;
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
  Input in{p, std::min(n, i + left), i};
  while (i < in.end) {
    i = state_ < State::FieldStart ? scanRequestLine(in, i) : scanFields(in, i);
    if (state_ >= State::HeadNoBody) {
      // The head has ended, or been rejected.
      const Status status = state_ == State::Failed ? Status::Error
                            : state_ == State::Done ? Status::Done
                                                    : Status::Head;
      return {status, i};
    }
  }
  if (i < n) {
    // The byte at `end` is one too many: in the target, the target is what
    // is too long.
    if (request_.inTrailers) return limitReached(i);
    return fail(state_ == State::Target ? 414 : 431, i);
  }
  if (state_ == State::Method || state_ == State::Target) appendLine(in, n);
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
          const bool ends = state_ == State::ChunkSize ? chunkDigit_ : extension_.mayEnd(false);
          if (!ends) return fail(400, i);
          state_ = State::ChunkSizeLF;
        } else {
          if (state_ == State::ChunkSize) {
            if (!chunkDigit_) return fail(400, i);
            state_ = State::ChunkExt;
            extension_.start();
          } else if (!extension_.atSpace() && ++extensionBytes_ > kMaxChunkExtensionBytes) {
            return fail(400, i);  // the extension's bytes after its first ";" count against its limit
          }
          if (!extension_.take(c, false)) return fail(400, i);
        }
        ++i;
        break;
    }
  }
  return {Status::NeedMore, n};
}

}  // namespace http
