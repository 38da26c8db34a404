#include "platform/detail/SecureRandom.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ft::detail {

namespace {

// Fills the whole block or ends the process: a client must never send guessable masks.
void FillFromSystem(std::uint8_t* out, std::size_t count) {
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t got = ::getrandom(out + filled, count - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // No getrandom(2) (a very old kernel, or a filter that forbids it).
      if (RAND_bytes(out + filled, static_cast<int>(count - filled)) == 1) return;
      std::fputs("no cryptographically secure random source\n", stderr);
      std::abort();
    }
  }
}

struct Block {
  std::array<std::uint8_t, 4096> bytes;
  std::size_t used = bytes.size();
};

}  // namespace

void SecureRandomBytes(std::uint8_t* out, std::size_t count) {
  thread_local Block block;
  while (count > 0) {
    if (block.used == block.bytes.size()) {
      FillFromSystem(block.bytes.data(), block.bytes.size());
      block.used = 0;
    }
    std::size_t take = std::min(count, block.bytes.size() - block.used);
    std::copy_n(block.bytes.data() + block.used, take, out);
    // Bytes handed out once are not kept.
    std::fill_n(block.bytes.data() + block.used, take, std::uint8_t{0});
    block.used += take;
    out += take;
    count -= take;
  }
}

}  // namespace ft::detail
