/*
 * Binds listening sockets for registered URL prefixes and turns incoming connections into request
 * contexts that callers wait for. A connection is accepted on the network thread, its head is read
 * under a deadline, its URL is rebuilt and matched against the prefixes, and the resulting context
 * goes to the oldest waiting GetContextAsync call or into a queue. The prefixes, state flags and
 * queues are shared by caller threads and the network thread under one mutex. Prefixes may be
 * added before or after Start, but a stopped listener cannot be started again.
 */
#include "platform/HttpListener.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <deque>
#include <future>
#include <mutex>

#include "format/Ascii.h"
#include "platform/HttpText.h"
#include "platform/detail/Asio.h"
#include "platform/detail/Completion.h"
#include "platform/detail/HttpListenerParts.h"
#include "platform/detail/Timeouts.h"

namespace ft {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::Fail;
using detail::ListenerFailure;
using detail::Succeed;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Atomic because one thread may set the limit while the network thread reads it. A change applies
// to connections whose head read begins later; a deadline already running keeps its value.
std::atomic<std::int64_t> requestHeadTimeoutMs{30'000};

// A parsed prefix plus the position of its socket in Impl::endpoints. The index stays valid
// because endpoints are appended, not removed or reordered.
struct Prefix : ListenerPrefix {
  std::size_t endpoint = 0;
};

// A dual-stack socket reports an IPv4 peer as an IPv6-mapped address. Unwrapping it gives the same
// dotted text that an IPv4 socket would.
std::string AddressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

namespace detail {

std::chrono::milliseconds RequestHeadTimeout() {
  return std::chrono::milliseconds(requestHeadTimeoutMs.load());
}

void SetRequestHeadTimeout(std::chrono::milliseconds limit) {
  requestHeadTimeoutMs.store(limit.count());
}

}  // namespace detail

// ---- listener ----

struct HttpListener::Impl : std::enable_shared_from_this<HttpListener::Impl> {
  // One listening socket, shared by the prefixes with the same host and port: host "*" on port
  // 8080 with the paths "/a/" and "/b/" needs a single Endpoint.
  struct Endpoint {
    std::size_t index = 0;
    std::string host;
    bool wildcard = false;
    std::uint16_t port = 0;
    std::string firstPrefix;
    std::unique_ptr<tcp::acceptor> acceptor;  // on the network thread
    std::uint16_t boundPort = 0;
  };

  // Guards the fields below. It is not recursive, so code that might call back into the listener
  // must not run while it is held.
  mutable std::mutex mutex;
  std::vector<Prefix> prefixes;
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  bool listening = false;
  bool stopped = false;
  // At most one of these two queues holds entries: Deliver fills `ready` when nobody waits, and
  // GetContextAsync adds to `waiting` when `ready` is empty.
  std::deque<std::shared_ptr<HttpListenerContext>> ready;
  std::deque<TaskCompletionSource<std::shared_ptr<HttpListenerContext>>> waiting;

  // Works on a local acceptor and hands it to the endpoint as the last step, so a failure throws
  // and leaves endpoint.acceptor as it was. Both callers hold the mutex, so a slow host name
  // lookup delays other calls on the listener.
  static void Bind(Endpoint& endpoint) {
    auto acceptor = std::make_unique<tcp::acceptor>(detail::GetNetworkExecutor());
    auto fail = [&](const error_code& ec) {
      throw HttpListenerException("Failed to listen on the prefix '" + endpoint.firstPrefix +
                                  "': " + ec.message());
    };
    error_code ec;
    // Each step runs if the ones before it succeeded, so `ec` keeps the first error for the checks
    // below.
    auto bindTo = [&](const tcp::endpoint& at, bool dualStack) {
      acceptor->open(at.protocol(), ec);
      if (!ec && dualStack) acceptor->set_option(asio::ip::v6_only(false), ec);
      // A restarted program can bind again at once; two listening sockets still conflict.
      if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor->bind(at, ec);
    };
    if (endpoint.wildcard) {
      bindTo(tcp::endpoint(asio::ip::address_v6::any(), endpoint.port), true);
      if (ec == asio::error::address_family_not_supported ||
          ec == boost::system::errc::address_not_available) {
        // No IPv6 on this machine.
        error_code ignored;
        // The first try may have failed at bind, with the socket already open. Opening an open
        // acceptor is an error, so it is closed before the IPv4 try.
        acceptor->close(ignored);
        ec = {};
        bindTo(tcp::endpoint(asio::ip::address_v4::any(), endpoint.port), false);
      }
    } else {
      tcp::resolver resolver(detail::NetworkContext());
      auto results = resolver.resolve(endpoint.host, std::to_string(endpoint.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec) fail(ec);
      if (results.empty()) fail(asio::error::host_not_found);
      // A name that resolves to several addresses is bound on the first of them.
      bindTo(results.begin()->endpoint(), false);
    }
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail(ec);
    // For port 0 the system picks the number at bind, so it has to be read back from the socket.
    endpoint.boundPort = acceptor->local_endpoint().port();
    endpoint.acceptor = std::move(acceptor);
  }

  // One step of the accept loop: the handler of one accept starts the next. The handler also holds
  // a shared pointer to the Impl, which therefore lives until the acceptor is closed.
  void AcceptNext(std::shared_ptr<Endpoint> endpoint) {
    endpoint->acceptor->async_accept(
        detail::GetNetworkExecutor(),
        [self = shared_from_this(), endpoint](const error_code& ec, tcp::socket socket) {
          // Closing the acceptor is what ends the loop. A handler already queued with a success at
          // that moment sees the closed acceptor and stops as well.
          if (ec == asio::error::operation_aborted || !endpoint->acceptor->is_open()) return;
          if (ec) {
            // Out of descriptors, for instance: wait a moment rather than spin.
            auto timer = std::make_shared<asio::steady_timer>(endpoint->acceptor->get_executor(),
                                                              std::chrono::milliseconds(100));
            // The handler captures its own timer, since destroying the timer would cancel the
            // wait. The open check covers a Stop during the 100 ms.
            timer->async_wait([self, endpoint, timer](const error_code&) {
              if (endpoint->acceptor->is_open()) self->AcceptNext(endpoint);
            });
            return;
          }
          // A failure here costs one connection. Without the catch the AcceptNext below would be
          // skipped and the endpoint would take no more connections.
          try {
            StartConnection(self, endpoint->index, std::move(socket));
          } catch (...) {
          }
          self->AcceptNext(endpoint);
        });
  }

  static void StartConnection(const std::shared_ptr<Impl>& self, std::size_t endpoint,
                              tcp::socket socket) {
    auto connection = std::make_shared<HttpConnection>(std::move(socket));
    error_code ec;
    tcp::endpoint remote = connection->stream.socket().remote_endpoint(ec);
    // The peer may have gone between the accept and this call; returning drops the last reference
    // to the connection.
    if (ec) return;
    connection->local = connection->stream.socket().local_endpoint(ec);
    connection->remoteIp = AddressText(remote.address());
    // Weak, so that a peer slow in sending its head does not keep a destroyed listener's state
    // alive.
    std::weak_ptr<Impl> listener = self;
    connection->OnThread([listener, endpoint](HttpConnection& c) {
      c.head = std::make_unique<http::request_parser<http::empty_body>>();
      // Beast compares Content-Length with its default limit while parsing the head, so a large
      // upload would otherwise fail before its body was asked for.
      c.head->body_limit(boost::none);  // a body is read, if at all, by ReadBodyAsync
      // The whole head, however slowly it comes, within the limit.
      c.stream.expires_after(detail::RequestHeadTimeout());
      // The read may take in bytes beyond the head. They stay in c.buffer, so later reads on this
      // connection must start from there.
      http::async_read_header(c.stream, c.buffer, *c.head,
                              [connection = c.shared_from_this(), listener, endpoint](
                                  const error_code& failure, std::size_t) {
                                try {
                                  OnHead(connection, listener, endpoint, failure);
                                } catch (...) {
                                  connection->Abort();
                                }
                              });
    });
  }

  // Refuses step by step before it builds anything: a failed read, an unusable target or URL, a
  // listener that is gone, then a URL without a matching prefix. What passes is copied into
  // request, response and context objects and delivered.
  static void OnHead(const std::shared_ptr<HttpConnection>& connection,
                     const std::weak_ptr<Impl>& listener, std::size_t endpoint,
                     const error_code& ec) {
    if (ec) {
      if (ec == http::error::header_limit) {
        return connection->AnswerAndEnd(http::status::request_header_fields_too_large);
      }
      // Beast's HTTP error category marks input that breaks the protocol, such as a bad version,
      // and earns a 400. A stream that ended early has the same category but nobody left to
      // answer, so those two codes are excepted.
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return connection->AnswerAndEnd(http::status::bad_request);
      }
      return connection->Abort();  // gone, silent too long, or broken
    }
    // Lifts the deadline set for the head, which would otherwise still count against later reads
    // and writes on this stream.
    connection->stream.expires_never();
    const auto& request = connection->head->get();

    std::string target(request.target());
    std::string urlText;
    // A target in absolute form names its own scheme and host, so the Host header is not
    // consulted.
    if (StartsWithNoCase(target, "http://") || StartsWithNoCase(target, "https://")) {
      urlText = EscapeRequestTarget(target);
    } else if (!target.empty() && target.front() == '/') {
      std::string host(request[http::field::host]);
      if (host.empty()) {
        std::string address = connection->local.address().to_string();
        // The brackets keep the colons of an IPv6 address apart from the one before the port.
        if (connection->local.address().is_v6()) address = "[" + address + "]";
        host = address + ":" + std::to_string(connection->local.port());
      }
      urlText = "http://" + host + EscapeRequestTarget(target);
    } else {
      // Other forms, such as the "*" of OPTIONS, hold no path to match against a prefix.
      return connection->AnswerAndEnd(http::status::bad_request);
    }
    std::optional<Uri> url = Uri::TryParse(urlText);
    if (!url) return connection->AnswerAndEnd(http::status::bad_request);

    // The strong reference keeps the Impl alive through Deliver; null means that the listener went
    // away while the head was arriving.
    auto self = listener.lock();
    if (!self) return connection->Abort();
    if (!self->Matches(endpoint, *url)) return connection->AnswerAndEnd(http::status::not_found);

    auto requestImpl = std::make_shared<HttpListenerRequest::Impl>();
    requestImpl->url = std::make_shared<const Uri>(*url);
    requestImpl->remoteIp = connection->remoteIp;
    requestImpl->isWebSocket = boost::beast::websocket::is_upgrade(request);
    requestImpl->method = std::string(request.method_string());
    auto headers = std::make_shared<HeaderCollection>();
    for (const auto& field : request) {
      headers->Add(std::string(field.name_string()), std::string(field.value()));
    }
    requestImpl->headers = headers;
    auto query = std::make_shared<NameValueCollection>();
    if (auto parsed = boost::urls::parse_uri_reference(urlText)) {
      // The option reads "+" as a space: "?q=a+b&flag" yields q = "a b" and flag = "". If the URL
      // does not parse here, the request is still delivered, with an empty query.
      for (auto param : parsed->params(boost::urls::encoding_opts(true))) {
        query->Add(std::string(param.key), param.has_value ? std::string(param.value) : "");
      }
    }
    requestImpl->query = query;
    auto contentType = request[http::field::content_type];
    requestImpl->charset =
        ContentTypeCharset(std::string_view(contentType.data(), contentType.size()));
    requestImpl->connection = connection;

    auto responseImpl = std::make_shared<HttpListenerResponse::Impl>();
    responseImpl->version = request.version() == 10 ? 10 : 11;
    responseImpl->connection = connection;

    auto contextImpl = std::make_shared<HttpListenerContext::Impl>();
    contextImpl->request = std::make_shared<HttpListenerRequest>(requestImpl);
    contextImpl->response = std::make_shared<HttpListenerResponse>(responseImpl);
    contextImpl->connection = connection;
    self->Deliver(std::make_shared<HttpListenerContext>(contextImpl));
  }

  // Whether a registered prefix of the endpoint takes the URL (the longest one would serve
  // it; only whether there is one matters here).
  bool Matches(std::size_t endpoint, const Uri& url) const {
    std::string path = url.PathAndQuery().substr(0, url.PathAndQuery().find('?'));
    path = ToLowerAscii(path);
    // Lets a request match without the prefix's final slash: "/chat" becomes "/chat/" and fits the
    // prefix "/chat/", while "/chatter" becomes "/chatter/" and does not.
    std::string pathWithSlash = path.empty() || path.back() != '/' ? path + "/" : path;
    std::string host = ToLowerAscii(url.Host());
    std::lock_guard lock(mutex);
    for (const Prefix& prefix : prefixes) {
      // The port needs no comparison of its own, because the endpoint index already stands for the
      // socket that took the connection.
      if (prefix.endpoint != endpoint) continue;
      if (!prefix.wildcard && prefix.host != host) continue;
      if (path.starts_with(prefix.path) || pathWithSlash.starts_with(prefix.path)) return true;
    }
    return false;
  }

  void Deliver(std::shared_ptr<HttpListenerContext> context) {
    std::unique_lock lock(mutex);
    if (stopped) return;
    if (waiting.empty()) {
      ready.push_back(std::move(context));
      return;
    }
    auto getter = std::move(waiting.front());
    waiting.pop_front();
    // Unlocked first, because code resumed by the completion may call GetContextAsync, which takes
    // the same mutex.
    lock.unlock();
    Succeed(getter, std::move(context));
  }

  // Acceptors are used on the network thread, so the first accept is started there and not on the
  // caller's thread.
  void StartAccepting(const std::shared_ptr<Endpoint>& endpoint) {
    detail::RunOnNetworkThread(
        [self = shared_from_this(), endpoint] { self->AcceptNext(endpoint); });
  }

  // Empties both queues under the lock, then closes the sockets and fails the waits without it.
  // Contexts nobody claimed are released on return.
  void Stop() {
    std::deque<TaskCompletionSource<std::shared_ptr<HttpListenerContext>>> getters;
    std::deque<std::shared_ptr<HttpListenerContext>> unclaimed;
    std::vector<std::shared_ptr<Endpoint>> bound;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      listening = false;
      getters.swap(waiting);
      unclaimed.swap(ready);
      bound = endpoints;
    }
    // The port is free again when the listener is gone, so that a new one can bind it.
    for (const auto& endpoint : bound) {
      if (!endpoint->acceptor) continue;
      // Waiting here for a posted task would block the very thread that has to run it, so the
      // acceptor is closed directly.
      if (detail::IsNetworkThread()) {
        error_code ignored;
        endpoint->acceptor->close(ignored);
        continue;
      }
      // Shared, so that the posted task can still set it after the wait below has given up. The 5
      // s bound keeps a stuck network thread from hanging the destructor.
      auto closed = std::make_shared<std::promise<void>>();
      std::future<void> done = closed->get_future();
      asio::post(endpoint->acceptor->get_executor(), [endpoint, closed] {
        error_code ignored;
        endpoint->acceptor->close(ignored);
        closed->set_value();
      });
      done.wait_for(std::chrono::seconds(5));
    }
    for (auto& getter : getters) Fail(getter, ListenerFailure("The listener has been stopped"));
  }
};

HttpListener::HttpListener() : impl_(std::make_shared<Impl>()) {}

// Pending accept handlers hold references to the Impl, so releasing impl_ alone would leave the
// sockets listening.
HttpListener::~HttpListener() { impl_->Stop(); }

void HttpListener::AddPrefix(const std::string& prefix) {
  Prefix parsed{ParseListenerPrefix(prefix)};
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) throw HttpListenerException("The listener has been stopped");
  for (const Prefix& existing : impl_->prefixes) {
    // Parsing has lower-cased host and path and filled in port 80, so "Shop" without a port and
    // "shop:80" with the same path are duplicates.
    if (existing.host == parsed.host && existing.port == parsed.port &&
        existing.path == parsed.path) {
      return;  // registered already
    }
  }
  std::shared_ptr<Impl::Endpoint> endpoint;
  for (const auto& candidate : impl_->endpoints) {
    // Two prefixes with the same host and port 0 share an endpoint too, and so end up on the same
    // system-chosen port.
    if (candidate->host == parsed.host && candidate->port == parsed.port) endpoint = candidate;
  }
  bool added = false;
  if (!endpoint) {
    endpoint = std::make_shared<Impl::Endpoint>();
    endpoint->index = impl_->endpoints.size();
    endpoint->host = parsed.host;
    endpoint->wildcard = parsed.wildcard;
    endpoint->port = parsed.port;
    endpoint->firstPrefix = parsed.text;
    // Bound before it is added to the list, so a failure leaves neither the endpoint nor the
    // prefix registered.
    if (impl_->listening) Impl::Bind(*endpoint);  // a prefix added to a running listener
    impl_->endpoints.push_back(endpoint);
    added = true;
  }
  parsed.endpoint = endpoint->index;
  impl_->prefixes.push_back(std::move(parsed));
  if (added && impl_->listening) impl_->StartAccepting(endpoint);
}

