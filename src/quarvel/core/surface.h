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

// A checksum of the positions in order: the sum of one term per record, so
// that an operation that appends or moves records can update it without
// reading the others.
std::uint64_t position_term(std::size_t record, const Vector3f& position);
std::uint64_t position_checksum(const Mesh& mesh);

// A mesh's shadow index kept between operations, with the checksum of the
// positions it was made from: valid only while the checksum matches the
// mesh's.  Operations that take one use it instead of hashing every position
// and leave it describing the mesh they made.
struct SurfaceCache {
    std::vector<std::int32_t> shadow;
    std::uint64_t checksum = 0;
    bool valid = false;
};

// The shadow index of `mesh`: the cache's when there is a valid one (which
// is moved out), else a new one.
std::vector<std::int32_t> shadow_from(const Mesh& mesh, SurfaceCache* cache);

// Whether two positions are one point by the shadow index's rule.
inline bool same_point(const Vector3f& a, const Vector3f& b) {
    // == treats -0 and 0 as equal, and NaN as unequal to everything
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Brings a shadow index up to date after records from `first_new` on were
// appended, each given a point among themselves, and the earlier points
// `moved` were moved with all their records: a new point that lies where an
// earlier record, a moved point or an earlier new point does is that point
// instead.  Returns false when a
// moved point landed on another point, which would renumber earlier records
// (the index is then to be made afresh).  Reads every earlier position once
// (on two threads for a large mesh), hashing only those inside the bounds
// of what is new.
bool merge_new_points(const Mesh& mesh, std::size_t first_new,
                      const std::vector<std::int32_t>& moved, std::vector<std::int32_t>& shadow);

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

// The same normals, recomputed only where an edit can have changed them:
// at every point of the records `touched` (the corners of the faces that an
// edit made or re-pointed) and at every point of each face with a corner at
// one of the points `moved` (which moved with all their records).  Each face
// that names a record there gets its normal anew, and those records get what
// recompute_normals would give them, bit for bit; every other normal is left
// as it is, so normals from a file or from smooth_normals survive an edit
// elsewhere.  The entries must have been checked.
void recompute_normals_near(Mesh& mesh, const std::vector<std::int32_t>& shadow,
                            const std::vector<std::int32_t>& touched,
                            const std::vector<std::int32_t>& moved);
// The same, looking only at the faces `within` (ascending), which must
// hold every face that names a record at one of those points.
void recompute_normals_near(Mesh& mesh, const std::vector<std::int32_t>& shadow,
                            const std::vector<std::int32_t>& touched,
                            const std::vector<std::int32_t>& moved,
                            const std::vector<std::int32_t>* within);

// Smooth normals over the surface.  With `crease_degrees` < 0, every copy
// of a point gets the one normal of all the faces around the point.
// Otherwise the faces around a point fall into fans separated by sharp
// edges (where the faces' normals part by more than `crease_degrees`, and
// every edge of other than two faces), a record that faces of several fans
// name is split into one record per fan, and each record gets its fan's
// normal.  Returns, for every record appended, the record it copies.
std::vector<std::int32_t> smooth_normals(Mesh& mesh, double crease_degrees);

}  // namespace Quarvel::Core
