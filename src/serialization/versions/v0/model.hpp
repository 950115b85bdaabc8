// SerModel: a model as the encodings of its objective, constraints and
// environment, with its name and the sense as text. Metadata is not stored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/model/model.hpp"
#include "serialization/versions/v0/constraint.hpp"
#include "serialization/versions/v0/environment.hpp"
#include "serialization/versions/v0/expression.hpp"
#include "serialization/stream_writer.hpp"
#include "serialization/wire.hpp"
#include "utils/result.hpp"

namespace mv {

// Writes a model's message straight from the record. The environment's
// records are read from st, which the caller holds locked. for_hash gives the
// model hash's image: higher-order terms in ascending key order and the
// environment without fields 19 and 20.
class ModelMessage {
public:
    ModelMessage(const Model& m, const EnvironmentState& st, bool for_hash = false);
    size_t size() const { return size_; }
    // W is wire::Writer or wire::StreamWriter.
    template <class W>
    void write(W& w) const;

private:
    const Model* m_;
    ExpressionMessage objective_;
    ConstraintsMessage constraints_;
    EnvironmentMessage environment_;
    std::string_view sense_;
    size_t size_ = 0;
};

// Every expression of the model must be on its environment (by id), else
// variables_from_different_envs(): ids on another environment would name
// other variables once decoded.
Result<void> check_model_environment(const Model& m);

Result<Model> decode_model(std::span<const uint8_t> bytes);

// The encode driver (version 0): the caller holds the model's lock.
// Uncompressed, the bytes go into into's room when one is given (the string is then empty).
Result<std::string> encode_model(const Model& m, bool compress, std::optional<int32_t> level,
                                 ImageRoom* into = nullptr);
// The whole decode path of Model.decode.
Result<Model> decode_model_bytes(std::span<const uint8_t> data);

}  // namespace mv
