/*
 * Checks which close statuses count as valid and which bytes a WebSocket close frame consists of.
 * Unmasked frames are compared byte for byte, while a masked one is first unmasked with the key it
 * carries, so the test need not know the key.
 */
#include "platform/detail/CloseFrame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ft::detail {
namespace {

TEST(CloseStatusRule, TakesTheSendableRangesAndNothingAround) {
  struct Case {
    const char* name;
    std::uint16_t status;
    bool valid;
  };
  const Case cases[] = {
      {"below the first", 999, false},  {"normal", 1000, true},
      {"unsupported data", 1003, true}, {"reserved 1004", 1004, false},
      {"no status", 1005, false},       {"abnormal", 1006, false},
      {"invalid data", 1007, true},     {"try again later", 1013, true},
      {"above 1013", 1014, false},      {"below registered", 2999, false},
      {"first registered", 3000, true}, {"last private", 4999, true},
      {"above private", 5000, false},   {"zero", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidCloseStatus(c.status), c.valid) << c.name;
}

TEST(CloseFrameBytes, UnmaskedFramesCarryStatusAndDescription) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string description;
    std::vector<std::uint8_t> frame;
  };
  // The status goes out high byte first: 1000 is 0x03E8. The length byte counts status and text
  // together, so "ab" gives 2 + 2 = 4.
  const Case cases[] = {
      {"status only", 1000, "", {0x88, 0x02, 0x03, 0xE8}},
      {"status and text", 1001, "ab", {0x88, 0x04, 0x03, 0xE9, 'a', 'b'}},
      {"no status: no payload, text dropped", 1005, "x", {0x88, 0x00}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CloseFrame(c.status, c.description, false), c.frame) << c.name;
}

TEST(CloseFrameBytes, MaskedFramesUnmaskToTheSamePayload) {
  const std::string description = "Connection Closed";
  const std::vector<std::uint8_t> frame = CloseFrame(1000, description, true);
  // Header, key, status and text: 2 + 4 + 2 + 17 = 25 bytes. A wrong size ends the test here,
  // before the indexing below could run past the end.
  ASSERT_EQ(frame.size(), 2u + 4u + 2u + description.size());
  EXPECT_EQ(frame[0], 0x88);
  EXPECT_EQ(frame[1], 0x80 | (2 + description.size()));
  std::vector<std::uint8_t> payload;
  // The payload starts at 6 and the key at 2, repeating every four bytes: frame[6] and frame[10]
  // both pair with frame[2].
  for (std::size_t i = 6; i < frame.size(); ++i)
    payload.push_back(frame[i] ^ frame[2 + (i - 6) % 4]);
  std::vector<std::uint8_t> expected = {0x03, 0xE8};
  expected.insert(expected.end(), description.begin(), description.end());
  EXPECT_EQ(payload, expected);
}

}  // namespace
}  // namespace ft::detail
