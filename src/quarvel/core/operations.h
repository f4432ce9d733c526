#pragma once
// Batch modelling operations: extrusion, inset, deletion, subdivision and
// transforms of many faces at once, each in one pass over the selection.
//
// Every function that takes a selection takes it as `count` face positions
// at `faces`; a position may appear more than once and counts once (its first
// appearance decides its order and, where there is one, its distance).
// Before anything changes, every selected position and then every face entry
// of the mesh is checked, and the first bad one throws std::out_of_range
// ("face 12 does not exist: the mesh has 10 faces").  Counts that would pass
// the 32-bit index range throw std::length_error, and running out of memory
// throws std::bad_alloc, both also before any change.  An empty selection
// changes nothing, checks nothing and returns empty results.
//
// A face's normal here is its Newell normal (over all its corners, so n-gons
// and slightly bent faces get the normal of their area), never the stored
// one.  Two selected faces are in one region when a chain of selected faces,
// each sharing an edge (a pair of vertex positions) with the next, joins
// them.  New vertices copy the normal and uv of the vertex they are made
// from; their `index` is their position.  Every operation that changes
// positions or faces ends by recomputing all normals once, over the surface
// (see surface.h): copies of a point whose normals agreed get one normal.
//
// Connectivity is the surface's: records at the same position are one
// point.  Faces that meet across a seam make one region, and where a point
// is copied, each record of it that the selection names gets its own copy
// (with its own attributes) at the one new position; a point that moves in
// place moves with every record at it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarvel/core/mesh.h"
#include "quarvel/core/surface.h"

