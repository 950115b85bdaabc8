// The LP writer: a Model as LP text, computed to its exact size first and
// then filled into one buffer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/model/model.hpp"
#include "utils/result.hpp"

namespace mv::lp {

inline constexpr size_t kLpLineWidth = 88;

// The whole LP text of a model; the caller holds the model's lock. Failures
// are translation errors.
Result<std::string> write_lp_text(const Model& m);
// Creates or truncates the file (mode 0666 less the umask) and writes the
// text; every write and the close are checked.
Result<void> write_lp_file(const std::string& path, std::string_view text);
// The text (no path), or none after writing it to the path.
Result<std::optional<std::string>> model_to_lp(const Model& m, const std::optional<std::string>& path);

}  // namespace mv::lp
