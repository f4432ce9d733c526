#pragma once
// Dissolving chosen edges, points and faces: the faces beside what goes
// merge into one face, as Blender's dissolve operators do.
//
// Connectivity is the surface's (see surface.h and edges.h): an edge is a
// pair of points and a point is every record at one position.  A merged
// face is the outline of the faces it is made of, each corner keeping the
// record its face named there, so uvs and normals stay on each side of a
// seam.  It takes the place of its first face; the others go, and so does
// every record that a face named before and none names afterwards.
//
// Every choice is checked before anything changes: a bad one throws
// std::out_of_range (a position that does not exist) or
// std::invalid_argument naming the edge, vertex or face, and the mesh is
// left as it was.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarvel/core/edges.h"
#include "quarvel/core/mesh.h"

namespace Quarvel::Core {

struct MergeResult {
    std::vector<std::int32_t> faces;       // the merged faces (and faces that lost a corner),
                                           // as positions in the result
    std::vector<std::int32_t> face_map;    // old face -> new position, or -1 when merged away
    std::vector<std::int32_t> vertex_map;  // old record -> new position, or -1 when gone
    std::vector<std::int32_t> source;      // per face of the result, its first old face
    std::vector<std::int32_t> shadow;      // the shadow index afterwards
};

// Removes each edge (a position in `se`), merging the two faces beside it:
// faces joined through chosen edges become one face, and every edge between
// two of them goes.  With `dissolve_points`, each end of a chosen edge that
// is left on exactly two edges leaves the faces around it too.  Refused: an
// edge of other than two faces (on the boundary, or not manifold), an edge
// with one face on both sides, and faces that would not merge into one
// loop (a ring around a hole, an outline that meets itself at a point).
MergeResult dissolve_edges(Mesh& mesh, SurfaceEdges&& se, const std::int32_t* edges,
                           std::size_t count, bool dissolve_points);

// Removes each point of the chosen records: the faces around a point of
// three edges or more merge into one face without it; a point of two edges
// just leaves the outlines of its faces.  Refused: a point of no face, a
// point on an edge of more than two faces, a face that would be left with
// fewer than three corners, and faces that would not merge into one loop.
MergeResult dissolve_vertices(Mesh& mesh, SurfaceEdges&& se, const std::int32_t* records,
                              std::size_t count);

// Merges each connected region of the chosen faces (faces joined by edges
// of exactly two faces, both chosen) into one face; a chosen face alone
// stays as it is.  Refused: a region whose outline is not one loop.
MergeResult dissolve_faces(Mesh& mesh, SurfaceEdges&& se, const std::int32_t* faces,
                           std::size_t count);

// The same three, reading only the faces near what they dissolve (so their
// cost follows the selection rather than the mesh, beyond a few sweeps):
// `shadow` is the mesh's shadow index (moved in) and `se` its edge table,
// which the chosen edges are positions in.  Same results and refusals.
MergeResult dissolve_faces_near(Mesh& mesh, std::vector<std::int32_t>&& shadow,
                                const std::int32_t* faces, std::size_t count);
MergeResult dissolve_vertices_near(Mesh& mesh, std::vector<std::int32_t>&& shadow,
                                   const std::int32_t* records, std::size_t count);
MergeResult dissolve_edges_near(Mesh& mesh, const SurfaceEdges& se, const std::int32_t* edges,
                                std::size_t count, bool dissolve_points);

}  // namespace Quarvel::Core
