#pragma once
// Sections: the polylines where planes cut a mesh's surface.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarvel/core/mesh.h"

namespace Quarvel::Core {

// The polylines of every plane, as flat arrays: loop l of plane
// `plane[l]` has the points points[offsets[l], offsets[l + 1]) (3 doubles
// each), `closed[l]` when it returns to its start (its first point is not
// repeated).  Loops of a closed surface run counter-clockwise seen from the
// side the normal points to when the faces are wound outwards.
struct Sections {
    std::vector<double> points;
    std::vector<std::int64_t> offsets{0};
    std::vector<std::int32_t> plane;
    std::vector<std::uint8_t> closed;
};

// Cuts the faces (entries checked) with the planes {p : normal . p = h} for
// every h of `heights`.  A corner on a plane counts as above it, so a plane
// through vertices cuts the surface once.  Points where an edge crosses are
// computed from its two points in a fixed order, so the faces on either
// side agree on them bit for bit; they are joined through the shadow index.
Sections cut(const Mesh& mesh, const std::vector<std::int32_t>& shadow, const double normal[3],
             const double* heights, std::size_t count);

}  // namespace Quarvel::Core
