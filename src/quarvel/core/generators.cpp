/*
 * Builds the basic solids and the flat grid as indexed meshes. Every shape takes the same path:
 * vertex and face totals are worked out in 64 bits, start checks them and reserves space,
 * put_vertex fills in positions, put_face adds corner lists, and the normals are computed last.
 * Vertices must come before faces, because the outward style reads their positions to reorder
 * corners. The index formulas in the face loops depend on the exact order in which the vertices
 * were put. The overloads without a Style pass a default one, which leaves corner lists as written
 * and texture coordinates at zero.
 */
#include "quarvel/core/generators.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarvel/core/normals_lag.h"
#include "quarvel/core/winding.h"

namespace Quarvel::Core {

namespace {

// Rounded to float, both constants lie slightly above the true values, so sin(pi) is about -8.7e-8
// and sin(two_pi) about 1.7e-7. A sphere's last ring and a repeated seam therefore meet the pole
// or the first column only to within rounding, not bit for bit.
constexpr float pi = 3.14159274f;
constexpr float two_pi = 6.28318548f;

// Refuses totals outside the index range before anything is allocated, then
// reserves the sizes (with room to grow in `style`), so a hopeless request
// fails at once.
std::unique_ptr<Mesh> start(const char* name, const char* generator, std::int64_t vertex_total,
                            std::int64_t face_total, const std::string& counts, Style style) {
    if (vertex_total > Mesh::max_count || face_total > Mesh::max_count) {
        // The vertex total is reported first, the face total only when the vertices fit. A
        // cylinder can get there, as each segment adds 3 faces but only 2 vertices.
        const bool vertices_over = vertex_total > Mesh::max_count;
        throw std::length_error(std::string(generator) + ": " + counts + " gives " +
                                std::to_string(vertices_over ? vertex_total : face_total) +
                                (vertices_over ? " vertices" : " faces") +
                                ", more than the limit of " + std::to_string(Mesh::max_count));
    }
    auto mesh = std::make_unique<Mesh>(name);
    // The callers clamp negative counts to totals of 0; a negative total would turn into a huge
    // reservation here.
    const auto nv = static_cast<std::size_t>(vertex_total);
    const auto nf = static_cast<std::size_t>(face_total);
    if (style.room) {
        reserve_with_room(mesh->vertices, nv);
        reserve_with_room(mesh->faces, nf);
    } else {
        mesh->vertices.reserve(nv);
        mesh->faces.reserve(nf);
    }
    return mesh;
}

inline void put_vertex(Mesh& mesh, float x, float y, float z, float u = 0.0f, float v = 0.0f) {
    Vertex vertex;
    vertex.position = Vector3f(x, y, z);
    vertex.uv = Vector3f(u, v, 0.0f);
    mesh.append_vertex(vertex);
}

// Appends a face.  In the outward style a face that the default layout winds
// inwards (`inward`) is turned over, and every face starts at three corners
// that lie apart.
inline void put_face(Mesh& mesh, std::initializer_list<int> indices, Style style = {},
                     bool inward = true) {
    Face f;
    f.indices = indices;
    // Both helpers read mesh.vertices, so the corners must already be in the mesh. Without
    // style.outward the `inward` flag has no effect. Its default of true suits the sphere,
    // cylinder, cone and torus, whose faces are all listed inwards.
    if (style.outward) {
        if (inward)
            turn_over(f.indices, mesh.vertices.data());
        else
            start_apart(f.indices, mesh.vertices.data());
    }
    mesh.faces.push_back(std::move(f));
}

// Sine and cosine of k * step for k = 0 ... count - 1, with k = 0 exactly at
// angle 0 whatever the step is.
void angle_table(int count, float step, std::vector<float>& s, std::vector<float>& c) {
    s.resize(static_cast<std::size_t>(count));
    c.resize(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        // With zero segments the step is infinite, and 0 * infinity would be NaN; pinning the
        // first entry gives sine 0 and cosine 1. Multiplying k by the step, rather than adding it
        // up, keeps rounding errors from piling up along the table.
        const float angle = k == 0 ? 0.0f : static_cast<float>(k) * step;
        sincosf(angle, &s[k], &c[k]);
    }
}

// Quads [a, a + w, a + w + 1, a + 1] over a grid of `rows` x `cols` cells
// whose rows are `w` = cols + 1 vertices wide; `inward` says whether that
// winding faces inwards, for the outward style.
void grid_faces(Mesh& mesh, int rows, int cols, Style style = {}, bool inward = true) {
    const int w = cols + 1;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            // With cols = 2 a row is 3 vertices wide, so the cell i = 1, j = 1 starts at a = 4 and
            // becomes {4, 7, 8, 5}.
            const int a = i * w + j;
            put_face(mesh, {a, a + w, a + w + 1, a + 1}, style, inward);
        }
    }
}

