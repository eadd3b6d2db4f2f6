#include "authority.h"

#include "bytes.h"

namespace http {
namespace {

constexpr uint8_t kRegNameChar = bytes::kUnreserved | bytes::kSubDelim;
constexpr uint16_t kValueCap = 1023;  // any value over 255 is as bad as any other

}  // namespace

size_t AuthorityScanner::take(const char* bytes, size_t size) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes);
  size_t i = 0;
  while (i < size) {
    // The usual host name and port: their plain bytes in one loop each.
    if (part_ == Part::RegName || part_ == Part::Start) {
      const size_t from = i;
      while (i < size && bytes::is(p[i], kRegNameChar)) ++i;
      if (i > from) part_ = Part::RegName;
    } else if (part_ == Part::Port) {
      while (i < size && bytes::is(p[i], bytes::kDigit)) ++i;
    }
    if (i == size || !takeByte(p[i])) break;
    ++i;
  }
  return i;
}

bool AuthorityScanner::takeByte(uint8_t c) {
  switch (part_) {
    case Part::Start:
      if (c == '[') {
        part_ = Part::LiteralStart;
        return true;
      }
      [[fallthrough]];
    case Part::RegName:
      if (c == '%') {
        part_ = Part::PctHigh;
      } else if (c == ':') {
        part_ = Part::Port;
      } else if (bytes::is(c, kRegNameChar)) {
        part_ = Part::RegName;
      } else {
        return false;
      }
      return true;
    case Part::PctHigh:
    case Part::PctLow:
      if (!bytes::is(c, bytes::kHex)) return false;
      part_ = part_ == Part::PctHigh ? Part::PctLow : Part::RegName;
      return true;
    case Part::LiteralStart:
      if (c == 'v' || c == 'V') {
        part_ = Part::FutureVersion;
        return true;
      }
      part_ = Part::IPv6;
      return takeIPv6Byte(c);
    case Part::IPv6:
      return takeIPv6Byte(c);
    case Part::FutureVersion:
    case Part::FutureHex:
      if (bytes::is(c, bytes::kHex)) {
        part_ = Part::FutureHex;
      } else if (c == '.' && part_ == Part::FutureHex) {
        part_ = Part::FutureText;
      } else {
        return false;
      }
      return true;
    case Part::FutureText:
    case Part::FutureMore:
      if (bytes::is(c, kRegNameChar) || c == ':') {
        part_ = Part::FutureMore;
      } else if (c == ']' && part_ == Part::FutureMore) {
        part_ = Part::LiteralEnd;
      } else {
        return false;
      }
      return true;
    case Part::LiteralEnd:
      if (c != ':') return false;
      part_ = Part::Port;
      return true;
    case Part::Port:
      return bytes::is(c, bytes::kDigit);
  }
  return false;
}

// IPv6address (RFC 3986 3.2.2): eight h16 groups separated by ":", the last
// two of which may be an IPv4address; or at most seven around one "::".
bool AuthorityScanner::takeIPv6Byte(uint8_t c) {
  // A lone ":" may only open the address as the first half of "::".
  const bool loneLeadingColon = colons_ == 1 && groups_ == 0 && !compressed_;
  if (bytes::is(c, bytes::kHex)) {
    if (loneLeadingColon) return false;
    const bool decimal = bytes::is(c, bytes::kDigit);
    if (octets_ != 0) {
      // dec-octet: 0-255, no leading zero.
      if (!decimal || digits_ == 3 || (digits_ > 0 && value_ == 0)) return false;
    } else if (digits_ == 4) {
      return false;  // h16 is 1 to 4 digits
    }
    ++digits_;
    const unsigned next = decimal ? value_ * 10u + (c - '0') : kValueCap;
    value_ = next > kValueCap ? kValueCap : next;
    colons_ = 0;
    return octets_ == 0 || value_ <= 255;
  }
  switch (c) {
    case ':':
      if (octets_ != 0) return false;
      if (digits_ > 0) {
        if (++groups_ > 7) return false;  // a ninth group would follow
        digits_ = 0;
        value_ = 0;
        colons_ = 1;
        return true;
      }
      if (colons_ == 1) {
        if (compressed_) return false;  // a second "::"
        compressed_ = 1;
        colons_ = 2;
        return true;
      }
      if (colons_ == 0 && groups_ == 0 && !compressed_) {
        colons_ = 1;  // the first half of a leading "::"
        return true;
      }
      return false;  // ":::"
    case '.': {
      // The group read so far is the first octet of an IPv4 tail, or, in
      // one, an octet ends.
      const bool octet = digits_ > 0 && digits_ <= 3 && value_ <= 255 &&
                         (digits_ == 1 || value_ >= (digits_ == 2 ? 10 : 100));  // no leading zero
      if (!octet) return false;
      if (octets_ == 0) {
        if (groups_ == 0 && !compressed_) return false;  // an IPv4 tail follows groups or "::"
        octets_ = 1;
      } else if (++octets_ > 3) {
        return false;
      }
      digits_ = 0;
      value_ = 0;
      return true;
    }
    case ']': {
      if (loneLeadingColon || colons_ == 1) return false;  // "[:]", a trailing lone ":"
      unsigned groups = groups_;
      if (octets_ != 0) {
        if (octets_ != 3 || digits_ == 0) return false;
        groups += 2;
      } else if (digits_ > 0) {
        groups += 1;
      } else if (colons_ != 2) {
        return false;  // "[]"
      }
      if (compressed_ ? groups > 7 : groups != 8) return false;
      part_ = Part::LiteralEnd;
      return true;
    }
    default:
      return false;
  }
}

namespace {

// The whole of `authority` is host [ ":" port ] with a host.
bool scanAuthority(AuthorityScanner& scanner, std::string_view authority) {
  if (authority.empty() || authority[0] == ':') return false;  // no host
  return scanner.take(authority.data(), authority.size()) == authority.size() && scanner.complete();
}

}  // namespace

bool isValidUriAuthority(std::string_view authority) {
  AuthorityScanner scanner;
  return scanAuthority(scanner, authority);
}

bool isValidAuthorityForm(std::string_view authority) {
  AuthorityScanner scanner;
  return scanAuthority(scanner, authority) && scanner.hasPort();
}

}  // namespace http
