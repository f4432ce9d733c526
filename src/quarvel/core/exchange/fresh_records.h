#pragma once
// Room for the records a reader makes, faulted in as small pages.
//
// The record buffers ask for transparent huge pages (buffer.h), which pays
// off for buffers that operations come back to.  A reader writes its records
// once, front to back, right after reserving them; huge pages fresh to the
// process are then the costly part of a load where the machine hands them
// out lazily (a virtual machine whose free memory goes back to its host comes
// back one zeroed 2 MiB page at a time, over ten times the cost per byte of
// the small pages the allocator has at hand).  The room past the records
// keeps the huge-page hint, for the edits that append.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarvel/core/buffer.h"

namespace Quarvel::Exchange {

// Asks for the pages of the first `count` elements of `v`'s storage to be
// faulted in as small pages; a hint, like the one it overrides.
template <typename T, typename A>
void fill_in_small_pages(const std::vector<T, A>& v, std::size_t count) {
    if (count == 0 || v.capacity() == 0) return;
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto p = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t begin = p & ~(page - 1);
    const std::uintptr_t end = (p + count * sizeof(T) + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_NOHUGEPAGE);
}

// Core::reserve_with_room for `count` records that are about to be filled.
template <typename T, typename A>
void reserve_for_filling(std::vector<T, A>& v, std::size_t count) {
    Core::reserve_with_room(v, count);
    fill_in_small_pages(v, count);
}

}  // namespace Quarvel::Exchange
