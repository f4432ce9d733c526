#pragma once

#include <cstddef>
#include <new>

namespace Quarvel::Core {

namespace detail {
void* allocate_buffer(std::size_t bytes);
void release_buffer(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// Allocator of the record sequences.  Large buffers are aligned to 2 MiB and
// offered to the kernel for transparent huge pages: building a big mesh is
// dominated by first-touch page faults, and huge pages cut their number by
// a factor of 512.  Small buffers come from the usual heap.
template <typename T>
struct BufferAllocator {
    using value_type = T;

    BufferAllocator() noexcept = default;
    template <typename U>
    BufferAllocator(const BufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(detail::allocate_buffer(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { detail::release_buffer(p, n * sizeof(T)); }

    template <typename U>
    bool operator==(const BufferAllocator<U>&) const noexcept { return true; }
    template <typename U>
    bool operator!=(const BufferAllocator<U>&) const noexcept { return false; }
};

}  // namespace Quarvel::Core