// k / count as a texture coordinate, or 0 without uvs.
inline float ratio(bool on, int k, int count) {
    // A count of 0 still leaves one vertex in that direction, where 0 / 0 would give NaN.
    return on && count > 0 ? static_cast<float>(k) / static_cast<float>(count) : 0.0f;
}

std::string pair(const char* a, std::int64_t x, const char* b, std::int64_t y) {
    return std::string(a) + " " + std::to_string(x) + ", " + b + " " + std::to_string(y);
}

}  // namespace

std::unique_ptr<Mesh> create_cube(float size) { return create_cube(size, Style{}); }

std::unique_ptr<Mesh> create_cube(float size, Style style) {
    auto mesh = start("Cube", "create_cube", 8, 6, "", style);
    const float h = size * 0.5f;
    // Corner k + 4 lies straight across from corner k in z, which is how the side faces pair them,
    // as in {0, 3, 7, 4}.
    const float corners[8][3] = {
        {-h, -h, -h},  //
        {h, -h, -h},   //
        {h, h, -h},    //
        {-h, h, -h},   //
        {-h, -h, h},   //
        {h, -h, h},    //
        {h, h, h},     //
        {-h, h, h},    //
    };
    for (const auto& p : corners) put_vertex(*mesh, p[0], p[1], p[2]);
    // -z, +z, -x, +x, -y, +y; the default layout winds -z, -x and +y inwards
    put_face(*mesh, {0, 1, 2, 3}, style, true);
    put_face(*mesh, {4, 5, 6, 7}, style, false);
    put_face(*mesh, {0, 3, 7, 4}, style, true);
    put_face(*mesh, {1, 2, 6, 5}, style, false);
    put_face(*mesh, {0, 1, 5, 4}, style, false);
    put_face(*mesh, {3, 2, 6, 7}, style, true);
    // Needs the finished positions and faces, so it stays the last step of each generator.
    detail::calculate_normals_unchecked(*mesh);
    return mesh;
}

std::unique_ptr<Mesh> create_plane(float size, int subdivisions) {
    return create_plane(size, subdivisions, Style{});
}

std::unique_ptr<Mesh> create_plane(float size, int subdivisions, Style style) {
    // Widened before the arithmetic: 50000 subdivisions give 50001 * 50001 = 2500100001 vertices,
    // too many for a 32-bit int to hold.
    const std::int64_t n = subdivisions;
    // Negative counts are caught before multiplying, since -3 would otherwise give (-2) * (-2) = 4
    // vertices and 9 faces. They yield an empty mesh instead.
    const std::int64_t nv = n < 0 ? 0 : (n + 1) * (n + 1);
    const std::int64_t nf = n < 0 ? 0 : n * n;
    auto mesh = start("Plane", "create_plane", nv, nf, "subdivisions " + std::to_string(n), style);
    if (n >= 0) {
        const float half = size * 0.5f;
        const float step = size / static_cast<float>(subdivisions);
        for (int i = 0; i <= subdivisions; ++i) {
            const float z = static_cast<float>(i) * step - half;
            for (int j = 0; j <= subdivisions; ++j) {
                // v is 1 on the first row, at z = -half, and falls to 0 on the last. The
                // subtraction is made only with uvs on, because 1 - 0 would otherwise leave v at 1
                // where the default layout has 0.
                put_vertex(*mesh, static_cast<float>(j) * step - half, 0.0f, z,
                           ratio(style.uvs, j, subdivisions),
                           style.uvs ? 1.0f - ratio(true, i, subdivisions) : 0.0f);
            }
        }
        grid_faces(*mesh, subdivisions, subdivisions, style, false);  // already faces +y
    }
    detail::calculate_normals_unchecked(*mesh);
    return mesh;
}

