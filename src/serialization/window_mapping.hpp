// Addresses for an image laid out end to end as it is written, of which only
// a window is mapped at a time: pages ahead are mapped as the writer reaches
// them (fresh pages, so zeros until written), pages behind the reader are
// unmapped, so the address space and the memory taken follow the window, not
// the image. The addresses are picked in a free stretch far from the heap and
// from where the system places new mappings; should something else be mapped
// there first, map_to() says so and the writer starts over elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace mv {

class WindowMapping {
public:
    // nullopt when no free stretch holds size bytes.
    static std::optional<WindowMapping> pick(size_t size);
    WindowMapping(WindowMapping&& o) noexcept;
    WindowMapping& operator=(WindowMapping&&) = delete;
    ~WindowMapping();

    uint8_t* base() const { return base_; }
    size_t mapped_end() const { return hi_; }

    enum class Map { Ok, Taken, NoMemory };
    // Maps the pages up to offset upto that are not mapped yet, each read
    // as zeros until written.
    Map map_to(size_t upto);
    // Unmaps the whole pages below offset upto.
    void unmap_to(size_t upto);
    // Maps the zero page under the pages of [from, to) not written to, so
    // that reading them takes no fault per page; a range of whole 2 MiB
    // pieces never written to (untouched) gets one huge zero page for each
    // where the system allows it.
    void map_zeros(size_t from, size_t to, bool untouched);
    static constexpr size_t kPiece = size_t{2} << 20;

private:
    WindowMapping() = default;
    uint8_t* base_ = nullptr;
    size_t size_ = 0;  // the stretch, whole pages
    size_t lo_ = 0;    // [lo_, hi_) is mapped
    size_t hi_ = 0;
};

}  // namespace mv
