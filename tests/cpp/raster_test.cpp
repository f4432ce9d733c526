// The rasteriser: triangles sharing an edge cover every pixel of their union
// exactly once, and whatever the positions, sizes or camera, drawing never
// writes outside the picture (run under the sanitizers to see that), shows
// the nearer surface, and leaves the background where nothing is.
#include "quarvel/core/raster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "check.h"

using namespace Quarvel::Core;

namespace {

// --- Coverage ----------------------------------------------------------------

struct Coverage {
    int width, height;
    std::vector<int> count;

    Coverage(int w, int h) : width(w), height(h), count(std::size_t(w) * h, 0) {}

    void add(ScreenPoint a, ScreenPoint b, ScreenPoint c) {
        std::int64_t area = orient(a, b, c);
        if (area == 0) return;
        if (area < 0) std::swap(b, c);
        const PixelBox box = covered_box(a, b, c, PixelBox{0, 0, width, height});
        if (box.empty()) return;
        scan_triangle(a, b, c, box, [&](int x, int y, std::int64_t, std::int64_t, std::int64_t) {
            ++count[std::size_t(y) * width + x];
        });
    }
    int at(int x, int y) const { return count[std::size_t(y) * width + x]; }
};

// A pixel centre in subpixels.
std::int32_t centre(int pixel) { return pixel * subpixel + subpixel / 2; }

// Two pixels by two, with corners on pixel centres: every centre it covers
// lies on its sides or inside, and the top-left rule keeps the top and left
// sides only.
void square_on_centres() {
    for (int diagonal = 0; diagonal < 2; ++diagonal) {
        Coverage cov(6, 6);
        const ScreenPoint p00{centre(1), centre(1)}, p10{centre(3), centre(1)},
            p01{centre(1), centre(3)}, p11{centre(3), centre(3)};
        if (diagonal) {
            cov.add(p00, p10, p11);
            cov.add(p00, p11, p01);
        } else {
            cov.add(p00, p10, p01);
            cov.add(p10, p11, p01);
        }
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 6; ++x)
                CHECK(cov.at(x, y) == (x >= 1 && x < 3 && y >= 1 && y < 3 ? 1 : 0));
    }
}

// One triangle on its own: a top edge through centres is kept, a bottom one
// is not, and either winding gives the same pixels.
void single_triangle_edges() {
    const ScreenPoint a{centre(0), centre(0)}, b{centre(4), centre(0)}, c{centre(0), centre(4)};
    Coverage cw(6, 6), ccw(6, 6);
    cw.add(a, b, c);
    ccw.add(a, c, b);
    int covered = 0;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            CHECK(cw.at(x, y) == ccw.at(x, y));
            // The hypotenuse x + y = 4 faces down and right: its centres
            // belong to the triangle beyond it.
            CHECK(cw.at(x, y) == (x + y < 4 ? 1 : 0));
            covered += cw.at(x, y);
        }
    CHECK(covered == 10);
}

// A grid of quads whose inner corners are jittered, some onto pixel centres
// and some onto the same row as a neighbour (horizontal edges), each split
// along one diagonal or the other: the rectangle it tiles is covered exactly
// once, including every centre on an inner edge or corner.
void jittered_grid_covers_once() {
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 60; ++trial) {
        const int cells = 2 + trial % 7;
        const int step = 1 + trial % 6;  // pixels per cell: below 3, boxes of 2 x 2 or less
        const int size = cells * step + 4;
        std::vector<ScreenPoint> grid(std::size_t(cells + 1) * (cells + 1));
        std::uniform_int_distribution<int> jitter(-(step * subpixel) / 4, (step * subpixel) / 4);
        std::uniform_int_distribution<int> kind(0, 3);
        for (int j = 0; j <= cells; ++j)
            for (int i = 0; i <= cells; ++i) {
                ScreenPoint p{(2 + i * step) * subpixel, (2 + j * step) * subpixel};
                if (i > 0 && i < cells && j > 0 && j < cells) {
                    switch (kind(rng)) {
                        case 0:  // onto a pixel centre
                            p.x = centre(2 + i * step);
                            p.y = centre(2 + j * step);
                            break;
                        case 1:
                            p.x += jitter(rng);
                            p.y += jitter(rng);
                            break;
                        case 2:  // level with the left neighbour
                            p.x += jitter(rng);
                            p.y = grid[std::size_t(j) * (cells + 1) + i - 1].y;
                            break;
                        default:
                            break;
                    }
                }
                grid[std::size_t(j) * (cells + 1) + i] = p;
            }
        Coverage cov(size, size);
        std::uniform_int_distribution<int> coin(0, 1);
        for (int j = 0; j < cells; ++j)
            for (int i = 0; i < cells; ++i) {
                const auto at = [&](int di, int dj) {
                    return grid[std::size_t(j + dj) * (cells + 1) + i + di];
                };
                if (coin(rng)) {
                    cov.add(at(0, 0), at(1, 0), at(1, 1));
                    cov.add(at(0, 0), at(1, 1), at(0, 1));
                } else {
                    cov.add(at(0, 0), at(1, 0), at(0, 1));
                    cov.add(at(1, 0), at(1, 1), at(0, 1));
                }
            }
        // The rectangle spans pixels [2, 2 + cells * step) on both axes: its
        // sides lie on pixel borders, so no centre is on them.
        const int lo = 2, hi = 2 + cells * step;
        int wrong = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const bool inside = x >= lo && x < hi && y >= lo && y < hi;
                wrong += cov.at(x, y) != (inside ? 1 : 0);
            }
        CHECK(wrong == 0);
    }
}

