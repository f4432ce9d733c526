/*
 * Builds the basic solids (box, sphere, cylinder, cone, torus) record by record, and takes the
 * flat grid from create_plane. The solids take one path: check the counts, set up a Builder with
 * the exact totals, append vertices in a fixed order, append faces whose entries are computed from
 * that order, then call done, which sets the normals and hands over the mesh. A point gets several
 * records where its uv or its smooth part differs, so closing a surface relies on those records
 * having identical coordinates. The index that joins them is also given to the caller when a
 * `shadow` pointer is passed.
 */
#include "quarvel/core/primitives.h"

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarvel/core/generators.h"
#include "quarvel/core/surface.h"

namespace Quarvel::Core {

namespace {

constexpr float pi = 3.14159274f;
constexpr float two_pi = 6.28318548f;

// A shape under construction: its records, each with the smooth part it
// belongs to, so that the normals come out smooth within a part and hard
// between parts.
struct Builder {
    std::unique_ptr<Mesh> mesh;
    // Runs parallel to mesh->vertices: part[r] belongs to record r. Vertices must therefore be
    // added through vertex or copy, since done indexes this by record position.
    std::vector<std::int32_t> part;

    // The totals arrive as 64-bit values so that products such as (M + 1) * (T + 1) are formed
    // without wrapping at 32 bits, and they are checked before anything is allocated.
    Builder(const char* name, const char* what, std::int64_t vertices, std::int64_t faces) {
        if (vertices > Mesh::max_count || faces > Mesh::max_count)
            throw std::length_error(std::string(what) + ": " + std::to_string(vertices) +
                                    " vertices and " + std::to_string(faces) +
                                    " faces are more than the limit of " +
                                    std::to_string(Mesh::max_count));
        mesh = std::make_unique<Mesh>(name);
        reserve_with_room(mesh->vertices, static_cast<std::size_t>(vertices));
        reserve_with_room(mesh->faces, static_cast<std::size_t>(faces));
        part.reserve(static_cast<std::size_t>(vertices));
    }

    int vertex(float x, float y, float z, float u, float v, std::int32_t smooth_part = 0) {
        Vertex r;
        r.position = Vector3f(x, y, z);
        r.uv = Vector3f(u, v, 0.0f);
        mesh->append_vertex(r);
        part.push_back(smooth_part);
        return mesh->vertex_count() - 1;
    }

    // Takes the coordinates from the stored record instead of computing them again, so both
    // records lie at exactly the same position and count as one point.
    int copy(int of, float u, float v, std::int32_t smooth_part = 0) {
        const Vector3f p = mesh->vertices[of].position;
        return vertex(p.x, p.y, p.z, u, v, smooth_part);
    }

    // Corner order fixes the winding, and the normal is left for done to compute. Entries are not
    // checked here, so callers must pass positions of records they append.
    void face(std::initializer_list<int> corners) { mesh->faces.emplace_back().indices = corners; }

