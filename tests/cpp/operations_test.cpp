// Native tests of the batch operations: hand-worked meshes with known
// answers, invariants that every result must keep (closed surfaces stay
// closed and outward), agreement with the core's single-face extrusion, and
// the checks that come before any change.  `--bench` times the operations on
// large meshes instead, against one normal calculation.
#include "quarvel/core/operations.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "quarvel/core/generators.h"
#include "quarvel/core/mesh.h"
#include "quarvel/core/primitives.h"
#include "quarvel/core/side_by_side.h"
#include "quarvel/core/surface.h"

using namespace Quarvel::Core;

namespace {

using V = Vector3f;

// A unit cube centred at the origin, wound outwards by hand, 8 shared corners.
Mesh unit_cube() {
    Mesh m("cube");
    const float h = 0.5f;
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
    for (const auto& p : corners) m.add_vertex(V(p[0], p[1], p[2]));
    m.add_face({0, 3, 2, 1});  // -z
    m.add_face({4, 5, 6, 7});  // +z
    m.add_face({0, 4, 7, 3});  // -x
    m.add_face({1, 2, 6, 5});  // +x
    m.add_face({0, 1, 5, 4});  // -y
    m.add_face({3, 7, 6, 2});  // +y
    m.calculate_normals();
    return m;
}

// A grid of `cols` x `rows` unit quads in the plane z = 0, facing +z, with
// uvs equal to x and y.
Mesh grid(int cols, int rows) {
    Mesh m("grid");
    for (int j = 0; j <= rows; ++j) {
        for (int i = 0; i <= cols; ++i) {
            m.add_vertex(V(float(i), float(j), 0));
            m.vertices.back().uv = V(float(i), float(j), 0);
        }
    }
    const int w = cols + 1;
    for (int j = 0; j < rows; ++j) {
        for (int i = 0; i < cols; ++i) {
            const int a = j * w + i;
            m.add_face({a, a + 1, a + w + 1, a + w});
        }
    }
    m.calculate_normals();
    return m;
}

Mesh polygon(const std::vector<V>& corners) {
    Mesh m("polygon");
    std::vector<int> list;
    for (const V& p : corners) {
        list.push_back(m.vertex_count());
        m.add_vertex(p);
    }
    m.add_face(list);
    m.calculate_normals();
    return m;
}

double dot(const V& a, const V& b) {
    return double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
}
V cross(const V& a, const V& b) {
    return V(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
bool near(const V& a, const V& b, float tol = 1e-5f) {
    return std::fabs(a.x - b.x) <= tol && std::fabs(a.y - b.y) <= tol &&
           std::fabs(a.z - b.z) <= tol;
}
bool near(double a, double b, double tol = 1e-5) { return std::fabs(a - b) <= tol; }

V centroid(const Mesh& m, int f) {
    V c;
    for (int e : m.faces[f].indices) c += m.vertices[e].position;
    return c * (1.0f / float(m.faces[f].indices.size()));
}

double signed_volume(const Mesh& m) {
    double v = 0;
    for (const Face& f : m.faces) {
        const V& a = m.vertices[f.indices[0]].position;
        for (std::size_t k = 1; k + 1 < f.indices.size(); ++k) {
            v += dot(
                a, cross(m.vertices[f.indices[k]].position, m.vertices[f.indices[k + 1]].position));
        }
    }
    return v / 6;
}

// Every directed edge at most once: faces that meet run opposite ways.  With
// `closed`, every edge also has its reverse.
bool consistent(const Mesh& m, bool closed) {
    std::set<std::pair<int, int>> seen;
    for (const Face& f : m.faces) {
        const std::size_t n = f.indices.size();
        for (std::size_t k = 0; k < n; ++k) {
            if (!seen.insert({f.indices[k], f.indices[(k + 1) % n]}).second) return false;
        }
    }
    if (closed)
        for (const auto& e : seen)
            if (!seen.count({e.second, e.first})) return false;
    return true;
}

bool entries_valid(const Mesh& m) {
    for (const Face& f : m.faces)
        for (int e : f.indices)
            if (e < 0 || e >= m.vertex_count()) return false;
    return true;
}

bool indices_are_positions(const Mesh& m) {
    for (int i = 0; i < m.vertex_count(); ++i)
        if (m.vertices[i].index != i) return false;
    return true;
}

// Everything a mesh holds, for "unchanged" checks.
std::string dump(const Mesh& m) {
    std::string s;
    for (const Vertex& v : m.vertices) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "%a,%a,%a;%a,%a,%a;%a,%a;%d|", v.position.x, v.position.y,
                      v.position.z, v.normal.x, v.normal.y, v.normal.z, v.uv.x, v.uv.y, v.index);
        s += buf;
    }
    for (const Face& f : m.faces) {
        for (int e : f.indices) s += std::to_string(e) + ",";
        s += "|";
    }
    return s;
}

// The message of the std::out_of_range that `op` throws, or "" if none.
std::string out_of_range_message(const std::function<void()>& op) {
    try {
        op();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "";
}

template <typename Error>
bool throws(const std::function<void()>& op) {
    try {
        op();
    } catch (const Error&) {
        return true;
    }
    return false;
}

const float one = 1.0f;

// ---- extrusion ----

void extrude_cube_top_region() {
    Mesh m = unit_cube();
    const std::int32_t top = 5;
    const ExtrudeResult r = extrude_faces(m, &top, 1, &one, false, true);
    CHECK(m.vertex_count() == 12 && m.face_count() == 10);
    CHECK(r.caps == std::vector<std::int32_t>{5});
    CHECK((r.sides == std::vector<std::int32_t>{6, 7, 8, 9}));
    for (int e : m.faces[5].indices) CHECK(e >= 8 && m.vertices[e].position.y == 1.5f);
    for (int i = 8; i < 12; ++i) {
        CHECK(m.vertices[i].index == i);
        CHECK(std::fabs(m.vertices[i].position.x) == 0.5f &&
              std::fabs(m.vertices[i].position.z) == 0.5f);
    }
    // Each wall stands on one top edge of the cube, from y = 0.5 to 1.5,
    // in the plane of the side face below it.
    for (int s = 6; s < 10; ++s) {
        float lo = 9, hi = -9;
        for (int e : m.faces[s].indices) {
            lo = std::min(lo, m.vertices[e].position.y);
            hi = std::max(hi, m.vertices[e].position.y);
        }
        CHECK(lo == 0.5f && hi == 1.5f);
        const V c = centroid(m, s);
        CHECK(near(std::max(std::fabs(c.x), std::fabs(c.z)), 0.5f) && near(c.y, 1.0f));
    }
    // A 1 x 2 x 1 box around (0, 0.5, 0): closed, outward, every stored
    // normal pointing away from the centre.
    CHECK(consistent(m, true));
    CHECK(near(signed_volume(m), 2.0));
    for (int f = 0; f < m.face_count(); ++f) {
        const V out = centroid(m, f) - V(0, 0.5f, 0);
        CHECK(dot(m.faces[f].normal, out) > 0.49);
    }
}

// The core's extrude_face and the discrete batch agree exactly on faces whose
// stored normal is their Newell normal, and to rounding on others.
void extrude_discrete_matches_core() {
    for (int f = 0; f < 6; ++f) {
        Mesh a = unit_cube(), b = unit_cube();
        a.extrude_face(f, 0.75f);
        const float d = 0.75f;
        extrude_faces(b, &f, 1, &d, false, false);
        CHECK(dump(a) == dump(b));
    }
    auto make = [] {
        Mesh m = unit_cube();
        m.rotate_y(0.3f);
        m.rotate_x(0.7f);
        return m;
    };
    for (const bool region : {false, true}) {  // one face: region and discrete agree
        for (int f = 0; f < 6; ++f) {
            Mesh a = make(), b = make();
            a.extrude_face(f, 0.5f);
            const float d = 0.5f;
            extrude_faces(b, &f, 1, &d, false, region);
            CHECK(a.vertex_count() == b.vertex_count() && a.face_count() == b.face_count());
            for (int i = 0; i < a.vertex_count(); ++i)
                CHECK(near(a.vertices[i].position, b.vertices[i].position));
            for (int i = 0; i < a.face_count(); ++i)
                CHECK(a.faces[i].indices == b.faces[i].indices);
        }
    }
}

void extrude_region_of_adjacent_faces() {
    // 2 x 1 grid: faces 0 and 1 share the edge between vertices 1 and 4.
    Mesh m = grid(2, 1);
    const std::int32_t sel[] = {0, 1, 1};  // a repeat counts once
    const ExtrudeResult r = extrude_faces(m, sel, 3, &one, false, true);
    CHECK(r.caps == (std::vector<std::int32_t>{0, 1}));
    CHECK(r.sides.size() == 6 && m.vertex_count() == 12 && m.face_count() == 8);
    for (std::int32_t s : r.sides) {
        const IndexList& q = m.faces[s].indices;
        CHECK(!(std::count(q.begin(), q.end(), 1) && std::count(q.begin(), q.end(), 4)));
        const V out = centroid(m, s) - V(1, 0.5f, 0.5f);
        const V n = m.faces[s].normal;
        CHECK(dot(n, out) > 0 && near(n.z, 0));  // walls face away from the region
    }
    CHECK(m.faces[0].indices[1] == m.faces[1].indices[0]);  // caps still share their edge
    for (int f : {0, 1}) {
        for (int e : m.faces[f].indices) CHECK(e >= 6 && m.vertices[e].position.z == 1.0f);
        CHECK(m.faces[f].normal.z == 1.0f);
    }
    CHECK(consistent(m, false));
    for (int i = 6; i < 12; ++i) {
        const V& p = m.vertices[i].position;
        CHECK(m.vertices[i].uv.x == p.x && m.vertices[i].uv.y == p.y);  // copied from the source
    }

    // Discrete: each face its own walls, the shared edge gets two.
    Mesh d = grid(2, 1);
    const ExtrudeResult rd = extrude_faces(d, sel, 3, &one, false, false);
    CHECK(rd.sides.size() == 8 && d.vertex_count() == 14 && d.face_count() == 10);
    CHECK(consistent(d, false));
}

void extrude_regions_move_apart() {
    // Top and bottom of the cube are two regions; each moves along its own
    // normal.  Per-face distances: a region takes the mean of its faces'.
    Mesh m = unit_cube();
    const std::int32_t sel[] = {5, 4};
    const float dist[] = {1.0f, 2.0f};
    extrude_faces(m, sel, 2, dist, true, true);
    CHECK(m.vertex_count() == 16 && m.face_count() == 14);
    for (int e : m.faces[5].indices) CHECK(m.vertices[e].position.y == 1.5f);
    for (int e : m.faces[4].indices) CHECK(m.vertices[e].position.y == -2.5f);
    CHECK(consistent(m, true) && near(signed_volume(m), 4.0));

    Mesh g = grid(2, 1);
    const std::int32_t both[] = {0, 1};
    const float d2[] = {1.0f, 3.0f};
    extrude_faces(g, both, 2, d2, true, true);
    for (int f : {0, 1})
        for (int e : g.faces[f].indices) CHECK(g.vertices[e].position.z == 2.0f);

    // A closed region: no boundary, so no walls, and nothing moves.
    Mesh c = unit_cube();
    const std::string cube_was = dump(c);
    const std::int32_t all[] = {0, 1, 2, 3, 4, 5};
    const ExtrudeResult rc = extrude_faces(c, all, 6, &one, false, true);
    CHECK(rc.sides.empty() && rc.caps.size() == 6 && dump(c) == cube_was);

    // The vertices a region closes around move with it, uncopied: a 3 x 3
    // block gets copies of its 12 boundary vertices and leaves none unused.
    Mesh g3 = grid(3, 3);
    std::vector<std::int32_t> nine(9);
    for (int i = 0; i < 9; ++i) nine[i] = i;
    const ExtrudeResult r9 = extrude_faces(g3, nine.data(), 9, &one, false, true);
    CHECK(g3.vertex_count() == 16 + 12 && r9.sides.size() == 12 && g3.face_count() == 21);
    for (int v : {5, 6, 9, 10}) CHECK(g3.vertices[v].position.z == 1.0f);
    std::vector<int> named(std::size_t(g3.vertex_count()));
    for (const Face& f : g3.faces)
        for (int e : f.indices) named[std::size_t(e)] = 1;
    CHECK(std::count(named.begin(), named.end(), 0) == 0);
    for (int f = 0; f < 9; ++f)
        for (int e : g3.faces[f].indices) CHECK(g3.vertices[e].position.z == 1.0f);
    CHECK(consistent(g3, false));

    // Two faces that touch at one corner are two regions: the corner gets a
    // copy in each, and each face four walls.
    Mesh g2 = grid(2, 2);
    const std::int32_t diagonal[] = {0, 3};
    const ExtrudeResult rd = extrude_faces(g2, diagonal, 2, &one, false, true);
    CHECK(g2.vertex_count() == 9 + 8 && rd.sides.size() == 8 && consistent(g2, false));
    CHECK(g2.faces[0].indices[2] != g2.faces[3].indices[0]);
}

void extrude_ngon_and_cube_discrete_all() {
    Mesh m = unit_cube();
    const std::int32_t all[] = {0, 1, 2, 3, 4, 5};
    extrude_faces(m, all, 6, &one, false, false);
    CHECK(m.vertex_count() == 32 && m.face_count() == 30);
    CHECK(consistent(m, false) && entries_valid(m) && indices_are_positions(m));

    std::vector<V> hexagon;
    for (int k = 0; k < 6; ++k)
        hexagon.emplace_back(std::cos(k * 1.0471976f), std::sin(k * 1.0471976f), 0);
    Mesh h = polygon(hexagon);
    const std::int32_t f = 0;
    const float up = 0.5f;
    const ExtrudeResult r = extrude_faces(h, &f, 1, &up, false, true);
    CHECK(r.sides.size() == 6 && h.vertex_count() == 12);
    for (int e : h.faces[0].indices) CHECK(h.vertices[e].position.z == 0.5f);
    for (std::int32_t s : r.sides) CHECK(dot(h.faces[s].normal, centroid(h, s)) > 0.8);
    // Pushed in instead, the walls face in, as the core's extrude_face does.
    const float down = -1.0f;
    const ExtrudeResult in = extrude_faces(h, &f, 1, &down, false, true);
    for (int e : h.faces[0].indices) CHECK(near(h.vertices[e].position.z, -0.5f));
    for (std::int32_t s : in.sides) CHECK(dot(h.faces[s].normal, centroid(h, s)) < -0.8);
}

// ---- inset ----

void inset_square() {
    Mesh m = polygon({V(0, 0, 0), V(1, 0, 0), V(1, 1, 0), V(0, 1, 0)});
    const std::int32_t f = 0;
    const InsetResult r = inset_faces(m, &f, 1, 0.1f, 0.0f, false);
    CHECK(r.inner == std::vector<std::int32_t>{0});
    CHECK((r.border == std::vector<std::int32_t>{1, 2, 3, 4}));
    CHECK(m.vertex_count() == 8 && m.face_count() == 5);
    const V expect[] = {V(0.1f, 0.1f, 0), V(0.9f, 0.1f, 0), V(0.9f, 0.9f, 0), V(0.1f, 0.9f, 0)};
    for (int k = 0; k < 4; ++k) CHECK(near(m.vertices[m.faces[0].indices[k]].position, expect[k]));
    for (int s = 1; s < 5; ++s)
        CHECK(m.faces[s].normal.z == 1.0f && m.faces[s].indices.size() == 4);
    CHECK(consistent(m, false) && indices_are_positions(m));

    Mesh d = polygon({V(0, 0, 0), V(1, 0, 0), V(1, 1, 0), V(0, 1, 0)});
    inset_faces(d, &f, 1, 0.25f, 0.5f, false);
    for (int e : d.faces[0].indices) CHECK(d.vertices[e].position.z == 0.5f);
    CHECK(near(d.vertices[d.faces[0].indices[2]].position, V(0.75f, 0.75f, 0.5f)));
}

// Distance from p to the line through a and b, within the plane z = 0.
double line_distance(const V& p, const V& a, const V& b) {
    const V d = b - a;
    return std::fabs(double(d.x) * (p.y - a.y) - double(d.y) * (p.x - a.x)) / d.length();
}

void inset_l_shape() {
    // Concave hexagon: the corner at (1, 1) is reflex.
    Mesh m = polygon({V(0, 0, 0), V(2, 0, 0), V(2, 1, 0), V(1, 1, 0), V(1, 2, 0), V(0, 2, 0)});
    const std::vector<V> outer = {V(0, 0, 0), V(2, 0, 0), V(2, 1, 0),
                                  V(1, 1, 0), V(1, 2, 0), V(0, 2, 0)};
    const std::int32_t f = 0;
    inset_faces(m, &f, 1, 0.1f, 0.0f, false);
    CHECK(m.face_count() == 7 && m.vertex_count() == 12);
    const IndexList& inner = m.faces[0].indices;
    for (int k = 0; k < 6; ++k) {
        const V& a = m.vertices[inner[k]].position;
        const V& b = m.vertices[inner[(k + 1) % 6]].position;
        CHECK(near(line_distance(a, outer[k], outer[(k + 1) % 6]), 0.1));
        CHECK(near(line_distance(b, outer[k], outer[(k + 1) % 6]), 0.1));
        // on the inner side: the inner edge runs the same way as the outer one
        CHECK(dot(b - a, outer[(k + 1) % 6] - outer[k]) > 0);
    }
    CHECK(near(m.vertices[inner[3]].position, V(0.9f, 0.9f, 0)));  // reflex: sqrt(2) * 0.1 out
    CHECK(near(m.vertices[inner[0]].position, V(0.1f, 0.1f, 0)));
    for (int s = 1; s < 7; ++s) CHECK(m.faces[s].normal.z == 1.0f);
}

void inset_region() {
    // 2 x 1 strip: the shared edge is not bordered; its ends move in from
    // the long sides only.
    Mesh m = grid(2, 1);
    const std::int32_t both[] = {0, 1};
    const InsetResult r = inset_faces(m, both, 2, 0.1f, 0.0f, true);
    CHECK(r.border.size() == 6 && m.vertex_count() == 12 && m.face_count() == 8);
    CHECK(near(m.vertices[m.faces[0].indices[1]].position, V(1, 0.1f, 0)));
    CHECK(near(m.vertices[m.faces[0].indices[0]].position, V(0.1f, 0.1f, 0)));
    CHECK(near(m.vertices[m.faces[1].indices[2]].position, V(1.9f, 0.9f, 0)));
    CHECK(m.faces[0].indices[1] == m.faces[1].indices[0]);
    CHECK(consistent(m, false));

    // 3 x 3 grid, whole: the four interior vertices stay, moved by depth.
    Mesh g = grid(3, 3);
    std::vector<std::int32_t> all(9);
    for (int i = 0; i < 9; ++i) all[i] = i;
    const InsetResult rg = inset_faces(g, all.data(), 9, 0.2f, 0.5f, true);
    CHECK(rg.border.size() == 12 && g.vertex_count() == 16 + 12 && g.face_count() == 21);
    for (int v : {5, 6, 9, 10}) CHECK(g.vertices[v].position.z == 0.5f);
    CHECK(g.faces[4].indices == (IndexList{5, 6, 10, 9}));  // the centre face keeps its vertices
    CHECK(near(g.vertices[g.faces[0].indices[0]].position, V(0.2f, 0.2f, 0.5f)));
    CHECK(near(g.vertices[g.faces[0].indices[1]].position, V(1, 0.2f, 0.5f)));
    CHECK(consistent(g, false) && indices_are_positions(g));

    // One face alone: region and individual agree.
    Mesh a = polygon({V(0, 0, 0), V(2, 0, 0), V(2, 1, 0), V(1, 1, 0), V(1, 2, 0), V(0, 2, 0)});
    Mesh b = a;
    const std::int32_t f = 0;
    inset_faces(a, &f, 1, 0.1f, 0.3f, true);
    inset_faces(b, &f, 1, 0.1f, 0.3f, false);
    CHECK(dump(a) == dump(b));
}

// A region that touches itself at a vertex: faces 5 and 10 of a 4 x 4 grid
// meet only at vertex 12, at (2, 2), and a path of faces joins them.  Each
// fan gets its own copy, so every new edge lies between two faces.
void region_touching_itself() {
    const std::int32_t ring[] = {5, 4, 8, 12, 13, 14, 10};
    auto corner_in = [](const Mesh& m, int f) {
        for (int e : m.faces[f].indices) {
            const V& p = m.vertices[e].position;
            if (p.x == 2.0f && p.y == 2.0f) return e;
        }
        return -1;
    };
    Mesh e = grid(4, 4);
    extrude_faces(e, ring, 7, &one, false, true);
    CHECK(consistent(e, false) && entries_valid(e));
    const int a = corner_in(e, 5), b = corner_in(e, 10);
    CHECK(a >= 25 && b >= 25 && a != b && e.vertices[a].position.z == 1.0f);

    Mesh i = grid(4, 4);
    inset_faces(i, ring, 7, 0.1f, 0.0f, true);
    CHECK(consistent(i, false));
    bool inner_a = false, inner_b = false;
    for (int v : i.faces[5].indices) inner_a |= near(i.vertices[v].position, V(1.9f, 1.9f, 0));
    for (int v : i.faces[10].indices) inner_b |= near(i.vertices[v].position, V(2.1f, 2.1f, 0));
    CHECK(inner_a && inner_b);
}

// ---- deletion ----

void delete_faces_and_vertices() {
    Mesh m = unit_cube();
    const std::int32_t one_face = 2;
    DeleteResult r = delete_faces(m, &one_face, 1, true);
    CHECK((r.face_map == std::vector<std::int32_t>{0, 1, -1, 2, 3, 4}));
    CHECK((r.vertex_map == std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    CHECK(m.face_count() == 5 && m.vertex_count() == 8);
    CHECK(m.faces[2].indices == (IndexList{1, 2, 6, 5}));

    // -z, -x, -y meet at vertex 0, which no other face names.
    Mesh c = unit_cube();
    const Mesh before = c;
    const std::int32_t corner[] = {0, 2, 4, 4};
    r = delete_faces(c, corner, 4, true);
    CHECK((r.face_map == std::vector<std::int32_t>{-1, 0, -1, 1, -1, 2}));
    CHECK((r.vertex_map == std::vector<std::int32_t>{-1, 0, 1, 2, 3, 4, 5, 6}));
    CHECK(c.vertex_count() == 7 && c.face_count() == 3 && indices_are_positions(c));
    for (int f = 0; f < 6; ++f) {
        if (r.face_map[f] < 0) continue;
        const IndexList& now = c.faces[r.face_map[f]].indices;
        const IndexList& was = before.faces[f].indices;
        for (std::size_t k = 0; k < 4; ++k) {
            CHECK(now[k] == r.vertex_map[was[k]]);
            CHECK(c.vertices[now[k]].position.x == before.vertices[was[k]].position.x);
        }
    }
    CHECK(c.faces[0].normal.z == 1.0f);

    // Without removing vertices, the corner stays.
    Mesh k = unit_cube();
    r = delete_faces(k, corner, 4, false);
    CHECK(k.vertex_count() == 8 && k.face_count() == 3 && r.vertex_map.size() == 8);

    // A vertex: the three faces around it go, and it goes.
    Mesh v = unit_cube();
    const std::int32_t six = 6;
    r = delete_vertices(v, &six, 1);
    CHECK((r.face_map == std::vector<std::int32_t>{0, -1, 1, -1, 2, -1}));
    CHECK((r.vertex_map == std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, -1, 6}));
    CHECK(v.vertex_count() == 7 && v.face_count() == 3 && entries_valid(v) &&
          indices_are_positions(v));
    CHECK(v.faces[1].indices == (IndexList{0, 4, 6, 3}));
    CHECK(v.vertices[6].position.x == -0.5f && v.vertices[6].position.y == 0.5f);
}

// The operations that keep faces in order pass the entry check's lag on to
// the normal calculation: their normals must be what a full recalculation
// gives.
void normals_as_recalculated() {
    std::vector<std::int32_t> third, spread;
    for (int f = 0; f < 900; f += 3) third.push_back(f);
    for (int f = 0; f < 900; f += 7) spread.push_back(f);
    const double shear[16] = {1, 0.5, 0, 1, 0, 1, 0, 0, 0, 0.25, -1, 2, 0, 0, 0, 1};
    const std::vector<std::function<void(Mesh&)>> ops = {
        [&](Mesh& m) { delete_faces(m, third.data(), third.size(), true); },
        [&](Mesh& m) { delete_faces(m, third.data(), third.size(), false); },
        [&](Mesh& m) { delete_vertices(m, third.data(), third.size()); },
        [&](Mesh& m) { transform_faces(m, spread.data(), spread.size(), shear, nullptr); },
        [&](Mesh& m) { transform(m, shear); },
        [&](Mesh& m) { extrude_faces(m, spread.data(), spread.size(), &one, false, true); },
        [&](Mesh& m) { inset_faces(m, spread.data(), spread.size(), 0.1f, 0.2f, true); },
        [&](Mesh& m) { subdivide(m, 1, true); },
    };
    for (const auto& op : ops) {
        Mesh m = grid(30, 30);
        for (Vertex& v : m.vertices) v.position.z = std::sin(v.position.x) * std::cos(v.position.y);
        m.calculate_normals();
        op(m);
        Mesh again = m;
        again.calculate_normals();
        CHECK(dump(m) == dump(again) && entries_valid(m) && indices_are_positions(m));
    }
}

// Extrusion and inset recompute the normals only around what they moved.
// Where the normals were current, the result is what recomputing them all
// gives, bit for bit, across seams, poles and hard edges; further away,
// normals (from a file, say) are left as they were.
void normals_recomputed_near_the_edit() {
    const auto same_normals = [](const Mesh& a, const Mesh& b) {
        bool same = dump(a) == dump(b) && a.faces.size() == b.faces.size();
        for (std::size_t f = 0; same && f < a.faces.size(); ++f)
            same = std::memcmp(&a.faces[f].normal, &b.faces[f].normal, sizeof(Vector3f)) == 0;
        return same;
    };
    std::vector<std::unique_ptr<Mesh>> meshes;
    meshes.push_back(make_sphere(1.0f, 24, 12));   // a seam and two poles
    meshes.push_back(make_box(1.0f, 2.0f, 3.0f));  // hard edges
    meshes.push_back(make_cylinder(1.0f, 2.0f, 16));
    meshes.push_back(make_torus(2.0f, 0.5f, 16, 8));
    for (const auto& made : meshes) {
        const auto nf = static_cast<std::int32_t>(made->faces.size());
        std::vector<std::int32_t> patch, scattered;  // a region across the seam; single faces
        for (std::int32_t f = 0; f < nf; ++f) {
            if (f % 5 == 0) scattered.push_back(f);
            if (f < nf / 3 || f > nf - 4) patch.push_back(f);
        }
        const std::vector<std::function<void(Mesh&)>> ops = {
            [&](Mesh& m) { extrude_faces(m, patch.data(), patch.size(), &one, false, true); },
            [&](Mesh& m) {
                extrude_faces(m, scattered.data(), scattered.size(), &one, false, true);
            },
            [&](Mesh& m) { inset_faces(m, patch.data(), patch.size(), 0.05f, 0.1f, true); },
            [&](Mesh& m) {
                inset_faces(m, scattered.data(), scattered.size(), 0.05f, 0.0f, false);
            },
        };
        for (const auto& op : ops) {
            Mesh m = *made;
            recompute_normals(m);
            op(m);
            Mesh again = m;
            recompute_normals(again);
            CHECK(same_normals(m, again));
        }
        // A normal nothing near the edit touched keeps what it was given.
        Mesh m = *made;
        for (Vertex& v : m.vertices) v.normal = {0.0f, 0.0f, 2.0f};
        const std::int32_t first = 0;
        extrude_faces(m, &first, 1, &one, false, true);
        std::size_t kept = 0;
        for (const Vertex& v : m.vertices) kept += v.normal.z == 2.0f;
        CHECK(kept > 0 && kept < m.vertices.size());
    }
}

// ---- subdivision ----

void catmull_clark_cube() {
    Mesh m = unit_cube();
    const std::vector<std::int32_t> r = subdivide(m, 1, true);
    // every face's four quads say where they came from
    CHECK(m.vertex_count() == 26 && m.face_count() == 24 && r.size() == 24 && r[0] == 0 &&
          r[23] == 5);
    for (int i = 0; i < 8; ++i) {
        const V& p = m.vertices[i].position;
        for (float c : {p.x, p.y, p.z}) CHECK(near(std::fabs(c), 5.0f / 18.0f, 1e-6f));
        CHECK((p.x > 0) == (i == 1 || i == 2 || i == 5 || i == 6));
    }
    for (int i = 8; i < 14; ++i)
        CHECK(near(m.vertices[i].position.length(), 0.5f, 1e-6f));  // face points
    for (int i = 14; i < 26; ++i) {  // edge points: two coordinates at 3/8, one at 0
        const V& p = m.vertices[i].position;
        float a[] = {std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)};
        std::sort(a, a + 3);
        CHECK(a[0] == 0.0f && near(a[1], 0.375f, 1e-6f) && near(a[2], 0.375f, 1e-6f));
    }
    CHECK(consistent(m, true) && signed_volume(m) > 0 && indices_are_positions(m));
    for (int f = 0; f < 24; ++f) CHECK(dot(m.faces[f].normal, centroid(m, f)) > 0);

    subdivide(m, 1, true);
    CHECK(m.vertex_count() == 98 && m.face_count() == 96 && consistent(m, true));
    Mesh two = unit_cube();
    subdivide(two, 2, true);
    CHECK(dump(two) == dump(m));
}

void linear_subdivision() {
    Mesh q = grid(1, 1);
    subdivide(q, 1, false);
    CHECK(q.vertex_count() == 9 && q.face_count() == 4);
    CHECK(q.vertices[4].position.x == 0.5f && q.vertices[4].position.y == 0.5f);
    CHECK(q.vertices[4].uv.x == 0.5f && q.vertices[4].uv.y == 0.5f);
    for (int f = 0; f < 4; ++f) {
        CHECK(q.faces[f].indices[0] == f % 4 || q.faces[f].indices[0] < 4);
        CHECK(q.faces[f].indices[2] == 4 && q.faces[f].normal.z == 1.0f);
    }
    for (int i = 5; i < 9; ++i) {  // edge points: midpoints, with midpoint uvs
        const V& p = q.vertices[i].position;
        CHECK((p.x == 0.5f) != (p.y == 0.5f));
        CHECK(q.vertices[i].uv.x == p.x && q.vertices[i].uv.y == p.y);
    }
    CHECK(consistent(q, false));

    Mesh t = polygon({V(0, 0, 0), V(3, 0, 0), V(0, 3, 0)});
    subdivide(t, 1, false);
    CHECK(t.vertex_count() == 7 && t.face_count() == 3 && near(t.vertices[3].position, V(1, 1, 0)));

    Mesh p = polygon({V(0, 0, 0), V(2, 0, 0), V(3, 1, 0), V(1, 3, 0), V(-1, 1, 0)});
    subdivide(p, 2, false);
    CHECK(p.face_count() == 20 && consistent(p, false));
    for (const Vertex& v : p.vertices) CHECK(v.position.z == 0.0f);

    Mesh c = unit_cube();
    subdivide(c, 1, false);
    CHECK(c.vertex_count() == 26 && c.face_count() == 24 && consistent(c, true));
    CHECK(near(signed_volume(c), 1.0));
}

void catmull_clark_boundary_and_seams() {
    // An open quad: every corner is on two creases, every edge a crease.
    Mesh q = grid(1, 1);
    subdivide(q, 1, true);
    CHECK(near(q.vertices[0].position, V(0.125f, 0.125f, 0)));
    CHECK(near(q.vertices[3].position, V(0.875f, 0.875f, 0)));
    CHECK(q.vertices[0].uv.x == 0.0f);  // vertices keep their uvs

    // Two quads along an edge, with the edge's vertices repeated (a seam):
    // one surface all the same, so the copies move as the shared vertices of
    // the joined quads below do, and each side gets its own edge point.
    Mesh s("seam");
    for (float x : {0.0f, 1.0f}) {
        s.add_vertex(V(x, 0, 0));
        s.add_vertex(V(x + 1, 0, 0));
        s.add_vertex(V(x + 1, 1, 0));
        s.add_vertex(V(x, 1, 0));
    }
    s.add_face({0, 1, 2, 3});
    s.add_face({4, 5, 6, 7});
    subdivide(s, 1, true);
    CHECK(s.vertex_count() == 8 + 2 + 8 && near(s.vertices[1].position, V(1, 0, 0)));
    CHECK(same_point(s.vertices[1].position, s.vertices[4].position));

    // The same two quads sharing their edge: the shared vertices move along it.
    Mesh j = grid(2, 1);
    subdivide(j, 1, true);
    CHECK(j.vertex_count() == 6 + 2 + 7 && near(j.vertices[1].position, V(1, 0, 0)));
}

void subdivision_refuses_overflow() {
    Mesh m = unit_cube();
    const std::string was = dump(m);
    CHECK(throws<std::length_error>([&] { subdivide(m, 15, true); }));
    CHECK(dump(m) == was);
    CHECK(subdivide(m, 0, true).empty() && dump(m) == was);
    // Faces of fewer than three corners are kept as they are.
    Mesh d = grid(1, 1);
    d.add_face({0, 1});
    subdivide(d, 3, false);
    CHECK(d.face_count() == 64 + 1 && d.faces[64].indices == (IndexList{0, 1}));
}

// ---- transforms ----

const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

void transform_selected() {
    double up[16];
    std::memcpy(up, identity, sizeof up);
    up[7] = 2;  // translate y by 2
    Mesh m = unit_cube();
    const std::int32_t top = 5;
    CHECK(transform_faces(m, &top, 1, up, nullptr) == std::vector<std::int32_t>{5});
    for (int v : {2, 3, 6, 7}) CHECK(m.vertices[v].position.y == 2.5f);
    for (int v : {0, 1, 4, 5}) CHECK(m.vertices[v].position.y == -0.5f);
    CHECK(near(signed_volume(m), 3.0));

    // Scaling by 2: the two faces of a region share a centroid; two faces
    // that share no edge are scaled about their own centroids.
    double twice[16];
    std::memcpy(twice, identity, sizeof twice);
    twice[0] = twice[5] = twice[10] = 2;
    Mesh g = grid(3, 1);
    const std::int32_t ends[] = {0, 2};
    transform_faces(g, ends, 2, twice, nullptr);
    CHECK(near(g.vertices[0].position, V(-0.5f, -0.5f, 0)) &&
          near(g.vertices[3].position, V(3.5f, -0.5f, 0)));
    Mesh h = grid(3, 1);
    const std::int32_t pair[] = {0, 1};
    transform_faces(h, pair, 2, twice, nullptr);
    CHECK(near(h.vertices[0].position, V(-1, -0.5f, 0)) &&
          near(h.vertices[1].position, V(1, -0.5f, 0)));
    CHECK(near(h.vertices[2].position, V(3, -0.5f, 0)) && h.vertices[3].position.x == 3.0f);

    Mesh p = grid(1, 1);
    const std::int32_t f = 0;
    const float pivot[] = {0, 0, 0};
    transform_faces(p, &f, 1, twice, pivot);
    CHECK(near(p.vertices[3].position, V(2, 2, 0)) && p.vertices[0].position.x == 0.0f);
}

void transform_whole() {
    double mirror[16];
    std::memcpy(mirror, identity, sizeof mirror);
    mirror[0] = -1;
    mirror[3] = 5;
    Mesh m = unit_cube();
    transform(m, mirror);
    CHECK(near(m.vertices[1].position, V(4.5f, -0.5f, -0.5f)));
    CHECK(consistent(m, true) && near(signed_volume(m), 1.0));
    for (int f = 0; f < 6; ++f) CHECK(dot(m.faces[f].normal, centroid(m, f) - V(5, 0, 0)) > 0.49);

    // A rotation by a quarter turn about z keeps the winding.
    const double turn[16] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Mesh r = unit_cube();
    const std::string faces_before = dump(r).substr(dump(r).find('|', 0));
    transform(r, turn);
    CHECK(near(r.vertices[1].position, V(0.5f, 0.5f, -0.5f)));
    CHECK(r.faces[0].indices == (IndexList{0, 3, 2, 1}) && near(signed_volume(r), 1.0));
    (void)faces_before;
}

// ---- checks before any change, and empty selections ----

void checks_come_first() {
    Mesh m = unit_cube();
    const std::string was = dump(m);
    const std::int32_t bad[] = {1, 12};
    const double* id = identity;
    const std::vector<std::function<void()>> ops = {
        [&] { extrude_faces(m, bad, 2, &one, false, true); },
        [&] { extrude_faces(m, bad, 2, &one, false, false); },
        [&] { inset_faces(m, bad, 2, 0.1f, 0, true); },
        [&] { inset_faces(m, bad, 2, 0.1f, 0, false); },
        [&] { delete_faces(m, bad, 2, true); },
        [&] { transform_faces(m, bad, 2, id, nullptr); },
    };
    for (const auto& op : ops) {
        CHECK(out_of_range_message(op) == "face 12 does not exist: the mesh has 6 faces");
        CHECK(dump(m) == was);
    }
    const std::int32_t negative = -1;
    CHECK(out_of_range_message([&] { extrude_faces(m, &negative, 1, &one, false, true); }) ==
          "face -1 does not exist: the mesh has 6 faces");
    CHECK(out_of_range_message([&] { delete_vertices(m, bad, 2); }) ==
          "vertex 12 does not exist: the mesh has 8 vertices");

    // A bad entry anywhere in the mesh, even in an unselected face.
    Mesh broken = unit_cube();
    broken.faces[3].indices[2] = 40;
    const std::string broken_was = dump(broken);
    const std::int32_t f = 0;
    const std::vector<std::function<void()>> all = {
        [&] { extrude_faces(broken, &f, 1, &one, false, true); },
        [&] { inset_faces(broken, &f, 1, 0.1f, 0, false); },
        [&] { delete_faces(broken, &f, 1, true); },
        [&] { delete_vertices(broken, &f, 1); },
        [&] { subdivide(broken, 1, true); },
        [&] { transform_faces(broken, &f, 1, id, nullptr); },
        [&] { transform(broken, id); },
    };
    for (const auto& op : all) {
        CHECK(out_of_range_message(op).find("face 3 names vertex 40") == 0);
        CHECK(dump(broken) == broken_was);
    }

    // Empty selections change nothing and check nothing.
    CHECK(extrude_faces(broken, nullptr, 0, nullptr, false, true).caps.empty());
    CHECK(inset_faces(broken, nullptr, 0, 0.1f, 0, true).border.empty());
    CHECK(delete_faces(broken, nullptr, 0, true).face_map.empty());
    CHECK(delete_vertices(broken, nullptr, 0).vertex_map.empty());
    CHECK(transform_faces(broken, nullptr, 0, nullptr, nullptr).empty());
    CHECK(dump(broken) == broken_was);
    CHECK(throws<std::invalid_argument>([&] { extrude_faces(m, &f, 1, nullptr, false, true); }));
    CHECK(dump(m) == was);
}

// ---- timing ----

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Times the operations on a 1000 x 1000 quad plane (a 500 x 500 one for
// subdivision), each against calculate_normals on the 1M-quad plane measured
// in the same rounds, best of seven rounds.  Extrusion and inset append to
// storage that is full after a copy, so they also pay for moving every
// record once; the rows marked "room" give the mesh spare capacity first.
int bench() {
    const int n = 1000;
    std::vector<std::int32_t> sel;  // 10,000 faces: 100 blocks of 10 x 10 across the plane
    for (int by = 0; by < 10; ++by)
        for (int bx = 0; bx < 10; ++bx)
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 10; ++x)
                    sel.push_back((by * 100 + 40 + y) * n + bx * 100 + 40 + x);
    std::vector<std::int32_t> half;
    for (int f = 0; f < n * n; f += 2) half.push_back(f);
    const std::vector<float> dist(sel.size(), 0.1f);
    const double lift[16] = {1, 0, 0, 0, 0, 1, 0, 0.5, 0, 0, 1, 0, 0, 0, 0, 1};
    const double turn[16] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const Mesh plane = *create_plane(2.0f, n);
    const Mesh small = *create_plane(2.0f, 500);
    auto full = [&] { return plane; };
    auto room = [&] {
        Mesh m = plane;
        m.vertices.reserve(2 * m.vertices.size());
        m.faces.reserve(2 * m.faces.size());
        return m;
    };
    auto quarter = [&] { return small; };
    const std::size_t k = sel.size();
    struct Row {
        const char* name;
        std::function<Mesh()> make;
        std::function<void(Mesh&)> op;
    };
    const std::vector<Row> rows = {
        {"core extrude_face, one face", full, [](Mesh& m) { m.extrude_face(500500, 0.1f); }},
        {"extrude 10k region", full,
         [&](Mesh& m) { extrude_faces(m, sel.data(), k, dist.data(), true, true); }},
        {"extrude 10k individual", full,
         [&](Mesh& m) { extrude_faces(m, sel.data(), k, dist.data(), true, false); }},
        {"extrude 10k region, room", room,
         [&](Mesh& m) { extrude_faces(m, sel.data(), k, dist.data(), true, true); }},
        {"extrude 10k individual, room", room,
         [&](Mesh& m) { extrude_faces(m, sel.data(), k, dist.data(), true, false); }},
        {"inset 10k region", full,
         [&](Mesh& m) { inset_faces(m, sel.data(), k, 0.001f, 0.001f, true); }},
        {"inset 10k individual", full,
         [&](Mesh& m) { inset_faces(m, sel.data(), k, 0.001f, 0.001f, false); }},
        {"inset 10k individual, room", room,
         [&](Mesh& m) { inset_faces(m, sel.data(), k, 0.001f, 0.001f, false); }},
        {"transform 10k", full, [&](Mesh& m) { transform_faces(m, sel.data(), k, lift, nullptr); }},
        {"transform whole", full, [&](Mesh& m) { transform(m, turn); }},
        {"delete half, unused vertices", full,
         [&](Mesh& m) { delete_faces(m, half.data(), half.size(), true); }},
        {"delete half, keep vertices", full,
         [&](Mesh& m) { delete_faces(m, half.data(), half.size(), false); }},
        {"Catmull-Clark 500x500", quarter, [](Mesh& m) { subdivide(m, 1, true); }},
        {"linear 500x500", quarter, [](Mesh& m) { subdivide(m, 1, false); }},
    };
    std::printf("%-30s %9s %9s %9s\n", "best of 7", "ms", "normals", "ratio");
    for (const Row& row : rows) {
        double best = 1e30, normals = 1e30;
        for (int r = 0; r < 7; ++r) {
            Mesh m = full();
            auto t0 = Clock::now();
            m.calculate_normals();
            normals = std::min(normals, ms_since(t0));
            Mesh w = row.make();
            t0 = Clock::now();
            row.op(w);
            best = std::min(best, ms_since(t0));
        }
        std::printf("%-30s %9.2f %9.2f %9.2f\n", row.name, best, normals, best / normals);
    }
    return EXIT_SUCCESS;
}

}  // namespace

// Both halves run, on two threads or one, and what either throws comes out
// once both are done, the first half's ahead of the second's.
void halves_side_by_side() {
    for (bool parallel : {false, true}) {
        int a = 0, b = 0;
        side_by_side([&] { a = 1; }, [&] { b = 2; }, parallel);
        CHECK(a == 1 && b == 2);
        bool second_ran = false;
        try {
            side_by_side([] { throw std::runtime_error("first"); }, [&] { second_ran = true; },
                         parallel);
            CHECK(false);
        } catch (const std::runtime_error& e) {
            CHECK(std::string(e.what()) == "first");
        }
        CHECK(second_ran == parallel);  // one after the other, a failed first ends it
        try {
            side_by_side([&] { a = 3; }, [] { throw std::length_error("second"); }, parallel);
            CHECK(false);
        } catch (const std::length_error& e) {
            CHECK(std::string(e.what()) == "second" && a == 3);
        }
        try {
            side_by_side([] { throw std::runtime_error("first"); },
                         [] { throw std::length_error("second"); }, parallel);
            CHECK(false);
        } catch (const std::runtime_error& e) {
            CHECK(std::string(e.what()) == "first");
        }
    }
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--bench") == 0) return bench();
    extrude_cube_top_region();
    extrude_discrete_matches_core();
    extrude_region_of_adjacent_faces();
    extrude_regions_move_apart();
    extrude_ngon_and_cube_discrete_all();
    inset_square();
    inset_l_shape();
    inset_region();
    region_touching_itself();
    delete_faces_and_vertices();
    normals_as_recalculated();
    normals_recomputed_near_the_edit();
    catmull_clark_cube();
    linear_subdivision();
    catmull_clark_boundary_and_seams();
    subdivision_refuses_overflow();
    transform_selected();
    transform_whole();
    checks_come_first();
    halves_side_by_side();
    if (failures) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return EXIT_FAILURE;
    }
    std::puts("operations tests passed");
    return EXIT_SUCCESS;
}
