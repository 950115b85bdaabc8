// Fuzz target of the Q-CTRL decoders: the input is variable keys, one per
// line, then an empty line and a bitstring. Any input decodes to a row or
// ends in a panic (a refused key, digit or position), never a crash; a
// decoded row has one digit value per character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "translator/solution/qctrl_translator.hpp"
#include "utils/panic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        mv::set_panic_hook(std::make_shared<const mv::PanicHookFn>([](const mv::PanicInfo&) {}));
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t split = text.find("\n\n");
    std::string_view keys = text.substr(0, split), bits = split == text.npos ? "" : text.substr(split + 2);

    std::vector<std::pair<std::string, uint64_t>> entries;
    uint64_t position = 0;
    while (!keys.empty()) {
        const size_t nl = keys.find('\n');
        entries.emplace_back(std::string(keys.substr(0, nl)), position++);
        keys = nl == keys.npos ? std::string_view() : keys.substr(nl + 1);
    }
    try {
        for (const auto& [key, pos] : entries) {
            auto inner = mv::translate::first_bracketed(key);
            if (inner && (inner->empty() || inner->find(']') != std::string_view::npos)) std::abort();
        }
        auto map = mv::translate::collect_qctrl_key_indices(entries);
        auto row = mv::translate::collect_qctrl_variable_order(mv::translate::collect_bitstring_digits(bits), map);
        if (row.size() != bits.size()) std::abort();
        for (uint64_t v : row)
            if (v > 9) std::abort();
    } catch (const mv::Panic&) {
    }
    return 0;
}
