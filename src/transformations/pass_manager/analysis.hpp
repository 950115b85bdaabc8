// What passes record: the action types of the execution log, the analysis
// values and the insertion-ordered analysis cache that carries them from one
// pass to the next.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/variable/vtype.hpp"
#include "utils/insertion_map.hpp"
#include "utils/result.hpp"

namespace mv {

enum class ActionType : uint8_t {
    DidTransform = 0,
    DidAnalysis = 1,
    DidAnalysisTransform = 2,
    DidIfElse = 3,
    DidPipeline = 4,
    DidNothing = 5,
};
// "DidTransform" .. "DidNothing"
std::string_view action_type_name(ActionType a);
// A byte 0..5 as an ActionType; anything else is none.
std::optional<ActionType> action_type_from_byte(uint64_t b);

struct MaxBias {
    double val = 0.0;
};

// Old name -> new name, in conversion order.
struct BinarySpinInfo {
    InsertionMap<std::string, std::string> map;
    Vtype old_vtype = Vtype::Binary;
    Vtype new_vtype = Vtype::Spin;
};

struct IfElseInfo {
    bool fulfilled_condition = false;
};

// A Python object returned by a pass written in Python. Opaque here: the
// binding layer makes it with a deleter that gives the reference back, and
// every copy refers to the same object.
struct PyAnalysisValue {
    std::shared_ptr<void> object;
};

using AnalysisValue = std::variant<MaxBias, BinarySpinInfo, IfElseInfo, PyAnalysisValue>;

// "MaxBias(val=7.0)"
std::string fmt_max_bias(const MaxBias& m);
// "BinarySpinInfo(map={"a": "s_a"}, old_vtype=Binary, new_vtype=Spin)"
std::string fmt_binary_spin_info(const BinarySpinInfo& info);
// "IfElseInfo(fulfilled_condition=true)"
std::string fmt_if_else_info(const IfElseInfo& info);

// Pass name -> value, in first-insertion order. A replaced value is released
// at once and keeps its key's position.
class AnalysisCache {
public:
    const AnalysisValue* find(std::string_view key) const;
    void insert(std::string key, AnalysisValue value);
    // Inserts every entry of other, in its order.
    void merge(AnalysisCache other);

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::vector<std::pair<std::string, AnalysisValue>>& entries() const { return entries_.entries(); }

private:
    InsertionMap<std::string, AnalysisValue> entries_;
};

// The cache's listing: one line per entry, the key padded on the right to the
// longest key's UTF-8 length + 1 (counted in code points), ": ", the value's
// text; lines joined by "\n". py_text renders a Python-held value. Panics
// "Formatting argument out of range" for a width above 65535.
Result<std::string> fmt_analysis_cache(const AnalysisCache& cache,
                                       const std::function<Result<std::string>(const PyAnalysisValue&)>& py_text);

}  // namespace mv
