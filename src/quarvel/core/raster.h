#pragma once
// A small software rasteriser for preview pictures: triangles with a depth
// buffer, flat or smooth shading under one fixed key light, and polygon
// edges as thin lines.  It works on plain arrays, so it needs neither a
// Core::Mesh nor Python.
//
// Triangles are scanned with integer edge functions on screen positions
// snapped to 1/256 of a pixel.  Integer edge values are exact, so the
// top-left rule decides every pixel centre that lies on an edge the same way
// for the two triangles sharing that edge: a closed surface has neither
// cracks nor pixels drawn twice.  Positions are first clipped in homogeneous
// coordinates against the near and far planes and against a guard band wide
// enough that every snapped coordinate fits the integer range, so no input,
// however large or behind the camera, can overflow the arithmetic or reach
// outside the picture.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarvel/core/buffer.h"

namespace Quarvel::Core {

// 4 x 4 matrices in rows, acting on column vectors (q = M p), the order in
// which numpy prints them.
using Matrix4 = std::array<float, 16>;

// Red, green and blue in [0, 1]; values outside, NaN included, are clamped.
using Color = std::array<float, 3>;

struct Camera {
    Matrix4 view;        // world to eye space; the light is fixed in eye space
    Matrix4 projection;  // eye to clip space, as in OpenGL: -w <= x, y, z <= w is visible
};

enum class Shading { flat, smooth };
enum class Backface { light, cull };

// One mesh to draw, as borrowed arrays.  Triangles or edges naming a vertex
// outside [0, vertex_count) are skipped and counted.
struct RasterMesh {
    const float* positions = nullptr;  // 3 per vertex
    std::size_t vertex_count = 0;
    const std::uint32_t* triangles = nullptr;  // 3 vertex numbers per triangle
    std::size_t triangle_count = 0;
    // 3 per vertex, for smooth shading; a corner whose normal is missing,
    // zero or not finite is shaded with its triangle's normal.
    const float* normals = nullptr;
    // 3 per triangle; without them each triangle's normal comes from its
    // corners and winding.
    const float* face_normals = nullptr;
    const float* colors = nullptr;  // 3 per triangle; without them `color`
    Color color{0.8f, 0.8f, 0.8f};
    const std::uint32_t* edges = nullptr;  // 2 vertex numbers per edge
    std::size_t edge_count = 0;
    Color edge_color{0.0f, 0.0f, 0.0f};
    Shading shading = Shading::flat;
    // A back face (wound clockwise as seen) is lit as if its normal pointed
    // the other way, or not drawn at all.
    Backface backface = Backface::light;
};

struct DrawCounts {
    std::size_t skipped_triangles = 0;  // naming a vertex that does not exist
    std::size_t skipped_edges = 0;
};

// An RGB8 picture with its depth buffer.  Meshes drawn one after another
// share the depth buffer, so the nearest surface shows whatever the order;
// of surfaces at exactly the same depth the one drawn first stays.
class Canvas {
public:
    static constexpr int max_side = 16384;
    static constexpr std::int64_t max_pixels = std::int64_t(1) << 26;

    // Throws std::invalid_argument for a side below 1 or above max_side, or
    // more than max_pixels pixels.
    Canvas(int width, int height, const Color& background);

    // Draws with up to `threads` threads (0: as many as the machine has);
    // the picture is the same for any number.
    DrawCounts draw(const RasterMesh& mesh, const Camera& camera, int threads = 0);