// A convex polygon through pixel centres fanned from each of its corners:
// the same pixels whichever corner the fan starts from, each once.
void fans_agree() {
    const int n = 9;
    std::vector<ScreenPoint> poly;
    for (int k = 0; k < n; ++k) {
        const double a = 2 * M_PI * k / n;
        poly.push_back({centre(20 + int(std::lround(15 * std::cos(a)))),
                        centre(20 + int(std::lround(15 * std::sin(a))))});
    }
    std::vector<int> first;
    for (int start = 0; start < n; ++start) {
        Coverage cov(40, 40);
        for (int k = 1; k + 1 < n; ++k)
            cov.add(poly[start], poly[(start + k) % n], poly[(start + k + 1) % n]);
        CHECK(*std::max_element(cov.count.begin(), cov.count.end()) == 1);
        if (start == 0)
            first = cov.count;
        else
            CHECK(cov.count == first);
    }
}

// --- Drawing -----------------------------------------------------------------

Matrix4 identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// The camera at (0, 0, distance) looking down -z, y up.
Matrix4 view_from(float distance) {
    Matrix4 m = identity();
    m[11] = -distance;
    return m;
}

Matrix4 perspective(float fov_y_degrees, float aspect, float near, float far) {
    const float f = 1.0f / std::tan(fov_y_degrees * float(M_PI) / 360.0f);
    Matrix4 m{};
    m[0] = f / aspect;
    m[5] = f;
    m[10] = (far + near) / (near - far);
    m[11] = 2 * far * near / (near - far);
    m[14] = -1;
    return m;
}

Matrix4 orthographic(float half_width, float half_height, float near, float far) {
    Matrix4 m{};
    m[0] = 1 / half_width;
    m[5] = 1 / half_height;
    m[10] = -2 / (far - near);
    m[11] = -(far + near) / (far - near);
    m[15] = 1;
    return m;
}

Camera front_camera(float aspect = 1.0f) {
    return {view_from(5.0f), perspective(40.0f, aspect, 1.0f, 20.0f)};
}

struct Soup {
    std::vector<float> positions;
    std::vector<std::uint32_t> triangles;

    std::uint32_t vertex(float x, float y, float z) {
        positions.insert(positions.end(), {x, y, z});
        return std::uint32_t(positions.size() / 3 - 1);
    }
    void triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        triangles.insert(triangles.end(), {a, b, c});
    }
    RasterMesh mesh(Color color = {1, 0, 0}) const {
        RasterMesh m;
        m.positions = positions.data();
        m.vertex_count = positions.size() / 3;
        m.triangles = triangles.data();
        m.triangle_count = triangles.size() / 3;
        m.color = color;
        return m;
    }
};

// A quad in the plane z, counter-clockwise seen from +z.
void quad(Soup& s, float x0, float y0, float x1, float y1, float z) {
    const auto a = s.vertex(x0, y0, z), b = s.vertex(x1, y0, z), c = s.vertex(x1, y1, z),
               d = s.vertex(x0, y1, z);
    s.triangle(a, b, c);
    s.triangle(a, c, d);
}

