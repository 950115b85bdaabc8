/*
 * Writes and reads the version 1 solution message, which stores samples column by column, with
 * binary and spin values as single bits. For writing, SolutionMessage measures the solution in its
 * constructor and write then emits the same fields; encode_solution checks the column lengths
 * before either. For reading, decode_solution_bytes opens the envelope and picks the version, and
 * decode_solution_v1 parses the fields, then cuts the shared value streams into columns. The
 * message has no column lengths, so num_samples and the type bytes tell where each column starts.
 */
#include "serialization/versions/v1/sol.hpp"

#include <array>
#include <cstring>

#include "core/model/sense.hpp"
#include "serialization/utils.hpp"
#include "serialization/varint_lists.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v0/sol.hpp"
#include "serialization/versions/v0/timing.hpp"
#include "utils/errors.hpp"

namespace mv {

using wire::WireType;
using u128 = unsigned __int128;

namespace {

constexpr std::string_view kFieldNames[] = {
    "",          "num_samples",  "variable_names", "sense",           "timing",      "sample_types", "bins",
    "n_bins",    "spins",        "n_spins",        "ints",            "reals",       "counts",       "obj_values",
    "raw_energies", "",          "best_sample_idx", "constraints",    "n_constraints", "variable_bounds",
    "n_variable_bounds"};

// Multiplied by a byte value, this repeats that byte in all eight bytes of a word.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;

// Bit i of the result is set when byte i of w equals the byte of pattern.
inline uint8_t bytes_equal_bits(uint64_t w, uint64_t pattern) {
    const uint64_t t = w ^ pattern;
    // Adding 0x7F to the low seven bits of a byte sets its top bit if they are not all zero, and
    // cannot carry into the next byte. With t's own top bits and kLow7 ORed in, inverting leaves
    // 0x80 just where a byte of t was zero.
    const uint64_t zero = ~(((t & kLow7) + kLow7) | t | kLow7);  // 0x80 in each zero byte
    // The multiply moves the flag at bit 8i to bit 56+i, and the shift brings those eight down:
    // matches in bytes 0 and 3 give 0x09. No two partial products share a bit, so no carry spoils
    // the top byte.
    return static_cast<uint8_t>(((zero >> 7) * 0x0102040810204080ull) >> 56);
}

// Appends bits to a zeroed buffer, bit k at bit (k mod 8) of byte k div 8.
struct BitSink {
    uint8_t* p;
    uint64_t pos = 0;

    // Splits the eight bits over two bytes when pos is not on a byte boundary. At pos 3 the low
    // five fill the rest of byte 0 and the high three start byte 1.
    void put8(uint8_t bits) {
        const uint64_t q = pos >> 3;
        const unsigned r = pos & 7;
        p[q] |= static_cast<uint8_t>(bits << r);
        // With r = 0 nothing spills, and p[q + 1] may lie past the end of the buffer.
        if (r && (bits >> (8 - r))) p[q + 1] |= static_cast<uint8_t>(bits >> (8 - r));
        pos += 8;
    }
    void put(bool bit) {
        if (bit) p[pos >> 3] |= static_cast<uint8_t>(1u << (pos & 7));
        ++pos;
    }
};

// One bit per byte value: set where the byte equals `set`.
template <class T>
void put_column_bits(BitSink& sink, const std::vector<T>& v, uint8_t set) {
    const size_t n = v.size();
    const auto* bytes = reinterpret_cast<const uint8_t*>(v.data());
    const uint64_t pattern = kOnes * set;
    size_t i = 0;
    // Eight values at a time, then the rest singly. A first column of 10 values ends at bit 10 and
    // the next one starts there, with no padding between columns.
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        // Byte i in memory has to be byte i of w, as on a little-endian machine.
        std::memcpy(&w, bytes + i, 8);
        sink.put8(bytes_equal_bits(w, pattern));
    }
    for (; i < n; ++i) sink.put(bytes[i] == set);
}

uint64_t flag_count(const std::optional<FlagTable>& t) { return t ? t->flag_count() : 0; }

// The stream has no row marks and the reader cuts it into rows of this one width, so the rows of a
// table must be equally long to read back as they were.
uint64_t last_row_len(const std::optional<FlagTable>& t) {
    return t && !t->empty() ? t->row_size(t->rows() - 1) : 0;
}

void write_flag_stream(wire::Writer& w, uint32_t field, const std::optional<FlagTable>& t, uint64_t bits) {
    // No bits means no field. This also covers a missing table, so t holds a value below.
    if (!bits) return;
    const uint64_t nbytes = (bits + 7) / 8;
    w.delimited_header(field, nbytes);
    t->write_stream(w.skip(nbytes));
}

size_t packed_doubles_size(uint32_t field, const std::optional<std::vector<double>>& v) {
    return v ? wire::delimited_field_size(field, v->size() * 8) : 0;
}

}  // namespace

