// Triangulation of polygon faces: every triangle must lie inside its face,
// face the same way, and together they must cover it exactly once.  The
// polygons are drawn in 2D and placed in 3D by a per-case map, and the checks
// work on the 2D drawing through the triangles' vertex numbers, so they do
// not depend on how the triangulation chose its plane.
#include "quarvel/core/triangulate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "check.h"

using namespace Quarvel::Core;

namespace {

using Point = std::array<double, 2>;
using Polygon = std::vector<Point>;

double cross(const Point& a, const Point& b, const Point& c) {
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

double signed_area(const Polygon& p) {
    double s = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const Point& a = p[i];
        const Point& b = p[(i + 1) % p.size()];
        s += a[0] * b[1] - b[0] * a[1];
    }
    return s / 2;
}

// Even-odd rule, so that a bridged hole counts as outside.
bool inside(const Polygon& p, const Point& q) {
    bool in = false;
    for (std::size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
        const Point& a = p[i];
        const Point& b = p[j];
        if ((a[1] > q[1]) != (b[1] > q[1]) &&
            q[0] < (b[0] - a[0]) * (q[1] - a[1]) / (b[1] - a[1]) + a[0]) {
            in = !in;
        }
    }
    return in;
}

Polygon rotated(const Polygon& p, std::size_t by) {
    Polygon r;
    for (std::size_t i = 0; i < p.size(); ++i) r.push_back(p[(i + by) % p.size()]);
    return r;
}

Polygon reversed(Polygon p) {
    std::reverse(p.begin(), p.end());
    return p;
}

Polygon circle(std::size_t n, double r) {
    Polygon p;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = 2 * M_PI * double(i) / double(n);
        p.push_back({r * std::cos(t), r * std::sin(t)});
    }
    return p;
}

Polygon star(std::size_t points) {
    Polygon p;
    for (std::size_t i = 0; i < 2 * points; ++i) {
        const double t = M_PI * double(i) / double(points);
        const double r = i % 2 ? 0.4 : 1.0;
        p.push_back({r * std::cos(t), r * std::sin(t)});
    }
    return p;
}

// A bar along the bottom with `teeth` teeth of width 1 and height 2 on top.
Polygon comb(int teeth) {
    const double w = 2 * teeth - 1;
    Polygon p{{0, 0}, {w, 0}};
    for (int i = teeth - 1; i >= 0; --i) {
        p.push_back({2.0 * i + 1, 3});
        p.push_back({2.0 * i, 3});
        if (i > 0) {
            p.push_back({2.0 * i, 1});
            p.push_back({2.0 * i - 1, 1});
        }
    }
    return p;
}

// A strip that winds round a centre three times, out along one spiral and
// back along another.
Polygon spiral(int steps) {
    Polygon p;
    for (int i = 0; i < steps; ++i) {
        const double t = 0.1 * i, r = 1 + 0.3 * t;
        p.push_back({r * std::cos(t), r * std::sin(t)});
    }
    for (int i = steps - 1; i >= 0; --i) {
        const double t = 0.1 * i, r = 1.8 + 0.3 * t;
        p.push_back({r * std::cos(t), r * std::sin(t)});
    }
    return p;
}

const Polygon l_shape{{0, 0}, {4, 0}, {4, 2}, {2, 2}, {2, 4}, {0, 4}};
const Polygon dart{{0, 0}, {2, 1}, {4, 0}, {2, 3}};  // reflex corner at (2, 1)

// The 2D drawing placed in 3D.
using Place = std::function<std::array<float, 3>(const Point&)>;
const Place flat = [](const Point& p) { return std::array<float, 3>{float(p[0]), float(p[1]), 0}; };
// A rotation that leaves no axis dominant by much, and an offset.
const Place tilted = [](const Point& p) {
    return std::array<float, 3>{float(0.8 * p[0] + 0.36 * p[1] + 10),
                                float(0.6 * p[0] - 0.48 * p[1] - 3), float(-0.8 * p[1] + 1)};
};
// The xz plane seen from below: the face's normal points along -y.
const Place upright = [](const Point& p) {
    return std::array<float, 3>{float(p[0]), 0, float(p[1])};
};

