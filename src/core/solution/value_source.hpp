// Which per-sample values the solution statistics read.
#pragma once

#include <cstdint>
#include <string_view>

namespace mv {

enum class ValueSource : uint8_t { Raw = 0, Obj = 1 };

// The name of the solution field the value selects.
constexpr std::string_view value_source_text(ValueSource v) {
    return v == ValueSource::Raw ? "raw_energies" : "obj_values";
}
// "ValueSource.Raw" / "ValueSource.Obj"
constexpr std::string_view value_source_repr(ValueSource v) {
    return v == ValueSource::Raw ? "ValueSource.Raw" : "ValueSource.Obj";
}

}  // namespace mv
