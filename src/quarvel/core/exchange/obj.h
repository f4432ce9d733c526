#pragma once
// Wavefront OBJ: reading a file held in memory into MeshData, and writing a
// MeshView as OBJ text.  Byte-based: names are returned and written as raw
// bytes; nothing here knows about Python or about Core::Mesh.
//
// Reading
//   Statements read: `v x y z [more numbers]` (a fourth, w, is ignored; six
//   or seven give a colour, `v x y z r g b [a]`, floats in [0, 1]: once one
//   vertex has a colour, `colors` holds one per vertex, opaque white where
//   none was given, copies taking their vertex's),
//   `vt u [v [w]]`, `vn x y z`, `f`, `p` (one 1-entry face per entry), `l` (a
//   polyline of k entries becomes k - 1 two-entry faces) and `o name`.  Every
//   other statement (g, s, usemtl, mtllib, vp, unknown keywords) is skipped
//   unread, whatever bytes it holds.  Corners are `v`, `v/vt`, `v//vn` or
//   `v/vt/vn` (a trailing `/` is accepted), mixed freely.
//
//   Lines: LF, CRLF or a lone CR end a line; a UTF-8 byte-order mark at the
//   start is skipped; blanks are spaces, tabs, \v and \f, in any number.  `#`
//   starts a comment anywhere, also inside an `o` name; the comment runs to
//   the end of the physical line.  A backslash that ends a line (trailing
//   blanks after it allowed), outside a comment, joins the next physical line
//   with a blank between them.  Errors give the physical line (1-based) on
//   which the statement starts.
//
//   Indices: positive ones may name items defined later in the file (checked
//   against the final counts); negative ones count back from the items
//   defined before the line (-1: the last one), separately for v, vt, vn.
//
//   Vertices: `v` number k becomes output vertex k.  Each output vertex has
//   at most one texture coordinate and one normal, taken from the corners
//   that name it; two corners "agree" when the values they name are
//   bitwise equal (so repeated identical `vn` lines do not split), and a
//   corner that names no vt (or no vn) agrees with anything and takes what
//   the vertex has.  A corner that disagrees with the vertex (and with each
//   copy of it made so far) gets a new copy of it, appended after all file
//   vertices in order of first use.  So a file whose corners agree keeps its
//   vertices exactly; a flat-shaded cube (8 v, 6 vn) becomes 24 vertices.
//   `normals` is empty when no kept corner names a vn, else NaN for vertices
//   that got none; `uvs` is empty when no kept corner names a vt, else (0, 0)
//   for vertices that got none.
//
//   Objects: empty when the file has no `o`; otherwise one per `o` (the name:
//   the rest of the line up to any `#`, with outer blanks trimmed), preceded
//   by an unnamed object at 0/0 when faces come before the first `o`.
//
//   Errors (FileError, "line N: ..."): a corner naming a missing v, vt or vn
//   (saying which), index 0, a non-integer index, a `v` or `vn` with fewer
//   than 3 numbers, a `vt` with none, a non-number in any of them, more than
//   2^31 - 1 vertices.  An `f` with fewer than 3 corners is dropped and
//   counted in skipped_faces; a `p` or `l` without entries is ignored.
//
// Writing
//   `# written by quarvel`, then per object: `o name` (only for a non-empty
//   name of a non-empty `objects`), its vertices as `v` (`v x y z r g b`
//   with colours, and a fourth component when some alpha of the object's
//   vertices is not 1), then `vt` (when uvs
//   are given), then `vn` (when normals are given), then its faces as
//   `f 1/1/1` (or `1//1`, `1/1`, `1` as the arrays present), 1-entry faces as
//   `p`, 2-entry faces as `l`, their corners in the same form; faces without
//   entries are not written.
//   Vertices before the first object's first_vertex and faces before its
//   first_face come first, under no `o`.  Name bytes that the reader would
//   not give back are written as `_`: control characters (CR, LF, tab, ...,
//   DEL), `#`, leading and trailing spaces, and a trailing backslash.  Floats
//   are written in their shortest form that reads back bit-identical.
//   Reading the output back gives the same arrays, except: normals and uvs
//   of vertices that no face names (NaN / 0), 0-entry faces, and objects
//   with an empty name (merged into the one before).

#include <cstddef>
#include <string>

#include "quarvel/core/exchange/mesh_data.h"

namespace Quarvel::Exchange {

// Reads an OBJ file held in memory.  Throws FileError for a broken file.
MeshData read_obj(const char* data, std::size_t size);

// Appends an OBJ file for `mesh` to `out`; with a `drain`, hands it to the
// drain about a megabyte at a time, and `out` ends empty.
void write_obj(const MeshView& mesh, std::string& out, Drain* drain = nullptr);

}  // namespace Quarvel::Exchange