struct Case {
    std::string name;
    Polygon polygon;
    Place place;
    bool simple;  // not crossing itself: triangles must tile it
    bool fanned;  // expected to be counted as fanned
    double area;  // expected |area|, or 0 to take it from the drawing
};

Triangulation run(const Polygon& polygon, const Place& place) {
    std::vector<float> positions;
    for (const Point& p : polygon) {
        for (float v : place(p)) positions.push_back(v);
    }
    std::vector<std::int32_t> indices;
    for (std::size_t i = 0; i < polygon.size(); ++i) indices.push_back(std::int32_t(i));
    const std::vector<std::int64_t> offsets{0, std::int64_t(indices.size())};
    return triangulate(positions.data(), polygon.size(), indices.data(), offsets.data(), 1);
}

void check_case(const Case& c) {
    const Triangulation t = run(c.polygon, c.place);
    const std::size_t n = c.polygon.size();
    const double area = signed_area(c.polygon);
    const double expected = c.area > 0 ? c.area : std::abs(area);
    const double tolerance = 1e-5 * expected;
    bool ok = t.triangles.size() == 3 * (n - 2) && t.face_of.size() == n - 2;
    ok = ok && t.fanned_faces == (c.fanned ? 1u : 0u);
    if (c.simple && ok) {
        double sum = 0;
        for (std::size_t k = 0; k < n - 2; ++k) {
            const Point& a = c.polygon[std::size_t(t.triangles[3 * k])];
            const Point& b = c.polygon[std::size_t(t.triangles[3 * k + 1])];
            const Point& d = c.polygon[std::size_t(t.triangles[3 * k + 2])];
            const double s = cross(a, b, d) / 2 * (area < 0 ? -1 : 1);
            ok = ok && s >= -tolerance && t.face_of[k] == 0;
            sum += s;
            if (s > tolerance) {
                const Point centroid{(a[0] + b[0] + d[0]) / 3, (a[1] + b[1] + d[1]) / 3};
                ok = ok && inside(c.polygon, centroid);
            }
        }
        ok = ok && std::abs(sum - expected) <= tolerance;
    }
    if (!ok) std::fprintf(stderr, "case %s\n", c.name.c_str());
    CHECK(ok);
}

