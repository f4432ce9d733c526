#pragma once
// The edges of the surface and what is built on them: loops and rings of
// edges, boundary loops, holes filled, and the connected pieces.
//
// An edge is a pair of points of the surface (see surface.h): records at one
// position are one point, so the edges between copies of the same two points
// are one edge, whatever uvs or normals set their records apart.  A point is
// named by its first record (its shadow index).  Corners are numbered flat,
// face by face in corner order: the corner of face f at place k is
// corner_start[f] + k, and its edge runs to the face's next corner.
//
// Every function here takes a mesh whose face entries were checked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/core/mesh.h"
#include "quarvel/core/operations.h"
#include "quarvel/core/surface.h"

namespace Quarvel::Core {

struct SurfaceEdges {
    std::vector<std::int32_t> shadow;        // per record, its point
    std::vector<std::int32_t> ends;          // two points per edge, the lower first
    std::vector<std::int64_t> corner_start;  // per face, its first corner; then the total
    std::vector<std::int32_t> corner_face;   // per corner, its face
    std::vector<std::int32_t> corner_edge;   // per corner, the edge to the next corner, or -1
                                             // where both corners are one point
    std::vector<std::int64_t> edge_start;    // per edge, its first entry in edge_corners
    std::vector<std::int32_t> edge_corners;  // the corners along each edge, ascending

