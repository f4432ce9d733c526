#pragma once
// What the package's native helpers share: the shadow index that a
// quarvel.Mesh keeps between operations, and the check of its face entries
// that names the first bad one.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/bindings/mesh_of.h"
#include "quarvel/bindings/numpy_arrays.h"
#include "quarvel/core/normals_lag.h"
#include "quarvel/core/surface.h"

namespace Quarvel::Bindings {

namespace qc = Quarvel::Core;

// A quarvel.Mesh keeps its shadow index between operations in its
// __dict__, as "_surface": (vertex count, checksum of the positions, a
// read-only int32 array).  It is used only while the checksum matches the
// mesh's positions, so edits made any other way (views, the core's methods)
// simply make it stale.  Its entries are checked to lie in range, so that
// nothing put there can make an operation read outside the records.
inline qc::SurfaceCache kept_surface(const pybind11::handle& obj, const qc::Mesh& mesh) {
    qc::SurfaceCache cache;
    const pybind11::object found = pybind11::getattr(obj, "__dict__", pybind11::none());
    if (!pybind11::isinstance<pybind11::dict>(found)) return cache;
    const pybind11::dict dict = found;
    if (!dict.contains("_surface")) return cache;
    const pybind11::object kept = dict["_surface"];
    if (!pybind11::isinstance<pybind11::tuple>(kept) || pybind11::len(kept) != 3) return cache;
    const pybind11::tuple t = kept;
    if (!pybind11::isinstance<pybind11::int_>(t[0]) || !pybind11::isinstance<pybind11::int_>(t[1]))
        return cache;
    if (!pybind11::isinstance<pybind11::array_t<std::int32_t>>(t[2])) return cache;
    const auto arr = pybind11::array_t<std::int32_t, pybind11::array::c_style>::ensure(t[2]);
    const std::size_t n = mesh.vertices.size();
    std::size_t count = 0;
    std::uint64_t checksum = 0;
    try {  // numbers no size or checksum could be are ignored like anything else
        count = t[0].cast<std::size_t>();
        checksum = t[1].cast<std::uint64_t>();
    } catch (const pybind11::cast_error&) {
        return cache;
    }
    if (!arr || arr.ndim() != 1 || static_cast<std::size_t>(arr.size()) != n || count != n)
        return cache;
    if (qc::position_checksum(mesh) != checksum) return cache;
    cache.shadow.reserve(n + n / 4 + 1024);  // room for what an extrusion appends
    cache.shadow.assign(arr.data(), arr.data() + n);
    std::uint32_t outside = 0;  // branch-free: the loop stays a plain sweep
    for (std::size_t r = 0; r < n; ++r)
        outside |= static_cast<std::uint32_t>(cache.shadow[r]) > static_cast<std::uint32_t>(r);
    if (outside) {
        cache.shadow.clear();
        return cache;
    }
    cache.checksum = checksum;
    cache.valid = true;
    return cache;
}

inline void keep_surface(const pybind11::handle& obj, qc::SurfaceCache&& cache) {
    const pybind11::object found = pybind11::getattr(obj, "__dict__", pybind11::none());
    if (!pybind11::isinstance<pybind11::dict>(found)) return;
    pybind11::dict dict = found;
    // The mesh has changed: its edge table (see the edge helpers) is stale.
    if (dict.contains("_edges")) PyDict_DelItemString(dict.ptr(), "_edges");
    if (!cache.valid) {
        if (dict.contains("_surface")) PyDict_DelItemString(dict.ptr(), "_surface");
        return;
    }
    const auto n = cache.shadow.size();
    auto arr = adopt(std::move(cache.shadow), {static_cast<pybind11::ssize_t>(n)});
    arr.attr("setflags")(pybind11::arg("write") = false);
    dict["_surface"] = pybind11::make_tuple(n, cache.checksum, arr);
}

// Seeds the kept shadow index of a mesh just made.
inline void keep_new_surface(const pybind11::handle& obj, std::vector<std::int32_t>&& shadow) {
    const qc::Mesh& mesh = mesh_of(obj);
    qc::SurfaceCache cache;
    cache.checksum = qc::position_checksum(mesh);
    cache.shadow = std::move(shadow);
    cache.valid = cache.shadow.size() == mesh.vertices.size();
    keep_surface(obj, std::move(cache));
}

// Raises ValueError, prefixed by `what`, naming the first face entry outside
// the mesh's vertices.
inline void check_entries(const qc::Mesh& mesh, const char* what) {
    try {
        qc::detail::check_entries(mesh);  // the fast scan; the loop below names the entry
        return;
    } catch (const std::out_of_range&) {
    }
    const std::size_t n = mesh.vertices.size();
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        for (int e : mesh.faces[f].indices) {
            if (e < 0 || static_cast<std::size_t>(e) >= n)
                throw pybind11::value_error(std::string(what) + ": face " + std::to_string(f) +
                                            " names vertex " + std::to_string(e) + ", but mesh '" +
                                            qc::printable_name(mesh.name) + "' has " +
                                            std::to_string(n) + " vertices");
        }
    }
}

// An int32 array that takes over `v`.
inline pybind11::array_t<std::int32_t> out(std::vector<std::int32_t>&& v) {
    const auto n = static_cast<pybind11::ssize_t>(v.size());
    return adopt(std::move(v), {n});
}

// The batch operations move the vertex records, so live views refuse them.
inline qc::Mesh& editable(const pybind11::handle& obj) {
    qc::Mesh& mesh = mesh_of(obj);
    refuse_if_exported(mesh);
    return mesh;
}

}  // namespace Quarvel::Bindings
