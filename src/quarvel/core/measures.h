#pragma once
// Per-face measures straight from the records, for every face at once.
// Each writes one row per face into `out` (which has room for them) and
// runs on two threads for a large mesh.  The face entries must have been
// checked.

#include <cstdint>

#include "quarvel/core/mesh.h"

namespace Quarvel::Core {

// The number of corners of every face.
void face_sizes(const Mesh& mesh, std::int64_t* out);

// The mean of every face's corners, three per face (NaN for a face without
// corners).
void face_centroids(const Mesh& mesh, double* out);

// Newell's area vector of every face over all its corners (twice the area
// of a planar face long, along its normal), three per face; with `unit`,
// normalised (zero for a face without area).
void face_area_vectors(const Mesh& mesh, double* out, bool unit);

// Half the length of the area vector: the area of a planar face, concave
// or not, and of the projection onto its best-fit plane otherwise.
void face_areas(const Mesh& mesh, double* out);

// What face_sums adds up over the faces.
enum FaceSum : unsigned { sum_area = 1, sum_volume = 2, sum_stamp = 4 };

struct FaceSums {
    double area = 0.0;    // as surface_area
    double volume = 0.0;  // as signed_volume
    // A fingerprint of every face's entries and of the positions they name,
    // and of the face count: what the faces make of the records.  Whatever
    // depends only on that (which corners are one point, how faces meet at
    // their edges, the volume) is unchanged while the stamp is.
    std::uint64_t stamp = 0;
    // False when some face entry lies outside the vertices: such a face is
    // skipped (nothing outside is read), and the sums are not to be used.
    bool entries_ok = true;
};

// The sums that `what` (FaceSum bits) asks for, in one pass over the faces
// that checks every entry on the way, so that no separate check is needed;
// on two threads for a large mesh, each half summed in face order and the
// halves added in a fixed order, so the result does not depend on whether a
// thread was had.
FaceSums face_sums(const Mesh& mesh, unsigned what);

// The sum of face_areas, in one pass without a row per face: exact for
// planar faces, concave or not; a bent face counts the area of its outline
// projected onto its best-fit plane.
double surface_area(const Mesh& mesh);

// The sum over faces of the signed volumes of the tetrahedra from the origin
// to the triangles of each face's fan from its first corner, in double
// precision: positive for a closed surface wound counter-clockwise seen from
// outside.  Exact for planar faces however the fan crosses itself; for a
// bent face, the volume under its fan of triangles.
double signed_volume(const Mesh& mesh);

// 1 for every face whose unit normal makes at least `cosine` with the unit
// vector `direction`, else 0.
void faces_facing(const Mesh& mesh, const double* direction, double cosine, std::uint8_t* out);

}  // namespace Quarvel::Core
