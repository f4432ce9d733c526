#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarvel/core/buffer.h"
#include "quarvel/core/index_list.h"
#include "quarvel/math/vector3.h"

namespace Quarvel::Core {

using Vector3f = Math::Vector3<float>;

struct Vertex {
    Vector3f position;
    Vector3f normal;
    Vector3f uv;    // carried along with the vertex, never computed
    int index = 0;  // position in the mesh's vertex sequence when appended
};

struct Face {
    IndexList indices;  // corners in winding order, as vertex positions
    Vector3f normal;
};

// A named polygon mesh.  Face entries name vertices by their position in
// `vertices` and are never checked when stored; every operation that reads
// vertices through them checks them first and throws std::out_of_range,
// before changing anything, when one lies outside the vertex sequence.
//
// Operations that run out of memory throw std::bad_alloc; counts that would
// leave the 32-bit index range throw std::length_error.  Both come before any
// change except where a comment says otherwise.
struct Mesh {
    using VertexSequence = std::vector<Vertex, BufferAllocator<Vertex>>;
    using FaceSequence = std::vector<Face, BufferAllocator<Face>>;

    static constexpr std::int64_t max_count = INT32_MAX;

    std::string name;
    VertexSequence vertices;
    FaceSequence faces;
    // Advanced whenever the records may be renumbered (clear), so that a
    // handle to a record by position can tell that its record is gone.
    std::uint64_t generation = 0;
    // Live zero-copy views of the vertex records handed out by the Python
    // package; while there are any, nothing may move or free the records.
    int exports = 0;

    explicit Mesh(const std::string& name);

    // Appends a vertex with zero normal and uv; its index is its position.
    void add_vertex(const Vector3f& position);

    // Appends a copy of `v` whose index is its position in the sequence:
    // every vertex the library appends goes through here, so that rule is
    // written once.
    Vertex& append_vertex(Vertex v) {
        v.index = static_cast<int>(vertices.size());
        vertices.push_back(v);
        return vertices.back();
    }

    // Appends a face with a copy of `indices` and a zero normal.
    void add_face(const std::vector<int>& indices);
    void add_face(const int* indices, std::size_t count);

    // Recomputes every face normal (of faces with three or more entries,
    // from their first three corners) and every vertex normal (the
    // normalised sum of the normals of the faces that name it, once per
    // occurrence, summed in face order).
    void calculate_normals();

    // Removes all faces and vertices and keeps the name and the capacity,
    // so rebuilding a mesh of the same size does not reallocate.
    void clear();

    int vertex_count() const { return static_cast<int>(vertices.size()); }
    int face_count() const { return static_cast<int>(faces.size()); }

    // Whole-mesh transforms.  `translate` and `scale` leave normals as they
    // are; the rotations (radians, right-handed) recompute them.
    void translate(const Vector3f& offset);
    void scale(const Vector3f& factors);
    void rotate_x(float angle);
    void rotate_y(float angle);
    void rotate_z(float angle);

    // Single-face edits.  A face_index outside the face sequence is a silent
    // no-op.  Each entry of the face acts once, duplicates included.
    void translate_face(int face_index, const Vector3f& offset);
    void scale_face(int face_index, float factor);

    // Pushes a face out along its stored normal by `distance`, appending one
    // vertex per entry and one side quad per edge; the face becomes the cap.
    void extrude_face(int face_index, float distance);

    // Appends copies of `other`'s vertices (moved by `offset`) and faces
    // (renumbered).  `other` may be this mesh.
    void join(const Mesh& other, const Vector3f& offset);

private:
    void rotate(float angle, int axis);
};

}  // namespace Quarvel::Core
