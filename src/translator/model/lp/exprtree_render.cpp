// The display path of an Expression: its LP tree parts, folding and rendering.
#include <algorithm>
#include <cmath>

#include "translator/model/lp/exprtree.hpp"
#include "translator/model/lp/number.hpp"
#include "utils/flat_table.hpp"
#include "utils/panic.hpp"

namespace mv::lp {

// --- display path

LpTreeParts expression_to_lp_tree(const Expression& e) {
    // Parts stay unset unless a block below fills them, and render_lp_tree_parts skips the unset
    // ones. The trees are built raw, with the leading 0 and any coefficient of 1 left in;
    // fold_lp_tree takes those out.
    LpTreeParts parts;
    // Names of every id the terms use, read under one lock.
    std::vector<VarId> ids;
    for (const auto& l : e.linear.entries) ids.push_back(l.id);
    if (e.quadratic)
        for (const auto r : e.quadratic->rows()) {
            ids.push_back(r.row);
            for (const auto& q : r.entries) ids.push_back(q.col);
        }
    if (e.higher_order)
        for (size_t i = 0; i < e.higher_order->size(); ++i)
            for (VarId v : e.higher_order->key(i)) ids.push_back(v);
    FlatMap<VarId, std::string> names;
    {
        // An id may occur in many terms, so the map stores its name once. The inner scope releases
        // the lock before any tree is built, and from then on only the copied names are used.
        auto st = e.env.lock_read();
        for (VarId v : ids)
            if (!names.count(v)) names.emplace(v, at(st->variables, v).name);
    }
    auto chain_add = [](LpExprTree& t, uint32_t chain, uint32_t term) {
        return t.binary(LpNodeKind::Add, chain, term);
    };
    // The linear tree is built if at least one coefficient is nonzero. Zero entries are still
    // added in that case and vanish in folding. NaN compares unequal to 0.0, so it counts as
    // nonzero.
    bool any_linear = false;
    for (const auto& l : e.linear.entries)
        if (l.coef != 0.0) any_linear = true;
    if (any_linear) {
        LpExprTree t;
        // The chain starts at 0 and grows to the left: 2 a + 3 b becomes Add(Add(0, 2 * a), 3 *
        // b). Its depth therefore equals the number of terms, and a recursive walk would go just
        // as deep; the walks below keep explicit stacks.
        uint32_t chain = t.num(0.0);
        for (const auto& l : e.linear.entries) {
            uint32_t c = t.num(l.coef);
            uint32_t v = t.var(names[l.id]);
            chain = chain_add(t, chain, t.binary(LpNodeKind::Mul, c, v));
        }
        t.root = chain;
        parts.linear = std::move(t);
    }
    if (e.quadratic) {
        LpExprTree t;
        // A quadratic part without entries still yields a tree, holding the lone number 0.
        uint32_t chain = t.num(0.0);
        for (const auto r : e.quadratic->rows())
            for (const auto& q : r.entries) {
                uint32_t c = t.num(q.coef);
                uint32_t term;
                // A diagonal entry is a square: coefficient 3 at row x, column x becomes 3 * (x ^
                // 2), rendered as "3 x ^ 2". Other entries become c * (x * y), a shape that
                // Renderer::expand prints as "3 x * y".
                if (q.col == r.row) {
                    uint32_t v = t.var(names[r.row]);
                    uint32_t two = t.num(2.0);
                    term = t.binary(LpNodeKind::Mul, c, t.binary(LpNodeKind::Pow, v, two));
                } else {
                    uint32_t a = t.var(names[r.row]);
                    uint32_t b = t.var(names[q.col]);
                    term = t.binary(LpNodeKind::Mul, c, t.binary(LpNodeKind::Mul, a, b));
                }
                chain = chain_add(t, chain, term);
            }
        t.root = chain;
        parts.quadratic = std::move(t);
    }
    if (e.higher_order) {
        LpExprTree t;
        uint32_t chain = t.num(0.0);
        const auto& h = *e.higher_order;
        for (size_t i = 0; i < h.size(); ++i) {
            uint32_t term = t.num(h.coef(i));
            // This product nests to the left, unlike the quadratic one: key (x, y, z) with
            // coefficient 2 gives ((2 * x) * y) * z. A coefficient of 1 thus folds away at the
            // innermost product. An empty key leaves just the coefficient.
            for (VarId v : h.key(i)) term = t.binary(LpNodeKind::Mul, term, t.var(names[v]));
            chain = chain_add(t, chain, term);
        }
        t.root = chain;
        parts.higher_order = std::move(t);
    }
    // With a zero offset the constant stays unset, so no trailing "+ 0" is printed.
    if (e.offset != 0.0 || std::isnan(e.offset)) {
        LpExprTree t;
        t.root = t.num(e.offset);
        parts.constant = std::move(t);
    }
    return parts;
}

namespace {

// Nodes reachable from the root; with stop_at_uminus, not below a UMinus.
std::vector<bool> reachable(const LpExprTree& t, bool stop_at_uminus) {
    std::vector<bool> seen(t.nodes.size(), false);
    if (t.nodes.empty()) return seen;
    std::vector<uint32_t> stack{t.root};
    while (!stack.empty()) {
        uint32_t i = stack.back();
        stack.pop_back();
        seen[i] = true;
        const LpNode& n = t.nodes[i];
        switch (n.kind) {
            case LpNodeKind::Num:
            case LpNodeKind::Var: break;
            case LpNodeKind::UMinus:
                // The UMinus itself is marked seen either way. Its operand is left out for
                // fold_lp_tree, which takes that subtree over whole through copy_subtree.
                if (!stop_at_uminus) stack.push_back(n.a);
                break;
            default:
                stack.push_back(n.a);
                stack.push_back(n.b);
        }
    }
    return seen;
}

// Copies the subtree of `from` at node i into `to`; returns its new index.
uint32_t copy_subtree(const LpExprTree& from, uint32_t i, LpExprTree& to) {
    // Collect the subtree, then copy it in ascending index order (children first).
    std::vector<uint32_t> sub;
    std::vector<uint32_t> stack{i};
    while (!stack.empty()) {
        uint32_t k = stack.back();
        stack.pop_back();
        sub.push_back(k);
        const LpNode& n = from.nodes[k];
        if (n.kind == LpNodeKind::UMinus) stack.push_back(n.a);
        // This relies on the enum order: kinds from Add onward are taken to have two operands. A
        // new kind with fewer operands must not be placed after Add.
        if (n.kind >= LpNodeKind::Add) {
            stack.push_back(n.a);
            stack.push_back(n.b);
        }
    }
    std::sort(sub.begin(), sub.end());
    FlatMap<uint32_t, uint32_t> map;
    for (uint32_t k : sub) {
        LpNode n = from.nodes[k];
        if (n.kind == LpNodeKind::Var) {
            // For a Var, n.a indexes the names table of its own tree, not a node. It has to be
            // entered in the target by name and must not go through map.
            map[k] = to.var(from.names[n.a]);
            continue;
        }
        if (n.kind == LpNodeKind::UMinus) n.a = map.at(n.a);
        if (n.kind >= LpNodeKind::Add) {
            n.a = map.at(n.a);
            n.b = map.at(n.b);
        }
        map[k] = to.push(n);
    }
    return map.at(i);
}

bool is_num(const LpNode& n) { return n.kind == LpNodeKind::Num; }
// True for -0.0 as well, and false for NaN.
bool is_zero(const LpNode& n) { return is_num(n) && n.num == 0.0; }
bool is_one(const LpNode& n) { return is_num(n) && n.num == 1.0; }

}  // namespace

// Nodes refer to their operands by index, so a copied tree needs no relinking.
LpExprTree clone_expr_tree(const LpExprTree& tree) { return tree; }

// Builds a new tree in one pass over ascending indices, where map gives the new index of an old
// node. This needs operands to be stored before the nodes that use them. For 0 + 1 * x + 0 * y, 1
// * x maps to x, 0 + x to x, 0 * y to 0 and x + 0 to x. Operands folded away can remain in
// out.nodes, unreachable from its root.
LpExprTree fold_lp_tree(const LpExprTree& tree) {
    LpExprTree out;
    if (tree.nodes.empty()) return out;
    std::vector<bool> live = reachable(tree, true);
    std::vector<uint32_t> map(tree.nodes.size(), 0);
    for (uint32_t i = 0; i < tree.nodes.size(); ++i) {
        // Without this test the operand of a UMinus would be added twice, once folded here and
        // once by copy_subtree.
        if (!live[i]) continue;
        const LpNode& n = tree.nodes[i];
        switch (n.kind) {
            // -0.0 == 0.0 holds, so a negative zero is stored as plain 0 and loses its sign.
            case LpNodeKind::Num: map[i] = out.num(n.num == 0.0 ? 0.0 : n.num); break;
            case LpNodeKind::Var: map[i] = out.var(tree.names[n.a]); break;
            // The operand of a unary minus is copied unfolded: -(0 + x) keeps its 0.
            case LpNodeKind::UMinus: map[i] = out.unary(copy_subtree(tree, n.a, out)); break;
            default: {
                const uint32_t l = map[n.a], r = map[n.b];
                const LpNode L = out.nodes[l], R = out.nodes[r];
                const bool nums = is_num(L) && is_num(R);
                switch (n.kind) {
                    case LpNodeKind::Add:
                        map[i] = nums ? out.num(L.num + R.num) : is_zero(L) ? r : is_zero(R) ? l : out.binary(n.kind, l, r);
                        break;
                    case LpNodeKind::Sub:
                        // Only a zero on the right drops out. 0 - x keeps its Sub, because x alone
                        // would lose the sign.
                        map[i] = nums ? out.num(L.num - R.num) : is_zero(R) ? l : out.binary(n.kind, l, r);
                        break;
                    case LpNodeKind::Mul:
                        // The two-number case comes first, so 0 * inf is computed and gives NaN.
                        // If one side is not a number, a zero factor gives 0 whatever the other
                        // side holds.
                        map[i] = nums                        ? out.num(L.num * R.num)
                                 : is_zero(L) || is_zero(R) ? out.num(0.0)
                                 : is_one(L)                ? r
                                 : is_one(R)                ? l
                                                            : out.binary(n.kind, l, r);
                        break;
                    default:  // Pow
                        // The exponent decides first: x ^ 0 becomes 1 and x ^ 1 becomes x even for
                        // a variable base. 2 ^ 3 is computed to 8, while x ^ 2 stays a Pow.
                        map[i] = !is_num(R)   ? out.binary(n.kind, l, r)
                                 : is_zero(R) ? out.num(1.0)
                                 : is_one(R)  ? l
                                 : is_num(L)  ? out.num(std::pow(L.num, R.num))
                                              : out.binary(n.kind, l, r);
                }
            }
        }
    }
    out.root = map[tree.root];
    return out;
}

void fold_lp_tree_parts(LpTreeParts& parts) {
    // The constant is not folded, since expression_to_lp_tree makes it a single number. A part
    // that folds down to 0 stays set and is still rendered.
    if (parts.linear) parts.linear = fold_lp_tree(*parts.linear);
    if (parts.quadratic) parts.quadratic = fold_lp_tree(*parts.quadratic);
    if (parts.higher_order) parts.higher_order = fold_lp_tree(*parts.higher_order);
}

namespace {

// render(Num v): the number text, with "- " for the minus of a value <= 0.
std::string render_num(double v) {
    // -3 comes out as "- 3". Coefficients of variables and numbers inside an Add bypass this
    // function and use number_text, so their minus stands directly before the digits.
    std::string s = number_text(v);
    if (v > 0 || std::isnan(v)) return s;
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '-') out += ' ';
    }
    return out;
}

