#pragma once
// What a table kept beside a mesh was made from: the counts and checksums
// of its positions and of its faces' corners.  A table is used only while
// the mesh's stamp still matches, so any edit (the package's, the core's
// methods, views) makes it stale.
#include <cstddef>
#include <cstdint>

#include "quarvel/core/mesh.h"
#include "quarvel/core/side_by_side.h"
#include "quarvel/core/surface.h"

namespace Quarvel::Bindings {

struct MeshStamp {
    std::size_t vertices = 0, faces = 0;
    std::uint64_t positions = 0, corners = 0;
    bool operator==(const MeshStamp& o) const {
        return vertices == o.vertices && faces == o.faces && positions == o.positions &&
               corners == o.corners;
    }
};

inline std::uint64_t face_hash(std::uint64_t h, const Core::Face& face) {
    h = (h ^ face.indices.size()) * 0x100000001b3ULL;
    for (int e : face.indices) h = (h ^ static_cast<std::uint32_t>(e)) * 0xbf58476d1ce4e5b9ULL;
    return h;
}

// Four faces at a time on four lanes, so that their multiplications overlap.
inline std::uint64_t corner_checksum(const Core::Mesh& mesh) {
    std::uint64_t h[4] = {0x9e3779b97f4a7c15ULL, 0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL,
                          0xa4093822299f31d0ULL};
    const std::size_t nf = mesh.faces.size();
    std::size_t f = 0;
    for (; f + 4 <= nf; f += 4)
        for (std::size_t k = 0; k < 4; ++k) h[k] = face_hash(h[k], mesh.faces[f + k]);
    for (; f < nf; ++f) h[0] = face_hash(h[0], mesh.faces[f]);
    std::uint64_t out = nf;
    for (std::uint64_t lane : h) out = (out ^ lane) * 0x100000001b3ULL;
    return out;
}

// The two checksums on two threads for a large mesh: each reads a
// different array, so neither waits on the other's memory.
inline MeshStamp stamp_of(const Core::Mesh& mesh) {
    MeshStamp s{mesh.vertices.size(), mesh.faces.size(), 0, 0};
    Core::side_by_side([&] { s.positions = Core::position_checksum(mesh); },
                       [&] { s.corners = corner_checksum(mesh); },
                       static_cast<std::int64_t>(mesh.faces.size()) >= Core::parallel_threshold);
    return s;
}

}  // namespace Quarvel::Bindings