    // Copies of a point in one part share their normal.
    std::unique_ptr<Mesh> done(std::vector<std::int32_t>* shadow_out) {
        // Groups records by position first; the loop below then splits each group by part. In a
        // box with non-zero sides, records 0, 13 and 17 are one corner in parts 1, 4 and 5: all
        // have shadow 0, but their classes become 0, 13 and 17, so the corner keeps three separate
        // normals.
        std::vector<std::int32_t> shadow = shadow_index(*mesh);
        std::vector<std::int32_t> classes(shadow.size());
        std::unordered_map<std::uint64_t, std::int32_t> first;
        for (std::size_t r = 0; r < shadow.size(); ++r) {
            if (part[r] == part[shadow[r]]) {  // the point's first record is of this part too
                classes[r] = shadow[r];
                continue;
            }
            // Point in the high half and part in the low half, so two records share a key only
            // when both agree. emplace keeps the entry already there, which makes the lowest
            // record of the pair its class.
            const std::uint64_t key =
                (std::uint64_t(std::uint32_t(shadow[r])) << 32) | std::uint32_t(part[r]);
            classes[r] = first.emplace(key, static_cast<std::int32_t>(r)).first->second;
        }
        calculate_normals_by_class(*mesh, classes);
        if (shadow_out) *shadow_out = std::move(shadow);
        // The mesh is a member, so it needs the explicit move. The builder holds no mesh
        // afterwards, so done can be called once only.
        return std::move(mesh);
    }
};

// Called before any Builder or circle, so too small a count ends in a message such as
// "create_sphere: segments must be at least 3, got 2" and never reaches a division or a
// reservation.
void at_least(const char* what, const char* name, int value, int least) {
    if (value < least)
        throw std::invalid_argument(std::string(what) + ": " + name + " must be at least " +
                                    std::to_string(least) + ", got " + std::to_string(value));
}

// Sine and cosine of k * 2 pi / count for k = 0 ... count - 1, exact at 0.
void circle(int count, std::vector<float>& s, std::vector<float>& c) {
    s.resize(static_cast<std::size_t>(count));
    c.resize(static_cast<std::size_t>(count));
    // There is no entry for k = count. Callers closing a loop wrap back to entry 0, because the
    // sine of a float 2 pi is not exactly 0 and the last column would miss the first.
    const float step = two_pi / static_cast<float>(count);
    for (int k = 0; k < count; ++k) {
        const float angle = k == 0 ? 0.0f : static_cast<float>(k) * step;
        sincosf(angle, &s[k], &c[k]);
    }
}

inline float fraction(int k, int count) {
    return static_cast<float>(k) / static_cast<float>(count);
}

}  // namespace

std::unique_ptr<Mesh> make_box(float sx, float sy, float sz, std::vector<std::int32_t>* shadow) {
    // Eight corners with three records each, one per adjoining face. Giving each face its own
    // part, f + 1, keeps the box's edges hard.
    Builder b("Cube", "create_cube", 24, 6);
    const float x = sx * 0.5f, y = sy * 0.5f, z = sz * 0.5f;
    // Each face's corners counter-clockwise seen from outside, starting at
    // the corner that gets uv (0, 0).
    const float faces[6][4][3] = {
        {{x, -y, -z}, {-x, -y, -z}, {-x, y, -z}, {x, y, -z}},  // -z
        {{-x, -y, z}, {x, -y, z}, {x, y, z}, {-x, y, z}},      // +z
        {{-x, -y, -z}, {-x, -y, z}, {-x, y, z}, {-x, y, -z}},  // -x
        {{x, -y, z}, {x, -y, -z}, {x, y, -z}, {x, y, z}},      // +x
        {{-x, -y, -z}, {x, -y, -z}, {x, -y, z}, {-x, -y, z}},  // -y
        {{-x, y, z}, {x, y, z}, {x, y, -z}, {-x, y, -z}},      // +y
    };
    const float uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int f = 0; f < 6; ++f) {
        int r[4];
        for (int k = 0; k < 4; ++k)
            r[k] =
                b.vertex(faces[f][k][0], faces[f][k][1], faces[f][k][2], uv[k][0], uv[k][1], f + 1);
        b.face({r[0], r[1], r[2], r[3]});
    }
    return b.done(shadow);
}

std::unique_ptr<Mesh> make_plane(float size, int subdivisions, std::vector<std::int32_t>* shadow) {
    at_least("create_plane", "subdivisions", subdivisions, 1);
    // The grid does not pass through Builder, so the shadow index is worked out here, and only on
    // request.
    auto mesh = create_plane(size, subdivisions, Style{true, true, true});
    // A grid's points are apart only while its size is not zero.
    if (shadow) *shadow = shadow_index(*mesh);
    return mesh;
}

