#pragma once

// Helpers for the TarvoServer tests: a server on 127.0.0.1 with a free port, a collector
// of the events it raises and a Beast WebSocket client.
// Every wait is bounded; a wait that runs out ends the test with "did not finish".

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "channel/TarvoMessages.h"
#include "channel/TarvoServer.h"
#include "channel/TarvoServerEventArgs.h"
#include "channel/ZelkTarvoException.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/frame_codec.h"
#include "tests/support/raw_peer.h"

namespace ft::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Items handed over from other threads, waited for on the test thread.
template <class T>
class Collector {
 public:
  void Add(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }

  // Waits until the items satisfy `test`, which sees all items so far.
  void WaitUntil(const std::function<bool(const std::vector<T>&)>& test, std::string_view what,
                 std::chrono::seconds limit = kBound) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return test(items_); })) DidNotFinish(what);
  }

  void WaitForCount(std::size_t count, std::string_view what, std::chrono::seconds limit = kBound) {
    WaitUntil([count](const std::vector<T>& items) { return items.size() >= count; }, what, limit);
  }

  std::vector<T> Items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

using Record = std::shared_ptr<const TarvoServerEventArgs>;

enum class ServerEvent { ClientConnected, MessageReceived, ConnectionClosed };

struct Raised {
  ServerEvent event;
  Record record;
};

using RecordLog = Collector<Raised>;

// Subscribes one handler to each of the three record events; all go to one log, so their
// order is the order in which the server raised them. The handlers share the log: the
// server's loops may outlive the test's own reference.
inline std::shared_ptr<RecordLog> CollectRecords(TarvoServer& server) {
  auto log = std::make_shared<RecordLog>();
  server.ClientConnected += [log](TarvoServer&, const Record& r) {
    log->Add({ServerEvent::ClientConnected, r});
  };
  server.MessageReceived += [log](TarvoServer&, const Record& r) {
    log->Add({ServerEvent::MessageReceived, r});
  };
  server.ConnectionClosed += [log](TarvoServer&, const Record& r) {
    log->Add({ServerEvent::ConnectionClosed, r});
  };
  return log;
}

// Waits until the log holds `closes` ConnectionClosed records.
inline void WaitForClose(RecordLog& log, std::size_t closes = 1) {
  log.WaitUntil(
      [closes](const std::vector<Raised>& items) {
        std::size_t count = 0;
        for (const Raised& e : items) count += e.event == ServerEvent::ConnectionClosed;
        return count >= closes;
      },
      closes == 1 ? "the close record" : "the close records");
}

// Sends the replies of each connection one after another: a send may start only once the
// previous one's task has ended, even when the peer has already seen the previous bytes.
class ReplyQueue {
 public:
  void Reply(const Record& record, std::string text) {
    std::lock_guard lock(mutex_);
    auto [last, added] = last_.try_emplace(record->CurrentWebSocket().get(), CompletedTask());
    last->second = After(last->second, record, std::move(text));
  }

 private:
  static Task<void> After(Task<void> previous, Record record, std::string text) {
    try {
      co_await previous;
    } catch (...) {
    }
    co_await record->ReplyMessage(std::move(text));
  }

  std::mutex mutex_;
  std::map<const WebSocket*, Task<void>> last_;
};

// Answers every text record with "echo: " and its text.
inline void EchoReplies(TarvoServer& server) {
  server.MessageReceived +=
      [queue = std::make_shared<ReplyQueue>()](TarvoServer&, const Record& r) {
        if (r->MessageType() == BackMessageType::Text)
          queue->Reply(r, "echo: " + *r->TextMessage());
      };
}

inline std::vector<Raised> EventsOf(const std::vector<Raised>& events, ServerEvent kind) {
  std::vector<Raised> result;
  for (const Raised& e : events) {
    if (e.event == kind) result.push_back(e);
  }
  return result;
}

inline std::shared_ptr<TarvoServer> MakeServer(bool gatherFrames) {
  return std::make_shared<TarvoServer>(gatherFrames,
                                       std::vector<std::string>{"http://127.0.0.1:0/"});
}

