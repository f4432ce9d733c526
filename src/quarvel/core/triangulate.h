#pragma once
// Polygon faces as triangles, for the file formats that only hold triangles
// and for the exporters' flat normals.  Works on the flat arrays of the
// exchange layer, so it needs neither a Core::Mesh nor Python.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Quarvel::Core {

// Vertex positions as three floats each, `stride` floats apart: 3 for a flat
// array, more for positions that are a field of larger records.
struct PositionTable {
    const float* first;
    std::size_t stride;

    const float* of(std::int32_t v) const { return first + std::size_t(v) * stride; }
};

class EarClipper;

// Splits faces into triangles one at a time, reusing its scratch space from
// one face to the next: as `triangulate` below does for each face.
class Triangulator {
public:
    Triangulator();
    ~Triangulator();
    Triangulator(const Triangulator&) = delete;
    Triangulator& operator=(const Triangulator&) = delete;

    // Writes the k - 2 triangles of the face with corners c[0, k), k >= 3,
    // every one naming a vertex of `positions`, to out[0, 3 (k - 2)).
    // Returns false when the face had to be fanned.
    bool split(PositionTable positions, const std::int32_t* c, std::size_t k, std::int32_t* out);

private:
    std::unique_ptr<EarClipper> clipper_;
};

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
