// Decimal numbers as our files, the service's headers and the settings write them: one
// reader for obxtool and kovad alike; header-only, so kovad uses it without obxcore.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace gtype {

// Which sign may stand before the digits.
enum class DecimalSign {
  None,         // digits only
  PlusOrMinus,  // at most one '+' or '-'
};

// The value of text when it is ASCII digits (at least one), after at most the one sign
// allowed, and fits Int; nullopt for anything else: an empty text, white space, a second
// sign, any other character, a value out of Int's range. A '-' never fits an unsigned Int.
template <class Int>
std::optional<Int> ParseDecimal(std::string_view text, DecimalSign sign = DecimalSign::None) {
  std::string_view digits = text;
  if (sign == DecimalSign::PlusOrMinus && !digits.empty() &&
      (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a '-' but no '+'.
  if (text.front() == '+') text.remove_prefix(1);
  Int value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace gtype
