#pragma once
// Stanford polygon files (PLY).
//
// Reading takes ASCII and binary files of either byte order: the vertex
// element's x, y, z (any numeric type), nx, ny, nz and texture coordinates
// (s/t, u/v, texture_u/texture_v or texture_s/texture_t), the face element's
// vertex_indices (or vertex_index) lists, and tristrips (restart at -1),
// which become triangles after the faces.  Every other element and property
// is skipped, and so is a header line of free text where a keyword belongs
// (with a note).  A header line "comment name <rest>" names the one object.
//
// Writing gives binary little-endian or ASCII files with float x, y, z,
// optional nx, ny, nz and s, t, and faces of three or more corners.

#include <cstddef>
#include <string>

#include "quarvel/core/exchange/mesh_data.h"

namespace Quarvel::Exchange {

// Reads a PLY file held in memory.  Throws FileError when the file is
// malformed, ends early or has a face entry that names no vertex.
MeshData read_ply(const char* data, std::size_t size);

// Appends a PLY file for `mesh` to `out`: binary little-endian, or ASCII.
// With a `drain`, the file is handed to it a piece of about a megabyte at a
// time; `out` ends empty.
void write_ply(const MeshView& mesh, std::string& out, bool binary, Drain* drain = nullptr);

}  // namespace Quarvel::Exchange