// The text of a tree, written into one buffer. At an Add join whose right
// piece begins with "-", the "+ -" becomes "- ": the join is written as
// " - " and the piece's first character is dropped.
class Renderer {
public:
    // Keeps a reference to the tree, which must outlive the Renderer. The first characters are
    // computed up front so that an Add can pick its sign before its right piece is written.
    explicit Renderer(const LpExprTree& t) : t_(t), first_(t.nodes.size(), 0) {
        // First character of every node's text, children first.
        for (uint32_t i = 0; i < t.nodes.size(); ++i) first_[i] = first_of(i);
    }

    // Works through a stack of pending pieces: a text is written, a node is replaced by its own
    // pieces, and a Drop arms drop_ for the text that follows. The result is moved out of out_, so
    // call this once per Renderer.
    std::string run() {
        std::vector<Item> stack{{Item::Node, t_.root, {}}};
        while (!stack.empty()) {
            Item it = std::move(stack.back());
            stack.pop_back();
            if (it.kind == Item::Text) {
                put(it.text);
                continue;
            }
            if (it.kind == Item::Drop) {
                drop_ = true;
                continue;
            }
            expand(it.node, stack);
        }
        return std::move(out_);
    }

private:
    struct Item {
        enum Kind : uint8_t { Node, Text, Drop } kind;
        uint32_t node;
        std::string text;
    };

