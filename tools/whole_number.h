// The tools' reading of a whole decimal number from their command lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tools {

// `text` as a whole decimal number within [0, max] into `value`. False with
// `why` set when it is not one: "bad number for WHAT: 'TEXT'" for anything
// but 1 to 20 decimal digits, "WHAT out of range (0..MAX): TEXT" above max
// (no overflow on the way).
inline bool ReadWholeNumber(std::string_view text, uint64_t max, const std::string& what,
                            uint64_t& value, std::string& why) {
  const std::string bad = "bad number for " + what + ": '" + std::string(text) + "'";
  const std::string range =
      what + " out of range (0.." + std::to_string(max) + "): " + std::string(text);
  if (text.empty() || text.size() > 20) {
    why = bad;
    return false;
  }
  uint64_t v = 0;
  bool above = false;
  for (char c : text) {
    if (c < '0' || c > '9') {
      why = bad;
      return false;
    }
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (above || v > (max - digit) / 10)
      above = true;
    else
      v = v * 10 + digit;
  }
  if (above) {
    why = range;
    return false;
  }
  value = v;
  return true;
}

}  // namespace tools