namespace Quarvel::Core {

struct ExtrudeResult {
    std::vector<std::int32_t> caps;           // the selected faces, which became the moved caps
    std::vector<std::int32_t> sides;          // the side quads appended
    std::vector<std::int32_t> sides_from;     // per side quad, the selected face it walls
    std::vector<std::int32_t> vertices_from;  // per record appended, the record it copies
};

// Extrudes the selected faces by `distances[i]` for the i-th selected
// position with `per_face_distance`, else by `distances[0]`.
//
// With `region`, each region moves as one, along the region's normal (the
// normalised sum of its faces' area vectors) by the mean distance of its
// faces, as bmesh's extrude_face_region leaves it: every vertex on the
// region's boundary is copied once for each fan of the region's faces around
// it (once, unless regions or parts of one region touch there at a corner
// only), the region's faces are re-pointed to the copies, and side quads
// join each boundary edge (an edge of exactly one selected face) to its
// copy, wound outwards with the caps; unselected faces keep the old
// vertices.  A vertex that the region's faces close around moves with them
// instead of being copied, so nothing is left unused (an unselected face
// that touches the region only at such a vertex moves with it).  A closed
// region (its area vectors summing to zero) stays where it is and gets no
// sides.
//
// Without `region`, each face is extruded on its own as `extrude_face` does
// (one new vertex per corner, one side quad per edge, the same corner and
// face order), but along its Newell normal.
//
// Throws std::invalid_argument when `distances` is null and count > 0.
//
// `cache`, when given, is the mesh's kept shadow index (used when valid) and
// afterwards describes the extruded mesh; likewise for inset_faces.
ExtrudeResult extrude_faces(Mesh& mesh, const std::int32_t* faces, std::size_t count,
                            const float* distances, bool per_face_distance, bool region,
                            SurfaceCache* cache = nullptr);

struct InsetResult {
    std::vector<std::int32_t> inner;          // the selected faces, re-pointed to the inset corners
    std::vector<std::int32_t> border;         // the border quads appended
    std::vector<std::int32_t> border_from;    // per border quad, the selected face it borders
    std::vector<std::int32_t> vertices_from;  // per record appended, the record it copies
};

// Insets the selected faces: a border of width `thickness` (measured in the
// plane of the face, from every edge) is cut off, and the inner part is
// moved by `depth` along the normal.  An inset corner lies on the bisector of
// its corner, thickness / sin(half the interior angle) away from it.
//
// Without `region`, every face gets its own inner corners and one border
// quad per edge.  With `region`, only the boundary of each region is inset:
// each boundary vertex gets an inner copy for each fan of the region's faces
// around it (offset from the two boundary edges that meet there, each edge
// in the plane of its own face),
// the region's faces are re-pointed to the copies, and border quads are added
// along the boundary edges only; vertices that the region's faces close
// around stay, moved by `depth` like the copies, along the normalised sum of
// the normals of the region's faces around them.  Where a fan does not have
// exactly one boundary edge coming in and one going out (its faces share an
// edge with two others, or run the same way along one), the copy is pushed
// by `thickness` along the mean inward direction of its boundary edges.
InsetResult inset_faces(Mesh& mesh, const std::int32_t* faces, std::size_t count, float thickness,
                        float depth, bool region, SurfaceCache* cache = nullptr);

struct DeleteResult {
    std::vector<std::int32_t> face_map;  // old face position -> new position, or -1 when removed
    std::vector<std::int32_t>
        vertex_map;  // old vertex position -> new position, or -1 when removed
};

// Removes the selected faces, keeping the order of the others.  With
// `unused_vertices`, every vertex that no remaining face names is removed too
// (also one that no face named before), the remaining vertices keep their
// order, face entries are renumbered and each vertex's `index` becomes its
// new position.  Without it the vertices stay as they are and `vertex_map` is
// the identity.
DeleteResult delete_faces(Mesh& mesh, const std::int32_t* faces, std::size_t count,
                          bool unused_vertices);

// Removes the selected vertices and every face that names one of them;
// vertices and faces keep their order, entries are renumbered and each
// vertex's `index` becomes its new position.  Vertices left unnamed by the
// removed faces stay.  A position outside the vertices throws
// std::out_of_range ("vertex 12 does not exist: the mesh has 10 vertices").
DeleteResult delete_vertices(Mesh& mesh, const std::int32_t* vertices, std::size_t count);

// Subdivides the whole mesh `levels` times (levels <= 0: nothing changes)
// and returns, for every face of the result, the face it came from.
//
// Each face of n >= 3 corners becomes n quads [corner, edge point, face
// point, previous edge point], in corner order and in place of the face;
// faces of fewer corners are kept as they are.  Vertices keep their
// positions in the sequence, followed by one face point per face of three
// corners or more (in face order), then one edge point per edge.  Edges are
// pairs of records; where records share a position (a uv seam, a hard edge)
// the edges between copies of the same two points are one edge of the
// surface, so the surface stays closed: its edge point gets one record per
// side, all at one position, and every copy of a point moves alike.
//
// Linear subdivision puts face points at the centroid and edge points at the
// midpoint, and moves no vertex.  Catmull-Clark uses the standard rules:
// edges of exactly two faces are smooth, every other edge is a crease (its
// point is the midpoint); a vertex on exactly two crease edges moves to
// 1/8, 3/4, 1/8 of its two crease neighbours and itself, a vertex on more or
// on one stays, and any other vertex moves to (Q + 2R + (n - 3) P) / n.
// Either way uvs are interpolated linearly: a face point takes the mean uv of
// its corners, an edge point the mean of its ends, and a vertex keeps its own.
// Normals are recomputed with the copies of a point kept together as their
// normals were (hard edges stay hard).
//
// `carried`, when given, holds `width` floats per record (an attribute kept
// beside the records, such as a colour) and is interpolated as the uvs are:
// on return it holds `width` floats per record of the result.
//
// Throws std::length_error before building anything when a level would pass
// the 32-bit index range.
std::vector<std::int32_t> subdivide(Mesh& mesh, int levels, bool catmull_clark,
                                    std::vector<float>* carried = nullptr, std::size_t width = 0);

// A copy of `mesh` (name and vertex records as they are: positions,
// normals, uvs) whose faces are triangles: each face of three or more
// entries splits into its k - 2 triangles, in face order, wound like it
// (ear clipping in the face's plane, so concave faces split correctly);
// faces of fewer entries are dropped.  Each triangle's normal is its own
// unit normal.  `fanned_faces`, when given, receives the number of faces
// that cross themselves and were fanned from their first corner.
Mesh triangulated(const Mesh& mesh, std::size_t* fanned_faces = nullptr);

// Applies the affine transform `matrix` (4 x 4, row-major, acting on column
// vectors; the last row is not read) to the vertices of the selected faces,
// each distinct vertex once.  With a `pivot` (three floats) the transform
// acts about it; without, each region acts about its own centroid (the mean
// of the distinct vertices it uses), and a vertex that two regions share at
// a corner moves with the first of them in selection order.  Faces are not
// turned over, even by a mirroring matrix: they stay joined to their
// unselected neighbours.  Returns the selected positions (each once).
// Throws std::invalid_argument when `matrix` is null and count > 0.
std::vector<std::int32_t> transform_faces(Mesh& mesh, const std::int32_t* faces, std::size_t count,
                                          const double* matrix, const float* pivot);

// Applies the affine transform `matrix` (as above) to every vertex, turns
// every face over (with `turn_over`) when it mirrors (the determinant of its
// 3 x 3 part is negative) so that a mesh wound outwards stays so, and
// recomputes the normals.  Throws std::invalid_argument when `matrix` is null.
void transform(Mesh& mesh, const double* matrix);

// Whole-mesh transforms that carry the stored normals along instead of
// recomputing them.  Positions move as the core's own transforms move them;
// every vertex normal and the normal of every face of three or more entries
// is multiplied by the inverse transpose of the linear part and renormalised
// (zero stays zero; a short face's normal stays as it is, as recomputing
// leaves it).  For a rotation, or any rotation times a scale that is the
// same on every axis, that is the normal recomputing would give, up to
// float rounding; for other matrices it is how normals are carried by every
// renderer, which weighs faces differently from a recomputation.  A
// mirroring transform turns every face over (with `turn_over`), so a mesh
// wound outwards stays so; only then are the face entries read, and they
// must have been checked.  `axis` is 0, 1 or 2 for x, y, z.
void rotate_carrying_normals(Mesh& mesh, float angle, int axis);
void transform_carrying_normals(Mesh& mesh, const double* matrix);
void scale_carrying_normals(Mesh& mesh, const Vector3f& factors);

// Appends copies of `other`'s records (moved by `offset`, normals and uvs as
// they are) and faces (renumbered, normals as they are) in one pass after
// one reservation of each sequence; `other` may be `mesh`.  Reads no
// positions through face entries, so it checks neither mesh's; a failure
// (memory, too many records) leaves `mesh` as it was.
void append_mesh(Mesh& mesh, const Mesh& other, const Vector3f& offset);

}  // namespace Quarvel::Core
