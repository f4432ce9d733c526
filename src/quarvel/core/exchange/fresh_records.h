#pragma once
// Room for the records a reader makes, faulted in as small pages.
//
// The record buffers ask for transparent huge pages (buffer.h), which pays
// off for buffers that operations come back to.  A reader writes its records
// once, front to back, right after reserving them; huge pages fresh to the
// process are then the costly part of a load where the machine hands them
// out lazily (a virtual machine whose free memory goes back to its host gets
// it back one zeroed 2 MiB page at a time, at over ten times the cost per
// byte of the small pages the kernel has at hand).

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quarvel::Exchange {

// While it lives, the pages of the first `count` elements of a vector's
// reserved storage fault in as small pages; then the huge-page hint that
// the allocator gave them is given back, over exactly the range it covered,
// so that nothing of the change outlives the filling (storage may lie in
// the heap, among other allocations).  Both are hints: a failure changes
// nothing.
class SmallPagesWhileFilling {
public:
    template <typename T, typename A>
    SmallPagesWhileFilling(const std::vector<T, A>& v, std::size_t count) {
        // what buffer.cpp's allocate_buffer hints: the whole 2 MiB pages of
        // a buffer of four or more of them
        constexpr std::uintptr_t huge = std::uintptr_t(2) << 20, small = 4096;
        const std::size_t bytes = v.capacity() * sizeof(T);
        if (bytes < 4 * huge) return;
        const auto p = reinterpret_cast<std::uintptr_t>(v.data());
        const std::uintptr_t begin = (p + huge - 1) & ~(huge - 1);
        const std::uintptr_t hinted_end = (p + bytes) & ~(huge - 1);
        const std::uintptr_t filled_end = (p + count * sizeof(T) + small - 1) & ~(small - 1);
        const std::uintptr_t end = std::min(hinted_end, filled_end);
        if (end <= begin) return;
        if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_NOHUGEPAGE) == 0) {
            begin_ = reinterpret_cast<void*>(begin);
            length_ = end - begin;
        }
    }
    ~SmallPagesWhileFilling() {
        if (length_) madvise(begin_, length_, MADV_HUGEPAGE);
    }
    SmallPagesWhileFilling(const SmallPagesWhileFilling&) = delete;
    SmallPagesWhileFilling& operator=(const SmallPagesWhileFilling&) = delete;

private:
    void* begin_ = nullptr;
    std::size_t length_ = 0;
};

}  // namespace Quarvel::Exchange
