/*
 * Checks the text helpers behind the HTTP listener: taking a prefix apart, escaping a request
 * target, finding the charset in a content type, and comparing a prefix without regard to case.
 * The helpers are called directly with strings, so no socket is involved. Each test walks a table
 * whose row names appear in the failure messages.
 */
#include "platform/HttpText.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/HttpListenerException.h"

namespace ft {
namespace {

TEST(ListenerPrefixText, TakesTheValidFormsApart) {
  struct Case {
    const char* name;
    const char* text;
    const char* host;
    bool wildcard;
    std::uint16_t port;
    const char* path;
  };
  // Without a port, 80 is taken; port 0 is allowed and kept. IPv6 brackets are stripped from the
  // host, and "*" and "+" stay as the host with the wildcard flag set.
  const Case cases[] = {
      {"name, no port", "http://example.org/", "example.org", false, 80, "/"},
      {"upper case host and path", "HTTP://Example.ORG:8080/A/b/", "example.org", false, 8080,
       "/a/b/"},
      {"star", "http://*:26183/", "*", true, 26183, "/"},
      {"plus", "http://+:1/x/", "+", true, 1, "/x/"},
      {"port zero", "http://127.0.0.1:0/", "127.0.0.1", false, 0, "/"},
      {"highest port", "http://h:65535/", "h", false, 65535, "/"},
      {"bracketed IPv6", "http://[::1]:9/p/", "::1", false, 9, "/p/"},
      {"IPv6 upper case", "http://[FE80::1]/", "fe80::1", false, 80, "/"},
      {"name with - and _", "http://a-b_c.d/", "a-b_c.d", false, 80, "/"},
  };
  for (const auto& c : cases) {
    ListenerPrefix prefix = ParseListenerPrefix(c.text);
    // The text keeps the caller's spelling, while host and path are put in lower case: "/A/b/"
    // becomes "/a/b/".
    EXPECT_EQ(prefix.text, c.text) << c.name;
    EXPECT_EQ(prefix.host, c.host) << c.name;
    EXPECT_EQ(prefix.wildcard, c.wildcard) << c.name;
    EXPECT_EQ(prefix.port, c.port) << c.name;
    EXPECT_EQ(prefix.path, c.path) << c.name;
  }
}

TEST(ListenerPrefixText, RefusesMalformedPrefixesNamingTheFault) {
  struct Case {
    const char* name;
    const char* text;
    const char* fault;  // a part of the exception's text
  };
  const Case cases[] = {
      {"https", "https://h/", "https needs a certificate"},
      {"other scheme", "ws://h/", "it must begin with \"http://\""},
      {"no scheme", "h/", "it must begin with \"http://\""},
      {"unclosed IPv6", "http://[::1/", "the IPv6 address has no ']'"},
      {"no host", "http:///", "it names no host"},
      {"empty IPv6", "http://[]/", "it names no host"},
      {"bad host byte", "http://a%b/", "the host is not a name or an address"},
      {"port above 65535", "http://h:65536/", "the port is not a number from 0 to 65535"},
      {"empty port", "http://h:/", "the port is not a number from 0 to 65535"},
      {"signed port", "http://h:+1/", "the port is not a number from 0 to 65535"},
      {"port with letters", "http://h:8a/", "the port is not a number from 0 to 65535"},
      {"no path", "http://h", "it has no path"},
      {"no path after port", "http://h:80", "it has no path"},
      {"path without end slash", "http://h/a", "the path must end in \"/\""},
      {"query", "http://h/?a=/", "the path must not have a query or a fragment"},
      {"fragment", "http://h/#x/", "the path must not have a query or a fragment"},
  };
  for (const auto& c : cases) {
    try {
      // Reaching the next line means that the prefix was accepted. ADD_FAILURE records this and
      // lets the loop go on with the other cases.
      ParseListenerPrefix(c.text);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const HttpListenerException& e) {
      std::string what = e.what();
      // The message has to quote the whole prefix as given, so that a caller with several prefixes
      // can tell which one is wrong.
      EXPECT_NE(what.find(std::string("'") + c.text + "'"), std::string::npos) << c.name << what;
      EXPECT_NE(what.find(c.fault), std::string::npos) << c.name << ": " << what;
    }
  }
}

TEST(RequestTargetText, EscapesOnlyWhatAUriMayNotHold) {
  struct Case {
    const char* name;
    std::string target;
    const char* escaped;
  };
  // A "%" is kept only when two hex digits follow: "/%41%7e" stays as it is, small letters
  // included, while "/a%4" becomes "/a%254". New escapes use capitals. The byte cases pass a
  // length to std::string because a plain literal would end at its NUL.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain path and query", "/a/b?c=d&e=f#g", "/a/b?c=d&e=f#g"},
      {"every reserved and unreserved mark", "/-._~:/?#[]@!$&'()*+,;=", "/-._~:/?#[]@!$&'()*+,;="},
      {"space", "/a b", "/a%20b"},
      {"quote and angle brackets", "/\"<>", "/%22%3C%3E"},
      {"valid escape kept", "/%41%7e", "/%41%7e"},
      {"percent without digits", "/%zz", "/%25zz"},
      {"percent at the end", "/a%", "/a%25"},
      {"percent with one digit at the end", "/a%4", "/a%254"},
      {"percent, two digits, at the very end", "/%41", "/%41"},
      {"UTF-8 bytes", "/\xC3\xA9", "/%C3%A9"},
      {"control and high bytes", std::string("/\x01\x7F\xFF", 4), "/%01%7F%FF"},
      {"NUL byte", std::string("/\0", 2), "/%00"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeRequestTarget(c.target), c.escaped) << c.name;
}

TEST(ContentTypeCharsetText, ReadsTheCharsetParameter) {
  struct Case {
    const char* name;
    const char* contentType;
    std::optional<std::string> charset;
  };
  // The name ignores case and must match in full, so "xcharset" does not count. The first charset
  // wins, and blanks and one pair of quotes are removed. An empty value counts as none, but a lone
  // quote is no pair and is returned as it stands.
  const Case cases[] = {
      {"none", "text/plain", std::nullopt},
      {"empty", "", std::nullopt},
      {"plain", "text/plain; charset=utf-8", "utf-8"},
      {"no space", "text/plain;charset=ISO-8859-1", "ISO-8859-1"},
      {"name in capitals", "text/plain; CharSet=utf-16", "utf-16"},
      {"quoted", "text/plain; charset=\"utf-8\"", "utf-8"},
      {"blanks and tabs around", "text/plain; \t charset \t= \tutf-8\t ", "utf-8"},
      {"after another parameter", "text/plain; format=flowed; charset=koi8-r", "koi8-r"},
      {"before another parameter", "text/plain; charset=koi8-r; format=flowed", "koi8-r"},
      {"first of two", "a/b; charset=x; charset=y", "x"},
      {"empty value", "text/plain; charset=", std::nullopt},
      {"empty quotes", "text/plain; charset=\"\"", std::nullopt},
      {"one quote only", "text/plain; charset=\"", "\""},
      {"parameter without value skipped", "a/b; flag; charset=x", "x"},
      {"name that only ends in charset", "a/b; xcharset=x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeCharset(c.contentType), c.charset) << c.name;
}

TEST(StartsWithNoCaseText, ComparesAsciiLettersBlindToCase) {
  struct Case {
    const char* name;
    const char* text;
    const char* prefix;
    bool starts;
  };
  // The bytes 0x89 and 0xA9 differ only in bit 0x20, just as "A" and "a" do. The last case thus
  // fails if that bit is ignored for bytes that are not ASCII letters.
  const Case cases[] = {
      {"same case", "http://h", "http://", true},
      {"other case", "HtTp://h", "http://", true},
      {"shorter text", "http:/", "http://", false},
      {"empty prefix", "x", "", true},
      {"different", "https://", "http://", false},
      {"non-ASCII bytes must match exactly", "\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StartsWithNoCase(c.text, c.prefix), c.starts) << c.name;
}

}  // namespace
}  // namespace ft
