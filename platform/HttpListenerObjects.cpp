// The request, response and context objects that the listener hands out: thin faces over
// the connection, which does the work on the network thread.

#include <memory>
#include <mutex>
#include <string>

#include "platform/detail/HttpListenerParts.h"

namespace ft {

namespace http = boost::beast::http;
using detail::Fail;
using detail::ListenerFailure;

// ---- request ----

HttpListenerRequest::HttpListenerRequest(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The listener fills these fields before it delivers the context, and the getters read them
// without a lock. The references they return stay valid while the request object exists.
const std::shared_ptr<const Uri>& HttpListenerRequest::Url() const { return impl_->url; }
const std::string& HttpListenerRequest::RemoteIp() const { return impl_->remoteIp; }
bool HttpListenerRequest::IsWebSocketRequest() const { return impl_->isWebSocket; }
const std::string& HttpListenerRequest::HttpMethod() const { return impl_->method; }
const std::shared_ptr<const HeaderCollection>& HttpListenerRequest::Headers() const {
  return impl_->headers;
}
const std::shared_ptr<const NameValueCollection>& HttpListenerRequest::QueryString() const {
  return impl_->query;
}
std::optional<std::string> HttpListenerRequest::ContentCharset() const { return impl_->charset; }

// The read runs on the network thread, and its outcome arrives through the task. An exception
// while handing the work over also becomes a failed task, so callers have one place to look for
// errors.
Task<std::vector<std::uint8_t>> HttpListenerRequest::ReadBodyAsync() {
  TaskCompletionSource<std::vector<std::uint8_t>> done;
  try {
    impl_->connection->OnThread(
        done, [](HttpConnection& connection, auto& task) { connection.ReadBody(task); });
  } catch (...) {
    Fail(done, std::current_exception());
  }
  return done.GetTask();
}

// Sets a flag on the network thread, where the connection's state is used; nothing is reported
// back to the caller.
void HttpListenerRequest::CloseBody() {
  impl_->connection->OnThread([](HttpConnection& connection) { connection.bodyClosed = true; });
}

std::string HttpListenerRequest::ToString() const { return "HttpListenerRequest"; }

// ---- response ----

HttpListenerResponse::HttpListenerResponse(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

void HttpListenerResponse::SetStatusCode(int status) {
  if (status < 100 || status > 999) {
    throw HttpListenerException("The status code " + std::to_string(status) +
                                " is not a number from 100 to 999");
  }
  // The lock lets one thread set the status or add headers while another is in CloseAsync, which
  // copies both. Changes made after that copy do not reach the response being sent.
  std::lock_guard lock(impl_->mutex);
  impl_->status = status;
}

// Names are not merged: a name added twice is sent as two header lines, as several Set-Cookie
// headers need.
void HttpListenerResponse::AddHeader(std::string name, std::string value) {
  std::lock_guard lock(impl_->mutex);
  impl_->headers.emplace_back(std::move(name), std::move(value));
}

Task<void> HttpListenerResponse::CloseAsync(std::string body) {
  TaskCompletionSource<void> done;
  try {
    // Shared, so that the message outlives this call and lasts until the network thread has taken
    // it over.
    auto response = std::make_shared<http::response<http::string_body>>();
    {
      std::lock_guard lock(impl_->mutex);
      response->result(static_cast<unsigned>(impl_->status));
      response->version(impl_->version);
      for (const auto& [name, value] : impl_->headers) response->insert(name, value);
    }
    response->body() = std::move(body);
    response->keep_alive(false);
    // Must follow the body, because it derives Content-Length from it and replaces a value the
    // caller added. It throws for a non-empty body with a status that allows none, such as 204,
    // and the catch below turns that into a failed task.
    response->prepare_payload();
    impl_->connection->OnThread(done, [response](HttpConnection& connection, auto& task) {
      connection.Respond(response, task);
    });
  } catch (...) {
    Fail(done, std::current_exception());
  }
  return done.GetTask();
}

void HttpListenerResponse::Abort() {
  impl_->connection->OnThread([](HttpConnection& connection) { connection.Abort(); });
}

std::string HttpListenerResponse::ToString() const { return "HttpListenerResponse"; }

// ---- context ----

HttpListenerContext::HttpListenerContext(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

const std::shared_ptr<HttpListenerRequest>& HttpListenerContext::Request() const {
  return impl_->request;
}

const std::shared_ptr<HttpListenerResponse>& HttpListenerContext::Response() const {
  return impl_->response;
}

// Refuses a plain request at once, without involving the connection. Otherwise the handshake runs
// on the network thread, which completes the task.
Task<WebSocketContext> HttpListenerContext::AcceptWebSocketAsync(
    std::optional<std::string> subProtocol, std::chrono::seconds keepAlive) {
  TaskCompletionSource<WebSocketContext> done;
  if (!impl_->request->IsWebSocketRequest()) {
    Fail(done, std::make_exception_ptr(WebSocketException(
                   "accept the WebSocket upgrade: the request is not a WebSocket upgrade")));
    return done.GetTask();
  }
  try {
    auto headers = impl_->request->Headers();
    // The lambda is mutable so that the sub-protocol can be moved on. It takes its own reference
    // to the headers and so does not depend on this context object staying alive.
    impl_->connection->OnThread(done, [headers, subProtocol = std::move(subProtocol), keepAlive](
                                          HttpConnection& connection, auto& task) mutable {
      connection.AcceptWebSocket(std::move(subProtocol), keepAlive, headers, task);
    });
  } catch (...) {
    Fail(done, std::current_exception());
  }
  return done.GetTask();
}

}  // namespace ft
