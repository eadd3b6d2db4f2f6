#include "request_parser.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace http {
namespace {

constexpr uint8_t CR = '\r';
constexpr uint8_t LF = '\n';

// Byte classes, looked up once per byte.
enum : uint8_t {
  kToken = 1,      // tchar (RFC 9110 5.6.2)
  kHost = 2,       // reg-name, IP literal and port characters
  kTargetByte = 4, // visible ASCII, allowed in a request target
  kFieldByte = 8,  // allowed in a field value: VCHAR, SP, HTAB, obs-text
  kHex = 16,
};

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0x21; c <= 0x7E; ++c) t[c] |= kTargetByte | kFieldByte;
  t['#'] &= static_cast<uint8_t>(~kTargetByte);  // a fragment is never part of a request
  for (int c = 0x80; c <= 0xFF; ++c) t[c] |= kFieldByte;
  t[' '] |= kFieldByte;
  t['\t'] |= kFieldByte;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kToken | kHost | kHex;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kToken | kHost;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kToken | kHost;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHex;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<uint8_t>(c)] |= kToken;
  for (char c : std::string_view("-._~!$&'()*+,;=:[]%")) t[static_cast<uint8_t>(c)] |= kHost;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = makeClasses();

bool is(uint8_t c, uint8_t cls) { return (kClass[c] & cls) != 0; }
char lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }
int hexValue(uint8_t c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(static_cast<uint8_t>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// host [":" port] of an http(s) URI: a host is required, and userinfo is not
// accepted (it has no business in a request).
bool isValidAuthority(std::string_view a) {
  if (a.empty()) return false;
  for (char c : a) {
    if (!is(static_cast<uint8_t>(c), kHost)) return false;
  }
  const size_t bracket = a.rfind(']');
  const size_t colon = a.find(':', bracket == std::string_view::npos ? 0 : bracket);
  if (a[0] == '[' ? bracket == std::string_view::npos : bracket != std::string_view::npos) return false;
  if (colon == std::string_view::npos) return true;
  if (colon == 0) return false;
  return a.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
}

size_t headBytesLeft(uint32_t headBytes) { return RequestParser::kMaxHeaderBytes - headBytes; }

// The fields whose values the parser keeps, told apart by length first.
RequestParser::Field trackedField(std::string_view lowerName) {
  using Field = RequestParser::Field;
  switch (lowerName.size()) {
    case 4: return lowerName == "host" ? Field::Host : Field::Other;
    case 6: return lowerName == "expect" ? Field::Expect : Field::Other;
    case 10: return lowerName == "connection" ? Field::Connection : Field::Other;
    case 14: return lowerName == "content-length" ? Field::ContentLength : Field::Other;
    case 17: return lowerName == "transfer-encoding" ? Field::TransferEncoding : Field::Other;
    default: return Field::Other;
  }
}

}  // namespace

bool RequestParser::inBody() const {
  switch (state_) {
    case State::BodyLength: case State::ChunkSize: case State::ChunkExtension:
    case State::ChunkSizeLF: case State::ChunkData: case State::ChunkDataCR:
    case State::ChunkDataLF:
      return true;
    case State::FieldStart: case State::FieldName: case State::FieldValue:
    case State::FieldLF: case State::HeadEndLF:
      return inTrailers_;
    default:
      return false;
  }
}

std::string_view RequestParser::rawPath() const {
  if (pathStart_ == pathEnd_) return "/";
  return target().substr(pathStart_, pathEnd_ - pathStart_);
}

std::string_view RequestParser::rawQuery() const {
  std::string_view t = target();
  if (pathEnd_ >= t.size()) return {};
  return t.substr(pathEnd_ + 1);  // skips the '?'
}

bool RequestParser::keepAlive() const {
  if (connectionClose_) return false;
  return versionMinor_ >= 1 || connectionKeepAlive_;
}

size_t RequestParser::takeBody(size_t available) {
  const uint64_t take = std::min<uint64_t>({remaining_, available, bodyLimit_ - bodyBytes_});
  remaining_ -= take;
  bodyBytes_ += take;
  return static_cast<size_t>(take);
}

void RequestParser::reset() {
  line_.clear();
  if (line_.capacity() > 15) line_.shrink_to_fit();  // idle connections hold no buffer
  contentLength_ = remaining_ = bodyBytes_ = 0;
  headBytes_ = methodLen_ = pathEnd_ = pathStart_ = extensionBytes_ = 0;
  state_ = State::RequestStart;
  versionMinor_ = 1;
  hostCount_ = 0;
  headMethod_ = inTrailers_ = hasContentLength_ = hasTransferEncoding_ = chunked_ = lastIsChunked_ = false;
  connectionClose_ = connectionKeepAlive_ = expectContinue_ = false;
}

RequestParser::Result RequestParser::limitReached(size_t consumed) {
  state_ = State::BodyLimited;
  return {Status::BodyLimit, consumed};
}

RequestParser::Result RequestParser::fail(int status, size_t consumed) {
  state_ = State::Failed;
  errorStatus_ = static_cast<uint16_t>(status);
  line_.clear();
  line_.shrink_to_fit();
  return {Status::Error, consumed};
}

int RequestParser::checkHead() const {
  if (versionMinor_ >= 1 && hostCount_ != 1) return 400;
  if (hostCount_ > 1) return 400;
  if (hasTransferEncoding_) {
    if (versionMinor_ == 0 || hasContentLength_ || !lastIsChunked_) return 400;
  }
  return 0;
}

void RequestParser::beginValue() {
  valueStarted_ = valueSpace_ = false;
  elementLen_ = 0;
  elementNumber_ = 0;
}

// Ends one element of a comma-separated list value (Content-Length,
// Transfer-Encoding, Connection).
bool RequestParser::endListElement() {
  const bool started = valueStarted_;
  const std::string_view element(scratch_, elementLen_ <= kMaxElement ? elementLen_ : 0);
  valueStarted_ = valueSpace_ = false;
  elementLen_ = 0;
  switch (field_) {
    case Field::ContentLength: {
      if (!started) return false;
      const uint64_t n = elementNumber_;
      elementNumber_ = 0;
      if (hasContentLength_ && n != contentLength_) return false;
      hasContentLength_ = true;
      contentLength_ = n;
      return true;
    }
    case Field::TransferEncoding: {
      if (!started) return true;  // empty list elements are allowed
      const bool isChunked = element == "chunked";
      if (isChunked && chunked_) return false;  // chunked applied twice
      chunked_ = chunked_ || isChunked;
      lastIsChunked_ = isChunked;
      return true;
    }
    case Field::Connection:
      if (element == "close") connectionClose_ = true;
      if (element == "keep-alive") connectionKeepAlive_ = true;
      return true;
    default:
      return true;
  }
}

// One byte of a field value; CR and control characters never get here.
bool RequestParser::valueByte(uint8_t c) {
  const bool space = c == ' ' || c == '\t';
  switch (field_) {
    case Field::Other:
      return true;
    case Field::Host:
      if (space) {
        valueSpace_ = valueStarted_;
        return true;
      }
      if (valueSpace_ || !is(c, kHost)) return false;
      valueStarted_ = true;
      return true;
    case Field::Expect:
      if (space) {
        valueSpace_ = valueStarted_;
        return true;
      }
      if (valueSpace_) elementLen_ = kMaxElement + 1;  // not a single word
      valueStarted_ = true;
      if (elementLen_ < kMaxElement) {
        scratch_[elementLen_++] = lower(c);
      } else {
        elementLen_ = kMaxElement + 1;
      }
      return true;
    case Field::ContentLength:
    case Field::TransferEncoding:
    case Field::Connection:
      if (c == ',') return endListElement();
      if (space) {
        valueSpace_ = valueStarted_;
        return true;
      }
      if (valueSpace_) return false;  // whitespace inside an element
      valueStarted_ = true;
      if (field_ == Field::ContentLength) {
        if (c < '0' || c > '9') return false;
        if (elementNumber_ > (UINT64_MAX - 9) / 10) return false;
        elementNumber_ = elementNumber_ * 10 + (c - '0');
        return true;
      }
      if (!is(c, kToken)) return false;
      if (elementLen_ < kMaxElement) {
        scratch_[elementLen_++] = lower(c);
      } else {
        elementLen_ = kMaxElement + 1;  // too long to be a word we track
      }
      return true;
  }
  return true;
}

bool RequestParser::endValue() {
  switch (field_) {
    case Field::Other:
      return true;
    case Field::Host:
      if (hostCount_ < 2) ++hostCount_;
      return true;
    case Field::Expect:
      if (elementLen_ <= kMaxElement &&
          std::string_view(scratch_, elementLen_) == "100-continue") {
        expectContinue_ = true;
      }
      return true;
    case Field::TransferEncoding:
      hasTransferEncoding_ = true;
      return endListElement();
    case Field::ContentLength:
    case Field::Connection:
      return endListElement();
  }
  return true;
}

RequestParser::Result RequestParser::parse(std::string_view data) {
  if (state_ == State::Failed) return {Status::Error, 0};
  if (state_ == State::BodyLimited) return {Status::BodyLimit, 0};
  if (state_ == State::Done) reset();
  if (state_ == State::HeadNoBody) {
    state_ = State::Done;
    return {Status::Done, 0};
  }

  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  size_t i = 0;
  // The end of the run of bytes of class `cls` that starts with the (already
  // counted) byte at `from`, counting the rest against the header limit; a run
  // cut short by the limit fails on its next byte.
  const auto endOfRun = [&](size_t from, uint8_t cls) {
    size_t j = from + 1;
    const size_t limit = std::min(n, from + (kMaxHeaderBytes - headBytes_) + 1);
    while (j < limit && is(p[j], cls)) ++j;
    headBytes_ += static_cast<uint32_t>(j - from - 1);
    return j;
  };
  while (i < n) {
    const uint8_t c = p[i];
    if (state_ < State::HeadNoBody) {
      // Every byte of the request line and header block counts against the
      // limit; so does every byte of a trailer section, against its own.
      if (++headBytes_ > kMaxHeaderBytes) return fail(inTrailers_ ? 400 : 431, i);
    }
    switch (state_) {
      case State::RequestStart:
        if (c == CR) {
          state_ = State::LeadingLF;
        } else if (is(c, kToken)) {
          line_.push_back(static_cast<char>(c));
          state_ = State::Method;
        } else {
          return fail(400, i);
        }
        ++i;
        break;

      case State::LeadingLF:
        if (c != LF) return fail(400, i);
        state_ = State::RequestStart;
        ++i;
        break;

      case State::Method:
        if (c == ' ') {
          methodLen_ = static_cast<uint32_t>(line_.size());
          headMethod_ = method() == "HEAD";
          state_ = State::Target;
          ++i;
        } else if (is(c, kToken)) {
          const size_t j = endOfRun(i, kToken);
          line_.append(reinterpret_cast<const char*>(p + i), j - i);
          i = j;
        } else {
          return fail(400, i);
        }
        break;

      case State::Target: {
        if (c == ' ') {
          if (line_.size() == methodLen_) return fail(400, i);
          state_ = State::Version;
          nameLen_ = 0;  // reused as the version length
          ++i;
          break;
        }
        if (!is(c, kTargetByte)) return fail(400, i);
        const size_t j = endOfRun(i, kTargetByte);
        line_.append(reinterpret_cast<const char*>(p + i), j - i);
        i = j;
        break;
      }

      case State::Version:
        // The usual version and line end, all at hand: take them in one step
        // and let RequestLineLF check them as it would byte by byte.
        if (nameLen_ == 0 && n - i >= 10 && headBytesLeft(headBytes_) >= 10 &&
            (std::memcmp(p + i, "HTTP/1.1\r\n", 10) == 0 ||
             std::memcmp(p + i, "HTTP/1.0\r\n", 10) == 0)) {
          std::memcpy(scratch_, p + i, 8);
          nameLen_ = 8;
          headBytes_ += 8;  // "TTP/1.x\r": 'H' is counted already, the LF below
          i += 9;
          state_ = State::RequestLineLF;
          break;
        }
        if (c == CR) {
          state_ = State::RequestLineLF;
        } else if (nameLen_ < kMaxVersion) {
          scratch_[nameLen_++] = static_cast<char>(c);
        } else {
          return fail(400, i);
        }
        ++i;
        break;

      case State::RequestLineLF:
        if (c != LF) return fail(400, i);
        {
          const std::string_view v(scratch_, nameLen_);
          if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.' ||
              v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') {
            return fail(400, i);
          }
          if (v[5] != '1') return fail(505, i);
          versionMinor_ = v[7] == '0' ? 0 : 1;
        }
        {
          // The target: origin-form, or absolute-form whose path is routed.
          const std::string_view t = target();
          size_t start;
          if (t[0] == '/') {
            start = 0;
          } else if (startsWithNoCase(t, "http://") || startsWithNoCase(t, "https://")) {
            const size_t authority = t.find("//") + 2;
            start = t.find_first_of("/?", authority);
            if (start == std::string_view::npos) start = t.size();
            if (!isValidAuthority(t.substr(authority, start - authority))) return fail(400, i);
          } else {
            return fail(400, i);  // "*", authority-form and anything else
          }
          size_t end = t.find('?', start);
          if (end == std::string_view::npos) end = t.size();
          for (size_t k = start; k < end; ++k) {
            if (t[k] != '%') continue;
            if (k + 2 >= end || !is(static_cast<uint8_t>(t[k + 1]), kHex) ||
                !is(static_cast<uint8_t>(t[k + 2]), kHex)) {
              return fail(400, i);
            }
          }
          pathStart_ = static_cast<uint32_t>(start);
          pathEnd_ = static_cast<uint32_t>(end);
        }
        state_ = State::FieldStart;
        ++i;
        break;

      case State::FieldStart:
        if (c == CR) {
          state_ = State::HeadEndLF;
        } else if (is(c, kToken)) {
          scratch_[0] = lower(c);
          nameLen_ = 1;
          state_ = State::FieldName;
        } else {
          return fail(400, i);  // obs-fold, bare LF, or junk
        }
        ++i;
        break;

      case State::FieldName:
        if (c == ':') {
          const std::string_view name(scratch_, nameLen_ <= kMaxName ? nameLen_ : 0);
          field_ = inTrailers_ ? Field::Other : trackedField(name);
          beginValue();
          state_ = State::FieldValue;
          ++i;
        } else if (is(c, kToken)) {
          const size_t j = endOfRun(i, kToken);
          for (; i < j; ++i) {
            if (nameLen_ < kMaxName) {
              scratch_[nameLen_++] = lower(p[i]);
            } else {
              nameLen_ = kMaxName + 1;  // too long to be a name we track
            }
          }
        } else {
          return fail(400, i);  // whitespace before the colon, or junk
        }
        break;

      case State::FieldValue:
        if (c == CR) {
          state_ = State::FieldLF;
        } else if (!is(c, kFieldByte)) {
          return fail(400, i);
        } else if (field_ == Field::Other) {
          i = endOfRun(i, kFieldByte);  // an untracked value is only checked
          break;
        } else if (field_ == Field::Host && !valueSpace_ && is(c, kHost)) {
          i = endOfRun(i, kHost);
          valueStarted_ = true;
          break;
        } else if (!valueByte(c)) {
          return fail(400, i);
        }
        ++i;
        break;

      case State::FieldLF:
        if (c != LF || !endValue()) return fail(400, i);
        state_ = State::FieldStart;
        ++i;
        break;

      case State::HeadEndLF: {
        if (c != LF) return fail(400, i);
        ++i;
        if (inTrailers_) {
          state_ = State::Done;
          return {Status::Done, i};
        }
        if (int status = checkHead()) return fail(status, i);
        if (chunked_) {
          state_ = State::ChunkSize;
          remaining_ = 0;
          chunkHasDigits_ = false;
        } else if (contentLength_ > 0) {
          state_ = State::BodyLength;
          remaining_ = contentLength_;
        } else {
          state_ = State::HeadNoBody;
        }
        return {Status::Head, i};
      }

      case State::BodyLength:
        i += takeBody(n - i);
        if (remaining_ == 0) {
          state_ = State::Done;
          return {Status::Done, i};
        }
        if (bodyBytes_ == bodyLimit_) return limitReached(i);
        break;

      case State::ChunkSize:
        if (is(c, kHex)) {
          if (remaining_ > (UINT64_MAX >> 4)) return fail(400, i);
          remaining_ = (remaining_ << 4) | static_cast<uint64_t>(hexValue(c));
          chunkHasDigits_ = true;
        } else if (chunkHasDigits_ && c == ';') {
          extensionBytes_ = 0;
          state_ = State::ChunkExtension;
        } else if (chunkHasDigits_ && c == CR) {
          state_ = State::ChunkSizeLF;
        } else {
          return fail(400, i);
        }
        ++i;
        break;

      case State::ChunkExtension:
        if (c == CR) {
          state_ = State::ChunkSizeLF;
        } else if (!is(c, kFieldByte) || ++extensionBytes_ > kMaxChunkExtensionBytes) {
          return fail(400, i);
        }
        ++i;
        break;

      case State::ChunkSizeLF:
        if (c != LF) return fail(400, i);
        ++i;
        if (remaining_ == 0) {
          inTrailers_ = true;
          headBytes_ = 0;
          state_ = State::FieldStart;
        } else if (bodyBytes_ == bodyLimit_) {
          return limitReached(i);
        } else {
          state_ = State::ChunkData;
        }
        break;

      case State::ChunkData:
        i += takeBody(n - i);
        if (remaining_ == 0) {
          state_ = State::ChunkDataCR;
        } else if (bodyBytes_ == bodyLimit_) {
          return limitReached(i);
        }
        break;

      case State::ChunkDataCR:
        if (c != CR) return fail(400, i);
        state_ = State::ChunkDataLF;
        ++i;
        break;

      case State::ChunkDataLF:
        if (c != LF) return fail(400, i);
        state_ = State::ChunkSize;
        chunkHasDigits_ = false;
        ++i;
        break;

      case State::HeadNoBody:
      case State::Done:
      case State::BodyLimited:
      case State::Failed:
        return {Status::Error, i};  // unreachable: handled before the loop
    }
  }
  return {Status::NeedMore, n};
}

}  // namespace http
