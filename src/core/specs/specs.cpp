// Model specs: building, comparing and printing.
#include "core/specs/specs.hpp"

namespace mv {

std::string_view constraint_type_name(ConstraintType t) {
    switch (t) {
        case ConstraintType::Unconstrained: return "Unconstrained";
        case ConstraintType::Equality: return "Equality";
        case ConstraintType::Inequality: return "Inequality";
        case ConstraintType::LessEqual: return "LessEqual";
        case ConstraintType::GreaterEqual: return "GreaterEqual";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "Unconstrained";
}

std::optional<ConstraintType> constraint_type_from_code(uint64_t code) {
    // Tested at full width before the cast narrows it, so 256 is not mistaken for 0. The bound has
    // to follow the last enumerator.
    if (code > 4) return std::nullopt;
    return static_cast<ConstraintType>(code);
}

namespace {
// code must be below 8: a higher bit is lost when the result is narrowed to eight bits.
uint8_t bit_of(unsigned code) { return static_cast<uint8_t>(1u << code); }
}  // namespace

uint8_t vtype_set_of(const std::vector<Vtype>& list) {
    uint8_t s = 0;
    for (Vtype v : list) s |= bit_of(static_cast<unsigned>(v));
    return s;
}

uint8_t constraint_type_set_of(const std::vector<ConstraintType>& list) {
    uint8_t s = 0;
    for (ConstraintType t : list) {
        s |= bit_of(static_cast<unsigned>(t));
        // A list holding just Inequality yields bits 2, 3 and 4, that is 28. Used as a
        // requirement, it therefore also admits specs that hold only LessEqual or only
        // GreaterEqual.
        if (t == ConstraintType::Inequality)
            s |= bit_of(static_cast<unsigned>(ConstraintType::LessEqual)) |
                 bit_of(static_cast<unsigned>(ConstraintType::GreaterEqual));
    }
    return s;
}

std::vector<uint8_t> collect_set_bit_positions(uint8_t bits) {
    std::vector<uint8_t> out;
    // For bits 10, binary 1010, this gives 1 and 3.
    for (uint8_t i = 0; i < 8; ++i)
        if (bits & bit_of(i)) out.push_back(i);
    return out;
}

// Treats required as an upper bound, except for sense, which must match exactly. A field unset in
// required asks nothing; one set there but unset in spec fails, since an unknown shape cannot be
// shown to fit.
bool specs_satisfy(const ModelSpecs& spec, const ModelSpecs& required) {
    auto limit = [](const std::optional<uint64_t>& have, const std::optional<uint64_t>& need) {
        return !need || (have && *have <= *need);
    };
    auto subset = [](const std::optional<uint8_t>& have, const std::optional<uint8_t>& need) {
        // No bit of have may lie outside need: 3 fits within 7, while 8 does not fit within 4. An
        // empty set fits any requirement.
        return !need || (have && (*have & ~*need) == 0);
    };
    if (required.sense && (!spec.sense || *spec.sense != *required.sense)) return false;
    return subset(spec.vtypes, required.vtypes) && subset(spec.constraints, required.constraints) &&
           limit(spec.max_degree, required.max_degree) &&
           limit(spec.max_constraint_degree, required.max_constraint_degree) &&
           limit(spec.max_num_variables, required.max_num_variables);
}

namespace {

// An unset field reads None while an empty set yields no text, which keeps the two apart in the
// output. Names are joined in ascending order of their codes.
template <class NameOf>
std::string set_text(const std::optional<uint8_t>& bits, NameOf name_of) {
    if (!bits) return "None";
    std::string out;
    for (uint8_t i : collect_set_bit_positions(*bits)) {
        if (!out.empty()) out += " | ";
        out += name_of(i);
    }
    return out;
}

std::string number_text(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "None"; }

}  // namespace

std::string fmt_model_specs(const ModelSpecs& spec) {
    std::string out = "ModelSpecs(sense=";
    out += spec.sense ? std::string(sense_display(*spec.sense)) : "None";
    out += ", vtype=";
    out += set_text(spec.vtypes, [](uint8_t i) -> std::string {
        auto v = vtype_from_byte(i);
        return v ? std::string(vtype_name(*v)) : std::to_string(i);
    });
    out += ", constraints=";
    out += set_text(spec.constraints, [](uint8_t i) -> std::string {
        auto t = constraint_type_from_code(i);
        // Bits 5 to 7 match no constraint type; they are printed as numbers so that they stay
        // visible.
        return t ? std::string(constraint_type_name(*t)) : std::to_string(i);
    });
    out += ", max_degree=" + number_text(spec.max_degree);
    out += ", max_constraint_degree=" + number_text(spec.max_constraint_degree);
    out += ", max_num_variables=" + number_text(spec.max_num_variables);
    out += ")";
    return out;
}

}  // namespace mv
