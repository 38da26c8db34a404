#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ft {

// Received bytes as a record carries them: shared with whoever else holds them, never
// changed once the record is made, and compared by identity.
using ByteArray = std::shared_ptr<const std::vector<std::uint8_t>>;

}  // namespace ft