std::unique_ptr<Mesh> make_sphere(float radius, int segments, int rings,
                                  std::vector<std::int32_t>* shadow) {
    at_least("create_sphere", "segments", segments, 3);
    at_least("create_sphere", "rings", rings, 2);
    const std::int64_t S = segments, R = rings;
    // One record per column at each pole, and rings - 1 rings of segments + 1 records. With 4
    // segments and 3 rings that is 4 + 2 * 5 + 4 = 18 records and 12 faces.
    Builder b("Sphere", "create_sphere", 2 * S + (R - 1) * (S + 1), S * R);
    std::vector<float> s, c;
    circle(segments, s, c);
    // u runs east seen from outside (against the angle, which turns from +x
    // to +z), v from the south pole up; a pole's record for the triangle
    // between two columns takes the u halfway between them.
    const int north = 0;
    // The zeros are written out because the sine of a float pi is not exactly 0; the pole's
    // records must coincide to share one normal. With 4 segments the first u is 0.875, halfway
    // between columns 1 and 0.75.
    for (int j = 0; j < segments; ++j)
        b.vertex(0.0f, radius, 0.0f, 1.0f - (static_cast<float>(j) + 0.5f) / S, 1.0f);
    const int first_ring = segments;
    for (int i = 1; i < rings; ++i) {
        float sp, cp;
        sincosf(static_cast<float>(i) * (pi / static_cast<float>(rings)), &sp, &cp);
        const float rho = radius * sp, y = radius * cp;
        const int start = b.mesh->vertex_count();
        for (int j = 0; j < segments; ++j)
            b.vertex(rho * c[j], y, rho * s[j], 1.0f - fraction(j, segments),
                     1.0f - fraction(i, rings));
        b.copy(start, 0.0f, 1.0f - fraction(i, rings));  // the seam, at exactly the first column
    }
    const int south = b.mesh->vertex_count();
    for (int j = 0; j < segments; ++j)
        b.vertex(0.0f, -radius, 0.0f, 1.0f - (static_cast<float>(j) + 0.5f) / S, 0.0f);

    const int w = segments + 1;
    // Rings count from 1, since the poles are stored apart. With 4 segments, ring(2, 1) is 4 + 5 +
    // 1 = 10. Column j + 1 needs no wrapping because each ring ends with its seam record.
    auto ring = [&](int i, int j) { return first_ring + (i - 1) * w + j; };
    for (int j = 0; j < segments; ++j) b.face({north + j, ring(1, j + 1), ring(1, j)});
    // Runs zero times for 2 rings; the two fans of triangles then meet at the single ring.
    for (int i = 1; i + 1 < rings; ++i)
        for (int j = 0; j < segments; ++j)
            b.face({ring(i, j), ring(i, j + 1), ring(i + 1, j + 1), ring(i + 1, j)});
    for (int j = 0; j < segments; ++j)
        b.face({ring(rings - 1, j), ring(rings - 1, j + 1), south + j});
    return b.done(shadow);
}

std::unique_ptr<Mesh> make_cylinder(float radius, float height, int segments,
                                    std::vector<std::int32_t>* shadow) {
    at_least("create_cylinder", "segments", segments, 3);
    const std::int64_t S = segments;
    Builder b("Cylinder", "create_cylinder", 2 + 2 * (S + 1) + 2 * S, 3 * S);
    std::vector<float> s, c;
    circle(segments, s, c);
    const float h = height * 0.5f;
    // The caps are parts of their own, mapped onto the unit square as seen
    // from outside.
    const int bottom = b.vertex(0.0f, -h, 0.0f, 0.5f, 0.5f, 1);
    const int top = b.vertex(0.0f, h, 0.0f, 0.5f, 0.5f, 2);
    const int side = b.mesh->vertex_count();
    // One column more than there are segments: the last repeats the first position with u = 0
    // instead of 1. Each column stores its bottom record, then its top one, which is what the 2 *
    // j arithmetic below depends on.
    for (int j = 0; j <= segments; ++j) {
        const int k = j % segments;
        const float u = 1.0f - fraction(j, segments);
        b.vertex(radius * c[k], -h, radius * s[k], u, 0.0f);
        b.vertex(radius * c[k], h, radius * s[k], u, 1.0f);
    }
    const int bottom_rim = b.mesh->vertex_count();
    for (int j = 0; j < segments; ++j)
        b.vertex(radius * c[j], -h, radius * s[j], 0.5f + 0.5f * c[j], 0.5f + 0.5f * s[j], 1);
    const int top_rim = b.mesh->vertex_count();
    for (int j = 0; j < segments; ++j)
        b.vertex(radius * c[j], h, radius * s[j], 0.5f + 0.5f * c[j], 0.5f - 0.5f * s[j], 2);
    for (int j = 0; j < segments; ++j) {
        // Only the rims wrap. With 4 segments and j = 3, the side quad uses the extra column 4,
        // while the cap triangles go back to rim record 0, as the rims have no seam record.
        const int k = (j + 1) % segments;
        const int bj = side + 2 * j, tj = bj + 1, bk = side + 2 * (j + 1), tk = bk + 1;
        b.face({tj, tk, bk, bj});
        b.face({bottom, bottom_rim + j, bottom_rim + k});
        b.face({top, top_rim + k, top_rim + j});
    }
    return b.done(shadow);
}