// The unit cube's twelve triangles, wound counter-clockwise seen from outside.
Soup cube(float half = 1.0f) {
    Soup s;
    const float h = half;
    for (int axis = 0; axis < 3; ++axis)
        for (int sign = -1; sign <= 1; sign += 2) {
            // Corners of the face on `axis` at `sign`, counter-clockwise
            // seen from outside.
            std::array<std::array<float, 3>, 4> c;
            const float u[4] = {-h, h, h, -h}, v[4] = {-h, -h, h, h};
            for (int k = 0; k < 4; ++k) {
                c[k][axis] = sign * h;
                c[k][(axis + 1) % 3] = u[k];
                c[k][(axis + 2) % 3] = sign > 0 ? v[k] : -v[k];
            }
            std::uint32_t idx[4];
            for (int k = 0; k < 4; ++k) idx[k] = s.vertex(c[k][0], c[k][1], c[k][2]);
            s.triangle(idx[0], idx[1], idx[2]);
            s.triangle(idx[0], idx[2], idx[3]);
        }
    return s;
}

std::array<int, 3> pixel(const Canvas& c, int x, int y) {
    const std::uint8_t* p = c.pixels().data() + 3 * (std::size_t(y) * c.width() + x);
    return {p[0], p[1], p[2]};
}

bool is(const Canvas& c, int x, int y, const std::array<int, 3>& rgb) {
    return pixel(c, x, y) == rgb;
}

const std::array<int, 3> white{255, 255, 255};

bool reddish(const std::array<int, 3>& p) { return p[0] > 40 && p[1] == 0 && p[2] == 0; }
bool bluish(const std::array<int, 3>& p) { return p[2] > 40 && p[0] == 0 && p[1] == 0; }

int count_not(const Canvas& c, const std::array<int, 3>& rgb) {
    int n = 0;
    for (int y = 0; y < c.height(); ++y)
        for (int x = 0; x < c.width(); ++x) n += !is(c, x, y, rgb);
    return n;
}

void cube_from_the_front() {
    const Soup s = cube();
    for (Backface backface : {Backface::light, Backface::cull}) {
        Canvas c(64, 64, {1, 1, 1});
        RasterMesh m = s.mesh();
        m.backface = backface;
        c.draw(m, front_camera());
        CHECK(reddish(pixel(c, 32, 32)));
        CHECK(is(c, 0, 0, white) && is(c, 63, 0, white) && is(c, 0, 63, white) &&
              is(c, 63, 63, white));
        // The front face is a square of the same shade throughout.
        CHECK(pixel(c, 25, 25) == pixel(c, 38, 38));
        CHECK(c.depth()[32 * 64 + 32] < 1 && std::isinf(c.depth()[0]));
    }
}

void culling_from_inside() {
    Soup s = cube(1.0f);
    Camera inside{view_from(0.0f), perspective(60.0f, 1.0f, 0.1f, 10.0f)};
    Canvas lit(16, 16, {1, 1, 1}), culled(16, 16, {1, 1, 1});
    RasterMesh m = s.mesh();
    lit.draw(m, inside);
    m.backface = Backface::cull;
    culled.draw(m, inside);
    CHECK(count_not(lit, white) == 16 * 16);
    CHECK(count_not(culled, white) == 0);
}

void nearer_wins_in_either_order() {
    Soup nearer, farther;
    quad(nearer, -1, -1, 0.5f, 0.5f, 0.5f);
    quad(farther, -0.5f, -0.5f, 1, 1, -0.5f);
    for (int order = 0; order < 2; ++order) {
        Canvas c(40, 40, {1, 1, 1});
        const RasterMesh red = nearer.mesh({1, 0, 0}), blue = farther.mesh({0, 0, 1});
        if (order) {
            c.draw(blue, front_camera());
            c.draw(red, front_camera());
        } else {
            c.draw(red, front_camera());
            c.draw(blue, front_camera());
        }
        CHECK(reddish(pixel(c, 20, 20)));  // where both are
        CHECK(reddish(pixel(c, 13, 26)));  // the red one alone
        CHECK(bluish(pixel(c, 27, 13)));   // the blue one alone
        CHECK(is(c, 1, 1, white));
    }
}

