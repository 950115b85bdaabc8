// The optimisation sense.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mv {

enum class Sense : uint8_t { Min = 0, Max = 1 };

// "Minimize", "Maximize": the text of a sense in model texts, specs and encodings.
std::string_view sense_display(Sense s);
// "Min", "Max"
std::string_view sense_debug(Sense s);
// Bit 0 of a sense byte.
inline Sense sense_from_byte(uint8_t b) { return (b & 1) ? Sense::Max : Sense::Min; }

inline constexpr std::string_view kSenseParseFailure = "Matching variant not found";
// "Minimize"/"Min" and "Maximize"/"Max", exact bytes; anything else is none
// (the caller reports kSenseParseFailure).
std::optional<Sense> parse_sense(std::string_view text);

}  // namespace mv
