// The model hash: SipHash-1-3 with zero keys over the model's byte image (the
// model message's layout, higher-order terms in ascending key order, the
// environment without its slot count and ghosts).
#pragma once

#include <cstdint>
#include <string>

#include "core/model/model.hpp"

namespace mv {

// The image; the caller holds the model's lock, the environment is locked here.
std::string encode_model_for_hash(const Model& m);
// The SipHash-1-3 value of the image's length (8 bytes, little-endian) and the image.
uint64_t hash_model_bytes(const std::string& image);
uint64_t hash_model_value(const Model& m);
// Locks the model.
uint64_t hash_model(const SharedModel& m);
// The Python hash: the value as a signed number, -1 given as -2.
int64_t python_hash_of(uint64_t h);

}  // namespace mv
