#include "buffer.h"

#include <sys/mman.h>

namespace Quarvel::Core::detail {

namespace {
constexpr std::size_t huge_page = std::size_t(2) << 20;
}

void* allocate_buffer(std::size_t bytes) {
    if (bytes >= 4 * huge_page) {
        const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
        void* p = std::aligned_alloc(huge_page, rounded);
        if (!p) throw std::bad_alloc();
        madvise(p, rounded, MADV_HUGEPAGE);  // a hint; failure changes nothing
        return p;
    }
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void release_buffer(void* p) noexcept { std::free(p); }

}  // namespace Quarvel::Core::detail