void flat_and_smooth_differ() {
    // A curved strip of quads with normals across it.
    Soup s;
    std::vector<float> normals;
    const int n = 16;
    for (int k = 0; k <= n; ++k) {
        const float a = -1.2f + 2.4f * k / n;
        for (float y : {-1.0f, 1.0f}) {
            s.vertex(std::sin(a), y, std::cos(a) - 1);
            normals.insert(normals.end(), {std::sin(a), 0, std::cos(a)});
        }
    }
    for (int k = 0; k < n; ++k) {
        const std::uint32_t a = 2 * k, b = 2 * k + 2;
        s.triangle(a, b, b + 1);
        s.triangle(a, b + 1, a + 1);
    }
    RasterMesh m = s.mesh({1, 1, 1});
    m.normals = normals.data();
    Canvas flat(64, 64, {0, 0, 0}), smooth(64, 64, {0, 0, 0});
    flat.draw(m, front_camera());
    m.shading = Shading::smooth;
    smooth.draw(m, front_camera());
    CHECK(flat.depth() == smooth.depth());
    int differ = 0, flat_levels = 0, smooth_levels = 0;
    for (int x = 1; x < 64; ++x) {
        differ += pixel(flat, x, 32) != pixel(smooth, x, 32);
        flat_levels += pixel(flat, x, 32) != pixel(flat, x - 1, 32);
        smooth_levels += pixel(smooth, x, 32) != pixel(smooth, x - 1, 32);
    }
    CHECK(differ > 10);
    CHECK(smooth_levels > flat_levels);  // shades change within a face, not only at its sides
}

// None of these may crash or write outside the picture; the sanitizers and
// the canvas sizes check that, and the checks below what is drawn.
void hostile_positions() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float big = 3e38f;
    Soup s;
    quad(s, -1, -1, 1, 1, 0);  // a good quad, for reference
    const std::vector<std::array<float, 3>> bad = {
        {nan, 0, 0},    {0, inf, 0},     {-inf, 0, 0},       {big, big, 0},
        {-big, 0, big}, {0, 0, big},     {1e20f, -1e20f, 0}, {0, 0, 4.9999f},
        {0, 0, 5},      {0, 0, 5.0001f}, {0, 0, 1e-30f}};
    for (const auto& p : bad)
        for (const auto& q : bad) {
            const auto a = s.vertex(p[0], p[1], p[2]), b = s.vertex(q[0], q[1], q[2]);
            s.triangle(a, b, 0);
            s.triangle(b, a, 2);
        }
    for (int projection = 0; projection < 2; ++projection)
        for (int w : {1, 3, 64}) {
            Canvas c(w, 64 / w + 1, {1, 1, 1});
            Camera camera = front_camera(float(w) / float(64 / w + 1));
            if (projection) camera.projection = orthographic(2, 2, -100, 100);
            RasterMesh m = s.mesh();
            m.normals = s.positions.data();  // NaN and huge normals too
            m.shading = Shading::smooth;
            c.draw(m, camera);
            CHECK(reddish(pixel(c, w / 2, (64 / w + 1) / 2)));
        }
}

// A ground plane that passes under the camera and far beyond it, in many
// triangles: the part in front is drawn without a crack up to the far
// plane, the part behind is clipped away.
void crossing_the_near_plane() {
    Soup s;
    const int n = 24;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) s.vertex(-60 + 120.0f * i / n, -1, 60 - 120.0f * j / n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const std::uint32_t a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            s.triangle(a, b, d);
            s.triangle(a, d, c);
        }
    for (int threads : {1, 2}) {
        Canvas canvas(50, 50, {1, 1, 1});
        canvas.draw(s.mesh(), front_camera(), threads);
        CHECK(is(canvas, 25, 0, white));  // the sky above
        // Rows below the middle see the ground within the far plane's 20.
        int gaps = 0;
        for (int y = 30; y < 50; ++y)
            for (int x = 0; x < 50; ++x) gaps += !reddish(pixel(canvas, x, y));
        CHECK(gaps == 0);
    }
    // Entirely behind the camera: nothing.
    Soup behind;
    quad(behind, -1, -1, 1, 1, 6);
    Canvas canvas(20, 20, {1, 1, 1});
    canvas.draw(behind.mesh(), front_camera());
    CHECK(count_not(canvas, white) == 0);
}

void far_outside_the_view() {
    // Corners thousands of pictures wide around the view: clipped to the
    // guard band, still exactly covering the picture.
    Soup s;
    quad(s, -1e6f, -1e6f, 1e6f, 1e6f, 0);
    Canvas c(33, 17, {1, 1, 1});
    c.draw(s.mesh(), front_camera(33.0f / 17.0f));
    CHECK(count_not(c, white) == 33 * 17);
    Soup off;
    quad(off, 1e3f, 1e3f, 2e3f, 2e3f, 0);
    Canvas d(33, 17, {1, 1, 1});
    d.draw(off.mesh(), front_camera());
    CHECK(count_not(d, white) == 0);
}