// Starts the server and gives the port it bound; the start's task must still be running.
inline std::uint16_t StartServer(TarvoServer& server) {
  Task<void> start = server.StartTarvoServer();
  EXPECT_FALSE(start.IsCompleted()) << "the start ended: " << [&] {
    try {
      start.Get();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("without failure");
  }();
  std::vector<std::uint16_t> ports = server.LocalPorts();
  EXPECT_EQ(ports.size(), 1u);
  return ports.empty() ? 0 : ports.front();
}

// The cause of a ZelkTarvoException failure, after checking its message.
inline std::exception_ptr CauseOf(const std::exception_ptr& failure, std::string_view message) {
  try {
    std::rethrow_exception(failure);
  } catch (const ZelkTarvoException& e) {
    EXPECT_EQ(std::string_view(e.what()), message);
    return e.InnerException();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a ZelkTarvoException: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "not a ZelkTarvoException";
  }
  return nullptr;
}

inline std::string MessageOf(const std::exception_ptr& failure) {
  if (!failure) return "<none>";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<not a std::exception>";
  }
}

// Drives asynchronous Beast operations on this thread with a time limit.
class BoundedIo {
 public:
  asio::io_context& Context() { return io_; }

  // Starts the operation with a completion handler and runs the context until it has
  // completed; one that does not complete in time ends the test.
  template <class Initiate>
  beast::error_code Run(Initiate initiate, std::chrono::seconds limit = kBound) {
    bool done = false;
    beast::error_code result;
    initiate([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && io_.run_one_until(deadline) > 0) {
    }
    if (!done) DidNotFinish("a WebSocket client operation");
    return result;
  }

 private:
  asio::io_context io_;
};

// A WebSocket client made with Beast.
class WsClient {
 public:
  struct Message {
    beast::error_code error;
    bool binary = false;
    std::string data;
  };

  WsClient() : ws_(io_.Context()) {}

  beast::error_code Connect(std::uint16_t port, const std::string& target = "/",
                            const std::string& subProtocols = {}) {
    auto& socket = beast::get_lowest_layer(ws_);
    beast::error_code ec = io_.Run([&](auto handler) {
      socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                           std::move(handler));
    });
    if (ec) return ec;
    if (!subProtocols.empty()) {
      ws_.set_option(websocket::stream_base::decorator([subProtocols](websocket::request_type& r) {
        r.set(http::field::sec_websocket_protocol, subProtocols);
      }));
    }
    return io_.Run([&](auto handler) {
      ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port), target,
                          std::move(handler));
    });
  }

  const websocket::response_type& HandshakeResponse() const { return response_; }

  // One frame of a message; `fin` ends the message.
  beast::error_code WriteFrame(std::string_view bytes, bool fin, bool binary = false) {
    ws_.binary(binary);
    return io_.Run([&](auto handler) {
      ws_.async_write_some(fin, asio::buffer(bytes.data(), bytes.size()), std::move(handler));
    });
  }

  beast::error_code Write(std::string_view bytes, bool binary = false) {
    ws_.binary(binary);
    return io_.Run([&](auto handler) {
      ws_.async_write(asio::buffer(bytes.data(), bytes.size()), std::move(handler));
    });
  }

  Message Read() {
    beast::flat_buffer buffer;
    Message message;
    message.error = io_.Run([&](auto handler) { ws_.async_read(buffer, std::move(handler)); });
    message.binary = ws_.got_binary();
    message.data = beast::buffers_to_string(buffer.data());
    return message;
  }

  // The closing handshake from this side; the server's close reason is in Reason().
  beast::error_code Close(const websocket::close_reason& reason = {}) {
    return io_.Run([&](auto handler) { ws_.async_close(reason, std::move(handler)); });
  }

  const websocket::close_reason& Reason() const { return ws_.reason(); }

  // Drops the TCP connection without a closing handshake.
  void Drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  websocket::stream<beast::tcp_stream>& Stream() { return ws_; }

 private:
  BoundedIo io_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type response_;
};

// Connects, sends one text message and reads the answer of a server whose handler echoes
// with EchoReplies; the proof that the server still accepts and serves.
inline void ExpectServes(std::uint16_t port) {
  WsClient client;
  ASSERT_FALSE(client.Connect(port)) << "a good client could not connect";
  ASSERT_FALSE(client.Write("still there?"));
  WsClient::Message answer = client.Read();
  ASSERT_FALSE(answer.error) << answer.error.message();
  EXPECT_EQ(answer.data, "echo: still there?");
  EXPECT_FALSE(client.Close());
}

}  // namespace ft::test
