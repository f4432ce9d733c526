#pragma once
// STL, binary and ASCII.  STL stores each triangle with its own copy of its
// three corners; the reader merges corners that are the same point, so that
// the mesh is connected again.

#include <cstddef>
#include <string>
#include <vector>

#include "quarvel/core/exchange/mesh_data.h"
#include "quarvel/core/triangulate.h"

namespace Quarvel::Exchange {

// Reads a binary or ASCII STL file.  Binary when the size is exactly what the
// header's triangle count needs; ASCII when the file starts with `solid` and
// goes on like ASCII STL; otherwise binary again, where fewer than 50 bytes
// after the last triangle are ignored (some writers pad) and a count that the
// file cannot hold is an error.
//
// Corners whose three float coordinates are the same (0.0 and -0.0 alike)
// become one vertex, in order of first appearance; each ASCII solid gets its
// own vertices and one object named after it, and a binary file written by
// this library gets one object named as written.  Facet normals are dropped
// (`normals` stays empty).  An ASCII loop of more than three corners becomes
// one polygon face; one of fewer is dropped and counted in skipped_faces.
MeshData read_stl(const char* data, std::size_t size);

// What read_stl_records gives besides the records.
struct StlRead {
    std::vector<MeshData::Object> objects;
    std::size_t skipped_faces = 0;
};

// Reads the same straight into the vertex records (positions and their
// places; normals are left to the caller) and face records (entries) of
// `mesh`, which must be empty: vertices and faces as read_stl numbers them,
// and no array of the whole mesh in between.
StlRead read_stl_records(const char* data, std::size_t size, Core::Mesh& mesh);

// The triangles of the faces of three or more entries, as Core::triangulate
// gives them, read from packed arrays or from a mesh's records alike.
Core::Triangulation triangles_of(const MeshView& mesh);

// Appends the mesh to `out` as binary or ASCII STL.  Faces are triangulated
// (faces of fewer than three entries are left out); each facet normal is the
// triangle's unit normal, or zero for a triangle without area.  A binary file
// carries "quarvel " and the first object's name in its header; an ASCII file
// has one solid per object when there are several.
void write_stl(const MeshView& mesh, std::string& out, bool binary);

}  // namespace Quarvel::Exchange