void sizes() {
    for (auto [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {4096, 1}, {1, 4096}, {7, 3}}) {
        Canvas c(w, h, {0, 0, 0});
        Soup s = cube(1.0f);
        // Stretched to the picture, so that the cube crosses its middle row
        // and column whatever their lengths.
        c.draw(s.mesh(), front_camera());
        CHECK(int(c.pixels().size()) == 3 * w * h);
        CHECK(count_not(c, {0, 0, 0}) > 0);
    }
    for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 1},
                                                        {1, 0},
                                                        {-1, 5},
                                                        {Canvas::max_side + 1, 1},
                                                        {Canvas::max_side, Canvas::max_side}}) {
        bool refused = false;
        try {
            Canvas c(w, h, {0, 0, 0});
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        CHECK(refused);
    }
}

void missing_vertices_are_skipped() {
    Soup s;
    quad(s, -1, -1, 1, 1, 0);
    s.triangles.insert(s.triangles.end(), {0, 1, 4, 0xFFFFFFFFu, 1, 2});
    std::vector<std::uint32_t> edges{0, 1, 1, 9};
    RasterMesh m = s.mesh();
    m.edges = edges.data();
    m.edge_count = 2;
    Canvas c(20, 20, {1, 1, 1});
    const DrawCounts counts = c.draw(m, front_camera());
    CHECK(counts.skipped_triangles == 2 && counts.skipped_edges == 1);
    CHECK(reddish(pixel(c, 10, 10)));
}

void edges_show_unless_hidden() {
    Soup s;
    quad(s, -1, -1, 1, 1, 0);
    std::vector<std::uint32_t> edges{0, 1, 1, 2, 2, 3, 3, 0, 0, 2};
    RasterMesh m = s.mesh({1, 1, 1});
    m.edges = edges.data();
    m.edge_count = 5;
    m.edge_color = {0, 0, 1};
    Canvas c(41, 41, {0, 0, 0});
    c.draw(m, front_camera());
    // The diagonal runs through the middle.
    CHECK(is(c, 20, 20, {0, 0, 255}));
    // A wall in front hides the edges behind it.
    Soup wall;
    quad(wall, -2, -2, 2, 0, 1);
    Canvas d(41, 41, {0, 0, 0});
    d.draw(wall.mesh({0, 1, 0}), front_camera());
    d.draw(m, front_camera());
    int blue_below = 0, blue_above = 0;
    for (int y = 0; y < 41; ++y)
        for (int x = 0; x < 41; ++x) (y > 21 ? blue_below : blue_above) += is(d, x, y, {0, 0, 255});
    CHECK(blue_below == 0 && blue_above > 10);
}

void threads_draw_the_same_picture() {
    // A ring of many thin triangles, enough for several threads.
    Soup s;
    const int n = 150000;
    const auto centre_vertex = s.vertex(0, 0, 0);
    for (int k = 0; k <= n; ++k) {
        const double a = 2 * M_PI * k / n;
        const float r = 1.0f + 0.3f * float(std::sin(40 * a));
        s.vertex(r * float(std::cos(a)), r * float(std::sin(a)), 0.2f * float(std::cos(7 * a)));
    }
    for (int k = 0; k < n; ++k) s.triangle(centre_vertex, 1 + k, 2 + k);
    // and the same ring again a little behind, in another colour: ties and
    // overdraw between the ranges of different threads
    const std::size_t half = s.triangles.size();
    for (std::size_t i = 0; i < half; ++i) s.triangles.push_back(s.triangles[i]);
    std::vector<float> colors(s.triangles.size(), 0.0f);
    for (std::size_t t = 0; t < s.triangles.size() / 3; ++t)
        colors[3 * t + (t * 3 < half ? 0 : 2)] = 1;
    RasterMesh m = s.mesh();
    m.colors = colors.data();
    Canvas one(97, 81, {1, 1, 1}), many(97, 81, {1, 1, 1});
    one.draw(m, front_camera(97.0f / 81), 1);
    many.draw(m, front_camera(97.0f / 81), 4);
    CHECK(one.pixels() == many.pixels());
    CHECK(one.depth() == many.depth());
    // Equal depths keep the first drawn: no blue at all.
    int blue = 0;
    for (int y = 0; y < 81; ++y)
        for (int x = 0; x < 97; ++x) blue += pixel(one, x, y)[2] > 0 && pixel(one, x, y)[0] == 0;
    CHECK(blue == 0);
}