std::unique_ptr<Mesh> create_sphere(float radius, int segments, int rings) {
    return create_sphere(radius, segments, rings, Style{});
}

std::unique_ptr<Mesh> create_sphere(float radius, int segments, int rings, Style style) {
    const std::int64_t S = segments, R = rings;
    // Zero segments or rings still leave a single column or ring of vertices, so only negative
    // counts give none, while faces need both counts above zero.
    const std::int64_t nv = (R < 0 || S < 0) ? 0 : (R + 1) * (S + 1);
    const std::int64_t nf = (R <= 0 || S <= 0) ? 0 : R * S;
    auto mesh = start("Sphere", "create_sphere", nv, nf, pair("segments", S, "rings", R), style);
    if (nv > 0) {
        const float d_phi = pi / static_cast<float>(rings);
        const float d_theta = two_pi / static_cast<float>(segments);
        std::vector<float> sin_t, cos_t;
        // One entry more than there are segments, so that the seam column has its own vertices and
        // can carry u = 0 where the first column carries u = 1.
        angle_table(segments + 1, d_theta, sin_t, cos_t);
        for (int i = 0; i <= rings; ++i) {
            // i = 0 stays i * d_phi: with rings = 0 that is NaN, and so are
            // the vertices of the one ring.
            const float phi = static_cast<float>(i) * d_phi;
            float s, c;
            sincosf(phi, &s, &c);
            const float rho = radius * s;
            const float y = radius * c;
            // u runs east seen from outside (against the angle, which turns
            // from +x to +z), v from the south pole up
            const float v = style.uvs ? 1.0f - ratio(true, i, rings) : 0.0f;
            for (int j = 0; j <= segments; ++j) {
                put_vertex(*mesh, rho * cos_t[j], y, rho * sin_t[j],
                           style.uvs ? 1.0f - ratio(true, j, segments) : 0.0f, v);
            }
        }
        // In the last row of quads a + w and a + w + 1 both sit at the south pole, so the first
        // three corners of the default lists span almost no area; the outward style reorders them.
        if (nf > 0) grid_faces(*mesh, rings, segments, style);
    }
    detail::calculate_normals_unchecked(*mesh);
    return mesh;
}

std::unique_ptr<Mesh> create_cylinder(float radius, float height, int segments) {
    return create_cylinder(radius, height, segments, Style{});
}

std::unique_ptr<Mesh> create_cylinder(float radius, float height, int segments, Style style) {
    const std::int64_t S = segments;
    // The two cap centres are made even without segments. Each segment adds a bottom and a top
    // vertex, one side quad and two cap triangles.
    const std::int64_t nv = 2 + (S > 0 ? 2 * S : 0);
    const std::int64_t nf = S > 0 ? 3 * S : 0;
    auto mesh =
        start("Cylinder", "create_cylinder", nv, nf, "segments " + std::to_string(S), style);
    const float h = height * 0.5f;
    const float mid = style.uvs ? 0.5f : 0.0f;
    const float top = style.uvs ? 1.0f : 0.0f;
    // The cap triangles below refer to the bottom centre as vertex 0 and the top centre as vertex
    // 1, so these two must be put first.
    put_vertex(*mesh, 0.0f, -h, 0.0f, mid, 0.0f);
    put_vertex(*mesh, 0.0f, h, 0.0f, mid, top);
    if (segments > 0) {
        std::vector<float> s, c;
        angle_table(segments, two_pi / static_cast<float>(segments), s, c);
        for (int i = 0; i < segments; ++i) {
            // The seam is shared here, not repeated: with 4 segments u takes 1, 0.75, 0.5 and
            // 0.25.
            const float u = style.uvs ? 1.0f - ratio(true, i, segments) : 0.0f;
            put_vertex(*mesh, radius * c[i], -h, radius * s[i], u, 0.0f);
            put_vertex(*mesh, radius * c[i], h, radius * s[i], u, top);
        }
        for (int i = 0; i < segments; ++i) {
            // The modulo closes the ring. With 4 segments, i = 3 wraps to k = 0, so bi = 8, ti =
            // 9, bk = 2, tk = 3 and the last quad is {8, 2, 3, 9}.
            const int k = (i + 1) % segments;
            const int bi = 2 + 2 * i, ti = bi + 1, bk = 2 + 2 * k, tk = bk + 1;
            put_face(*mesh, {bi, bk, tk, ti}, style);
            put_face(*mesh, {0, bk, bi}, style);
            put_face(*mesh, {1, ti, tk}, style);
        }
    }
    detail::calculate_normals_unchecked(*mesh);
    return mesh;
}