void HttpListener::Start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) throw HttpListenerException("The listener has been stopped");
  if (impl_->listening) return;
  try {
    for (const auto& endpoint : impl_->endpoints) Impl::Bind(*endpoint);
  } catch (...) {
    // Releases the sockets bound before the one that failed. As `listening` is still false, Start
    // can be called again.
    for (const auto& endpoint : impl_->endpoints) endpoint->acceptor.reset();
    throw;
  }
  impl_->listening = true;
  for (const auto& endpoint : impl_->endpoints) impl_->StartAccepting(endpoint);
}

bool HttpListener::IsListening() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->listening;
}

Task<std::shared_ptr<HttpListenerContext>> HttpListener::GetContextAsync() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->ready.empty()) {
    auto context = std::move(impl_->ready.front());
    impl_->ready.pop_front();
    return Task<std::shared_ptr<HttpListenerContext>>::FromResult(std::move(context));
  }
  if (!impl_->listening) {
    return Task<std::shared_ptr<HttpListenerContext>>::FromException(
        ListenerFailure(impl_->stopped ? "The listener has been stopped"
                                       : "The listener is not listening: call Start first"));
  }
  if (impl_->prefixes.empty()) {
    return Task<std::shared_ptr<HttpListenerContext>>::FromException(
        ListenerFailure("The listener has no prefix: call AddPrefix first"));
  }
  // The source stays queued until Deliver completes it or Stop fails it; waiting callers are
  // served in the order of their calls.
  impl_->waiting.emplace_back();
  return impl_->waiting.back().GetTask();
}

std::vector<std::uint16_t> HttpListener::LocalPorts() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::uint16_t> ports;
  for (const Prefix& prefix : impl_->prefixes) {
    const auto& endpoint = impl_->endpoints[prefix.endpoint];
    // Without an acceptor, as before Start, this is the registered number, which may be 0.
    ports.push_back(endpoint->acceptor ? endpoint->boundPort : prefix.port);
  }
  return ports;
}

}  // namespace ft