void polygons_are_tiled() {
    std::vector<Case> cases{
        {"convex quad", {{0, 0}, {2, 0}, {2.5, 1}, {0, 1}}, flat, true, false, 0},
        {"L in a tilted plane", l_shape, tilted, true, false, 12},
        {"L seen from below", l_shape, upright, true, false, 12},
        {"L clockwise", reversed(l_shape), flat, true, false, 12},
        {"star", star(10), flat, true, false, 0},
        {"star in a tilted plane", star(7), tilted, true, false, 0},
        {"comb", comb(6), flat, true, false, 11 + 12},
        {"comb clockwise in a tilted plane", reversed(comb(4)), tilted, true, false, 7 + 8},
        {"square with midpoints",
         {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}},
         flat,
         true,
         false,
         4},
        {"triangle with an edge of collinear corners",
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {2, 3}},
         flat,
         true,
         false,
         6},
        {"reflex corner on a collinear run",
         {{0, 0}, {6, 0}, {6, 4}, {4, 4}, {3, 1}, {2, 4}, {1, 4}, {0, 4}},
         flat,
         true,
         false,
         0},
        {"repeated corners",
         {{0, 0}, {3, 0}, {3, 0}, {3, 0}, {3, 2}, {1, 3}, {1, 3}, {0, 2}},
         flat,
         true,
         false,
         0},
        {"quad with a repeated corner", {{0, 0}, {3, 0}, {3, 0}, {0, 2}}, flat, true, false, 3},
        {"concave with a repeated reflex corner",
         {{0, 0}, {4, 0}, {4, 4}, {2, 1}, {2, 1}, {0, 4}},
         flat,
         true,
         false,
         0},
        {"bridged hole",
         {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {3, 3}, {3, 7}, {7, 7}, {7, 3}, {3, 3}},
         flat,
         true,
         false,
         84},
        {"hole bridged to a reflex corner",
         {{0, 0},
          {8, 0},
          {8, 4},
          {4, 4},
          {6, 3},
          {6, 1},
          {5, 1},
          {5, 3},
          {6, 3},
          {4, 4},
          {4, 8},
          {0, 8}},
         flat,
         true,
         false,
         48 - 2},
        {"bridged hole in a triangle",
         {{0, 0}, {10, 0}, {5, 10}, {0, 0}, {4, 2}, {5, 5}, {6, 2}, {4, 2}},
         flat,
         true,
         false,
         47},
        {"spike", {{0, 0}, {4, 0}, {4, 4}, {2, 4}, {2, 7}, {2, 4}, {0, 4}}, flat, true, false, 16},
        {"circle of 300", circle(300, 5), flat, true, false, 0},
        // Large faces go through queues of ear candidates and a grid.
        {"star of 200 corners", star(100), flat, true, false, 0},
        {"comb of 60 teeth in a tilted plane", comb(60), tilted, true, false, 119 + 120},
        {"spiral strip of 380 corners", spiral(190), flat, true, false, 0},
        {"spiral strip clockwise", reversed(spiral(190)), upright, true, false, 0},
        {"bowtie", {{0, 0}, {2, 2}, {2, 0}, {0, 1}}, flat, false, true, 0},
        {"symmetric bowtie", {{0, 0}, {2, 2}, {2, 0}, {0, 2}}, tilted, false, true, 0},
        {"doubly wound pentagon",
         rotated({{1, 0},
                  {0.31, 0.95},
                  {-0.81, 0.59},
                  {-0.81, -0.59},
                  {0.31, -0.95},
                  {1, 0},
                  {0.31, 0.95},
                  {-0.81, 0.59},
                  {-0.81, -0.59},
                  {0.31, -0.95}},
                 0),
         flat, false, false, 0},
        {"all corners in one place", Polygon(7, Point{1, 1}), flat, false, false, 0},
        {"all corners on a line", {{0, 0}, {1, 1}, {3, 3}, {2, 2}, {5, 5}}, flat, false, false, 0},
    };
    // The dart's reflex corner at every position: each diagonal is the
    // right one for two of them.
    for (std::size_t r = 0; r < 4; ++r) {
        const std::string turned = " turned " + std::to_string(r);
        cases.push_back({"dart" + turned, rotated(dart, r), flat, true, false, 4});
        cases.push_back(
            {"dart clockwise" + turned, rotated(reversed(dart), r), tilted, true, false, 4});
    }
    for (std::size_t r = 0; r < 6; ++r) {
        cases.push_back(
            {"L turned " + std::to_string(r), rotated(l_shape, r), flat, true, false, 12});
    }
    for (std::size_t r = 0; r < 10; ++r) {
        cases.push_back(
            {"comb turned " + std::to_string(r), rotated(comb(3), r), flat, true, false, 5 + 6});
    }
    for (const Case& c : cases) check_case(c);
}

// A pentagon whose edges cross, where every convex corner's triangle holds
// a reflex corner once one ear is gone: the rest is fanned and counted.
void crossing_polygon_is_fanned() {
    const Polygon p{{3, 1}, {2, 4}, {4, 4}, {4, 3}, {0, 3}};
    for (const Place& place : {flat, tilted}) {
        const Triangulation t = run(p, place);
        CHECK(t.fanned_faces == 1 && t.triangles.size() == 9);
        std::vector<int> used(p.size());
        for (std::int32_t v : t.triangles) {
            CHECK(v >= 0 && v < 5);
            if (v >= 0 && v < 5) used[std::size_t(v)] = 1;
        }
        CHECK(used == std::vector<int>(p.size(), 1));
    }
}

