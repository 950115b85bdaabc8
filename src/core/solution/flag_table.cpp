/*
 * Packs rows of flags back to back into 64-bit words, so that copying, testing and comparing rows
 * can work a word at a time. A table computes row starts from one shared length until a row of
 * another length arrives; from then on it stores them explicitly. Appending goes in a fixed order:
 * the row is registered while the bit count still marks its start, then the words grow, then the
 * bits are written. Bits past the last flag stay clear, which whole-word equality and the byte
 * stream depend on.
 */
#include "core/solution/flag_table.hpp"

#include <algorithm>
#include <cstring>

namespace mv {

namespace {
constexpr uint64_t words_for(uint64_t bits) { return (bits + 63) / 64; }
// Shifting a 64-bit value by 64 is undefined in C++, so a full word gets its own case.
constexpr uint64_t low_mask(uint64_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }
}  // namespace

FlagTable FlagTable::zeros(uint64_t rows, uint64_t row_len) {
    FlagTable t;
    t.rows_ = rows;
    t.row_len_ = row_len;
    t.bits_ = rows * row_len;
    t.words_.assign(words_for(t.bits_), 0);
    return t;
}

FlagTable FlagTable::from_rows(const std::vector<std::vector<bool>>& rows) {
    FlagTable t;
    for (const auto& r : rows) t.push_row(r);
    return t;
}

FlagTable FlagTable::from_stream(std::span<const uint8_t> bytes, uint64_t rows, uint64_t row_len) {
    FlagTable t;
    t.rows_ = rows;
    t.row_len_ = row_len;
    t.bits_ = rows * row_len;
    t.words_.resize(words_for(t.bits_));
    if (t.bits_) {
        // Whole bytes are copied straight into the words, so stream bit k lands on table bit k
        // when the low byte of a word comes first in memory.
        std::memcpy(t.words_.data(), bytes.data(), (t.bits_ + 7) / 8);
        // Clears whatever the last byte carried beyond the table: with 70 flags, 9 bytes are
        // copied and the second word keeps its low 6 bits.
        t.words_.back() &= low_mask(t.bits_ - (t.words_.size() - 1) * 64);
    }
    return t;
}

void FlagTable::set(uint64_t row, uint64_t j, bool v) {
    const uint64_t k = start(row) + j;
    const uint64_t m = uint64_t{1} << (k & 63);
    if (v)
        words_[k >> 6] |= m;
    else
        words_[k >> 6] &= ~m;
}

// An empty row counts as all true. A row of 80 flags starting at bit 60 tests 4 single bits, one
// whole word, then 12 single bits.
bool FlagTable::row_all(uint64_t row) const {
    uint64_t k = start(row);
    uint64_t n = row_size(row);
    // whole words where the row covers them, single bits at the edges
    while (n && (k & 63)) {
        if (!bit(k)) return false;
        ++k, --n;
    }
    for (; n >= 64; k += 64, n -= 64)
        if (words_[k >> 6] != ~uint64_t{0}) return false;
    for (; n; ++k, --n)
        if (!bit(k)) return false;
    return true;
}

std::vector<bool> FlagTable::row(uint64_t row) const {
    const uint64_t k = start(row), n = row_size(row);
    std::vector<bool> out(n);
    for (uint64_t j = 0; j < n; ++j) out[j] = bit(k + j);
    return out;
}

void FlagTable::grow(uint64_t n) {
    bits_ += n;
    words_.resize(words_for(bits_), 0);
}

// Must run before grow, since bits_ + n is the end of the new row only while bits_ is still its
// start. With two rows of 3 and then one of 2, the starts become 0, 3, 6 and then 8.
void FlagTable::begin_row(uint64_t n) {
    if (rows_ == 0 && starts_.empty()) row_len_ = n;
    if (starts_.empty() && n != row_len_) {
        starts_.resize(rows_ + 1);
        for (uint64_t i = 0; i <= rows_; ++i) starts_[i] = i * row_len_;
    }
    if (!starts_.empty()) starts_.push_back(bits_ + n);
    ++rows_;
}

void FlagTable::push_row(std::span<const uint8_t> flags) {
    begin_row(flags.size());
    uint64_t k = bits_;
    grow(flags.size());
    for (uint8_t f : flags) {
        if (f) words_[k >> 6] |= uint64_t{1} << (k & 63);
        ++k;
    }
}

void FlagTable::push_row(const std::vector<bool>& flags) {
    begin_row(flags.size());
    uint64_t k = bits_;
    grow(flags.size());
    for (bool f : flags) {
        if (f) words_[k >> 6] |= uint64_t{1} << (k & 63);
        ++k;
    }
}

void FlagTable::append_bits(const uint64_t* src, uint64_t from, uint64_t n) {
    uint64_t k = bits_;
    grow(n);
    while (n) {
        // up to 64 bits at a time, bounded by the ends of the source and target words
        const uint64_t take = std::min({n, 64 - (from & 63), 64 - (k & 63)});
        // For 20 bits from position 60 to position 10, the first step takes 4 and the second the
        // other 16.
        const uint64_t v = (src[from >> 6] >> (from & 63)) & low_mask(take);
        words_[k >> 6] |= v << (k & 63);
        from += take, k += take, n -= take;
    }
}

void FlagTable::push_row_of(const FlagTable& other, uint64_t row) {
    const uint64_t n = other.row_size(row);
    begin_row(n);
    append_bits(other.words_.data(), other.start(row), n);
}

void FlagTable::write_stream(uint8_t* out) const {
    if (bits_) std::memcpy(out, words_.data(), (bits_ + 7) / 8);
}

bool operator==(const FlagTable& a, const FlagTable& b) {
    if (a.rows_ != b.rows_ || a.bits_ != b.bits_) return false;
    if (a.starts_.empty() && b.starts_.empty()) {
        if (a.rows_ && a.row_len_ != b.row_len_) return false;
    } else {
        // Rows of 2 and 4 flags hold as many bits as two rows of 3, so the lengths are compared
        // too; row_size lets a table with stored starts equal one without.
        for (uint64_t i = 0; i < a.rows_; ++i)
            if (a.row_size(i) != b.row_size(i)) return false;
    }
    // rows lie back to back in both forms and bits past the end are clear
    return a.words_ == b.words_;
}

}  // namespace mv