    // Must predict exactly what expand writes first, because a '-' here makes put cut one
    // character off. The swaps done in expand are mirrored: Add(3, x) is written "x + 3", so the
    // answer is the first character of x; for Mul(x, 4), written "4 x", it is '4'. Change both
    // methods together.
    char first_of(uint32_t i) const {
        const LpNode& n = t_.nodes[i];
        switch (n.kind) {
            case LpNodeKind::Num: return render_num(n.num)[0];
            case LpNodeKind::Var: return t_.names[n.a].empty() ? '\0' : t_.names[n.a][0];
            case LpNodeKind::UMinus: return '-';
            case LpNodeKind::Sub:
            case LpNodeKind::Pow: return first_[n.a];
            case LpNodeKind::Add: return is_num(t_.nodes[n.a]) ? first_[n.b] : first_[n.a];
            case LpNodeKind::Mul:
                if (is_num(t_.nodes[n.a])) {
                    const LpNode& r = t_.nodes[n.b];
                    if (r.kind == LpNodeKind::Var || r.kind == LpNodeKind::Mul || r.kind == LpNodeKind::Pow)
                        return number_text(t_.nodes[n.a].num)[0];
                }
                if (n.kind == LpNodeKind::Mul && t_.nodes[n.a].kind == LpNodeKind::Var && is_num(t_.nodes[n.b]))
                    return number_text(t_.nodes[n.b].num)[0];
                return first_[n.a];
        }
        return '\0';
    }

