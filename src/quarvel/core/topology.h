#pragma once
// How the faces of a polygon soup fit together along their edges: counts of
// boundary, non-manifold and inconsistently wound edges, and the faces to
// reverse so that every connected piece is wound one way, outwards where it
// is closed.  Works on flat arrays, like the triangulation.
//
// Vertices at the same position count as one here (the shadow index of
// surface.h): a sphere repeats its seam for its uvs, and a file may repeat
// every corner (STL), yet the surface is closed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarvel/core/mesh.h"

namespace Quarvel::Core {

// Read-only flat arrays: 3 floats per vertex; face f is
// indices[offsets[f], offsets[f + 1]).  Every entry names an existing vertex
// (the caller checked).
struct FaceSoup {
    const float* positions = nullptr;
    std::size_t vertex_count = 0;
    const std::int32_t* indices = nullptr;
    const std::int64_t* offsets = nullptr;
    std::size_t face_count = 0;
};

struct EdgeCounts {
    std::int64_t edges = 0;         // distinct undirected edges
    std::int64_t boundary = 0;      // edges of one face
    std::int64_t non_manifold = 0;  // edges of three faces or more
    std::int64_t inconsistent = 0;  // edges of two faces that run the same way along them
};

// The edge counts of the soup.  Edges between corners at the same position
// are not edges.
EdgeCounts count_edges(const FaceSoup& soup);

// The edge counts of a mesh's faces, whose entries were checked, with its
// shadow index (one entry per record) as the points.
EdgeCounts count_edges(const Mesh& mesh, const std::vector<std::int32_t>& shadow);

struct Orientation {
    std::vector<std::uint8_t> flip;  // 1 for every face to reverse
    std::int64_t pieces = 0;         // connected pieces (across edges of exactly two faces)
    std::int64_t closed_pieces = 0;  // pieces without boundary or non-manifold edges
};

// The faces to reverse so that the two faces at every edge of exactly two
// faces run opposite ways along it, and every closed piece encloses a
// positive volume.  An open piece keeps the winding of most of its faces.
// Faces of fewer than three distinct corners are left alone.
Orientation orient(const FaceSoup& soup);

// The signed volume enclosed by the faces (each fanned from its first
// corner), in double precision: positive for a closed surface wound
// counter-clockwise seen from outside.
double signed_volume(const FaceSoup& soup);

}  // namespace Quarvel::Core