    int width() const { return width_; }
    int height() const { return height_; }
    // 3 bytes per pixel, rows from the top of the picture.
    const Buffer<std::uint8_t>& pixels() const { return rgb_; }
    // Normalised device depth per pixel (-1 near, 1 far), infinite where
    // nothing was drawn.
    const Buffer<float>& depth() const { return depth_; }

private:
    int width_, height_;
    Buffer<std::uint8_t> rgb_;
    Buffer<float> depth_;
};

// The box around the vertices whose three coordinates are all finite, and
// the vertices that reach its sides: lowest x, y and z, then highest.
struct Extent {
    std::size_t finite = 0;  // vertices counted; the rest is meaningless without any
    std::array<float, 3> low{}, high{};
    std::array<std::size_t, 6> extremes{};
};
Extent finite_extent(const float* positions, std::size_t vertex_count);

// --- Scan conversion, shared with the native tests ---------------------------

constexpr int subpixel_bits = 8;
constexpr std::int32_t subpixel = 1 << subpixel_bits;

// A snapped screen position in 1/256 pixel, y downwards.  Pixel (x, y)
// covers [x, x + 1) x [y, y + 1) and is sampled at its centre.
struct ScreenPoint {
    std::int32_t x, y;
};

// Pixels [x0, x1) x [y0, y1).
struct PixelBox {
    int x0, y0, x1, y1;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Twice the signed area of (a, b, c); positive when they turn clockwise as
// seen on the screen (y downwards).  Exact for coordinates below 2^30.
inline std::int64_t orient(const ScreenPoint& a, const ScreenPoint& b, const ScreenPoint& c) {
    return std::int64_t(b.x - a.x) * (c.y - a.y) - std::int64_t(b.y - a.y) * (c.x - a.x);
}

// Floor division (an arithmetic shift, which is what GCC and Clang make of
// >> on a negative value).
inline std::int32_t floor_div_subpixel(std::int32_t v) { return v >> subpixel_bits; }

// The pixels of `clip` whose centres lie in the bounding box of (a, b, c).
inline PixelBox covered_box(const ScreenPoint& a, const ScreenPoint& b, const ScreenPoint& c,
                            const PixelBox& clip) {
    constexpr std::int32_t half = subpixel / 2;
    auto min3 = [](std::int32_t p, std::int32_t q, std::int32_t r) {
        return p < q ? (p < r ? p : r) : (q < r ? q : r);
    };
    auto max3 = [](std::int32_t p, std::int32_t q, std::int32_t r) {
        return p > q ? (p > r ? p : r) : (q > r ? q : r);
    };
    // First centre at or right of the minimum, last at or left of the maximum.
    PixelBox box{-floor_div_subpixel(half - min3(a.x, b.x, c.x)),
                 -floor_div_subpixel(half - min3(a.y, b.y, c.y)),
                 floor_div_subpixel(max3(a.x, b.x, c.x) - half) + 1,
                 floor_div_subpixel(max3(a.y, b.y, c.y) - half) + 1};
    if (box.x0 < clip.x0) box.x0 = clip.x0;
    if (box.y0 < clip.y0) box.y0 = clip.y0;
    if (box.x1 > clip.x1) box.x1 = clip.x1;
    if (box.y1 > clip.y1) box.y1 = clip.y1;
    return box;
}

namespace Detail {

// The edge from p to q as an affine function of the sample position, positive
// on the side of a triangle turning clockwise.  A centre exactly on the edge
// belongs to the triangle only if the edge is a top edge (horizontal, with
// the triangle below it) or a left edge (the triangle to its right): the
// other triangle sharing the edge sees it as a bottom or right edge.
struct EdgeFunction {
    std::int64_t value;   // at the first sample, less one unless top or left
    std::int64_t step_x;  // per pixel to the right
    std::int64_t step_y;  // per pixel down

    EdgeFunction(const ScreenPoint& p, const ScreenPoint& q, std::int64_t sx, std::int64_t sy) {
        const std::int64_t dx = q.x - p.x, dy = q.y - p.y;
        const bool top_left = dy < 0 || (dy == 0 && dx > 0);
        value = dx * (sy - p.y) - dy * (sx - p.x) - (top_left ? 0 : 1);
        step_x = -dy * subpixel;
        step_y = dx * subpixel;
    }
};

}  // namespace Detail

// Calls fragment(x, y, w0, w1, w2) for every pixel of `box` whose centre lies
// inside the triangle (a, b, c), which must turn clockwise (orient(a, b, c) >
// 0), with centres on an edge decided by the top-left rule.  w0, w1 and w2
// are the edge values opposite a, b and c at the centre, in subpixels
// squared: divided by orient(a, b, c) they are its barycentric coordinates
// (to within one unit, taken off the edges that are not top or left).  The
// edge values advance by whole-pixel steps, an addition per pixel each.
template <typename Fragment>
void scan_triangle(const ScreenPoint& a, const ScreenPoint& b, const ScreenPoint& c,
                   const PixelBox& box, Fragment&& fragment) {
    const std::int64_t sx = std::int64_t(box.x0) * subpixel + subpixel / 2;
    const std::int64_t sy = std::int64_t(box.y0) * subpixel + subpixel / 2;
    const Detail::EdgeFunction e0(b, c, sx, sy), e1(c, a, sx, sy), e2(a, b, sx, sy);
    std::int64_t r0 = e0.value, r1 = e1.value, r2 = e2.value;
    for (int y = box.y0; y < box.y1; ++y) {
        std::int64_t w0 = r0, w1 = r1, w2 = r2;
        bool entered = false;
        for (int x = box.x0; x < box.x1; ++x) {
            if ((w0 | w1 | w2) >= 0) {
                fragment(x, y, w0, w1, w2);
                entered = true;
            } else if (entered) {
                break;  // a triangle meets a row in one run of pixels
            }
            w0 += e0.step_x;
            w1 += e1.step_x;
            w2 += e2.step_x;
        }
        r0 += e0.step_y;
        r1 += e1.step_y;
        r2 += e2.step_y;
    }
}

}  // namespace Quarvel::Core
