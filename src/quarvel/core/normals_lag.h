#pragma once
// The entry scan and the normals' lag protocol: shared by the normal
// calculation and the operations that end with one, not part of the mesh's
// interface.

#include <cstddef>

#include "quarvel/core/mesh.h"

namespace Quarvel::Core::detail {

// Throws std::out_of_range naming the first face entry outside the
// vertex sequence, if there is one.  Otherwise returns a bound on the
// faces' lag: how far the lowest entry of a face may fall below the
// highest lowest entry of the faces before it.  Until the faces change,
// no face names a vertex more than the lag below the lowest entries of
// the faces before it, so a sweep in face order knows which vertices no
// later face names.
std::size_t check_entries(const Mesh& mesh);

// The lag of faces that were not measured.
constexpr std::size_t unknown_lag = static_cast<std::size_t>(-1);

// calculate_normals without the entry check, for callers that checked;
// `lag` is what that check returned, if the faces have not changed since.
void calculate_normals_unchecked(Mesh& mesh, std::size_t lag = unknown_lag);

// The sweep of calculate_normals over the faces from `first` up to, not
// including, `last` alone: each face's normal, stored in the face, added to
// the normals of its vertices, which are not zeroed first.  Called on
// zeroed normals for consecutive ranges of faces, it sums as the whole sweep
// does, bit for bit.
void add_face_normals(Vertex* vs, Face* fs, std::size_t first, std::size_t last);

// The normals of the faces from `first` up to, not including, `last`, as
// calculate_normals gives them, bit for bit, stored in the faces; nothing is
// added to the vertices.
void store_face_normals(const Vertex* vs, Face* fs, std::size_t first, std::size_t last);

// Scales the vertex normals from `first` up to, not including, `last` to unit
// length as calculate_normals does, bit for bit (zero stays zero).
void scale_vertex_normals(Vertex* vs, std::size_t first, std::size_t last);

// Face `face`'s normal as calculate_normals gives it, bit for bit, stored in
// the face too; a face of fewer than three corners keeps its own.
Vector3f face_normal_unchecked(const Vertex* vs, Face& face);

// `n` scaled to unit length as calculate_normals scales a vertex normal, bit
// for bit; a zero vector stays zero.
Vector3f unit_normal(const Vector3f& n);

}  // namespace Quarvel::Core::detail
