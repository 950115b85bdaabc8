/*
 * Hashes a model as its byte length followed by its serialized message. encode_model_for_hash and
 * hash_model_bytes go through a string, while hash_model_value streams the message into the hash;
 * the two routes agree only while both writers emit identical bytes.
 */
#include "hashing/model_hash.hpp"

#include "hashing/siphash.hpp"
#include "serialization/stream_writer.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v0/model.hpp"

namespace mv {

std::string encode_model_for_hash(const Model& m) {
    auto st = m.environment.lock_read();
    return write_message(ModelMessage(m, *st, true));
}

uint64_t hash_model_bytes(const std::string& image) {
    uint8_t prefix[8];
    uint64_t n = image.size();
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<uint8_t>(n >> (8 * i));
    return siphash13(0, 0, prefix, 8, image.data(), image.size());
}

namespace {

struct HashOut final : wire::ByteOut {
    SipHash13 h{0, 0};
    void bytes(const uint8_t* p, size_t n) override { h.update(p, n); }
    void zeros(size_t n) override { h.update_zeros(n); }
};

}  // namespace

// The image is sized first and then fed to the hash as it is written, so
// that no copy of it is held.
uint64_t hash_model_value(const Model& m) {
    // Must span both size() and write(): a change in between could leave the length prefix at odds
    // with the bytes that follow.
    auto st = m.environment.lock_read();
    const ModelMessage msg(m, *st, true);
    HashOut out;
    uint8_t prefix[8];
    const uint64_t n = msg.size();
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<uint8_t>(n >> (8 * i));
    out.h.update(prefix, 8);
    wire::StreamWriter w(out);
    msg.write(w);
    // Has to come before finish(), or bytes still held by the writer would be missing from the
    // hash.
    w.flush();
    return out.h.finish();
}

uint64_t hash_model(const SharedModel& m) {
    auto g = m.lock_read();
    return hash_model_value(*g);
}

int64_t python_hash_of(uint64_t h) {
    auto v = static_cast<int64_t>(h);
    // Two hashes share -2 as a result: the one with all 64 bits set and the one just below it.
    return v == -1 ? -2 : v;
}

}  // namespace mv
