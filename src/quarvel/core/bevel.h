#pragma once
// Bevel of edges and of points, as Blender's Bevel does with its Offset
// width: every edge beveled becomes a strip of `segments` faces whose sides
// run `width` inside the two faces along it, and every point at its ends is
// cut away, its faces shrunk to meet the strips.  Connectivity is the
// surface's (see surface.h): records at one position are one point, and the
// records made are made once per side of a seam, each side's attributes
// interpolated from its own face's corners.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarvel/core/edges.h"
#include "quarvel/core/mesh.h"

namespace Quarvel::Core {

// At a point where beveled edges end:
// - the faces between two beveled edges take the point where their offset
//   lines meet;
// - a face beside one beveled edge takes a point slid along its other edge
//   there, far enough to lie `width` from the beveled edge (so the end of a
//   single beveled edge tapers along the edges beside it); unbeveled edges
//   further round are pulled to the nearest such point;
// - the ends of the strips and the faces' new corners ring the point; where
//   the ring has three or more corners it is closed by a patch: one face
//   for one segment, and for more a grid of quads per corner of the ring
//   (with one more face in the middle when the number of segments is odd),
//   laid on a sphere when the profiles are round.  With the hollow profile
//   (0) the strips close a square corner (the cube's) themselves; at other
//   corners their ends are made shallower where their hollows would cross
//   (towards the straight chamfer, by halves, until they wind once round
//   the point seen along its normal) and closed by a fan of triangles.
// With `vertices`, the items are points, each cut off on its own: every
// edge there gets a point `width` along it, joined round the point by
// profiles in its faces, and the ring is closed by a patch as above.
//
// The profile from one side of a strip to the other is the superellipse in
// the frame of its corner whose middle lies the fraction sqrt(`profile`)
// of the way from its centre to the corner: 0.5 a quarter circle (an
// ellipse when the faces do not meet square), 0.25 a straight chamfer, 1
// the square corner and 0 its inverse.
//
// `items` are edge positions (or, with `vertices`, record positions).
// Throws, naming the edge (or vertex), before anything changes:
// std::out_of_range for one that does not exist, std::invalid_argument for
// an edge not along exactly two faces wound alike, or a point whose faces do
// not close in one fan around it.  The faces around a point keep their
// places with their corners there replaced; strips and patches are
// appended.  Records that no face names afterwards (the points cut away)
// stay in the record list.  Normals are recomputed over the surface.
struct BevelResult {
    std::vector<std::int32_t> faces;        // the faces appended
    std::vector<std::int32_t> faces_from;   // per face appended, the face it was made beside
    std::vector<std::int32_t> records;      // the records appended
    std::vector<std::int64_t> from_start;   // per new record, its first entry below; then the total
    std::vector<std::int32_t> from_record;  // the records each new record is made from
    std::vector<float> from_weight;         // with the weight of each
    std::vector<std::int32_t> shadow;       // the shadow index afterwards
};
BevelResult bevel(Mesh& mesh, const SurfaceEdges& se, const std::int32_t* items, std::size_t count,
                  bool vertices, double width, std::int64_t segments, double profile);

}  // namespace Quarvel::Core