// Random star-shaped polygons of every size either side of the 32 corners
// that small faces are clipped within, in both windings and planes.
void random_polygons_are_tiled() {
    std::srand(7);
    for (std::size_t n = 5; n <= 40; ++n) {
        for (int round = 0; round < 20; ++round) {
            Polygon p;
            for (std::size_t i = 0; i < n; ++i) {
                const double t = 2 * M_PI * double(i) / double(n);
                const double r = 0.2 + double(std::rand() % 1000) / 1000.0;
                p.push_back({r * std::cos(t), r * std::sin(t)});
            }
            const bool flip = round % 2 == 1;
            check_case({"random " + std::to_string(n) + "-gon, round " + std::to_string(round),
                        flip ? reversed(p) : p, round % 4 < 2 ? flat : tilted, true, false, 0});
        }
    }
}

// Several faces at once: short faces are skipped, triangles keep their order
// and their face numbers, and a clipped face does not disturb the next.
void faces_in_sequence() {
    const Polygon points = l_shape;  // vertices 0-5, then a quad's 6-9
    std::vector<float> positions;
    for (const Point& p : points) positions.insert(positions.end(), {float(p[0]), float(p[1]), 0});
    for (const Point& p : dart) positions.insert(positions.end(), {float(p[0]), float(p[1]), 0});
    const std::vector<std::int32_t> indices{0, 1, 2, 3, 4, 5,  // L
                                            0, 1,              // too short
                                            7, 8, 9, 6,        // dart, reflex corner first
                                            2, 3, 4,           // triangle
                                            0, 1, 2, 3, 4, 5};
    const std::vector<std::int64_t> offsets{0, 6, 6, 8, 12, 15, 21};
    const Triangulation t =
        triangulate(positions.data(), 10, indices.data(), offsets.data(), offsets.size() - 1);
    const std::vector<std::int64_t> face_of{0, 0, 0, 0, 3, 3, 4, 5, 5, 5, 5};
    CHECK(t.face_of == face_of);
    CHECK(t.triangles.size() == 3 * face_of.size());
    CHECK(t.fanned_faces == 0);
    // The dart's diagonal goes through its reflex corner, vertex 7.
    CHECK(t.triangles.size() >= 21 && t.triangles[12] == 7 && t.triangles[15] == 7);
    CHECK(t.triangles.size() >= 21 && t.triangles[18] == 2 && t.triangles[19] == 3 &&
          t.triangles[20] == 4);
    CHECK(std::vector<std::int32_t>(t.triangles.begin(), t.triangles.begin() + 12) ==
          std::vector<std::int32_t>(t.triangles.end() - 12, t.triangles.end()));
}

// Broken coordinates still give n - 2 triangles of the face's own vertices.
void broken_coordinates() {
    const float nan = std::nanf(""), inf = INFINITY;
    const std::vector<float> positions{0, 0, 0, nan, 1, 0, 2, inf, 0, 2, 2, 0, 0, 2, nan, 1, 1, 0};
    const std::vector<std::int32_t> indices{0, 1, 2, 3, 4, 5, 1, 2, 3, 4};
    const std::vector<std::int64_t> offsets{0, 6, 10};
    const Triangulation t = triangulate(positions.data(), 6, indices.data(), offsets.data(), 2);
    CHECK(t.triangles.size() == 3 * 6);
    for (std::int32_t v : t.triangles) CHECK(v >= 0 && v < 6);
}

}  // namespace

int main() {
    polygons_are_tiled();
    random_polygons_are_tiled();
    crossing_polygon_is_fanned();
    faces_in_sequence();
    broken_coordinates();
    if (failures) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return EXIT_FAILURE;
    }
    std::puts("triangulation tests passed");
    return EXIT_SUCCESS;
}
