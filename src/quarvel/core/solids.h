#pragma once
// Solids: the convex hull of a point set, and the mass properties of the
// volume a closed mesh encloses.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "quarvel/core/mesh.h"

namespace Quarvel::Core {

// Thrown when the points span no volume (fewer than four, or all in one
// plane to within rounding).
struct FlatHull : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The convex hull of `count` points (3 doubles each, all finite) as
// triangles wound counter-clockwise seen from outside, 3 point numbers each.
// Points within rounding of a hull face are left out of it, so a face of
// coplanar points is split into triangles over its corners only.
std::vector<std::int32_t> convex_hull(const double* points, std::size_t count);

struct MassProperties {
    double volume = 0;  // signed: negative for a surface wound inwards
    double centre[3] = {0, 0, 0};
    double inertia[9] = {};  // about the centre, for unit density, row by row
};

// The volume, centre of mass and inertia tensor of the solid the faces
// enclose (each face fanned from its first corner), by the divergence
// theorem (Eberly, "Polyhedral Mass Properties (Revisited)").  The entries
// must have been checked; the result means something only for a closed,
// consistently wound surface.
MassProperties mass_properties(const Mesh& mesh);

}  // namespace Quarvel::Core
