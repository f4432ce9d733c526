#pragma once
// The surface that a mesh's records make.  Records at the same position are
// one point of the surface, whatever sets them apart (a uv seam, a hard
// edge); the shadow index maps every record to the first record at its
// position, and everything that depends on connectivity reads it.  Records
// keep their own attributes: an operation across a seam makes its new
// records once per side, at one position.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarvel/core/mesh.h"

namespace Quarvel::Core {

// Each record's first record at the same position: coordinates equal bit
// for bit, except that -0 equals 0.  A record with a NaN coordinate is a
// point of its own.  `stride` is the distance in floats between records.
std::vector<std::int32_t> shadow_index(const float* positions, std::size_t stride,
                                       std::size_t count);
std::vector<std::int32_t> shadow_index(const Mesh& mesh);

// Whether some record shares its position with an earlier one.
bool has_copies(const std::vector<std::int32_t>& shadow);

// Numbers the distinct unordered pairs {a[i], b[i]} (values below `range`):
// the returned ids run from 0 up to the number of distinct pairs, in order
// of their lower member and then of first appearance.
std::vector<std::int32_t> number_pairs(const std::int32_t* a, const std::int32_t* b,
                                       std::size_t count, std::size_t range,
                                       std::int32_t* distinct = nullptr);

// The normal classes of the records: each record's first record at the
// same point whose normal points the same way (to within a few hundredths
// of a degree; zero normals agree with each other).  Records split for
// their uvs share a class; records split for a hard edge do not.
std::vector<std::int32_t> normal_classes(const Mesh& mesh, const std::vector<std::int32_t>& shadow);

// Recomputes the normals as the core does, then gives every record of a
// class the normalised sum over the whole class (each face once per corner
// that names a record of the class).  `classes` may be empty when every
// record is a class of its own.
void calculate_normals_by_class(Mesh& mesh, const std::vector<std::int32_t>& classes);

// The normals that the package's operations leave: computed over the
// surface, with the copies of a point kept together as their normals were
// before (see normal_classes).  The entries must have been checked.
void recompute_normals(Mesh& mesh);
void recompute_normals(Mesh& mesh, const std::vector<std::int32_t>& shadow);

// Smooth normals over the surface.  With `crease_degrees` < 0, every copy
// of a point gets the one normal of all the faces around the point.
// Otherwise the faces around a point fall into fans separated by sharp
// edges (where the faces' normals part by more than `crease_degrees`, and
// every edge of other than two faces), a record that faces of several fans
// name is split into one record per fan, and each record gets its fan's
// normal.  Returns, for every record appended, the record it copies.
std::vector<std::int32_t> smooth_normals(Mesh& mesh, double crease_degrees);

}  // namespace Quarvel::Core