// Measures what write will emit, so the total is known before the first byte is written. The
// solution is kept by pointer: it must outlive the message and stay unchanged until write, or
// size_ and the bytes no longer agree.
SolutionMessage::SolutionMessage(const Solution& s) : s_(&s) {
    using namespace wire;
    if (s.timing) timing_ = encode_timing_message(timing_to_message(*s.timing));
    for (const SampleColumn& c : s.samples) {
        switch (c.kind()) {
            // Columns of a kind share one bit stream, so their lengths are added before rounding
            // up to bytes: two binary columns of 4 values take 1 byte, not 2.
            case Vtype::Binary: ++n_bins_; bin_bits_ += c.size(); break;
            case Vtype::Spin: ++n_spins_; spin_bits_ += c.size(); break;
            case Vtype::Integer: ints_len_ += varints_len(std::span<const int64_t>(std::get<2>(c.data))); break;
            default: n_reals_ += c.size(); break;
        }
    }
    counts_len_ = varints_len(std::span<const uint64_t>(s.counts));
    constraint_bits_ = flag_count(s.constraints);
    bound_bits_ = flag_count(s.variable_bounds);
    // The terms mirror the statements of write, so a field added or changed there needs the same
    // change here.
    size_ = uint_field_size(1, s.n_samples) + elements_size(2, s.variable_names) +
            delimited_field_size(3, sense_display(s.sense).size()) +
            (s.timing ? element_size(4, timing_.size()) : 0) + delimited_field_size(5, s.samples.size()) +
            delimited_field_size(6, (bin_bits_ + 7) / 8) + uint_field_size(7, n_bins_) +
            delimited_field_size(8, (spin_bits_ + 7) / 8) + uint_field_size(9, n_spins_) +
            delimited_field_size(10, ints_len_) + delimited_field_size(11, n_reals_ * 8) +
            delimited_field_size(12, counts_len_) + packed_doubles_size(13, s.obj_values) +
            packed_doubles_size(14, s.raw_energies) +
            (s.best_sample_idx ? key_size(16) + varint_size(*s.best_sample_idx) : 0) +
            delimited_field_size(17, (constraint_bits_ + 7) / 8) + uint_field_size(18, last_row_len(s.constraints)) +
            delimited_field_size(19, (bound_bits_ + 7) / 8) + uint_field_size(20, last_row_len(s.variable_bounds));
}

void SolutionMessage::write(wire::Writer& w) const {
    const Solution& s = *s_;
    w.uint_field(1, s.n_samples);
    w.elements(2, s.variable_names);
    w.bytes_field(3, sense_display(s.sense));
    if (s.timing) w.element(4, std::string_view(timing_));
    if (!s.samples.empty()) {
        w.delimited_header(5, s.samples.size());
        uint8_t* types = w.skip(s.samples.size());
        for (size_t j = 0; j < s.samples.size(); ++j) types[j] = static_cast<uint8_t>(s.samples[j].kind());
    }
    auto bit_stream = [&](uint32_t field, uint64_t bits, Vtype kind, uint8_t set) {
        if (!bits) return;
        const uint64_t nbytes = (bits + 7) / 8;
        w.delimited_header(field, nbytes);
        uint8_t* p = w.skip(nbytes);
        // BitSink only sets bits, so old content would show through; the unused high bits of the
        // last byte also come out as zero.
        std::memset(p, 0, nbytes);
        BitSink sink{p};
        for (const SampleColumn& c : s.samples) {
            if (c.kind() != kind) continue;
            if (kind == Vtype::Binary)
                put_column_bits(sink, std::get<0>(c.data), set);
            else
                put_column_bits(sink, std::get<1>(c.data), set);
        }
    };
    bit_stream(6, bin_bits_, Vtype::Binary, 1);
    w.uint_field(7, n_bins_);
    // A set bit stands for -1, whose byte is 0xFF, and a clear one for 1.
    bit_stream(8, spin_bits_, Vtype::Spin, 0xFF);
    w.uint_field(9, n_spins_);
    if (ints_len_) {
        w.delimited_header(10, ints_len_);
        // Negative values go out as their 64-bit two's complement, so -1 takes ten bytes.
        for (const SampleColumn& c : s.samples)
            if (c.kind() == Vtype::Integer)
                for (int64_t v : std::get<2>(c.data)) w.varint(static_cast<uint64_t>(v));
    }
    if (n_reals_) {
        w.delimited_header(11, n_reals_ * 8);
        for (const SampleColumn& c : s.samples)
            if (c.kind() == Vtype::Real) {
                const auto& v = std::get<3>(c.data);
                w.raw(v.data(), v.size() * 8);
            }
    }
    w.packed_varints(12, std::span<const uint64_t>(s.counts));
    if (s.obj_values) w.packed_doubles(13, *s.obj_values);
    if (s.raw_energies) w.packed_doubles(14, *s.raw_energies);
    // Written with an explicit key, so that index 0 is kept and stays distinct from no index.
    if (s.best_sample_idx) {
        w.key(16, WireType::Varint);
        w.varint(*s.best_sample_idx);
    }
    write_flag_stream(w, 17, s.constraints, constraint_bits_);
    w.uint_field(18, last_row_len(s.constraints));
    write_flag_stream(w, 19, s.variable_bounds, bound_bits_);
    w.uint_field(20, last_row_len(s.variable_bounds));
}

