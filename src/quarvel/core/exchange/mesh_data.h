#pragma once
// The plain arrays that file readers produce and writers consume: a polygon
// soup with optional per-vertex normals and texture coordinates and a list of
// named objects.  Nothing here knows about Python or about Core::Mesh.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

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
    std::vector<std::int32_t> indices;     // face corners, flat, in winding order
    std::vector<std::int64_t> offsets{0};  // face f is indices[offsets[f], offsets[f + 1])
    std::vector<Object> objects;           // empty: one unnamed object
    std::size_t skipped_faces = 0;         // faces of fewer than three corners dropped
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

// Read-only view of what a writer needs.  Sizes are in items, not floats:
// `positions` holds 3 * vertex_count floats, `normals` and `uvs` are null or
// hold 3 * vertex_count and 2 * vertex_count floats; `offsets` holds
// face_count + 1 values.  Every face entry names an existing vertex (the
// caller checked).  `objects` (may be empty) split the faces as in MeshData.
struct MeshView {
    const float* positions = nullptr;
    const float* normals = nullptr;
    const float* uvs = nullptr;
    std::size_t vertex_count = 0;
    const std::int32_t* indices = nullptr;
    const std::int64_t* offsets = nullptr;
    std::size_t face_count = 0;
    std::vector<MeshData::Object> objects;
};

}  // namespace Quarvel::Exchange
