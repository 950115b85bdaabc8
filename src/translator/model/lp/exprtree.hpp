// The LP expression tree: tokens and the shunting-yard parser of LP
// expression text, the evaluation of a tree into an Expression, and the
// display path (Expression to tree, folding, rendering). Trees live in one
// node array with children before their parents, so every walk is a loop
// and no depth of nesting can exhaust the stack.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expression/expr.hpp"
#include "utils/hashing.hpp"
#include "utils/result.hpp"

namespace mv::lp {

// The code point at byte i of UTF-8 text (U+FFFD for a malformed sequence);
// i moves past it.
int32_t next_char(std::string_view s, size_t& i);
// Characters of names: a first one (a letter), and the others.
bool lp_name_start(int32_t c);
bool lp_name_continue(int32_t c);

enum class LpTokenKind : uint8_t { Number, Name, Plus, Minus, Star, Caret, LeftParen, RightParen };

struct LpToken {
    LpTokenKind kind;
    double value = 0.0;     // Number
    std::string_view name;  // Name: a view into the tokenized text
};

enum class LpOperator : uint8_t { Add = 0, Sub = 1, Mul = 2, Pow = 3, UMinus = 4, LParen = 5 };
std::string_view lp_operator_name(LpOperator op);

enum class LpNodeKind : uint8_t { Num, Var, UMinus, Add, Sub, Mul, Pow };

struct LpNode {
    LpNodeKind kind;
    double num = 0.0;  // Num
    uint32_t a = 0;    // Var: index into names; UMinus: child; binary: left
    uint32_t b = 0;    // binary: right
};

struct LpExprTree {
    std::vector<LpNode> nodes;  // children stand before their parents
    std::vector<std::string> names;
    uint32_t root = 0;

    uint32_t push(LpNode n) {
        nodes.push_back(n);
        return static_cast<uint32_t>(nodes.size() - 1);
    }
    uint32_t num(double v) { return push({LpNodeKind::Num, v, 0, 0}); }
    uint32_t var(std::string name) {
        names.push_back(std::move(name));
        return push({LpNodeKind::Var, 0.0, static_cast<uint32_t>(names.size() - 1), 0});
    }
    uint32_t unary(uint32_t c) { return push({LpNodeKind::UMinus, 0.0, c, 0}); }
    uint32_t binary(LpNodeKind k, uint32_t l, uint32_t r) { return push({k, 0.0, l, r}); }
    const LpNode& at(uint32_t i) const { return nodes[i]; }
};

// The four parts of one expression, in this order.
struct LpTreeParts {
    std::optional<LpExprTree> linear;
    std::optional<LpExprTree> quadratic;
    std::optional<LpExprTree> higher_order;
    std::optional<LpExprTree> constant;
};

// Name -> id of the variables a read created; the evaluator looks here first.
// It also holds the read's allowance of product work: products of sums grow
// exponentially with the text, so a read may spend at most this many term
// pairs (and power factors) before it is refused.
// A slot holds a name of up to 8 bytes in itself and a longer one as its
// place in one text of names, so a lookup reads the hash table alone for the
// short names most models use. A slot takes 16 bytes: the id, the name's
// bytes or place, and a tag of 28 bits of the name's hash and its length
// (0 for a long name, whose length stands before its bytes).
class LpVariableTable {
public:
    uint64_t work_left = UINT64_MAX;

    // A lookup's hashed form of a name, to be used before the next insert.
    struct Probe {
        uint32_t tag;
        uint64_t word;  // the bytes of a short name
        std::string_view name;
        const char* names;
    };
    Probe probe(std::string_view name) const;

    std::optional<VarId> find(std::string_view name) const;
    // The same for a name's probe, made at any time before.
    std::optional<VarId> find(Probe p) const;
    void insert(std::string_view name, VarId id);
    size_t size() const { return ids_.size(); }
    void reserve(size_t n) { ids_.reserve(n); }
    // Storage the evaluator keeps from one expression to the next.
    std::shared_ptr<void> eval_scratch;
    // Starts loading the slot a lookup of name reads; changes nothing.
    void prefetch(std::string_view name) const { ids_.prefetch(probe(name)); }
    void prefetch(const Probe& p) const { ids_.prefetch(p); }

private:
    struct Slot {
        uint32_t tag;
        mutable VarId id;
        uint64_t word;  // the bytes of a short name, or the place of a long one
    };
    struct SlotHash {
        using is_transparent = void;
        size_t operator()(const Slot& k) const { return absl::Hash<uint32_t>{}(k.tag); }
        size_t operator()(const Probe& p) const { return absl::Hash<uint32_t>{}(p.tag); }
    };
    struct SlotEq {
        using is_transparent = void;
        bool operator()(const Slot& a, const Slot& b) const { return a.tag == b.tag && a.word == b.word; }
        bool operator()(const Slot& k, const Probe& p) const {
            if (k.tag != p.tag) return false;
            if ((k.tag & 15) != 0) return k.word == p.word;
            uint32_t len;
            std::memcpy(&len, p.names + k.word, sizeof len);
            return len == p.name.size() && std::string_view(p.names + k.word + sizeof len, len) == p.name;
        }
        bool operator()(const Probe& p, const Slot& k) const { return (*this)(k, p); }
    };
    std::string names_;  // the long names, each after its 4-byte length
    FlatSet<Slot, SlotHash, SlotEq> ids_;
};

// Scanner failures and parse failures are translation errors with the texts
// of the parser ("Unexpected character: \t", "unmatched '('", ...).
Result<std::vector<LpToken>> tokenize_lp_expression(std::string_view text);
Result<LpExprTree> parse_lp_expression(std::string_view text);
// One reduction step; a message when an operand is missing.
std::optional<std::string> apply_top(std::vector<LpOperator>& ops, std::vector<uint32_t>& vals, LpExprTree& tree);

// The tree as an Expression on env. Unknown names become Real variables with
// the default bounds and are entered in the table.
Result<Expression> evaluate_lp_tree(const LpExprTree& tree, LpVariableTable& table, const SharedEnvironment& env);
// The variable of a name: the table, then the environment, then a new Real one.
Result<VarId> lookup_lp_variable(LpVariableTable& table, const SharedEnvironment& env, std::string_view name);
// The same with the name's probe at hand.
Result<VarId> lookup_lp_variable(LpVariableTable& table, const SharedEnvironment& env, std::string_view name,
                                 const LpVariableTable::Probe& probe);
// Parses text and adds its value to target; blank text adds nothing. The
// value and every failure are those of parse_lp_expression and then
// evaluate_lp_tree, read in one pass without a tree. The text may be given
// as pieces joined by one blank each.
Result<void> parse_lp_expression_into(Expression& target, std::string_view text, LpVariableTable& table);
Result<void> parse_lp_expression_into(Expression& target, std::span<const std::string_view> pieces,
                                      LpVariableTable& table);

// Display path.
LpTreeParts expression_to_lp_tree(const Expression& e);
LpExprTree fold_lp_tree(const LpExprTree& tree);
void fold_lp_tree_parts(LpTreeParts& parts);
std::string render_expr_tree(const LpExprTree& tree);
std::string render_lp_tree_parts(const LpTreeParts& parts);
LpExprTree clone_expr_tree(const LpExprTree& tree);

// Highest power degree of an integer or real variable the evaluator builds.
inline constexpr uint64_t kMaxPowerDegree = uint64_t{1} << 20;

}  // namespace mv::lp
