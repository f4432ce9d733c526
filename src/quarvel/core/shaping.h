#pragma once
// Operations that make a shape out of another: mirroring a mesh about a
// plane, and spinning a profile around an axis.
//
// Connectivity is the surface's (see surface.h): records at one position are
// one point, so a mirrored half meets its original where their records lie
// at one position, and a spun surface closes where its last step lies on its
// first, each side keeping its own uvs.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarvel/core/mesh.h"
#include "quarvel/core/surface.h"

namespace Quarvel::Core {

struct MirrorResult {
    std::vector<std::int32_t> faces;         // the mirrored faces appended
    std::vector<std::int32_t> faces_from;    // per mirrored face, the face it mirrors
    std::vector<std::int32_t> records;       // the records appended
    std::vector<std::int32_t> records_from;  // per appended record, the record it mirrors
};

// Appends the mirror image of every face about the plane through `origin`
// with unit normal `normal`, turned over so that a mesh wound outwards stays
// so.  Records within `merge_distance` of the plane are first moved onto it
// (with every record at their point) and are used by both halves, so the
// halves join there; every other record gets a mirrored copy (position and
// normal reflected, uv kept).  A face with every corner on the plane is its
// own mirror image and is not copied.  Normals are recomputed over the
// surface.  The entries must have been checked; `cache` as for
// extrude_faces.
MirrorResult mirror(Mesh& mesh, const double* origin, const double* normal, double merge_distance,
                    SurfaceCache* cache = nullptr);

// Gives the surface a thickness, as Blender's Solidify does: every record
// gets an inner copy moved by `thickness` against its point's normal (the
// normalised sum of the area vectors of the faces around the point, over
// every record at it), every face an inner copy turned over, and every
// boundary edge a rim quad joining its outer and inner copies.  An open
// surface becomes a closed shell; a closed one gets a second closed
// surface inside.  The rims get records of their own (uvs kept), so they
// are hard against the faces and smooth along the rim; the inner side keeps
// the outer side's seams.  A negative
// thickness grows the shell outwards.
struct SolidifyResult {
    std::vector<std::int32_t> faces;         // the faces appended: inner faces, then rims
    std::vector<std::int32_t> faces_from;    // per face appended, the face it copies or rims
    std::vector<std::int32_t> records;       // the records appended
    std::vector<std::int32_t> records_from;  // per appended record, the record it copies
    std::int64_t rims = 0;                   // the number of rim quads
};
SolidifyResult solidify(Mesh& mesh, double thickness, SurfaceCache* cache = nullptr);

// A surface of revolution: the `count` points of a profile (three floats
// each) turned about the axis through `origin` along the unit `axis` by
// `angle` radians in `steps` steps, and moved `screw` along the axis over
// the whole turn.  Each step of the profile is a row of records (u runs
// from 0 to 1 over the turn, v from 0 to 1 along the profile); quads join
// each row to the next, and a profile point on the axis (within a
// millionth of the profile's size) gives triangles instead, its records
// all at one position.  A whole turn without screw puts the last row
// exactly on the first, so the surface closes with a uv seam there.  With
// `closed_profile` the last point joins the first too (again with a seam
// of records).  A closed result is wound so that its volume is positive;
// an open one runs so that a profile going along the axis, turned by a
// positive angle, faces away from it.  Normals are smooth over the
// surface.  `shadow` receives the result's shadow index and `checksum`,
// when given, its position_checksum (summed while the rows are made).
Mesh spin(const float* points, std::size_t count, const double* origin, const double* axis,
          double angle, int steps, double screw, bool closed_profile,
          std::vector<std::int32_t>* shadow, std::uint64_t* checksum = nullptr);

}  // namespace Quarvel::Core
