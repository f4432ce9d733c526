#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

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
    bool operator==(const BufferAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const BufferAllocator<U>&) const noexcept {
        return false;
    }
};

// A growable sequence in BufferAllocator: large scratch arrays get huge pages.
template <typename T>
using Buffer = std::vector<T, BufferAllocator<T>>;

// A capacity for `count` elements of T with room to grow: twice `count` for
// a buffer large enough to be given huge pages, else `count`.  A large
// buffer's pages cost memory only once written, so the spare half is
// address space until edits that append (extrusions, insets, joins) use it:
// they then append in place, instead of copying every record into fresh
// storage and faulting all of it in again.  Where untouched address space
// is counted (strict overcommit, or a limit on the address space), `count`.
std::size_t room_for(std::size_t count, std::size_t element_size);

// Reserves room_for(count) elements in `v`, or just `count` where the
// address space for the room cannot be had (a limit on it, or a mesh near
// the size of memory).
template <typename T, typename A>
void reserve_with_room(std::vector<T, A>& v, std::size_t count) {
    const std::size_t roomy = room_for(count, sizeof(T));
    if (roomy > count) {
        try {
            v.reserve(roomy);
            return;
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    v.reserve(count);
}

// Asks the kernel to back the whole 2 MiB pages among the `bytes` bytes at
// `data` with huge pages, before anything there is touched: a large array is
// then faulted in a five-hundredth as many times, and random probes into it
// miss the TLB far less often.  Only a hint: without transparent huge pages
// it does nothing.
void prefer_huge_pages(const void* data, std::size_t bytes);

// The same for the whole capacity of a vector.
template <typename T, typename A>
void prefer_huge_pages(const std::vector<T, A>& v) {
    prefer_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace Quarvel::Core
