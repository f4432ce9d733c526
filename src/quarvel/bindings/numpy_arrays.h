#pragma once
// New numpy arrays for the package's native helpers.
//
// pybind11 2.11 (the pinned release) reads a dtype's item size from a field
// that moved in NumPy 2, gets 0, and so computes zero strides for an array
// made from a shape alone: every element would alias the first.  These
// helpers always pass C-order strides computed from sizeof(T).
#include <pybind11/numpy.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace Quarvel::Bindings {

template <typename T>
pybind11::array_t<T> new_array(std::vector<pybind11::ssize_t> shape, const T* data = nullptr,
                               pybind11::handle base = pybind11::handle()) {
    std::vector<pybind11::ssize_t> strides(shape.size());
    pybind11::ssize_t step = sizeof(T);
    for (std::size_t d = shape.size(); d-- > 0;) {
        strides[d] = step;
        step *= shape[d];
    }
    return pybind11::array_t<T>(std::move(shape), std::move(strides), data, base);
}

// A numpy array that takes over `values` without copying them.
template <typename T>
pybind11::array_t<T> adopt(std::vector<T>&& values, std::vector<pybind11::ssize_t> shape) {
    auto* owned = new std::vector<T>(std::move(values));
    pybind11::capsule free_when_done(owned,
                                     [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return new_array<T>(std::move(shape), owned->data(), free_when_done);
}

// A store of the large blocks that result arrays no longer in use gave
// back, for the next results of about the same size.  Memory fresh from the
// system has every page cleared on first touch, which for the tens of
// megabytes that a million answers fill can take as long as finding them;
// a program that asks for such batches again and again reuses blocks
// instead.  It keeps at most `kept` bytes; blocks are whole 2 MB pages.
class BlockStore {
public:
    static constexpr std::size_t page = std::size_t(2) << 20, kept = std::size_t(128) << 20;

    static std::size_t rounded(std::size_t bytes) { return (bytes + page - 1) / page * page; }

    // A block of rounded(bytes), or nullptr when there is no memory.
    static void* take(std::size_t bytes) {
        const std::size_t size = rounded(bytes);
        BlockStore& s = store();
        {
            std::lock_guard<std::mutex> lock(s.mutex_);
            for (std::size_t i = 0; i < s.blocks_.size(); ++i)
                if (s.blocks_[i].size == size) {
                    void* p = s.blocks_[i].at;
                    s.blocks_.erase(s.blocks_.begin() + static_cast<std::ptrdiff_t>(i));
                    s.bytes_ -= size;
                    return p;
                }
        }
        void* p = std::aligned_alloc(page, size);
#ifdef __linux__
        if (p) madvise(p, size, MADV_HUGEPAGE);  // only advice
#endif
        return p;
    }

    // Takes back a block from take(bytes), keeping the latest ones.
    static void give(void* p, std::size_t bytes) {
        const std::size_t size = rounded(bytes);
        BlockStore& s = store();
        std::vector<void*> spare;
        {
            std::lock_guard<std::mutex> lock(s.mutex_);
            s.blocks_.push_back({p, size});
            s.bytes_ += size;
            while (s.bytes_ > kept) {
                spare.push_back(s.blocks_.front().at);
                s.bytes_ -= s.blocks_.front().size;
                s.blocks_.erase(s.blocks_.begin());
            }
        }
        for (void* q : spare) std::free(q);
    }

private:
    struct Block {
        void* at;
        std::size_t size;
    };
    std::mutex mutex_;
    std::vector<Block> blocks_;
    std::size_t bytes_ = 0;

    // never destroyed: arrays may give blocks back while the program ends
    static BlockStore& store() {
        static BlockStore* s = new BlockStore();
        return *s;
    }
};

// A new array of `shape`, its contents not set: a large one on a block of
// the BlockStore, given back when the array goes.
template <typename T>
pybind11::array_t<T> result_array(std::vector<pybind11::ssize_t> shape) {
    std::size_t bytes = sizeof(T);
    for (const pybind11::ssize_t d : shape) bytes *= static_cast<std::size_t>(d);
    if (bytes < BlockStore::page) return new_array<T>(std::move(shape));
    struct Held {
        void* at;
        std::size_t bytes;
    };
    auto* held = new Held{BlockStore::take(bytes), bytes};
    if (!held->at) {
        delete held;
        throw std::bad_alloc();
    }
    pybind11::capsule give_back(held, [](void* p) {
        const auto* h = static_cast<Held*>(p);
        BlockStore::give(h->at, h->bytes);
        delete h;
    });
    return new_array<T>(std::move(shape), static_cast<const T*>(held->at), give_back);
}

// A uint8 array that takes over the bytes of `text`.
inline pybind11::array_t<std::uint8_t> adopt_bytes(std::string&& text) {
    auto* owned = new std::string(std::move(text));
    pybind11::capsule free_when_done(owned, [](void* p) { delete static_cast<std::string*>(p); });
    return new_array<std::uint8_t>({static_cast<pybind11::ssize_t>(owned->size())},
                                   reinterpret_cast<const std::uint8_t*>(owned->data()),
                                   free_when_done);
}

}  // namespace Quarvel::Bindings
