#include "console/Program.h"

#include <optional>
#include <string>
#include <utility>

#include "console/TransportClient.h"
#include "console/TransportServer.h"
#include "format/Utf8.h"
#include "platform/Console.h"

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
    std::optional<std::string> line = Console::ReadLine();
    // Input has ended; the program has no exit command and the listening role may still
    // be receiving, so it runs on without reading.
    if (!line) break;
    std::erase(*line, '"');
    if (transportClient != nullptr) {
      transportClient->SendFile(std::move(line)).Wait();
    } else {
      transportServer->SendFile(std::move(line)).Wait();
    }
  }

  co_await TaskCompletionSource<void>().GetTask();
}

}  // namespace ft
