/*
 * Checks Uri with three tables of cases: what Parse takes apart and writes back, what it refuses,
 * and which addresses count as equal. They share one normal form: scheme and host in lower case, a
 * missing path made "/", a default port left out, fragment and user information dropped. ToString
 * gives that form, and equality and the hash agree with it.
 */
#include "platform/Uri.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace ft {
namespace {

TEST(Uri, ParsesTheAddressesTheProgramUses) {
  struct Case {
    const char* name;
    const char* text;
    const char* scheme;
    // Held without brackets: "[::1]" gives "::1", and the text form puts them back.
    const char* host;
    // Taken from the scheme when the address gives none: 80 for ws, 443 for wss. The ftp case has
    // no known default, so it gives -1 and still counts as the default port. Port 0 is a real
    // value, distinct from a missing one.
    int port;
    bool defaultPort;
    const char* pathAndQuery;
    const char* textForm;
  };
  const Case cases[] = {
      {"client address", "ws://127.0.0.1:26183/", "ws", "127.0.0.1", 26183, false, "/",
       "ws://127.0.0.1:26183/"},
      {"listener prefix, every interface", "http://*:26183/", "http", "*", 26183, false, "/",
       "http://*:26183/"},
      {"listener prefix, strong wildcard", "http://+:26183/", "http", "+", 26183, false, "/",
       "http://+:26183/"},
      {"default port given", "ws://h:80/", "ws", "h", 80, true, "/", "ws://h/"},
      {"no path", "ws://h", "ws", "h", 80, true, "/", "ws://h/"},
      {"secure default", "wss://h/", "wss", "h", 443, true, "/", "wss://h/"},
      {"scheme and host lower-cased, path kept", "WS://Example.COM:8080/A/b?Q=1#frag", "ws",
       "example.com", 8080, false, "/A/b?Q=1", "ws://example.com:8080/A/b?Q=1"},
      {"IPv6 in brackets", "ws://[::1]:26183/x", "ws", "::1", 26183, false, "/x",
       "ws://[::1]:26183/x"},
      {"highest port", "ws://h:65535/", "ws", "h", 65535, false, "/", "ws://h:65535/"},
      {"port zero", "http://127.0.0.1:0/", "http", "127.0.0.1", 0, false, "/",
       "http://127.0.0.1:0/"},
      {"leading zeros in the port", "ws://h:026183/", "ws", "h", 26183, false, "/",
       "ws://h:26183/"},
      {"scheme without a default port", "ftp://h/f", "ftp", "h", -1, true, "/f", "ftp://h/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uri uri = Uri::Parse(c.text);
    EXPECT_EQ(uri.Scheme(), c.scheme);
    EXPECT_EQ(uri.Host(), c.host);
    EXPECT_EQ(uri.Port(), c.port);
    EXPECT_EQ(uri.IsDefaultPort(), c.defaultPort);
    EXPECT_EQ(uri.PathAndQuery(), c.pathAndQuery);
    EXPECT_EQ(uri.ToString(), c.textForm);
    std::ostringstream out;
    out << uri;
    EXPECT_EQ(out.str(), c.textForm);
    // The text form reads back as the same URI.
    EXPECT_EQ(Uri::Parse(uri.ToString()), uri);
  }
}

TEST(Uri, RefusesWhatIsNotAnAbsoluteUriWithAValidPort) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"port above 65535", "ws://h:99999/"},
      {"port just above the range", "ws://h:65536/"},
      {"port beyond int", "ws://h:99999999999999999999/"},
      {"relative path", "/chat"},
      {"relative reference with authority", "//h:26183/"},
      {"address without a scheme", "127.0.0.1:26183"},
      {"empty", ""},
      {"blank inside the host", "ws://a b:26183/"},
      {"letters in the port", "ws://h:80a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Uri::Parse(c.text), UriFormatException);
    // TryParse reports the same refusals as an empty optional; an exception from it would fail the
    // test.
    EXPECT_FALSE(Uri::TryParse(c.text).has_value());
  }
}

TEST(Uri, EqualityFollowsSchemeHostPortPathAndQuery) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"host case and default port", "ws://H:80/", "ws://h/", true},
      {"scheme case", "WS://h/", "ws://h/", true},
      {"empty path is the root", "ws://h", "ws://h/", true},
      {"fragment plays no part", "ws://h/p#a", "ws://h/p#b", true},
      {"user information plays no part", "ws://u@h/", "ws://h/", true},
      {"empty port is the default", "ws://h:/", "ws://h/", true},
      {"IPv6 hex digits in either case", "ws://[::A]/", "ws://[::a]/", true},
      {"path case matters", "ws://h/A", "ws://h/a", false},
      {"query matters", "ws://h/?a=1", "ws://h/?a=2", false},
      {"other port", "ws://h:26183/", "ws://h:26184/", false},
      {"other scheme with the same port", "ws://h:443/", "wss://h/", false},
      {"other host", "ws://127.0.0.1/", "ws://127.0.0.2/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uri a = Uri::Parse(c.a);
    Uri b = Uri::Parse(c.b);
    EXPECT_EQ(a == b, c.equal);
    // Compared both ways round, so that a one-sided rule cannot pass.
    EXPECT_EQ(b == a, c.equal);
    // Equal URIs must share hash and text. Nothing is asked of unequal ones here, since different
    // URIs may have the same hash.
    if (c.equal) {
      EXPECT_EQ(a.Hash(), b.Hash());
      EXPECT_EQ(std::hash<Uri>{}(a), std::hash<Uri>{}(b));
      EXPECT_EQ(a.ToString(), b.ToString());
    }
  }
}

}  // namespace
}  // namespace ft
