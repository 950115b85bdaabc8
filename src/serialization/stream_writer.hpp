// A wire writer that hands its bytes on in pieces instead of filling one
// buffer: small fields gather in a fixed block, long runs of bytes go
// straight to the consumer, and runs of zeros as their length.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "serialization/wire.hpp"

namespace mv::wire {

// Where the bytes go, in order.
class ByteOut {
public:
    virtual void bytes(const uint8_t* p, size_t n) = 0;
    virtual void zeros(size_t n) = 0;

protected:
    ~ByteOut() = default;
};

class StreamWriter : public FieldWriter<StreamWriter> {
public:
    explicit StreamWriter(ByteOut& out) : out_(&out) {}
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // Hands on what is gathered.
    void flush() {
        if (n_) out_->bytes(buf_, n_);
        n_ = 0;
    }

    void varint(uint64_t v) {
        room(10);
        while (v >= 0x80) {
            buf_[n_++] = static_cast<uint8_t>(v | 0x80);
            v >>= 7;
        }
        buf_[n_++] = static_cast<uint8_t>(v);
    }
    void fixed64(double v) {
        room(8);
        std::memcpy(buf_ + n_, &v, 8);
        n_ += 8;
    }
    void raw(const void* data, size_t n) {
        if (n <= kCap - n_) {
            if (n) std::memcpy(buf_ + n_, data, n);
            n_ += n;
            return;
        }
        flush();
        out_->bytes(static_cast<const uint8_t*>(data), n);
    }
    // A run of kZeroRun zeros or more goes to the consumer as a count, never written.
    void zeros(size_t n) {
        if (n < kZeroRun && n <= kCap - n_) {
            if (n) std::memset(buf_ + n_, 0, n);
            n_ += n;
            return;
        }
        flush();
        out_->zeros(n);
    }


private:
    static constexpr size_t kCap = 1 << 16;
    static constexpr size_t kZeroRun = 64;
    void room(size_t k) {
        if (kCap - n_ < k) flush();
    }

    ByteOut* out_;
    size_t n_ = 0;
    uint8_t buf_[kCap];
};

}  // namespace mv::wire
