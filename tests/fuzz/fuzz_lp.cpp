// Fuzz target of the LP reader: any input reads to a model or to a
// translation error, never a crash, hang or panic; a model that reads
// writes to text that reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "translator/model/lp/reader.hpp"
#include "translator/model/lp/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = mv::lp::read_lp_model(text);
    if (!m.ok()) return 0;
    auto written = mv::lp::write_lp_text(m.value());
    if (!written.ok()) return 0;
    auto again = mv::lp::read_lp_model(written.value());
    if (!again.ok()) std::abort();  // the writer's text must read
    auto twice = mv::lp::write_lp_text(again.value());
    if (!twice.ok()) std::abort();
    return 0;
}
