#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ft {

// An absolute URI (Boost.URL underneath). Immutable; copies are cheap to share through
// std::shared_ptr<const Uri>.
class Uri {
 public:
  // Parses an absolute URI ("scheme:" and the rest). Fails with UriFormatException for
  // anything else, and for a port that is not a number from 0 to 65535.
  static Uri Parse(std::string_view text);
  static std::optional<Uri> TryParse(std::string_view text) noexcept;

  // Lower-case scheme, e.g. "ws".
  const std::string& Scheme() const { return scheme_; }
  // Host as written, without brackets around an IPv6 address; lower case for a name.
  const std::string& Host() const { return host_; }
  // The port given, or the scheme's default (http/ws 80, https/wss 443); -1 when neither.
  int Port() const { return port_; }
  bool IsDefaultPort() const { return !explicitPort_; }
  // Path (at least "/" for a hierarchical URI with an authority) and query, as written.
  const std::string& PathAndQuery() const { return pathAndQuery_; }

  // The text form: scheme, "://", host, ":" port when it is not the default, path and query.
  const std::string& ToString() const { return text_; }

  // Equal when scheme, host, port, path and query are equal (fragments and user
  // information play no part). The hash agrees with this.
  bool operator==(const Uri& other) const;
  std::size_t Hash() const noexcept;

 private:
  Uri() = default;
  std::string scheme_;
  std::string host_;
  int port_ = -1;
  bool explicitPort_ = false;
  std::string pathAndQuery_;
  std::string text_;
};

class UriFormatException : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

std::ostream& operator<<(std::ostream& out, const Uri& uri);

}  // namespace ft

template <>
struct std::hash<ft::Uri> {
  std::size_t operator()(const ft::Uri& uri) const noexcept { return uri.Hash(); }
};
