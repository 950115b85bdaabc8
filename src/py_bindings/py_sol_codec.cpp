// Solution as bytes: the codec of the Solution's encoding members (both
// message versions are read).
#include "py_bindings/py_encoding.hpp"
#include "py_bindings/py_sol.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v1/sol.hpp"

namespace mv::py {

Result<std::string> SolutionCodec::encode(const SharedSolution& s, const EncodeArgs& ea) {
    return encode_solution(*s.lock_read(), ea.compress, ea.level);
}

Result<PyRef> SolutionCodec::decode(std::span<const uint8_t> data) {
    return create_solution_object(MV_TRY(decode_solution_bytes(data)));
}

}  // namespace mv::py
