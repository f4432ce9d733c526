// Triangles and quads, nearly every face of a real mesh, never leave the main
// loop: a triangle is copied and a quad costs two cross products.  Larger
// faces go to an ear clipper that works in the face's own plane.
//
// The turn tests take float coordinates into double: for points of similar
// magnitude the differences and their products are then exact, and the sign
// of the result is right however the last subtraction is rounded or fused
// into a multiply-add.  That is what keeps collinear and repeated corners
// recognised as such instead of being taken for slightly convex or reflex.
#include "triangulate.h"

#include <algorithm>
#include <cmath>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace Quarvel::Core {

namespace {

struct Point {
    double x, y;
};

struct Vec {
    double x, y, z;
};

inline Vec load(const float* positions, std::int32_t v) {
    const float* p = positions + std::size_t(v) * 3;
    return {p[0], p[1], p[2]};
}
inline Vec operator-(const Vec& a, const Vec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec cross(const Vec& a, const Vec& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Twice the signed area of (a, b, c): positive when the corners turn left.
inline double orient(const Point& a, const Point& b, const Point& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

inline bool same(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }

// Asks the kernel to back the whole 2 MiB pages of v's storage with huge
// pages, before anything there is touched: a large result is then faulted
// in a five-hundredth as many times.  Only a hint.
template <typename T>
void prefer_huge_pages(std::vector<T>& v) {
#ifdef __linux__
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t begin = (p + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (p + v.capacity() * sizeof(T)) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)v;
#endif
}

inline void put(std::int32_t* out, std::int32_t a, std::int32_t b, std::int32_t c) {
    out[0] = a;
    out[1] = b;
    out[2] = c;
}

// The two triangles of a quad.  Of its two diagonals, the one through a
// reflex corner is the one whose two triangles face the same way; so is
// either diagonal of a convex quad, and neither of a quad whose edges cross.
// This compares the triangles with each other rather than with the quad's
// normal, which is their sum and comes out as rounding noise for a
// symmetric bowtie.  Nearly every quad passes the first test, which is kept
// small enough to stay in registers.
inline bool split_quad_02(const float* positions, const std::int32_t* c) {
    const Vec p0 = load(positions, c[0]);
    const Vec e = load(positions, c[2]) - p0;
    const Vec t012 = cross(load(positions, c[1]) - p0, e);
    const Vec t023 = cross(e, load(positions, c[3]) - p0);
    return dot(t012, t023) > 0;
}

// Writes the triangles of a quad that failed split_quad_02 and returns false
// when it crosses itself.
[[gnu::noinline]] bool split_quad(const float* positions, const std::int32_t* c,
                                  std::int32_t* out) {
    const Vec p0 = load(positions, c[0]), p1 = load(positions, c[1]);
    const Vec p2 = load(positions, c[2]), p3 = load(positions, c[3]);
    const Vec e = p2 - p0, f = p3 - p1;
    const Vec t012 = cross(p1 - p0, e), t023 = cross(e, p3 - p0);
    const Vec t123 = cross(p2 - p1, f), t130 = cross(f, p0 - p1);
    const double d02 = dot(t012, t023);
    const double d13 = dot(t123, t130);
    // Neither split has its halves facing the same way: the edges cross,
    // unless one of the four triangles is a sliver next to the others (a
    // corner that sits on another up to rounding, as at a sphere's pole):
    // then the quad is a triangle and crosses nothing.  Otherwise a corner is
    // collinear or repeated and one half has no area: the other diagonal,
    // unless its halves face apart.
    const double a[4] = {dot(t012, t012), dot(t023, t023), dot(t123, t123), dot(t130, t130)};
    const bool sliver = *std::min_element(a, a + 4) < 1e-8 * *std::max_element(a, a + 4);
    const bool crossed = d02 < 0 && d13 < 0 && !sliver;
    if (d13 > 0 || (d02 < 0 && d13 == 0)) {
        put(out, c[1], c[2], c[3]);
        put(out + 3, c[1], c[3], c[0]);
    } else {
        put(out, c[0], c[1], c[2]);
        put(out + 3, c[0], c[2], c[3]);
    }
    return !crossed;
}

// Ear clipping over a circular list of the face's corners, projected onto
// the coordinate plane most parallel to the face.  The buffers grow to the
// largest face seen and are reused.
class EarClipper {
public:
    // Writes the n - 2 triangles of the face with corners c[0, n) to `out`
    // and returns false when it had to fan some of them.
    [[gnu::noinline]] bool clip(const float* positions, const std::int32_t* c, std::size_t n,
                                std::int32_t* out);

private:
    void project(const float* positions, const std::int32_t* c, std::size_t n);
    void classify(std::size_t i);
    bool is_ear(std::size_t b);

    std::vector<Point> point_;
    std::vector<std::size_t> prev_, next_;
    // +1 convex (or clipped), 0 straight on, -1 reflex, -2 on the spot or
    // straight back.
    std::vector<signed char> turn_;
    std::vector<char> listed_;  // in concave_
    // Corners that were not convex when last looked at.  Only these can lie
    // inside a convex corner's triangle in a simple polygon; clipping only
    // ever turns corners convex, so the list is pruned as it is walked.
    std::vector<std::size_t> concave_;
    // Corners that turned straight back or sat on the previous one when
    // classified.  They go first: their triangles have no area, and a
    // polygon part that has none must not be left for a proper ear to cover
    // (with one corner lying on another, an ear test cannot see it).
    std::vector<std::size_t> back_;
    // Turn and containment tests left for this face.  Ear clipping is
    // quadratic in the number of reflex corners; a face beyond the budget
    // is fanned rather than holding up its caller for minutes.
    std::int64_t budget_ = 0;
};

void EarClipper::project(const float* positions, const std::int32_t* c, std::size_t n) {
    // Newell's normal: twice the vector area, whatever the polygon's shape.
    double nx = 0, ny = 0, nz = 0;
    Vec q = load(positions, c[n - 1]);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec p = load(positions, c[i]);
        nx += (q.y - p.y) * (q.z + p.z);
        ny += (q.z - p.z) * (q.x + p.x);
        nz += (q.x - p.x) * (q.y + p.y);
        q = p;
    }
    // Drop the dominant axis.  The remaining two, taken in cyclic order,
    // see the polygon counter-clockwise exactly when that component of the
    // normal is positive; otherwise swap them.
    int u = 0, v = 1;
    double along = nz;
    if (std::abs(nx) > std::abs(along) && std::abs(nx) >= std::abs(ny)) {
        u = 1, v = 2, along = nx;
    } else if (std::abs(ny) > std::abs(along)) {
        u = 2, v = 0, along = ny;
    }
    if (along < 0) std::swap(u, v);
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = positions + std::size_t(c[i]) * 3;
        point_[i] = {p[u], p[v]};
    }
}

void EarClipper::classify(std::size_t i) {
    const Point& a = point_[prev_[i]];
    const Point& b = point_[i];
    const Point& c = point_[next_[i]];
    const double t = orient(a, b, c);
    if (t != 0) {
        turn_[i] = t > 0 ? 1 : -1;
    } else {
        const double ahead = (b.x - a.x) * (c.x - b.x) + (b.y - a.y) * (c.y - b.y);
        turn_[i] = ahead > 0 ? 0 : -2;
        if (turn_[i] == -2) back_.push_back(i);
    }
    if (turn_[i] <= 0 && !listed_[i]) {
        listed_[i] = 1;
        concave_.push_back(i);
    }
}

bool EarClipper::is_ear(std::size_t b) {
    const std::size_t a = prev_[b], c = next_[b];
    const Point pa = point_[a], pb = point_[b], pc = point_[c];
    const double min_x = std::min({pa.x, pb.x, pc.x}), max_x = std::max({pa.x, pb.x, pc.x});
    const double min_y = std::min({pa.y, pb.y, pc.y}), max_y = std::max({pa.y, pb.y, pc.y});
    budget_ -= std::int64_t(concave_.size()) + 1;
    for (std::size_t k = 0; k < concave_.size();) {
        const std::size_t i = concave_[k];
        if (turn_[i] > 0) {
            listed_[i] = 0;
            concave_[k] = concave_.back();
            concave_.pop_back();
            continue;
        }
        ++k;
        if (i == a || i == c) continue;
        const Point p = point_[i];
        if (p.x < min_x || p.x > max_x || p.y < min_y || p.y > max_y) continue;
        // A corner at the same place as one of the ear's own (where a polygon
        // touches itself, or a hole is bridged) does not block it.
        if (same(p, pa) || same(p, pb) || same(p, pc)) continue;
        // On the boundary blocks too: the new edge a-c must not pass
        // through another corner.
        if (orient(pa, pb, p) >= 0 && orient(pb, pc, p) >= 0 && orient(pc, pa, p) >= 0) {
            return false;
        }
    }
    return true;
}

bool EarClipper::clip(const float* positions, const std::int32_t* c, std::size_t n,
                      std::int32_t* out) {
    if (point_.size() < n) {
        point_.resize(n);
        prev_.resize(n);
        next_.resize(n);
        turn_.resize(n);
        listed_.resize(n);
    }
    project(positions, c, n);
    for (std::size_t i = 0; i < n; ++i) {
        prev_[i] = i == 0 ? n - 1 : i - 1;
        next_[i] = i + 1 == n ? 0 : i + 1;
        listed_[i] = 0;
    }
    concave_.clear();
    back_.clear();
    for (std::size_t i = 0; i < n; ++i) classify(i);
    budget_ = (std::int64_t(1) << 26) + std::int64_t(n) * 256;

    std::size_t head = 0;  // the first corner, in face order, still in the list
    std::size_t start = 0;
    std::size_t remaining = n;
    while (remaining > 3) {
        // A corner that goes back, if there is one; else a proper ear; else
        // a corner straight on, whose triangle has no area but lies on the
        // boundary; else the face crosses itself.
        std::size_t b = start;
        bool found = false;
        while (!back_.empty() && !found) {
            b = back_.back();
            back_.pop_back();
            found = turn_[b] == -2;
        }
        if (!found) {
            b = start;
            for (std::size_t s = 0; s < remaining && budget_ > 0; ++s, b = next_[b]) {
                if (turn_[b] > 0 && is_ear(b)) {
                    found = true;
                    break;
                }
            }
        }
        if (!found && budget_ > 0) {
            b = start;
            for (std::size_t s = 0; s < remaining; ++s, b = next_[b]) {
                if (turn_[b] == 0) {
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            for (std::size_t i = next_[head]; next_[i] != head; i = next_[i]) {
                put(out, c[head], c[i], c[next_[i]]);
                out += 3;
            }
            return false;
        }
        const std::size_t a = prev_[b], d = next_[b];
        put(out, c[a], c[b], c[d]);
        out += 3;
        next_[a] = d;
        prev_[d] = a;
        turn_[b] = 1;  // drops it from concave_
        if (b == head) head = d;
        --remaining;
        classify(a);
        classify(d);
        start = d;
    }
    put(out, c[head], c[next_[head]], c[next_[next_[head]]]);
    return true;
}

}  // namespace

Triangulation triangulate(const float* positions, std::size_t vertex_count,
                          const std::int32_t* indices, const std::int64_t* offsets,
                          std::size_t face_count) {
    (void)vertex_count;  // every entry was checked against it by the caller
    Triangulation result;
    std::size_t total = 0;
    for (std::size_t f = 0; f < face_count; ++f) {
        const std::int64_t k = offsets[f + 1] - offsets[f];
        if (k >= 3) total += std::size_t(k - 2);
    }
    result.triangles.reserve(total * 3);
    result.face_of.reserve(total);
    prefer_huge_pages(result.triangles);
    prefer_huge_pages(result.face_of);
    result.triangles.resize(total * 3);
    result.face_of.resize(total);
    std::int32_t* out = result.triangles.data();
    std::int64_t* of = result.face_of.data();

    EarClipper clipper;
    for (std::size_t f = 0; f < face_count; ++f) {
        const std::int64_t k = offsets[f + 1] - offsets[f];
        const std::int32_t* c = indices + offsets[f];
        if (k == 3) {
            put(out, c[0], c[1], c[2]);
            out += 3;
            *of++ = std::int64_t(f);
        } else if (k == 4) {
            if (split_quad_02(positions, c)) {
                put(out, c[0], c[1], c[2]);
                put(out + 3, c[0], c[2], c[3]);
            } else if (!split_quad(positions, c, out)) {
                ++result.fanned_faces;
            }
            out += 6;
            of[0] = of[1] = std::int64_t(f);
            of += 2;
        } else if (k > 4) {
            if (!clipper.clip(positions, c, std::size_t(k), out)) ++result.fanned_faces;
            out += (k - 2) * 3;
            std::fill(of, of + (k - 2), std::int64_t(f));
            of += k - 2;
        }
    }
    return result;
}

}  // namespace Quarvel::Core
