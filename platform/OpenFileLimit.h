#pragma once

// The process's limit on open descriptors. Every connection, accepted or turned away, holds
// one until it ends, and the common soft limit (1024) is soon reached by idle peers.

#include <cstdint>

namespace ft {

// Raises the soft limit on open files to the hard limit, as far as the system allows.
// Returns the soft limit in force afterwards. Never fails: on a refusal the limit stays.
std::uint64_t RaiseOpenFileLimit() noexcept;

}  // namespace ft