    void put(std::string_view s) {
        // An empty text leaves the marker armed, so the cut falls on the next text that has a
        // character.
        if (drop_ && !s.empty()) {
            s.remove_prefix(1);
            drop_ = false;
        }
        out_.append(s);
    }

    static Item text(std::string s) { return Item{Item::Text, 0, std::move(s)}; }
    static Item node(uint32_t i) { return Item{Item::Node, i, {}}; }

    // Pushes the pieces of node i in reverse order.
    void expand(uint32_t i, std::vector<Item>& st) {
        const LpNode& n = t_.nodes[i];
        auto seq = [&](std::vector<Item> items) {
            for (auto it = items.rbegin(); it != items.rend(); ++it) st.push_back(std::move(*it));
        };
        switch (n.kind) {
            case LpNodeKind::Num: put(render_num(n.num)); return;
            case LpNodeKind::Var: put(t_.names[n.a]); return;
            case LpNodeKind::UMinus: seq({text("- "), node(n.a)}); return;
            case LpNodeKind::Sub: seq({node(n.a), text(" - "), node(n.b)}); return;
            case LpNodeKind::Pow: seq({node(n.a), text(" ^ "), node(n.b)}); return;
            case LpNodeKind::Add: {
                const LpNode& l = t_.nodes[n.a];
                const LpNode& r = t_.nodes[n.b];
                Item left, right;
                char right_first;
                // A number on either side of an Add is written last: Add(3, x) becomes "x + 3". If
                // both sides are numbers, the right one goes first.
                if (is_num(l)) {
                    left = node(n.b);
                    std::string s = number_text(l.num);
                    right_first = s[0];
                    right = text(std::move(s));
                } else if (is_num(r)) {
                    left = node(n.a);
                    std::string s = number_text(r.num);
                    right_first = s[0];
                    right = text(std::move(s));
                } else {
                    left = node(n.a);
                    right = node(n.b);
                    right_first = first_[n.b];
                }
                // For x + -3 the pieces are x, " - ", the marker and "-3". put cuts the minus off
                // the last one, and the text reads "x - 3".
                if (right_first == '-') {
                    // The drop marker runs just before the right piece.
                    seq({std::move(left), text(" - "), Item{Item::Drop, 0, {}}, std::move(right)});
                } else {
                    seq({std::move(left), text(" + "), std::move(right)});
                }
                return;
            }
            case LpNodeKind::Mul: {
                const LpNode& l = t_.nodes[n.a];
                const LpNode& r = t_.nodes[n.b];
                if (is_num(l) && r.kind == LpNodeKind::Var) {
                    put(number_text(l.num) + " " + t_.names[r.a]);
                    return;
                }
                if (l.kind == LpNodeKind::Var && is_num(r)) {
                    put(number_text(r.num) + " " + t_.names[l.a]);
                    return;
                }
                // The inner product is flattened into the outer one: 2 * (x * y) is written "2 x *
                // y". If the inner left operand is not a variable, a star follows the coefficient
                // as well.
                if (is_num(l) && r.kind == LpNodeKind::Mul) {
                    const LpNode& ra = t_.nodes[r.a];
                    if (ra.kind == LpNodeKind::Var)
                        seq({text(number_text(l.num) + " " + t_.names[ra.a] + " * "), node(r.b)});
                    else
                        seq({text(number_text(l.num) + " * "), node(r.a), text(" * "), node(r.b)});
                    return;
                }
                if (is_num(l) && r.kind == LpNodeKind::Pow) {
                    seq({text(number_text(l.num) + " "), node(r.a), text(" ^ "), node(r.b)});
                    return;
                }
                seq({node(n.a), text(" * "), node(n.b)});
                return;
            }
        }
    }

