#include "quarvel/core/buffer.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>

namespace Quarvel::Core::detail {

constexpr std::size_t huge_page = std::size_t(2) << 20;
constexpr std::size_t huge_threshold = 4 * huge_page;

// Through operator new, so that allocation failure is std::bad_alloc and a
// replaced operator new (a failing one in the fault tests) sees every buffer.
void* allocate_buffer(std::size_t bytes) {
    if (bytes >= huge_threshold) {
        const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
        void* p = ::operator new(rounded, std::align_val_t(huge_page));
        madvise(p, rounded, MADV_HUGEPAGE);  // a hint; failure changes nothing
        return p;
    }
    return ::operator new(bytes ? bytes : 1);
}

void release_buffer(void* p, std::size_t bytes) noexcept {
    if (bytes >= huge_threshold) {
        ::operator delete(p, std::align_val_t(huge_page));
    } else {
        ::operator delete(p);
    }
}

}  // namespace Quarvel::Core::detail

namespace Quarvel::Core {

namespace {

// Whether untouched address space is free: not under strict overcommit
// (where every reservation is counted in full), nor under a limit on the
// address space.  The overcommit mode is read once; the limit each time,
// since a process may set it at any point.
bool spare_address_space_is_free() {
    static const bool strict = [] {
        int mode = 0;
        if (std::FILE* f = std::fopen("/proc/sys/vm/overcommit_memory", "r")) {
            if (std::fscanf(f, "%d", &mode) != 1) mode = 0;
            std::fclose(f);
        }
        return mode == 2;
    }();
    rlimit limit{};
    const bool limited = getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    return !strict && !limited;
}

}  // namespace

std::size_t room_for(std::size_t count, std::size_t element_size) {
    const bool large = element_size > 0 && count >= detail::huge_threshold / element_size &&
                       spare_address_space_is_free();
    return large && count <= static_cast<std::size_t>(-1) / 2 / element_size ? 2 * count : count;
}

void prefer_huge_pages(const void* data, std::size_t bytes) {
    const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (p + detail::huge_page - 1) & ~(detail::huge_page - 1);
    const std::uintptr_t end = (p + bytes) & ~(detail::huge_page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace Quarvel::Core
