#pragma once
// The plain arrays that file readers produce and writers consume: a polygon
// soup with optional per-vertex normals and texture coordinates and a list of
// named objects, and a view of what a writer reads, which may be the records
// of a Core::Mesh.  Nothing here knows about Python.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarvel/core/mesh.h"

namespace Quarvel::Exchange {

struct MeshData {
    // One named object: faces [first_face, next object's first_face), and
    // the vertices that the file gave from first_vertex up to the next
    // object's first_vertex (plus any other vertex its faces name).
    struct Object {
        std::string name;
        std::int64_t first_face = 0;
        std::int64_t first_vertex = 0;
    };

    std::vector<float> positions;          // 3 per vertex
    std::vector<float> normals;            // empty, or 3 per vertex (NaN: none given)
    std::vector<float> uvs;                // empty, or 2 per vertex
    std::vector<float> colors;             // empty, or 4 per vertex: RGBA in [0, 1]
    std::vector<std::int32_t> indices;     // face corners, flat, in winding order
    std::vector<std::int64_t> offsets{0};  // face f is indices[offsets[f], offsets[f + 1])
    std::vector<Object> objects;           // empty: one unnamed object
    std::size_t skipped_faces = 0;         // faces of fewer than three corners dropped
    // OBJ's material statements in file order: a library (mtllib) or a
    // material for the faces after it (usemtl), its words after the keyword,
    // and the number of faces read before it.
    struct MaterialStatement {
        bool library = false;
        std::string name;
        std::int64_t first_face = 0;
    };
    std::vector<MaterialStatement> material_statements;
    // What the reader skipped or mended in a file it could read all the same,
    // one message each ("line 3: ..."), for the caller to warn about.
    std::vector<std::string> notes;

    std::size_t vertex_count() const { return positions.size() / 3; }
    std::size_t face_count() const { return offsets.size() - 1; }
};

// A file that cannot be read.  The message starts with the place ("line 12:",
// "byte 345:") and says what is wrong; the caller adds the file's name.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A face entry outside the vertices, met while writing (MeshView::verify).
class EntryOutside : public std::runtime_error {
public:
    EntryOutside(std::size_t f, std::int32_t v)
        : std::runtime_error("face entry outside the vertices"), face(f), vertex(v) {}
    std::size_t face;
    std::int32_t vertex;
};

// Faces that differ from their count, met while writing (MeshView::verify).
class MeshChanged : public std::runtime_error {
public:
    MeshChanged() : std::runtime_error("the mesh changed while it was being written") {}
};

// Read-only view of what a writer needs.  Sizes are in items, not floats:
// vertex i has its position at position(i), and its normal and uv at
// normal(i) and uv(i) when `normals` and `uvs` are not null.  The values lie
// in packed arrays (3, 3 and 2 floats apart, the defaults) or inside a mesh's
// vertex records (a record apart).  Faces come as flat `indices` with
// face_count + 1 `offsets`, or straight from a mesh's `faces`; read them
// through face_size() and face_entries().  Every face entry names an existing
// vertex (the caller checked).  `objects` (may be empty) split the faces as
// in MeshData.
struct MeshView {
    const float* positions = nullptr;
    const float* normals = nullptr;
    const float* uvs = nullptr;
    const float* colors = nullptr;  // 4 per vertex, packed, RGBA in [0, 1]
    std::size_t position_stride = 3, normal_stride = 3, uv_stride = 2;
    std::size_t vertex_count = 0;
    const std::int32_t* indices = nullptr;
    const std::int64_t* offsets = nullptr;
    const Core::Face* faces = nullptr;  // when set, in place of indices and offsets
    std::size_t face_count = 0;
    std::vector<MeshData::Object> objects;
    // When `counted`, the faces of three or more entries, their entries, and
    // whether one has more than 255, as a pass the caller made anyway
    // found them; writers that need them then skip a pass of their own.
    bool counted = false;
    std::size_t polygon_count = 0, polygon_entries = 0;
    bool wide_polygons = false;
    // Set when the entries were checked and counted before, by a pass the
    // mesh may have been changed since: a writer that supports it checks
    // them again as it writes them (throwing EntryOutside) and that the
    // faces are still as counted (throwing MeshChanged).
    bool verify = false;

    const float* position(std::size_t i) const { return positions + i * position_stride; }
    const float* normal(std::size_t i) const { return normals + i * normal_stride; }
    const float* uv(std::size_t i) const { return uvs + i * uv_stride; }
    const float* color(std::size_t i) const { return colors + 4 * i; }
    // Whether the positions are one packed array of 3 * vertex_count floats.
    bool packed_positions() const { return position_stride == 3; }

    std::size_t face_size(std::size_t f) const {
        return faces ? faces[f].indices.size() : std::size_t(offsets[f + 1] - offsets[f]);
    }
    const std::int32_t* face_entries(std::size_t f) const {
        return faces ? faces[f].indices.data() : indices + offsets[f];
    }
    std::size_t entry_count() const {
        if (!faces) return face_count ? std::size_t(offsets[face_count] - offsets[0]) : 0;
        std::size_t n = 0;
        for (std::size_t f = 0; f < face_count; ++f) n += faces[f].indices.size();
        return n;
    }
};

// Where a writer may hand over what it has written so far, so that a large
// file goes out in pieces through a buffer that stays in the cache instead
// of being built whole in memory first.  take() consumes the contents of
// `out`, leaving it empty, and may throw.
class Drain {
public:
    virtual ~Drain() = default;
    virtual void take(std::string& out) = 0;
};

}  // namespace Quarvel::Exchange
