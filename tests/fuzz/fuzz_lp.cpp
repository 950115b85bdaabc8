// Fuzz target of the LP reader: any input reads to a model or to a
// translation error, never a crash, hang or panic; a model that reads
// writes to text that reads again. The input is also read as one expression
// text, in one pass and through the tree, which must give the same value
// (every field, NaN bits included) or the same failure. Read from a file,
// whose pages the read gives back as it goes, the text gives the same model
// bytes or the same error as read from a string; once as it is, and once
// shifted, its last line followed by pages of blanks that fall across page
// starts. No variable of a read model is named by an LP keyword.
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/environment/environment.hpp"
#include "core/expression/expr.hpp"
#include "serialization/versions/v0/model.hpp"
#include "translator/model/lp/exprtree.hpp"
#include "translator/model/lp/reader.hpp"
#include "translator/model/lp/writer.hpp"

namespace {

using namespace mv;
using namespace mv::lp;

std::string bits(double x) { return std::to_string(std::bit_cast<uint64_t>(x)) + ","; }

std::string signature(const Expression& e) {
    std::string s = bits(e.offset) + "L";
    for (const auto& l : e.linear.entries) s += std::to_string(l.id) + ":" + bits(l.coef);
    s += e.quadratic ? "Q" : "-";
    if (e.quadratic)
        for (const auto r : e.quadratic->rows()) {
            s += std::to_string(r.row) + "{";
            for (const auto& q : r.entries) s += std::to_string(q.col) + ":" + bits(q.coef);
            s += "}";
        }
    s += e.higher_order ? "H" : "-";
    if (e.higher_order)
        for (size_t i = 0; i < e.higher_order->size(); ++i) {
            for (VarId v : e.higher_order->key(i)) s += std::to_string(v) + ".";
            s += bits(e.higher_order->coef(i));
        }
    s += "A" + std::to_string(e.active.len()) + "/";
    e.active.for_each([&](size_t i) { s += std::to_string(i) + ","; });
    return s;
}

// Variables x, y (real), b (binary), n (integer) in a table.
struct Ctx {
    SharedEnvironment env = new_environment();
    LpVariableTable table;
    Ctx() {
        const std::pair<const char*, Vtype> vars[] = {{"x", Vtype::Real}, {"y", Vtype::Real}, {"b", Vtype::Binary},
                                                      {"n", Vtype::Integer}};
        for (auto [name, vt] : vars) table.insert(name, add_variable(env, name, vt, std::nullopt).unwrap().id);
    }
    std::string done(const Expression& e) {
        return signature(e) + " vars=" + std::to_string(env.lock_read()->variables.size());
    }
};

std::string one_pass(std::string_view text) {
    Ctx c;
    Expression target(c.env);
    auto r = parse_lp_expression_into(target, text, c.table);
    if (!r.ok()) return "error: " + r.error().msg;
    return c.done(target);
}

std::string through_tree(std::string_view text) {
    Ctx c;
    Expression target(c.env);
    bool blank = true;
    for (size_t i = 0; i < text.size() && blank;)
        if (!is_unicode_space(static_cast<char32_t>(next_char(text, i)))) blank = false;
    if (!blank) {
        auto tree = parse_lp_expression(text);
        if (!tree.ok()) return "error: " + tree.error().msg;
        auto e = evaluate_lp_tree(tree.value(), c.table, c.env);
        if (!e.ok()) return "error: " + e.error().msg;
        add_assign_expression(target, e.value()).unwrap();
    }
    return c.done(target);
}

// What a read gives: the model's bytes or the error's text.
std::string outcome(const Result<Model>& m) {
    if (!m.ok()) return "error: " + m.error().msg;
    auto bytes = encode_model(m.value(), false, std::nullopt);
    return bytes.ok() ? "model: " + bytes.value() : "not encoded: " + bytes.error().msg;
}

const std::string& temp_path() {
    static const std::string path = [] {
        char name[] = "/tmp/fuzz_lp_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) std::abort();
        ::close(fd);
        return std::string(name);
    }();
    return path;
}

std::string from_file(std::string_view text) {
    const std::string& path = temp_path();
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < text.size();) {
        const ssize_t k = ::write(fd, text.data() + done, text.size() - done);
        if (k <= 0) std::abort();
        done += static_cast<size_t>(k);
    }
    ::close(fd);
    auto file = read_lp_file(path);
    if (!file.ok()) return "error: " + file.error().msg;
    return outcome(read_lp_model_owned(std::move(file).value()));
}

void check_roads(std::string_view text) {
    if (outcome(read_lp_model(text)) != from_file(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (size <= 4096 && valid_utf8(text) && one_pass(text) != through_tree(text)) std::abort();
    if (valid_utf8(text)) {
        check_roads(text);
        // a comment line of a size the input sets in front, pages of blanks
        // after its last line
        const size_t shift = size ? (static_cast<size_t>(data[0]) * 16 + size) % 4096 : 0;
        check_roads("\\" + std::string(shift, ' ') + "\n" + std::string(text) + std::string(9000, ' ') + "\n");
    }
    auto m = mv::lp::read_lp_model(text);
    if (!m.ok()) return 0;
    // no keyword becomes a variable: the writer could not name it
    for (const std::string& name : live_variable_names(m.value().environment))
        if (is_lp_keyword(name)) std::abort();
    auto written = mv::lp::write_lp_text(m.value());
    if (!written.ok()) return 0;
    auto again = mv::lp::read_lp_model(written.value());
    if (!again.ok()) std::abort();  // the writer's text must read
    auto twice = mv::lp::write_lp_text(again.value());
    if (!twice.ok()) std::abort();
    return 0;
}
