#pragma once
// The last step of every reader that fills a mesh's records itself: the
// normals.  Vertex normals that the file gave replace the computed ones;
// when it gave every vertex one, only the face normals are computed, since
// every vertex normal that calculate_normals would sum is replaced anyway.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarvel/core/mesh.h"
#include "quarvel/core/normals_lag.h"
#include "quarvel/core/side_by_side.h"

namespace Quarvel::Bindings {

// The face normals alone, two halves side by side; each is computed as
// calculate_normals computes it, bit for bit.
inline void face_normals_only(Core::Mesh& mesh) {
    const Core::Vertex* vs = mesh.vertices.data();
    Core::Face* fs = mesh.faces.data();
    const std::size_t count = mesh.faces.size(), half = count / 2;
    Core::side_by_side(
        [&] {
            for (std::size_t f = 0; f < half; ++f) Core::detail::face_normal_unchecked(vs, fs[f]);
        },
        [&] {
            for (std::size_t f = half; f < count; ++f)
                Core::detail::face_normal_unchecked(vs, fs[f]);
        },
        static_cast<std::int64_t>(count) >= Core::parallel_threshold);
}

// The normals of records whose vertex normals hold what the file gave, NaN
// where it gave none (`some`: the file gave some; `every`: it gave all).
// Faces of a file name only existing vertices (the reader checked).
inline void finish_normals(Core::Mesh& mesh, bool some, bool every) {
    if (!some) {
        Core::detail::calculate_normals_unchecked(mesh);
        return;
    }
    if (every) {
        face_normals_only(mesh);
        return;
    }
    const std::size_t n = mesh.vertices.size();
    std::vector<Core::Vector3f> given(n);
    for (std::size_t i = 0; i < n; ++i) given[i] = mesh.vertices[i].normal;
    Core::detail::calculate_normals_unchecked(mesh);
    for (std::size_t i = 0; i < n; ++i) {
        const Core::Vector3f& q = given[i];
        if (q.x == q.x && q.y == q.y && q.z == q.z) mesh.vertices[i].normal = q;
    }
}

}  // namespace Quarvel::Bindings
