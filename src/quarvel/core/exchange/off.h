#pragma once
// OFF (Object File Format), the ASCII form: a keyword, the counts of
// vertices, faces and edges, one vertex per line, then one face per line as
// its corner count and its corners.

#include <cstddef>
#include <string>

#include "quarvel/core/exchange/mesh_data.h"

namespace Quarvel::Exchange {

// Reads an ASCII OFF file.  The keyword is OFF with any of the prefixes ST,
// C, N in that order (NOFF, COFF, STOFF, STCNOFF ...); `#` starts a comment
// anywhere; the counts may follow the keyword on its line or come on the
// next one, and may even be glued to it ("OFF8 6 0"), as some collections
// have them.  Per vertex: x y z, then the normal (N), a colour (C: three or
// four values; one colour map index is ignored), and s t (ST), which become
// `normals`, `colors` and `uvs`.  Colours are bytes when every colour value
// of the file is a whole number and some pass 1, else floats in [0, 1]; a
// vertex without a colour is opaque white.
// Per face: the corner count and the corners, which may go on over the next
// lines; what follows on the last line (a colour) is ignored, and so is
// anything after the last face.  Faces of fewer than three corners are
// dropped and counted in skipped_faces.  Binary OFF and OFF of other than
// three dimensions (4OFF, nOFF) are refused.
MeshData read_off(const char* data, std::size_t size);

// Appends the mesh to `out` as OFF: with an ST, a C and an N prefix when it
// has texture coordinates, colours (written as four bytes) and normals
// (STCNOFF, COFF, NOFF, OFF ...), the edge count 0, and every face of three
// or more entries.  With a `drain`, the file is handed to it a piece of
// about a megabyte at a time; `out` ends empty.
void write_off(const MeshView& mesh, std::string& out, Drain* drain = nullptr);

}  // namespace Quarvel::Exchange
