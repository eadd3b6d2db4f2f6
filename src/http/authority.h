#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// Checks uri-host [ ":" port ] (RFC 3986 3.2.2 and 3.2.3) as its bytes
// stream past, so that a Host field value is checked without being kept:
//
//   uri-host   = IP-literal / IPv4address / reg-name
//   IP-literal = "[" ( IPv6address / IPvFuture ) "]"
//   IPvFuture  = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
//   reg-name   = *( unreserved / pct-encoded / sub-delims )
//   port       = *DIGIT
//
// An IPv4address is also a reg-name, so it needs no case of its own. The
// IPv6address rule is followed group by group (h16, ls32, one "::"). The
// state is four bytes, since a parser holds one per connection.
class AuthorityScanner {
 public:
  // Takes the longest prefix of `bytes` that the grammar allows to follow the
  // bytes taken so far and returns its length; the byte after it (if any) can
  // never continue an authority.
  size_t take(const char* bytes, size_t size);
  // The bytes taken so far form a whole uri-host [ ":" port ].
  bool complete() const {
    return part_ == Part::Start || part_ == Part::RegName || part_ == Part::LiteralEnd ||
           part_ == Part::Port;
  }
  // ... and end with ":" port.
  bool hasPort() const { return part_ == Part::Port; }
  void reset() { *this = AuthorityScanner(); }

 private:
  enum class Part : uint8_t {
    Start, RegName, PctHigh, PctLow,    // reg-name and its escapes
    LiteralStart, IPv6,                 // after "[", inside an IPv6address
    FutureVersion, FutureHex, FutureText, FutureMore,  // IPvFuture: "v", HEXDIG, ".", text
    LiteralEnd, Port,                   // after "]"; after ":"
  };
  bool takeByte(uint8_t c);
  bool takeIPv6Byte(uint8_t c);

  Part part_ = Part::Start;
  // IPv6address: 16-bit groups finished (an IPv4 tail counts two), digits of
  // the group or octet being read, whether the "::" has been seen, the digits'
  // value read as decimal (capped; for a dec-octet), colons just seen (0-2),
  // and the dots seen in an IPv4 tail (0 outside one).
  uint8_t groups_ : 4 = 0;
  uint8_t digits_ : 3 = 0;
  uint8_t compressed_ : 1 = 0;
  uint16_t value_ : 10 = 0;
  uint16_t colons_ : 2 = 0;
  uint16_t octets_ : 3 = 0;
};

// host [ ":" port ] of an http(s) URI, as in an absolute-form target: the
// Host rule, but the host may not be empty.
bool isValidUriAuthority(std::string_view authority);
// uri-host ":" port, the authority-form of a CONNECT target (RFC 9112 3.2.3).
bool isValidAuthorityForm(std::string_view authority);

}  // namespace http
