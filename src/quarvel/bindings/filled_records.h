#pragma once
// The last step of every reader that fills a mesh's records itself: the
// normals.  Vertex normals that the file gave replace the computed ones;
// when it gave every vertex one, only the face normals are computed, since
// every vertex normal that calculate_normals would sum is replaced anyway.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarvel/core/exchange/fresh_records.h"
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

// The records of a soup: `vertex_count` vertices from packed positions,
// normals (NaN rows: none given; null: none at all) and uvs (`width`, 2 or 3,
// per vertex; null: none), and the faces of flat `indices` split by
// `offsets`, which start at 0, end at `entries` and never decrease; then the
// normals, file normals replacing the computed ones.  `mesh` is new and
// empty.  Throws std::out_of_range naming the first entry, in face order,
// outside the vertices.  `fill_once`: the records are made for a reader,
// which fills them and is done (see fresh_records.h).
inline void fill_records(Core::Mesh& mesh, const float* pos, std::size_t vertex_count,
                         const std::int32_t* idx, std::size_t entries, const std::int64_t* off,
                         std::size_t face_count, const float* given, const float* coords,
                         std::size_t width, bool fill_once) {
    Core::reserve_with_room(mesh.vertices, vertex_count);
    Core::reserve_with_room(mesh.faces, face_count);
    std::optional<Exchange::SmallPagesWhileFilling> small_vertices, small_faces;
    if (fill_once) {
        small_vertices.emplace(mesh.vertices, vertex_count);
        small_faces.emplace(mesh.faces, face_count);
    }
    bool every_normal = given != nullptr;
    auto fill_vertices = [&] {
        bool all = true;
        for (std::size_t i = 0; i < vertex_count; ++i) {
            Core::Vertex v;
            v.position = Core::Vector3f(pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]);
            if (given) {
                const float* q = given + 3 * i;
                if (q[0] == q[0] && q[1] == q[1] && q[2] == q[2])
                    v.normal = Core::Vector3f(q[0], q[1], q[2]);
                else
                    all = false;
            }
            if (coords) {
                const float* c = coords + width * i;
                v.uv = Core::Vector3f(c[0], c[1], width == 3 ? c[2] : 0.0f);
            }
            v.index = static_cast<int>(i);
            mesh.vertices.push_back(v);
        }
        every_normal = every_normal && all;
    };
    // Entries are checked as the faces are filled, in face order, so the
    // first one outside the vertices is the one named.
    auto fill_faces = [&] {
        for (std::size_t f = 0; f < face_count; ++f) {
            const std::int32_t* e = idx + off[f];
            const auto size = static_cast<std::size_t>(off[f + 1] - off[f]);
            for (std::size_t k = 0; k < size; ++k) {
                if (e[k] < 0 || static_cast<std::size_t>(e[k]) >= vertex_count)
                    throw std::out_of_range("face " + std::to_string(f) + " names vertex " +
                                            std::to_string(e[k]) + ", but there are " +
                                            std::to_string(vertex_count) + " positions");
            }
            mesh.faces.emplace_back().indices.assign(e, size);
        }
    };
    Core::side_by_side(
        fill_faces, fill_vertices,
        static_cast<std::int64_t>(vertex_count + entries) >= Core::parallel_threshold);
    if (every_normal) {
        face_normals_only(mesh);
    } else {
        Core::detail::calculate_normals_unchecked(mesh);
        if (given) {
            for (std::size_t i = 0; i < vertex_count; ++i) {
                const float* q = given + 3 * i;
                if (q[0] == q[0] && q[1] == q[1] && q[2] == q[2])
                    mesh.vertices[i].normal = Core::Vector3f(q[0], q[1], q[2]);
            }
        }
    }
}

}  // namespace Quarvel::Bindings
