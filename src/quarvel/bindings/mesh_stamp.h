#pragma once
// What a table kept beside a mesh was made from: the counts and checksums
// of its positions and of its faces' corners.  A table is used only while
// the mesh's stamp still matches, so any edit (the package's, the core's
// methods, views) makes it stale.
#include <cstddef>
#include <cstdint>

#include "quarvel/core/mesh.h"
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

inline std::uint64_t corner_checksum(const Core::Mesh& mesh) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (const Core::Face& f : mesh.faces) {
        h = (h ^ f.indices.size()) * 0x100000001b3ULL;
        for (int e : f.indices) h = (h ^ static_cast<std::uint32_t>(e)) * 0xbf58476d1ce4e5b9ULL;
    }
    return h;
}

inline MeshStamp stamp_of(const Core::Mesh& mesh) {
    return {mesh.vertices.size(), mesh.faces.size(), Core::position_checksum(mesh),
            corner_checksum(mesh)};
}

}  // namespace Quarvel::Bindings
