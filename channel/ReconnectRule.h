#pragma once

#include <climits>

namespace ft {

// The client's limit rule, applied after a failed connect or a failure during
// communication: a further attempt is allowed while the attempt counter is at most the
// limit, and always when the limit is -1 (no limit).
constexpr bool IsReconnectAllowed(int reconnectAttempts, int reconnectMaxTimes) noexcept {
  return reconnectMaxTimes == -1 || reconnectAttempts <= reconnectMaxTimes;
}

// The counter at the beginning of the next attempt. It stops at INT_MAX: a client that
// retries without end must neither overflow nor, by wrapping to negative values, lift a
// limit it has already reached.
constexpr int NextReconnectAttempt(int reconnectAttempts) noexcept {
  return reconnectAttempts == INT_MAX ? INT_MAX : reconnectAttempts + 1;
}

}  // namespace ft