    std::size_t edge_count() const { return ends.size() / 2; }
    std::size_t uses(std::size_t e) const {
        return static_cast<std::size_t>(edge_start[e + 1] - edge_start[e]);
    }
    // The corner after (before) corner c in its face.
    std::int64_t next(std::int64_t c) const;
    std::int64_t prev(std::int64_t c) const;
    // The record at corner c.
    std::int32_t record(const Mesh& mesh, std::int64_t c) const;
};

// The edges of the mesh's surface; `shadow` is its shadow index (moved in).
SurfaceEdges surface_edges(const Mesh& mesh, std::vector<std::int32_t> shadow);

// The corners (face, place in the face) that start the edges of exactly one
// face, in the order of those edges in surface_edges, found without
// numbering every edge.
std::vector<std::pair<std::int32_t, std::int32_t>> boundary_edge_corners(
    const Mesh& mesh, const std::vector<std::int32_t>& shadow);

// A chain of edges in order.  `points` has one more entry than `edges` when
// the chain is open and as many when it is closed (the last edge returns to
// the first point).
struct EdgeChain {
    std::vector<std::int32_t> edges;
    std::vector<std::int32_t> points;
    bool closed = false;
};

// The loop through `edge`, as Blender walks it: across every point where
// exactly four edges of two quads each meet, straight on to the opposite
// edge; it stops at other points (poles), beside faces other than quads and
// at the boundary.  A boundary edge's loop follows the boundary through
// points of three edges.  Throws std::out_of_range for an edge that does not
// exist.
EdgeChain edge_loop(const Mesh& mesh, const SurfaceEdges& se, std::int64_t edge);

// The ring through `edge`: from edge to opposite edge across quads, until
// it comes back, or meets a boundary, a face other than a quad or an edge
// of more than two faces.  `faces` holds the quad between each edge and the
// next; `flipped` marks each edge that the ring crosses from its upper point
// to its lower one (so that ends[2 e + flipped] lie on one side of the ring).
// Throws std::invalid_argument ("edge 5 is in no ring: none of its faces is
// a quad") when no quad holds the edge.
struct EdgeRing {
    std::vector<std::int32_t> edges;
    std::vector<std::int32_t> faces;
    std::vector<std::uint8_t> flipped;
    bool closed = false;
};
EdgeRing edge_ring(const Mesh& mesh, const SurfaceEdges& se, std::int64_t edge);

// The boundary loops of the surface: chains of edges of exactly one face,
// each followed in the direction its face runs along it.  Each loop lists
// the corners that start its edges; a chain that does not come back to its
// start (the faces beside it are wound both ways) is not a loop and is left
// out, as are edges of more than one face.
std::vector<std::vector<std::int64_t>> boundary_loops(const Mesh& mesh, const SurfaceEdges& se);

// Fills the boundary loops of at most `max_sides` edges (all when it is 0):
// as one face per loop (mode 0), a fan of triangles around a new point at
// the mean of the loop's points (1), or triangles by ear clipping in the
// loop's plane (2).  New faces are wound against their neighbours along the
// hole, so a closed result stays outward.  With `smooth` the new faces use
// the records of the faces around the hole, whose normals then take them in;
// otherwise the new faces get copies of those records (uvs kept), so the
// rim is a hard edge and the normals around the hole do not change.
struct FillResult {
    std::vector<std::int32_t> faces;        // the faces appended
    std::vector<std::int32_t> faces_from;   // per new face, the face across its hole's first edge
    std::vector<std::int32_t> records;      // the records appended
    std::vector<std::int64_t> from_start;   // per new record, its first entry below; then the total
    std::vector<std::int32_t> from_record;  // the records each new record is made from
    std::vector<float> from_weight;         // with the weight of each
    std::int64_t loops = 0;                 // holes filled
    std::vector<std::int32_t> shadow;       // the shadow index afterwards
};
// `shadow` is the mesh's shadow index (moved in); the boundary is found
// without numbering every edge.
FillResult fill_holes(Mesh& mesh, std::vector<std::int32_t>&& shadow, int mode,
                      std::int64_t max_sides, bool smooth);

// Joins two closed loops of boundary edges (the positions of their edges,
// in any order) with a band of faces: quads where both loops have an edge
// for the step, and, where one loop has more edges than the other, the
// extra edges spread along it as triangles.  The band runs against the faces
// along both loops, so two holes facing apart join into one closed surface.
// Each point of the first loop is paired with the point of the second
// nearest to it relative to the loops' centres (sampled), then shifted by
// `twist` steps.  With `smooth` the band uses the records of the faces along
// the loops; otherwise it gets copies of them (uvs kept), so the rims are
// hard edges and the normals beside them do not change.  Throws
// std::invalid_argument, naming the edge, for an edge off the boundary, in
// both loops, or not part of one closed loop.
struct BridgeResult {
    std::vector<std::int32_t> faces;         // the band's faces appended
    std::vector<std::int32_t> faces_from;    // per band face, the face along its first loop's edge
    std::vector<std::int32_t> records;       // the records appended
    std::vector<std::int32_t> records_from;  // per appended record, the record it copies
    std::vector<std::int32_t> shadow;        // the shadow index afterwards
};
BridgeResult bridge_loops(Mesh& mesh, SurfaceEdges&& se, const std::int32_t* first,
                          std::size_t first_count, const std::int32_t* second,
                          std::size_t second_count, std::int64_t twist, bool smooth);

// Cuts across the ring through `edge` (see edge_ring): every edge of the
// ring is split at the `count` fractions `at` (ascending, inside (0, 1),
// measured from the ring's first side), every quad of the ring is split
// into count + 1 quads across it, and every other face along a ring edge
// takes the new points into its corners, so the surface stays closed.  The
// new points are made once for each side of the edge whose faces name
// different records there (a seam), each record interpolated (position, uv,
// normal) from that side's two records.  The first quad of each split face
// takes its place; the others are appended.
struct CutResult {
    std::vector<std::int32_t> faces;         // the faces appended
    std::vector<std::int32_t> faces_from;    // per face appended, the face it was cut from
    std::vector<std::int32_t> records;       // the records appended
    std::vector<std::int32_t> records_from;  // two per appended record: the records it lies between
    std::vector<float> weights;              // two per appended record: the weight of each
    std::vector<std::int32_t> shadow;        // the shadow index afterwards
};
CutResult loop_cut(Mesh& mesh, SurfaceEdges&& se, std::int64_t edge, const double* at,
                   std::size_t count);

// Limited dissolve, as Blender's: faces that meet at an edge of two faces
// whose normals part by at most `max_degrees`, and whose faces name the
// same records along it (a uv seam or a hard edge stays), merge into one
// face (the
// outline of the merged faces, each corner keeping the record its face
// named there), and then every point left on exactly two edges that run on
// within `max_degrees` of straight is dropped from the faces around it.  A
// group of faces whose outline is not one loop (a ring of faces around a
// hole) stays as it was, and no face is left with fewer than three corners.
// Regions grow from their flattest edges, and two join only while their
// first faces stay within the limit of each other.
// Merged faces take the place of their first face; the others go, and so
// does every record that no face names afterwards.
struct DissolveResult {
    std::vector<std::int32_t> face_map;    // old face -> new position, or -1 when merged away
    std::vector<std::int32_t> vertex_map;  // old record -> new position, or -1 when gone
    std::vector<std::int32_t> source;      // per face of the result, its first old face
};
DissolveResult limited_dissolve(Mesh& mesh, SurfaceEdges&& se, double max_degrees);

// The connected pieces of the surface: faces that share a point are in one
// piece.  Returns the piece of every face, numbered in order of each
// piece's first face; faces without corners are pieces of their own.
std::vector<std::int32_t> face_pieces(const Mesh& mesh, const std::vector<std::int32_t>& shadow,
                                      std::int32_t* count);

// The pieces as meshes of their own (named like `mesh`): each piece's faces
// in order, and the records they name in order of their positions.
// `face_from` and `record_from` receive, per piece, the old positions.
std::vector<Mesh> split_pieces(const Mesh& mesh, const std::vector<std::int32_t>& pieces,
                               std::int32_t count,
                               std::vector<std::vector<std::int32_t>>& face_from,
                               std::vector<std::vector<std::int32_t>>& record_from);

}  // namespace Quarvel::Core
