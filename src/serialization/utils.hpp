// Failure texts shared by the message decoders.
#pragma once

#include <cstdint>
#include <string>

namespace mv::ser {

// A list entry that a step needs is missing.
inline std::string index_out_of_range(uint64_t len, uint64_t index) {
    return "index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index);
}
// A slice of a list runs past its end.
inline std::string range_end_out_of_range(uint64_t end, uint64_t len) {
    return "range end index " + std::to_string(end) + " out of range for slice of length " + std::to_string(len);
}
// A term names a variable beyond the environment's table.
inline std::string variable_out_of_range(uint64_t id, uint64_t table_size) {
    return "variable id " + std::to_string(id) + " out of range for an environment of " + std::to_string(table_size) +
           " variables";
}

}  // namespace mv::ser
