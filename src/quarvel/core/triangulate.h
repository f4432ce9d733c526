#pragma once
// Polygon faces as triangles, for the file formats that only hold triangles
// and for the exporters' flat normals.  Works on the flat arrays of the
// exchange layer, so it needs neither a Core::Mesh nor Python.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quarvel::Core {

struct Triangulation {
    std::vector<std::int32_t> triangles;  // 3 vertex numbers per triangle
    std::vector<std::int64_t> face_of;    // the face each triangle comes from
    std::size_t fanned_faces = 0;         // self-intersecting or otherwise unclippable faces
                                          // that were fanned from their first corner
};

// Triangulates every face of three or more entries (faces of fewer are
// skipped) of the polygon soup given as float positions (3 per vertex), flat
// indices and offsets (face_count + 1).  Every entry must name an existing
// vertex (the caller checked).  A face of k corners gives k - 2 triangles,
// in face order, wound like the face.
//
// Simple polygons, concave ones included, are split into triangles that lie
// inside them; collinear and repeated corners give zero-area triangles where
// nothing better exists.  A face that ear clipping cannot finish (it crosses
// itself, or it is so large and so concave that clipping it would take more
// than a fixed amount of work per corner) is fanned and counted.
Triangulation triangulate(const float* positions, std::size_t vertex_count,
                          const std::int32_t* indices, const std::int64_t* offsets,
                          std::size_t face_count);

}  // namespace Quarvel::Core
