#include "console/Program.h"

#include <optional>
#include <string>
#include <utility>

#include "console/TransportClient.h"
#include "console/TransportServer.h"
#include "format/Utf8.h"
#include "platform/Console.h"
#include "platform/ThreadPool.h"

namespace ft {

Task<void> Program::Main() {
  // Both roles live as long as the process: the channel's loops and handlers refer to
  // them until it ends, so they are never released.
  auto* transportServer = new TransportServer("http://*:26183/");
  // Not waited for: the start lines are out when it returns, and a failed start is
  // reported by nobody.
  transportServer->StartServer();

  Console::Write("连接对方IP（其中一方输入即可，无需输入请按回车）：");
  const std::string address = TrimWhiteSpace(Console::ReadLine().value_or(""));

  TransportClient* transportClient = nullptr;
  if (!address.empty()) {
    transportClient = new TransportClient("ws://" + address + ":26183/");
    transportClient->Start();
  }

  for (;;) {
    // A transfer ends on the network thread; the read that waits for the next line must
    // not hold that thread, so the loop moves off it first (one hop per line).
    co_await ThreadPool::LeaveNetworkThread();
    std::optional<std::string> line = Console::ReadLine();
    // Input has ended; the program has no exit command and the listening role may still
    // be receiving, so it runs on without reading.
    if (!line) break;
    std::erase(*line, '"');
    if (transportClient != nullptr) {
      co_await transportClient->SendFile(std::move(line));
    } else {
      co_await transportServer->SendFile(std::move(line));
    }
  }

  co_await TaskCompletionSource<void>().GetTask();
}

}  // namespace ft
