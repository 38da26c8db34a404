#include "platform/Uri.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "format/Ascii.h"

namespace ft {

namespace {

int DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

}  // namespace

Uri Uri::Parse(std::string_view text) {
  // A fragment is allowed (and then ignored), as in an address the user pastes.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    throw UriFormatException("Invalid URI: " + std::string(text));
  }
  const boost::urls::url_view& view = *parsed;
  // Boost.URL 1.81 takes "h:80a/" as port 80 and path "a/"; after an authority the path
  // must be empty or begin with "/".
  if (view.has_authority() && !view.encoded_path().empty() && view.encoded_path().front() != '/') {
    throw UriFormatException("Invalid URI: " + std::string(text));
  }

  Uri uri;
  uri.scheme_ = ToLowerAscii(view.scheme());
  if (view.has_authority()) {
    std::string host(view.encoded_host_address());
    // Names and IPv6 hex digits compare without regard to case.
    if (view.host_type() == boost::urls::host_type::name ||
        view.host_type() == boost::urls::host_type::ipv6) {
      host = ToLowerAscii(host);
    }
    uri.host_ = host;
  }
  uri.port_ = DefaultPort(uri.scheme_);
  // An empty port ("h:/") means the default one.
  if (view.has_port() && !view.port().empty()) {
    // Boost.URL wraps a port above 65535 silently; the text is checked here instead.
    std::string_view portText = view.port();
    int port = 0;
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (error != std::errc() || end != portText.data() + portText.size() || port < 0 ||
        port > 65535) {
      throw UriFormatException("Invalid URI: the port is not valid: " + std::string(text));
    }
    if (port != uri.port_) {
      uri.explicitPort_ = true;
    }
    uri.port_ = port;
  }
  std::string path(view.encoded_path());
  if (path.empty() && view.has_authority()) path = "/";
  uri.pathAndQuery_ = path;
  if (view.has_query()) {
    uri.pathAndQuery_ += "?";
    uri.pathAndQuery_ += std::string_view(view.encoded_query());
  }

  uri.text_ = uri.scheme_ + ":";
  if (view.has_authority()) {
    uri.text_ += "//";
    bool ipv6 = view.host_type() == boost::urls::host_type::ipv6;
    uri.text_ += ipv6 ? "[" + uri.host_ + "]" : uri.host_;
    if (uri.explicitPort_) uri.text_ += ":" + std::to_string(uri.port_);
  }
  uri.text_ += uri.pathAndQuery_;
  return uri;
}

std::optional<Uri> Uri::TryParse(std::string_view text) noexcept {
  try {
    return Parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

bool Uri::operator==(const Uri& other) const {
  return scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_ &&
         pathAndQuery_ == other.pathAndQuery_;
}

std::size_t Uri::Hash() const noexcept {
  std::size_t h = std::hash<std::string>{}(scheme_);
  h = h * 31 + std::hash<std::string>{}(host_);
  h = h * 31 + static_cast<std::size_t>(port_);
  h = h * 31 + std::hash<std::string>{}(pathAndQuery_);
  return h;
}

std::ostream& operator<<(std::ostream& out, const Uri& uri) { return out << uri.ToString(); }

}  // namespace ft