std::unique_ptr<Mesh> create_cone(float radius, float height, int segments) {
    return create_cone(radius, height, segments, Style{});
}

std::unique_ptr<Mesh> create_cone(float radius, float height, int segments, Style style) {
    const std::int64_t S = segments;
    const std::int64_t nv = 2 + (S > 0 ? S : 0);
    const std::int64_t nf = S > 0 ? 2 * S : 0;
    auto mesh = start("Cone", "create_cone", nv, nf, "segments " + std::to_string(S), style);
    const float h = height * 0.5f;
    const float mid = style.uvs ? 0.5f : 0.0f;
    put_vertex(*mesh, 0.0f, -h, 0.0f, mid, 0.0f);
    // The apex is one vertex shared by all side triangles, so it can hold only one u, the middle
    // of the range.
    put_vertex(*mesh, 0.0f, h, 0.0f, mid, style.uvs ? 1.0f : 0.0f);
    if (segments > 0) {
        std::vector<float> s, c;
        angle_table(segments, two_pi / static_cast<float>(segments), s, c);
        for (int i = 0; i < segments; ++i) {
            put_vertex(*mesh, radius * c[i], -h, radius * s[i],
                       style.uvs ? 1.0f - ratio(true, i, segments) : 0.0f, 0.0f);
        }
        for (int i = 0; i < segments; ++i) {
            const int k = (i + 1) % segments;
            // Ring vertices follow the base centre 0 and the apex 1, one per segment: with 4
            // segments, i = 3 gives bi = 5, bk = 2 and the side triangle {5, 2, 1}.
            const int bi = 2 + i, bk = 2 + k;
            put_face(*mesh, {bi, bk, 1}, style);
            put_face(*mesh, {0, bk, bi}, style);
        }
    }
    detail::calculate_normals_unchecked(*mesh);
    return mesh;
}

std::unique_ptr<Mesh> create_torus(float main_radius, float tube_radius, int main_segments,
                                   int tube_segments) {
    return create_torus(main_radius, tube_radius, main_segments, tube_segments, Style{});
}

std::unique_ptr<Mesh> create_torus(float main_radius, float tube_radius, int main_segments,
                                   int tube_segments, Style style) {
    const std::int64_t M = main_segments, T = tube_segments;
    const std::int64_t nv = (M < 0 || T < 0) ? 0 : (M + 1) * (T + 1);
    const std::int64_t nf = (M <= 0 || T <= 0) ? 0 : M * T;
    auto mesh =
        start("Torus", "create_torus", nv, nf, pair("main_segments", M, "tube_segments", T), style);
    if (nv > 0) {
        std::vector<float> sin_u, cos_u, sin_v, cos_v;
        // Both tables have one extra entry, so the repeated last ring and tube step can hold u = 1
        // and v = 0 where the first ones hold u = 0 and v = 1.
        angle_table(main_segments + 1, two_pi / static_cast<float>(main_segments), sin_u, cos_u);
        angle_table(tube_segments + 1, two_pi / static_cast<float>(tube_segments), sin_v, cos_v);
        for (int i = 0; i <= main_segments; ++i) {
            for (int j = 0; j <= tube_segments; ++j) {
                // Distance from the y axis: with radii 1 and 0.4 it runs from 1.4 on the outer rim
                // to 0.6 on the inner one.
                const float w = main_radius + tube_radius * cos_v[j];
                // Only v runs against its angle. Where both angles are 0, u grows along +z and v
                // along -y, whose cross product points outwards along +x, so a texture is not
                // mirrored seen from outside.
                put_vertex(*mesh, w * cos_u[i], tube_radius * sin_v[j], w * sin_u[i],
                           ratio(style.uvs, i, main_segments),
                           style.uvs ? 1.0f - ratio(true, j, tube_segments) : 0.0f);
            }
        }
        if (nf > 0) grid_faces(*mesh, main_segments, tube_segments, style);
    }
    detail::calculate_normals_unchecked(*mesh);
    return mesh;
}

}  // namespace Quarvel::Core