    const LpExprTree& t_;
    std::vector<char> first_;
    std::string out_;
    bool drop_ = false;
};

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    // from must not be empty, or i would stop advancing and the loop would not end. Replaced text
    // is not scanned again.
    out.reserve(s.size());
    size_t i = 0;
    while (true) {
        size_t k = s.find(from, i);
        if (k == std::string_view::npos) break;
        out.append(s.substr(i, k - i));
        out.append(to);
        i = k + from.size();
    }
    out.append(s.substr(i));
    return out;
}

}  // namespace

std::string render_expr_tree(const LpExprTree& tree) {
    // A tree without nodes has no valid root, so this must come before Renderer::run reads it.
    if (tree.nodes.empty()) return {};
    return Renderer(tree).run();
}

std::string render_lp_tree_parts(const LpTreeParts& parts) {
    std::string out;
    bool any = false;
    if (parts.linear) {
        out += render_expr_tree(*parts.linear);
        any = true;
    }
    for (const auto* p : {&parts.quadratic, &parts.higher_order}) {
        if (!*p) continue;
        // No blank goes before this plus: "x" and "2 y * z" join as "x+ 2 y * z".
        if (any) out += "+ ";
        out += render_expr_tree(**p);
        any = true;
    }
    if (parts.constant) {
        if (any) out += " + ";
        out += render_expr_tree(*parts.constant);
    }
    // The joins above ignore the sign of what follows, so a plus before a minus is removed here.
    // "3 x+ -2 x * y" becomes "3 x-2 x * y", and "x + - 5" becomes "x - 5".
    return replace_all(replace_all(out, "+ -", "-"), "+-", "-");
}

}  // namespace mv::lp