std::string encode_solution_message(const Solution& s) { return write_message(SolutionMessage(s)); }

// A check of the total alone would not do: binary columns of 3 and 5 values for 4 samples make the
// expected 8 bits, but the second column's first value would be read into the first.
Result<std::string> encode_solution(const Solution& s, bool compress, std::optional<int32_t> level) {
    // the message keeps no column lengths: a short column would read back
    // with the values of the next one
    for (size_t j = 0; j < s.samples.size(); ++j)
        if (s.samples[j].size() != s.n_samples)
            return err::value_error("cannot encode column " + std::to_string(j) + " holding " +
                                    std::to_string(s.samples[j].size()) + " values for " + std::to_string(s.n_samples) +
                                    " samples");
    return encode_enveloped(SolutionMessage(s), compress, level, 1);
}

// --- reading

namespace {

// n_bins and n_spins count columns, while n_constraints and n_variable_bounds are the number of
// flags in one row. The spans own nothing, so the bytes they view must outlive the message.
struct SerSolutionV1 {
    uint64_t num_samples = 0;
    std::vector<std::string> variable_names;
    std::string sense;
    std::optional<std::span<const uint8_t>> timing;
    std::span<const uint8_t> sample_types, bins, spins, constraints, variable_bounds;
    uint64_t n_bins = 0, n_spins = 0, n_constraints = 0, n_variable_bounds = 0;
    std::vector<int64_t> ints;
    std::vector<double> reals, obj_values, raw_energies;
    std::vector<uint64_t> counts;
    std::optional<uint64_t> best_sample_idx;
};

// A field read into an optional, set only when it reads.
template <class T, class Read>
bool read_optional(std::optional<T>& out, Read&& read) {
    T v{};
    if (!read(v)) return false;
    out = v;
    return true;
}

Result<SerSolutionV1> read_message(std::span<const uint8_t> bytes) {
    SerSolutionV1 m;
    wire::Reader r(bytes);
    bool ok = wire::parse_fields(r, "SerSolution", kFieldNames, [&](uint32_t f, WireType wt, wire::Reader& rd) {
        bool good;
        switch (f) {
            case 1: good = rd.read_u64(wt, m.num_samples); break;
            case 2: good = rd.read_string_list(wt, m.variable_names); break;
            case 3: good = rd.read_string(wt, m.sense); break;
            case 4: good = read_optional(m.timing, [&](auto& t) { return rd.read_bytes(wt, t); }); break;
            case 5: good = rd.read_bytes(wt, m.sample_types); break;
            case 6: good = rd.read_bytes(wt, m.bins); break;
            case 7: good = rd.read_u64(wt, m.n_bins); break;
            case 8: good = rd.read_bytes(wt, m.spins); break;
            case 9: good = rd.read_u64(wt, m.n_spins); break;
            case 10: good = wire::read_varint_list(rd, wt, m.ints); break;
            case 11: good = rd.read_double_list(wt, m.reals); break;
            case 12: good = wire::read_varint_list(rd, wt, m.counts); break;
            case 13: good = rd.read_double_list(wt, m.obj_values); break;
            case 14: good = rd.read_double_list(wt, m.raw_energies); break;
            case 16: good = read_optional(m.best_sample_idx, [&](auto& v) { return rd.read_u64(wt, v); }); break;
            case 17: good = rd.read_bytes(wt, m.constraints); break;
            case 18: good = rd.read_u64(wt, m.n_constraints); break;
            case 19: good = rd.read_bytes(wt, m.variable_bounds); break;
            case 20: good = rd.read_u64(wt, m.n_variable_bounds); break;
            default: return 0;
        }
        return good ? 1 : -1;
    });
    if (!ok) return protocol_error(r.error());
    return m;
}

std::string u128_text(u128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

Error range_error(u128 end, uint64_t len) {
    return err::decode("range end index " + u128_text(end) + " out of range for slice of length " +
                       std::to_string(len));
}

// The 8 bytes of each byte value: one value per bit, `on` for set bits.
std::array<uint64_t, 256> expansion_table(uint8_t on, uint8_t off) {
    // Lets eight bits be expanded with one lookup: for b = 5, bytes 0 and 2 are on and the others
    // off. Entries 0 and 1 also serve single bits, since their low byte is off or on.
    std::array<uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        uint64_t w = 0;
        for (unsigned i = 0; i < 8; ++i) w |= static_cast<uint64_t>((b >> i) & 1 ? on : off) << (8 * i);
        t[b] = w;
    }
    return t;
}

// A stream of bits, each read as one byte value; bits are taken from pos on.
struct BitSource {
    std::span<const uint8_t> bytes;
    uint64_t len = 0;  // bits usable
    uint64_t pos = 0;

