#include "core/term/active_set.hpp"

#include <algorithm>
#include <cstring>

namespace mv {

namespace {
bool dense_pays(size_t count, size_t bits) {
    return count >= ActiveSet::kMinDenseCount && bits / 8 <= count * ActiveSet::kDenseBytesPerBit;
}
}  // namespace

bool ActiveSet::test(size_t i) const {
    if (i >= len_) return false;
    if (dense_) {
        size_t w = i / 64;
        return w < words_.size() && ((words_[w] >> (i % 64)) & 1u);
    }
    if (sparse_.empty() || i > sparse_.back()) return false;
    return std::binary_search(sparse_.begin(), sparse_.end(), static_cast<uint32_t>(i));
}

bool ActiveSet::set_slow(size_t i) {
    if (i + 1 > len_) len_ = i + 1;
    if (dense_) {
        size_t w = i / 64;
        if (w >= words_.size()) {
            if (!dense_pays(count_ + 1, i + 1)) {
                to_sparse();
                return set_slow(i);
            }
            size_t n = std::max(w + 1, words_.size() + words_.size() / 2);
            words_.grow_to(n);
        }
        uint64_t m = uint64_t{1} << (i % 64);
        if (words_[w] & m) return false;
        words_[w] |= m;
        ++count_;
        return true;
    }
    uint32_t id = static_cast<uint32_t>(i);
    if (sparse_.empty() || id > sparse_.back()) {
        sparse_.push_back(id);
    } else {
        auto it = std::lower_bound(sparse_.begin(), sparse_.end(), id);
        if (*it == id) return false;
        sparse_.insert(it, id);
    }
    ++count_;
    if (dense_pays(count_, static_cast<size_t>(sparse_.back()) + 1)) to_dense(static_cast<size_t>(sparse_.back()) + 1);
    return true;
}

void ActiveSet::assign_with_slow(const ActiveSet& src, size_t a, size_t b) {
    // a list of at most two ids stays a list of at most four: built in place
    if (!src.dense_ && src.count_ <= 2 && a < UINT32_MAX && b < UINT32_MAX && this != &src) {
        // fixed-size steps: no calls into the library for a few words
        uint32_t ids[4] = {0, 0, 0, 0};
        size_t n = src.sparse_.size();
        const uint32_t* s = src.sparse_.data();
        if (n > 0) ids[0] = s[0];
        if (n > 1) ids[1] = s[1];
        auto put = [&](uint32_t id) {
            size_t k = 0;
            while (k < n && ids[k] < id) ++k;
            if (k < n && ids[k] == id) return;
            for (size_t m = 3; m > k; --m) ids[m] = ids[m - 1];
            ids[k] = id;
            ++n;
        };
        put(static_cast<uint32_t>(a));
        put(static_cast<uint32_t>(b));
        len_ = std::max(src.len_, std::max(a, b) + 1);
        count_ = static_cast<uint32_t>(n);
        dense_ = false;
        sparse_.resize_for_overwrite(n);  // the capacity is at least 4
        std::memcpy(sparse_.data(), ids, sizeof(ids));
        words_.clear();
        return;
    }
    *this = src;
    set(a);
    set(b);
}

bool ActiveSet::reset(size_t i) {
    if (!test(i)) return false;
    if (dense_) {
        words_[i / 64] &= ~(uint64_t{1} << (i % 64));
    } else {
        sparse_.erase(std::lower_bound(sparse_.begin(), sparse_.end(), static_cast<uint32_t>(i)));
    }
    --count_;
    return true;
}

void ActiveSet::to_dense(size_t min_bits) {
    Words w((min_bits + 63) / 64);
    for (uint32_t id : sparse_) w[id / 64] |= uint64_t{1} << (id % 64);
    words_ = std::move(w);
    sparse_.clear();
    sparse_.shrink_to_fit();
    dense_ = true;
}

void ActiveSet::to_sparse() {
    SmallVec<uint32_t, 4> s;
    s.reserve(count_ + 1);
    for_each([&](size_t i) { s.push_back(static_cast<uint32_t>(i)); });
    sparse_ = std::move(s);
    words_.clear();
    words_.shrink_to_fit();
    dense_ = false;
}

ActiveSet ActiveSet::from_sorted(const std::vector<uint32_t>& ids, size_t len) {
    ActiveSet s;
    s.len_ = len;
    s.count_ = static_cast<uint32_t>(ids.size());
    if (ids.empty()) return s;
    const size_t bits = static_cast<size_t>(ids.back()) + 1;
    if (dense_pays(ids.size(), bits)) {
        s.words_.assign_zero((bits + 63) / 64);
        for (uint32_t id : ids) s.words_[id / 64] |= uint64_t{1} << (id % 64);
        s.dense_ = true;
    } else {
        s.sparse_.reserve(ids.size());
        for (uint32_t id : ids) s.sparse_.push_back(id);
    }
    return s;
}

std::vector<uint32_t> ActiveSet::ids() const {
    if (!dense_) return std::vector<uint32_t>(sparse_.begin(), sparse_.end());
    std::vector<uint32_t> out;
    out.reserve(count_);
    for_each([&](size_t i) { out.push_back(static_cast<uint32_t>(i)); });
    return out;
}

size_t ActiveSet::capacity_bits() const {
    if (dense_) return std::max(words_.capacity() * 64, (len_ + 63) / 64 * 64);
    return (len_ + 63) / 64 * 64;
}

const void* ActiveSet::storage() const {
    if (dense_) return words_.data();
    return sparse_.data();
}

bool ActiveSet::operator==(const ActiveSet& o) const {
    if (len_ != o.len_ || count_ != o.count_) return false;
    if (!dense_ && !o.dense_) return sparse_ == o.sparse_;
    if (dense_ && o.dense_) {
        size_t n = std::max(words_.size(), o.words_.size());
        for (size_t w = 0; w < n; ++w) {
            uint64_t a = w < words_.size() ? words_[w] : 0;
            uint64_t b = w < o.words_.size() ? o.words_[w] : 0;
            if (a != b) return false;
        }
        return true;
    }
    const ActiveSet& s = dense_ ? o : *this;
    const ActiveSet& d = dense_ ? *this : o;
    for (uint32_t id : s.sparse_)
        if (!d.test(id)) return false;
    return true;  // equal counts and every sparse bit set in the dense one
}

}  // namespace mv