std::unique_ptr<Mesh> make_cone(float radius, float height, int segments,
                                std::vector<std::int32_t>* shadow) {
    at_least("create_cone", "segments", segments, 3);
    const std::int64_t S = segments;
    Builder b("Cone", "create_cone", 1 + S + (S + 1) + S, 2 * S);
    std::vector<float> s, c;
    circle(segments, s, c);
    const float h = height * 0.5f;
    const int base = b.vertex(0.0f, -h, 0.0f, 0.5f, 0.5f, 1);
    const int apex = b.mesh->vertex_count();
    // One apex record per side triangle, so each can have its own u. All are at one position in
    // part 0, so they still share a normal.
    for (int j = 0; j < segments; ++j)
        b.vertex(0.0f, h, 0.0f, 1.0f - (static_cast<float>(j) + 0.5f) / S, 1.0f);
    const int side = b.mesh->vertex_count();
    for (int j = 0; j <= segments; ++j) {
        const int k = j % segments;
        b.vertex(radius * c[k], -h, radius * s[k], 1.0f - fraction(j, segments), 0.0f);
    }
    const int rim = b.mesh->vertex_count();
    for (int j = 0; j < segments; ++j)
        b.vertex(radius * c[j], -h, radius * s[j], 0.5f + 0.5f * c[j], 0.5f + 0.5f * s[j], 1);
    for (int j = 0; j < segments; ++j) {
        // The side uses its seam column at j + 1 unwrapped, while the base rim, which has none,
        // wraps.
        b.face({apex + j, side + j + 1, side + j});
        b.face({base, rim + j, rim + (j + 1) % segments});
    }
    return b.done(shadow);
}

std::unique_ptr<Mesh> make_torus(float main_radius, float tube_radius, int main_segments,
                                 int tube_segments, std::vector<std::int32_t>* shadow) {
    at_least("create_torus", "main_segments", main_segments, 3);
    at_least("create_torus", "tube_segments", tube_segments, 3);
    const std::int64_t M = main_segments, T = tube_segments;
    // Both directions have a seam, hence the extra row and column. The first point has four
    // records, all in part 0, so shading stays smooth across both seams.
    Builder b("Torus", "create_torus", (M + 1) * (T + 1), M * T);
    std::vector<float> su, cu, sv, cv;
    circle(main_segments, su, cu);
    circle(tube_segments, sv, cv);
    for (int i = 0; i <= main_segments; ++i) {
        const int a = i % main_segments;
        for (int j = 0; j <= tube_segments; ++j) {
            const int k = j % tube_segments;
            // Distance of the point from the y axis, which the main circle then turns around that
            // axis.
            const float w = main_radius + tube_radius * cv[k];
            b.vertex(w * cu[a], tube_radius * sv[k], w * su[a], fraction(i, main_segments),
                     1.0f - fraction(j, tube_segments));
        }
    }
    const int w = tube_segments + 1;
    for (int i = 0; i < main_segments; ++i) {
        for (int j = 0; j < tube_segments; ++j) {
            // Adding 1 steps around the tube and adding w steps to the next tube circle. With 4
            // tube segments w is 5, so i = 1, j = 2 gives the quad 7, 8, 13, 12.
            const int a = i * w + j;
            b.face({a, a + 1, a + w + 1, a + w});
        }
    }
    return b.done(shadow);
}

}  // namespace Quarvel::Core
