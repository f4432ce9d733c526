/*
 * Keeps a short run of ints either inside the object or in a heap array that it owns, switching to
 * the heap once more than four are needed. The two storages share the same bytes, and capacity_
 * alone tells which is in use. assign, reserve and push_back move to a larger array when required,
 * and only release frees one. Capacity never shrinks in place, so a list that has gone to the heap
 * stays there until it is moved from, move-assigned or destroyed.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <vector>

namespace Quarvel::Core {

// The corner list of a face: a sequence of vertex positions that the face
// owns.  Up to four entries live inside the record itself, so the triangles
// and quads that make up nearly every mesh cost no heap allocation and sit
// next to the face normal in memory; longer lists go to the heap.
class IndexList {
public:
    static constexpr std::int32_t inline_capacity = 4;

    IndexList() noexcept : size_(0), capacity_(inline_capacity) {}

    IndexList(std::initializer_list<int> values) : IndexList() {
        assign(values.begin(), values.size());
    }

    explicit IndexList(const std::vector<int>& values) : IndexList() {
        assign(values.data(), values.size());
    }

    IndexList(const int* values, std::size_t count) : IndexList() { assign(values, count); }

    IndexList(const IndexList& other) : IndexList() { assign(other.data(), other.size()); }

    // Takes over a heap array without copying and leaves the source empty and inline, so that the
    // array is freed once. An inline source keeps its entries.
    IndexList(IndexList&& other) noexcept : size_(other.size_), capacity_(other.capacity_) {
        if (other.on_heap()) {
            heap_ = other.heap_;
            other.capacity_ = inline_capacity;
            other.size_ = 0;
        } else {
            std::copy(other.inline_, other.inline_ + size_, inline_);
        }
    }

    IndexList& operator=(const IndexList& other) {
        if (this != &other) assign(other.data(), other.size());
        return *this;
    }

    IndexList& operator=(IndexList&& other) noexcept {
        if (this != &other) {
            // The constructor below overwrites the members without freeing anything, so the old
            // array has to go first.
            release();
            new (this) IndexList(std::move(other));
        }
        return *this;
    }

    ~IndexList() { release(); }

    // Replaces the entries.  Allocates before it changes anything, so a
    // failed allocation leaves the old list in place.
    void assign(const int* values, std::size_t count) {
        if (count > static_cast<std::size_t>(capacity_)) {
            if (count > static_cast<std::size_t>(INT32_MAX)) throw std::bad_array_new_length();
            int* fresh = new int[count];
            release();
            heap_ = fresh;
            capacity_ = static_cast<std::int32_t>(count);
        }
        std::copy(values, values + count, data());
        size_ = static_cast<std::int32_t>(count);
    }

    void push_back(int value) {
        // Doubling in size_t cannot overflow, and grow rejects what no longer fits in 32 bits. The
        // value is passed by copy, so push_back(list[0]) survives the reallocation.
        if (size_ == capacity_) grow(static_cast<std::size_t>(capacity_) * 2);
        data()[size_++] = value;
    }

    void reserve(std::size_t count) {
        if (count > static_cast<std::size_t>(capacity_)) grow(count);
    }

    std::size_t size() const noexcept { return static_cast<std::size_t>(size_); }
    bool empty() const noexcept { return size_ == 0; }
    // Growth invalidates these pointers. Inline ones also stop following the list when the object
    // itself is moved.
    int* data() noexcept { return on_heap() ? heap_ : inline_; }
    const int* data() const noexcept { return on_heap() ? heap_ : inline_; }
    int* begin() noexcept { return data(); }
    int* end() noexcept { return data() + size_; }
    const int* begin() const noexcept { return data(); }
    const int* end() const noexcept { return data() + size_; }
    int& operator[](std::size_t i) noexcept { return data()[i]; }
    int operator[](std::size_t i) const noexcept { return data()[i]; }

    std::vector<int> to_vector() const { return std::vector<int>(begin(), end()); }

    friend bool operator==(const IndexList& a, const IndexList& b) {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator!=(const IndexList& a, const IndexList& b) { return !(a == b); }

private:
    // Relies on heap arrays always having more than four places: assign and grow allocate only for
    // counts above the current capacity, which is never below four.
    bool on_heap() const noexcept { return capacity_ > inline_capacity; }

    void release() noexcept {
        if (on_heap()) delete[] heap_;
        capacity_ = inline_capacity;
        size_ = 0;
    }

    void grow(std::size_t count) {
        if (count > static_cast<std::size_t>(INT32_MAX)) throw std::bad_array_new_length();
        int* fresh = new int[count];
        // The entries must be copied out before heap_ is set, since an inline list stores them in
        // the very bytes that heap_ overwrites. release also zeroes size_, hence the saved count.
        std::copy(begin(), end(), fresh);
        const std::int32_t kept = size_;
        release();
        heap_ = fresh;
        capacity_ = static_cast<std::int32_t>(count);
        size_ = kept;
    }

    union {
        int inline_[inline_capacity];
        int* heap_;
    };
    std::int32_t size_;
    std::int32_t capacity_;
};

}  // namespace Quarvel::Core
