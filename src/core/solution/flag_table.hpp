// Rows of boolean flags held in one bit array: the constraint and bound flags
// of a solution, one row per sample. Rows of one length (every table built by
// evaluation or read from a version-1 message) need nothing beyond that
// length; a table whose rows differ in length keeps each row's start.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mv {

class FlagTable {
public:
    FlagTable() = default;

    // n rows of row_len flags, all false.
    static FlagTable zeros(uint64_t rows, uint64_t row_len);
    // Rows of any lengths.
    static FlagTable from_rows(const std::vector<std::vector<bool>>& rows);
    // rows rows of row_len flags from a bit stream: flag k of the table is bit
    // k mod 8 of byte k div 8. The stream must hold rows * row_len bits.
    static FlagTable from_stream(std::span<const uint8_t> bytes, uint64_t rows, uint64_t row_len);

    uint64_t rows() const { return rows_; }
    bool empty() const { return rows_ == 0; }
    uint64_t row_size(uint64_t row) const { return starts_.empty() ? row_len_ : starts_[row + 1] - starts_[row]; }
    // Flags of all rows together.
    uint64_t flag_count() const { return bits_; }

    bool get(uint64_t row, uint64_t j) const { return bit(start(row) + j); }
    void set(uint64_t row, uint64_t j, bool v);
    // Sets the flags j .. j + n - 1 of the row (n <= 64) whose bits are set in
    // `bits` (bit i for flag j + i; bits from n up clear); the others stay.
    void or_bits(uint64_t row, uint64_t j, uint64_t bits, uint64_t n) {
        const uint64_t k = start(row) + j, s = k & 63;
        words_[k >> 6] |= bits << s;
        if (s && s + n > 64) words_[(k >> 6) + 1] |= bits >> (64 - s);
    }
    // Every flag of the row is true.
    bool row_all(uint64_t row) const;
    std::vector<bool> row(uint64_t row) const;

    // Appends a row; the flags are bytes, set when not 0.
    void push_row(std::span<const uint8_t> flags);
    void push_row(const std::vector<bool>& flags);
    // Appends row `row` of another table.
    void push_row_of(const FlagTable& other, uint64_t row);

    // Writes all flags, row after row, as a bit stream of ceil(flag_count / 8)
    // bytes (the high bits of the last byte clear).
    void write_stream(uint8_t* out) const;

    friend bool operator==(const FlagTable& a, const FlagTable& b);

private:
    uint64_t start(uint64_t row) const { return starts_.empty() ? row * row_len_ : starts_[row]; }
    bool bit(uint64_t k) const { return (words_[k >> 6] >> (k & 63)) & 1; }
    // Room for n more flags, the new ones clear.
    void grow(uint64_t n);
    // The next row will have n flags: leaves the one-length form when n differs.
    void begin_row(uint64_t n);
    // Copies n flags from src at bit position from to bit position bits_.
    void append_bits(const uint64_t* src, uint64_t from, uint64_t n);

    std::vector<uint64_t> words_;  // flag k is bit k mod 64 of word k div 64; bits past bits_ clear
    uint64_t bits_ = 0;
    uint64_t rows_ = 0;
    uint64_t row_len_ = 0;           // the length of every row while starts_ is empty
    std::vector<uint64_t> starts_;  // rows_ + 1 row starts once lengths differ
};

}  // namespace mv