    bool bit(uint64_t k) const { return (bytes[k >> 3] >> (k & 7)) & 1; }

    // Fills out with the next n bits and moves pos behind them, so columns are taken one after
    // another. The caller makes sure that n is at most len - pos.
    template <class T>
    void take(std::vector<T>& out, uint64_t n, const std::array<uint64_t, 256>& table) {
        out.resize(n);
        auto* dst = reinterpret_cast<uint8_t*>(out.data());
        uint64_t i = 0;
        if ((pos & 7) == 0) {
            const uint8_t* src = bytes.data() + (pos >> 3);
            for (; i + 8 <= n; i += 8) std::memcpy(dst + i, &table[src[i >> 3]], 8);
        }
        // Off a byte boundary, eight bits come from two bytes: at pos 3, the upper five bits of
        // byte 0 and the lower three of byte 1. After the aligned loop fewer than eight values are
        // left, so this one then does nothing.
        for (; i + 8 <= n; i += 8) {
            const uint64_t q = (pos + i) >> 3;
            const unsigned r = (pos + i) & 7;
            unsigned b = bytes[q] >> r;
            if (r) b |= static_cast<unsigned>(bytes[q + 1]) << (8 - r);
            std::memcpy(dst + i, &table[b & 0xFF], 8);
        }
        for (; i < n; ++i) dst[i] = static_cast<uint8_t>(table[bit(pos + i)] & 0xFF);
        pos += n;
    }
};

// The stream's usable bits: the first declared bits, which must all be there.
Result<BitSource> bit_source(std::span<const uint8_t> bytes, uint64_t columns, uint64_t rows) {
    // Both factors come from the message, and their product may need more than 64 bits.
    const u128 declared = static_cast<u128>(columns) * rows;
    const uint64_t present = static_cast<uint64_t>(std::min<u128>(static_cast<u128>(bytes.size()) * 8, ~uint64_t{0}));
    // Three columns of 5 rows need 15 bits: one byte fails with end 15 and length 8, while two
    // bytes pass and the spare bit is ignored.
    if (declared > present) return range_error(declared, present);
    return BitSource{bytes, static_cast<uint64_t>(declared), 0};
}

// Rows of n flags from the first min(n * rows, 8 * bytes) bits; an incomplete
// last row is dropped. None when n is 0.
std::optional<FlagTable> flag_rows(std::span<const uint8_t> bytes, uint64_t n, uint64_t rows) {
    if (n == 0) return std::nullopt;
    // Too few bits shorten the table instead of failing: n = 5, rows = 4 and 2 bytes give min(20,
    // 16) = 16 bits, hence 3 rows.
    const u128 bits = std::min<u128>(static_cast<u128>(n) * rows, static_cast<u128>(bytes.size()) * 8);
    return FlagTable::from_stream(bytes, static_cast<uint64_t>(bits / n), n);
}

// Per row: every flag of the present tables is true (rows both tables have).
std::optional<std::vector<bool>> feasibility_of_flags(const std::optional<FlagTable>& constraints,
                                                      const std::optional<FlagTable>& bounds) {
    if (!constraints && !bounds) return std::nullopt;
    // One table alone decides here, unlike in version 0, where both are needed.
    if (!constraints || !bounds) {
        const FlagTable& t = constraints ? *constraints : *bounds;
        std::vector<bool> out(t.rows());
        for (uint64_t i = 0; i < t.rows(); ++i) out[i] = t.row_all(i);
        return out;
    }
    const uint64_t n = std::min(constraints->rows(), bounds->rows());
    std::vector<bool> out(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = constraints->row_all(i) && bounds->row_all(i);
    return out;
}

}  // namespace

Result<Solution> decode_solution_v1(std::span<const uint8_t> bytes) {
    SerSolutionV1 m = MV_TRY(read_message(bytes));
    Solution s;
    auto sense = parse_sense(m.sense);
    if (!sense) return err::decode(std::string(kSenseParseFailure));
    s.sense = *sense;
    s.counts = std::move(m.counts);
    // This message has no presence flags, so an empty list means no values; a list that was
    // present but empty reads back as none.
    if (!m.obj_values.empty()) s.obj_values = std::move(m.obj_values);
    if (!m.raw_energies.empty()) s.raw_energies = std::move(m.raw_energies);
    if (m.timing) s.timing = MV_TRY(decode_timing(*m.timing));
    s.best_sample_idx = m.best_sample_idx;
    s.n_samples = m.num_samples;
    s.variable_names = std::move(m.variable_names);

    const uint64_t n = m.num_samples;
    BitSource bins = MV_TRY(bit_source(m.bins, m.n_bins, n));
    BitSource spins = MV_TRY(bit_source(m.spins, m.n_spins, n));
    // Built on the first call and shared by later ones; the byte 0xFF is spin -1.
    static const auto kBinary = expansion_table(1, 0);
    static const auto kSpin = expansion_table(0xFF, 1);
    uint64_t ints_at = 0, reals_at = 0;
    // every column takes exactly n values, checked before it is allocated
    auto check = [n](uint64_t at, uint64_t len) -> Result<void> {
        // at never passes len, as it moves only after this check, so the subtraction cannot wrap,
        // while at + n could for a huge num_samples.
        if (n > len - at) return range_error(static_cast<u128>(at) + n, len);
        return {};
    };
    for (size_t j = 0; j < m.sample_types.size(); ++j) {
        const uint8_t t = m.sample_types[j];
        // Makes no column and takes no values, but j still advances, so varid remains the
        // position: types 0, 4, 2 give varids 0 and 2.
        if (t == 4) continue;
        if (t > 4) return err::decode("issue");
        if (j > UINT32_MAX) return err::decode("value out of range for Index");
        SampleColumn c;
        c.varid = static_cast<VarId>(j);
        switch (t) {
            case 0: {
                MV_TRY(check(bins.pos, bins.len));
                bins.take(c.data.emplace<0>(), n, kBinary);
                break;
            }
            case 1: {
                MV_TRY(check(spins.pos, spins.len));
                spins.take(c.data.emplace<1>(), n, kSpin);
                break;
            }
            case 2: {
                MV_TRY(check(ints_at, m.ints.size()));
                c.data.emplace<2>(m.ints.begin() + static_cast<ptrdiff_t>(ints_at),
                                  m.ints.begin() + static_cast<ptrdiff_t>(ints_at + n));
                ints_at += n;
                break;
            }
            default: {
                MV_TRY(check(reals_at, m.reals.size()));
                c.data.emplace<3>(m.reals.begin() + static_cast<ptrdiff_t>(reals_at),
                                  m.reals.begin() + static_cast<ptrdiff_t>(reals_at + n));
                reals_at += n;
                break;
            }
        }
        s.samples.push_back(std::move(c));
    }
    // Short flag streams are accepted, so these tables, and the feasibility made from them, may
    // have fewer rows than n_samples.
    s.constraints = flag_rows(m.constraints, m.n_constraints, n);
    s.variable_bounds = flag_rows(m.variable_bounds, m.n_variable_bounds, n);
    s.feasible = feasibility_of_flags(s.constraints, s.variable_bounds);
    return s;
}

// The envelopes come off first because they carry the version; whatever is not V0 is read as
// version 1.
Result<Solution> decode_solution_bytes(std::span<const uint8_t> data) {
    Unwrapped u = MV_TRY(unwrap_envelopes(data));
    if (u.version == EnvelopeVersion::V0) return decode_solution_v0(u.payload.bytes());
    return decode_solution_v1(u.payload.bytes());
}

}  // namespace mv