// Vertices go through the projection eight at a time, the rest one by one:
// the same mesh shifted by a few unused vertices draws the same picture.
void projection_paths_agree() {
    Soup base = cube(1.0f);
    quad(base, -3, -2, 3, 2, -1.5f);
    // Slivers reaching from the picture to just inside the guard band, near
    // the camera where w is below 1, to either side.
    for (float side : {-1.0f, 1.0f}) {
        const auto a = base.vertex(side * 0.5f, -0.5f, 0.0f);
        const auto b = base.vertex(side * 0.5f, 0.5f, 0.0f);
        const auto c = base.vertex(side * 333.0f, 0.3f, 2.8f);  // x / w about 100
        base.triangle(a, b, c);
    }
    for (int shift = 1; shift < 8; ++shift) {
        Soup shifted;
        for (int k = 0; k < shift; ++k) shifted.vertex(9, 9, 9);
        shifted.positions.insert(shifted.positions.end(), base.positions.begin(),
                                 base.positions.end());
        for (std::uint32_t v : base.triangles) shifted.triangles.push_back(v + shift);
        Canvas a(1024, 43, {1, 1, 1}), b(1024, 43, {1, 1, 1});
        const Camera camera{view_from(3.0f), perspective(70.0f, 1024.0f / 43.0f, 0.1f, 10.0f)};
        a.draw(base.mesh(), camera);
        b.draw(shifted.mesh(), camera);
        CHECK(a.pixels() == b.pixels());
        CHECK(a.depth() == b.depth());
    }
}

// The bounds of the finite vertices and the first vertex at each extreme,
// against a plain loop, with ties and broken coordinates anywhere.
void extent_of_finite_vertices() {
    std::mt19937 rng(99);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n = std::size_t(trial % 37) + (trial > 150 ? 1000 : 0);
        std::vector<float> p(3 * n);
        std::uniform_int_distribution<int> value(-3, 3), pick(0, 19);
        for (float& v : p) v = pick(rng) == 0 ? specials[pick(rng) % 3] : float(value(rng));
        Extent expected;
        for (std::size_t i = 0; i < n; ++i) {
            const float* q = &p[3 * i];
            if (!(std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]))) continue;
            for (int k = 0; k < 3; ++k) {
                if (expected.finite == 0 || q[k] < expected.low[k]) {
                    expected.low[k] = q[k];
                    expected.extremes[k] = i;
                }
                if (expected.finite == 0 || q[k] > expected.high[k]) {
                    expected.high[k] = q[k];
                    expected.extremes[3 + k] = i;
                }
            }
            ++expected.finite;
        }
        const Extent e = finite_extent(p.data(), n);
        CHECK(e.finite == expected.finite);
        if (e.finite)
            CHECK(e.low == expected.low && e.high == expected.high &&
                  e.extremes == expected.extremes);
    }
}

void orthographic_keeps_sizes() {
    // Two equal squares at different depths look the same size.
    Soup nearer, farther;
    quad(nearer, -2.5f, -0.5f, -1.5f, 0.5f, 1);
    quad(farther, 1.5f, -0.5f, 2.5f, 0.5f, -3);
    Canvas c(60, 20, {1, 1, 1});
    const Camera camera{view_from(5.0f), orthographic(3, 1, 0.5f, 20)};
    c.draw(nearer.mesh(), camera);
    c.draw(farther.mesh(), camera);
    int left = 0, right = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 60; ++x)
            if (!is(c, x, y, white)) (x < 30 ? left : right) += 1;
    CHECK(left == right && left == 100);
}

}  // namespace

int main() {
    square_on_centres();
    single_triangle_edges();
    jittered_grid_covers_once();
    fans_agree();
    cube_from_the_front();
    culling_from_inside();
    nearer_wins_in_either_order();
    flat_and_smooth_differ();
    hostile_positions();
    crossing_the_near_plane();
    far_outside_the_view();
    sizes();
    missing_vertices_are_skipped();
    edges_show_unless_hidden();
    threads_draw_the_same_picture();
    orthographic_keeps_sizes();
    projection_paths_agree();
    extent_of_finite_vertices();
    if (failures) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return EXIT_FAILURE;
    }
    std::puts("raster tests passed");
    return EXIT_SUCCESS;
}
