/*
 * Tests the path helpers and the Router that relies on clean, escaped paths. Tables check
 * cleanPath, isCleanPath, decodePath and escapePath one by one, along with the laws that tie them
 * together: cleaning twice changes nothing, and decoding an escaped path gives it back. The router
 * tests then pass a request through serve() into a ResponseWriter and compare the whole answer:
 * the handler's output for an exact path, a 301 for a path or target not in its proper form, or a
 * 404.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/response_writer.h"
#include "support/http_answers.h"

namespace {

using http::cleanPath;
using http::decodePath;
using http::escapePath;
using http::isCleanPath;

// A final slash survives cleaning, but a final dot segment takes the slash before it along:
// "/a/b/.." gives "/a" while "/a/b/../" gives "/a/". Going up from the root stays at the root.
TEST(CleanPath, Table) {
  struct Row {
    std::string name;
    std::string path;
    std::string want;
  } rows[] = {
      {"empty becomes root", "", "/"},
      {"root", "/", "/"},
      {"double leading slash", "//healthz", "/healthz"},
      {"dot segment", "/a/./b", "/a/b"},
      {"dot-dot segment", "/a/../b", "/b"},
      {"dot-dot never above the root", "/../x", "/x"},
      {"dot-dot at the root", "/..", "/"},
      {"many dot-dots", "/a/b/../../..", "/"},
      {"trailing slash kept", "/healthz/", "/healthz/"},
      {"trailing dot drops the slash", "/healthz/.", "/healthz"},
      {"trailing dot-dot", "/a/b/..", "/a"},
      {"trailing dot-dot then slash", "/a/b/../", "/a/"},
      {"dot-dot back to root", "/a/..", "/"},
      {"dot-dot back to root with slash", "/a/../", "/"},
      {"lone dot", "/.", "/"},
      {"dot then slash", "/./", "/"},
      {"only slashes", "///", "/"},
      {"inner and trailing double slashes", "/a//b/", "/a/b/"},
      {"trailing double slash", "/a//", "/a/"},
      {"long mix", "/a/b/c/./../../g", "/a/g"},
      {"relative path gets a root", "a/b", "/a/b"},
      {"relative dot-dot", "../a", "/a"},
      {"three dots is a name", "/...", "/..."},
      {"dots inside names kept", "/.a/b./..c", "/.a/b./..c"},
      {"already clean", "/healthz", "/healthz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " '" + row.path + "'");
    EXPECT_EQ(cleanPath(row.path), row.want);
    // isCleanPath answers without building the clean path, so it is held to its definition: true
    // exactly when cleanPath would change nothing.
    EXPECT_EQ(isCleanPath(row.path), cleanPath(row.path) == row.path);
    EXPECT_TRUE(isCleanPath(row.want));
  }
}

// Every path of up to 7 bytes over '/', '.', 'a': isCleanPath must agree with
// cleanPath, and cleanPath must be idempotent, or the router would redirect in
// a loop or serve a non-canonical path.
TEST(CleanPath, AgreesWithIsCleanPathOnAllShortPaths) {
  // Slash and dot are the bytes that cleaning acts on, and 'a' stands for any ordinary name byte.
  // Lengths 0 to 7 over three letters make 3280 paths.
  const char alphabet[] = {'/', '.', 'a'};
  std::vector<std::string> paths = {""};
  // Paths from begin onwards are those of length len. Each round appends every letter to them and
  // so adds the paths one byte longer.
  for (size_t begin = 0, len = 0; len < 7; ++len) {
    // Fixed before the inner loop, because push_back makes paths grow; testing against the live
    // size would never end.
    const size_t end = paths.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) paths.push_back(paths[i] + c);
    }
    begin = end;
  }
  int failures = 0;
  for (const std::string& p : paths) {
    const std::string clean = cleanPath(p);
    if (isCleanPath(p) != (clean == p) || cleanPath(clean) != clean || !isCleanPath(clean)) {
      ADD_FAILURE() << "path '" << p << "': cleanPath '" << clean << "', isCleanPath "
                    << isCleanPath(p);
      // Five examples are enough to see the pattern; one broken rule could otherwise report
      // thousands of paths.
      if (++failures == 5) break;
    }
  }
}

// Decoding is a single pass: "/%2541" becomes "/%41" and not "/A". A '%' without two hex digits is
// kept and the scan moves on by one byte, which is why "/%%41" gives "/%A".
TEST(DecodePath, Table) {
  struct Row {
    std::string name;
    std::string raw;
    std::string want;
  } rows[] = {
      {"plain", "/healthz", "/healthz"},
      {"upper-case escape", "/%41", "/A"},
      {"lower-case escape", "/%2f", "//"},
      {"CR LF", "/a%0D%0ab", "/a\r\nb"},
      {"UTF-8 bytes", "/%e2%82%AC", "/\xe2\x82\xac"},
      {"NUL", "/%00", std::string("/\0", 2)},
      {"percent-encoded percent", "/%2541", "/%41"},
      // The parser never lets these through; they are kept, not guessed at.
      {"lone percent kept", "/%", "/%"},
      {"one hex digit kept", "/%4", "/%4"},
      {"one hex digit then more kept", "/%4/", "/%4/"},
      {"non-hex digits kept", "/%zz", "/%zz"},
      {"second digit non-hex kept", "/%1g", "/%1g"},
      {"double percent: the second escape decoded", "/%%41", "/%A"},
      {"valid then truncated", "/%41%", "/A%"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " '" + row.raw + "'");
    // Filled beforehand to show that text left over from an earlier call does not get into the
    // result.
    std::string buffer = "stale";
    EXPECT_EQ(decodePath(row.raw, buffer), row.want);
  }
}

// A path without escapes is handed back as it is, with no copy.
TEST(DecodePath, PathWithoutEscapesIsNotCopied) {
  const std::string raw = "/healthz";
  std::string buffer;
  const std::string_view got = decodePath(raw, buffer);
  // data() is compared as a pointer: the view has to start at the very bytes of raw, not merely at
  // equal text.
  EXPECT_EQ(got.data(), raw.data());
  EXPECT_EQ(got.size(), raw.size());
}

// Escapes are written with upper-case hex digits. '%' itself is escaped, as the path is taken as
// already decoded: "/100%" becomes "/100%25".
TEST(EscapePath, Table) {
  struct Row {
    std::string name;
    std::string path;
    std::string want;
  } rows[] = {
      {"plain path kept", "/healthz/v1", "/healthz/v1"},
      {"unreserved and sub-delims kept", "/AZaz09-._~!$&'()*+,;=:@", "/AZaz09-._~!$&'()*+,;=:@"},
      {"CR LF escaped", "/a\r\nb", "/a%0D%0Ab"},
      {"space escaped", "/a b", "/a%20b"},
      {"percent escaped", "/100%", "/100%25"},
      {"question mark escaped", "/a?b", "/a%3Fb"},
      {"hash escaped", "/a#b", "/a%23b"},
      {"quote and angle brackets escaped", "/\"<>", "/%22%3C%3E"},
      {"backslash escaped", "/a\\b", "/a%5Cb"},
      {"DEL escaped", "/\x7f", "/%7F"},
      {"non-ASCII escaped", "/caf\xc3\xa9", "/caf%C3%A9"},
      {"NUL escaped", std::string("/\0", 2), "/%00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escapePath(row.path), row.want);
    // What goes into a Location must decode back to the same path.
    std::string buffer;
    // decodePath may hand back a view of its argument, here the result of escapePath, so the
    // comparison is made in the same expression.
    EXPECT_EQ(decodePath(escapePath(row.path), buffer), row.path);
  }
}

// Echoes what the router passed on, so that the expected body proves the method, path and query as
// well as the choice of handler. With an empty query the body ends in a space: "handled GET
// /healthz ".
void healthHandler(http::ResponseWriter& w, const http::Request& r) {
  w.header().set("Content-Type", "text/plain");
  std::string body = "handled ";
  body.append(r.method).append(" ").append(r.path).append(" ").append(r.rawQuery);
  w.write(body);
}

// Registered for its address, which the replacement test compares; no test runs it.
void otherHandler(http::ResponseWriter& w, const http::Request&) { w.write("other"); }

// The body is 19 bytes including the newline. The HEAD test cuts those 19 bytes off the end, so a
// new text needs both numbers changed.
const std::string k404 =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <d>\r\nContent-Length: 19\r\n\r\n"
    "404 page not found\n";

std::string handled(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <d>\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The location must be passed in already escaped, exactly as it should appear on the wire.
std::string redirect(std::string_view location) {
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + std::string(location) +
         "\r\nDate: <d>\r\nContent-Length: 0\r\n\r\n";
}

// Routing is by exact, case-sensitive path, whatever the method. The redirect comes before the
// lookup: "/x//y" gets its 301 though "/x/y" has no handler, and a registered path is redirected
// too when unencoded is set. "*" is not treated as an unclean path and gets the 404.
TEST(RouterServe, Table) {
  struct Row {
    std::string name;
    std::string method;
    // Leading slashes must collapse to one before they reach Location, where a value starting with
    // "//" would name another host.
    std::string path;  // decoded
    std::string rawQuery;
    std::string want;
    // The path and query as sent, when they hold bytes that a URI must
    // percent-encode: a 301 to exactly them with each such byte encoded, a
    // stray '%' as "%25", escapes and the query kept.
    std::string unencoded = "";
  } rows[] = {
      {"exact path GET", "GET", "/healthz", "", handled("handled GET /healthz ")},
      {"exact path POST", "POST", "/healthz", "a=b", handled("handled POST /healthz a=b")},
      {"exact path extension method", "PURGE", "/healthz", "", handled("handled PURGE /healthz ")},
      {"trailing slash is another path", "GET", "/healthz/", "", k404},
      {"paths are case-sensitive", "GET", "/HEALTHZ", "", k404},
      {"root is not routed", "GET", "/", "", k404},
      {"prefix is not routed", "GET", "/health", "", k404},
      {"double slash redirects keeping the query", "GET", "//healthz", "x=1", redirect("/healthz?x=1")},
      {"dot-dot redirects", "GET", "/a/../healthz", "", redirect("/healthz")},
      {"trailing dot redirects", "POST", "/healthz/.", "", redirect("/healthz")},
      {"unrouted unclean path still redirects", "GET", "/x//y", "", redirect("/x/y")},
      {"CR LF in the path is escaped in Location", "GET", "//a\r\nSet-Cookie: x=1", "",
       redirect("/a%0D%0ASet-Cookie:%20x=1")},
      {"triple slash cannot redirect off-site", "GET", "///evil.example/x", "", redirect("/evil.example/x")},
      {"backslash cannot redirect off-site", "GET", "//\\evil.example", "", redirect("/%5Cevil.example")},
      {"decoded question mark stays in the path", "GET", "//a?b", "c", redirect("/a%3Fb?c")},
      {"asterisk-form is no route", "OPTIONS", "*", "", k404},
      {"every disallowed byte in the path", "GET", "/\"<>\\^`{|}[]", "",
       redirect("/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"), "/\"<>\\^`{|}[]"},
      {"disallowed bytes in the query", "GET", "/healthz", "a|b{c}", redirect("/healthz?a%7Cb%7Bc%7D"),
       "/healthz?a|b{c}"},
      {"stray percents in the query", "GET", "/healthz", "%zz&a%2&%", redirect("/healthz?%25zz&a%252&%25"),
       "/healthz?%zz&a%2&%"},
      {"valid escapes kept beside a stray one", "GET", "/A", "%%41%4", redirect("/%41?%25%41%254"),
       "/%41?%%41%4"},
      {"second question mark kept", "GET", "/healthz", "a?b|", redirect("/healthz?a?b%7C"), "/healthz?a?b|"},
      {"empty query kept", "GET", "/a|", "", redirect("/a%7C?"), "/a|?"},
      {"absolute-form without a path", "GET", "/", "a|b", redirect("/?a%7Cb"), "?a|b"},
      {"unclean path goes to its clean form, query encoded too", "GET", "//a/../healthz|", "x|",
       redirect("/healthz%7C?x%7C"), "//a/../healthz|?x|"},
  };
  http::Router router;
  router.handleFunc("/healthz", healthHandler);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    http::ResponseWriter w(out, {});
    // The query is joined on when it is not empty, so a target with a bare '?' at its end is
    // expressed through unencoded, as in "/a|?".
    const std::string target = row.path + (row.rawQuery.empty() ? "" : "?" + row.rawQuery);
    router.serve(w, {.method = row.method, .target = target, .path = row.path, .rawQuery = row.rawQuery,
                     .unencodedTarget = row.unencoded});
    // Redirects and 404s are ordinary answers and leave the connection open.
    EXPECT_TRUE(w.finish());
    EXPECT_EQ(test_support::normaliseDate(out), row.want);
  }
}

// A target near the header limit: the Location, three times as long as the
// path, goes out whole, built in the output itself.
TEST(RouterServe, LongNonCanonicalPathRedirectsInFull) {
  http::Router router;
  // Cleaning drops one of the two slashes, and each '<' becomes the three bytes "%3C", so 1 MiB of
  // path makes a Location of about 3 MiB.
  const std::string path = "//" + std::string(1 << 20, '<');
  std::string location = "/";
  for (int i = 0; i < (1 << 20); ++i) location += "%3C";
  // Earlier text in front shows that it survives while the output grows under the long field.
  std::string out = "earlier answer|";
  http::ResponseWriter w(out, {});
  router.serve(w, {.method = "GET", .target = path + "?q=1", .path = path, .rawQuery = "q=1"});
  EXPECT_TRUE(w.finish());
  EXPECT_EQ(test_support::normaliseDate(out), "earlier answer|" + redirect(location + "?q=1"));
}

TEST(RouterServe, NotFoundToHeadHasNoBody) {
  http::Router router;
  std::string out;
  http::ResponseWriter w(out, {.headMethod = true});
  router.serve(w, {.method = "HEAD", .target = "/nope", .path = "/nope", .rawQuery = ""});
  w.finish();
  // The head is the same as for GET, Content-Length: 19 included; just the body is missing.
  EXPECT_EQ(test_support::normaliseDate(out), k404.substr(0, k404.size() - 19));
}

// Registering a path again replaces its handler and leaves other paths alone. find() returns the
// function pointer itself, or null for a path that was not registered, such as one with an added
// slash.
TEST(RouterHandleFunc, LaterRegistrationReplaces) {
  http::Router router;
  router.handleFunc("/healthz", healthHandler);
  router.handleFunc("/other", healthHandler);
  router.handleFunc("/healthz", otherHandler);
  EXPECT_EQ(router.find("/healthz"), &otherHandler);
  EXPECT_EQ(router.find("/other"), &healthHandler);
  EXPECT_EQ(router.find("/healthz/"), nullptr);
}

}  // namespace
