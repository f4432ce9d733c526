#pragma once
// Geometry processing over the surface: smoothing and decimation.  Both
// work on points (records at one position are one point, see surface.h),
// so that a seam stays closed and each record keeps its own attributes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarvel/core/mesh.h"

namespace Quarvel::Core {

struct SmoothOptions {
    int iterations = 10;
    double lambda = 0.5;  // the shrinking step, toward the neighbours' mean
    double mu = -0.53;    // the inflating step after each shrinking one (Taubin)
    bool taubin = true;   // false: Laplacian, every step by lambda
    bool pin_boundary = true;
    double crease_degrees = -1;  // >= 0: points on edges sharper than this stay
};

// Moves every point that is not pinned toward the mean of its neighbours
// along the surface's edges (uniform weights), `iterations` times; with
// Taubin's method each step by lambda is followed by one by mu, which
// undoes the shrinking.  Points on the boundary (edges of one face), on
// edges of more than two faces, and with creases on edges sharper than the
// crease angle, stay where they are.  Every record of a point moves with
// it; normals are recomputed over the surface.  The entries must have been
// checked.  Returns the number of points that moved.
std::size_t smooth(Mesh& mesh, const std::vector<std::int32_t>& shadow,
                   const SmoothOptions& options);

struct DecimateOptions {
    std::size_t target_faces = 0;  // stop at this many triangles
    double max_error = -1;         // >= 0: stop before a collapse costlier than this
    bool keep_boundary = true;     // points on the boundary never move
};

struct DecimateResult {
    std::vector<std::int32_t> face_source;    // per triangle of the result, its face
    std::vector<std::int32_t> vertex_source;  // per record of the result, the record it was
};

// Quadric error decimation of the triangulated surface by edge collapses,
// the cheapest first, until `target_faces` triangles remain or the next
// collapse would cost more than `max_error` (a squared distance).  A
// collapse never turns a triangle over, never makes the surface
// non-manifold, and never moves a point that has several records (a uv
// seam, a hard edge) or, with `keep_boundary`, that lies on the boundary.
// The mesh becomes the triangles left, with the records still in use, each
// keeping its attributes.  The entries must have been checked.
DecimateResult decimate(Mesh& mesh, const std::vector<std::int32_t>& shadow,
                        const DecimateOptions& options);

struct RemeshOptions {
    double target_edge_length = 1;
    int iterations = 5;
    bool keep_boundary = true;  // boundary points never move or go
    // Edges whose faces part by more than this many degrees are feature
    // lines (kept, their points moving only along them); none when negative.
    double feature_degrees = -1;
};

struct RemeshResult {
    std::vector<std::int32_t> face_source;    // per triangle of the result, a face it lies on
    std::vector<std::int32_t> vertex_source;  // per record of the result, its main source
    // Per record of the result, the records of the input it mixes:
    // sources[offsets[r], offsets[r + 1]) with their weights.
    std::vector<std::int64_t> offsets;
    std::vector<std::int32_t> sources;
    std::vector<float> weights;
};

// Isotropic remeshing of the triangulated surface toward edges of
// `target_edge_length` L: each iteration splits the edges longer than 4/3 L,
// collapses those shorter than 4/5 L (never making an edge longer than
// 4/3 L, turning a triangle over or breaking the link condition), flips
// edges to bring the points' valences toward 6 (4 on the boundary), moves
// every free point toward its neighbours' mean within its tangent plane,
// and projects it back onto the surface as it was.  Feature lines (the
// boundary, unless kept, uv seams and hard edges: edges whose two triangles
// name different records at both ends) are kept: their points never move,
// their edges are split in the middle, and a point on one goes only into a
// neighbour along the line, where the line runs nearly straight.  With
// `keep_boundary`, boundary points never move or go (long boundary edges
// are split, the new points staying as well); nor do points of edges of
// more than two faces and points where feature lines meet, or where a
// point's records differ with no line through it (a sphere's pole).  Each record of the result
// mixes the input's records: on a feature line those of the line on its side, elsewhere those of
// the closest input triangle of its patch (the faces joined across edges that are no feature).  The
// entries must have been checked.
RemeshResult remesh(Mesh& mesh, const std::vector<std::int32_t>& shadow,
                    const RemeshOptions& options);

}  // namespace Quarvel::Core
