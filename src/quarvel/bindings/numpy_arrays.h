#pragma once
// New numpy arrays for the package's native helpers.
//
// pybind11 2.11 (the pinned release) reads a dtype's item size from a field
// that moved in NumPy 2, gets 0, and so computes zero strides for an array
// made from a shape alone: every element would alias the first.  These
// helpers always pass C-order strides computed from sizeof(T).
#include <pybind11/numpy.h>

#include <string>
#include <utility>
#include <vector>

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

// A uint8 array that takes over the bytes of `text`.
inline pybind11::array_t<std::uint8_t> adopt_bytes(std::string&& text) {
    auto* owned = new std::string(std::move(text));
    pybind11::capsule free_when_done(owned, [](void* p) { delete static_cast<std::string*>(p); });
    return new_array<std::uint8_t>({static_cast<pybind11::ssize_t>(owned->size())},
                                   reinterpret_cast<const std::uint8_t*>(owned->data()),
                                   free_when_done);
}

}  // namespace Quarvel::Bindings
