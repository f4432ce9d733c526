// Triangles and quads, nearly every face of a real mesh, never leave the main
// loop: a triangle is copied and a quad costs two cross products.  Larger
// faces go to an ear clipper that works in the face's own plane.
//
// The turn tests take float coordinates into double: for points of similar
// magnitude the differences and their products are then exact, and the sign
// of the result is right however the last subtraction is rounded or fused
// into a multiply-add.  That is what keeps collinear and repeated corners
// recognised as such instead of being taken for slightly convex or reflex.
#include "quarvel/core/triangulate.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "quarvel/core/buffer.h"

namespace Quarvel::Core {

namespace {

struct Point {
    double x, y;
};

struct Vec {
    double x, y, z;
};

inline Vec load(PositionTable positions, std::int32_t v) {
    const float* p = positions.of(v);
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
inline bool split_quad_02(PositionTable positions, const std::int32_t* c) {
    const Vec p0 = load(positions, c[0]);
    const Vec e = load(positions, c[2]) - p0;
    const Vec t012 = cross(load(positions, c[1]) - p0, e);
    const Vec t023 = cross(e, load(positions, c[3]) - p0);
    return dot(t012, t023) > 0;
}

// Writes the triangles of a quad that failed split_quad_02 and returns false
// when it crosses itself.
[[gnu::noinline]] bool split_quad(PositionTable positions, const std::int32_t* c,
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

// Whether a corner at `p` keeps the triangle (pa, pb, pc) from being an
// ear: it lies inside it or on its boundary.  A corner at the same place as
// one of the ear's own (where a polygon touches itself, or a hole is
// bridged) does not block it; one on the boundary does, since the new edge
// must not pass through another corner.
inline bool inside_ear(const Point& p, const Point& pa, const Point& pb, const Point& pc) {
    if (p.x < std::min({pa.x, pb.x, pc.x}) || p.x > std::max({pa.x, pb.x, pc.x}) ||
        p.y < std::min({pa.y, pb.y, pc.y}) || p.y > std::max({pa.y, pb.y, pc.y})) {
        return false;
    }
    if (same(p, pa) || same(p, pb) || same(p, pc)) return false;
    return orient(pa, pb, p) >= 0 && orient(pb, pc, p) >= 0 && orient(pc, pa, p) >= 0;
}

}  // namespace

// Ear clipping over a circular list of the face's corners, projected onto
// the coordinate plane most parallel to the face.  The buffers grow to the
// largest face seen and are reused.
class EarClipper {
public:
    // Writes the n - 2 triangles of the face with corners c[0, n) to `out`
    // and returns false when it had to fan some of them.
    [[gnu::noinline]] bool clip(PositionTable positions, const std::int32_t* c, std::size_t n,
                                std::int32_t* out);
    bool clip_small(PositionTable positions, const std::int32_t* c, std::size_t n,
                    std::int32_t* out);

private:
    void project(PositionTable positions, const std::int32_t* c, std::size_t n, Point* to);
    void classify(std::size_t i);
    void build_grid(std::size_t n);
    bool blocks(std::size_t i, std::size_t a, std::size_t c, const Point& pa, const Point& pb,
                const Point& pc) const;
    std::size_t blocker(std::size_t b);
    void push(std::size_t x);
    void wait(std::size_t x, std::size_t y);
    void unwait(std::size_t x);
    void drain(std::size_t y);

    static constexpr std::size_t none = ~std::size_t(0);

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
    // Corners that went straight on when classified: zero-area ears for
    // when no proper one is left.
    std::vector<std::size_t> flat_;
    std::vector<char> clipped_;
    // For faces of more than 48 corners (smaller ones are walked round for
    // an ear), the convex corners still to be tested as ears, first in
    // first out, so that clipping goes round the face in passes.  One that fails waits on
    // the corner that blocked it, in that corner's list, and comes back
    // only when its own triangle changes (a neighbour is clipped) or the
    // blocker goes (clipped, or turned convex): until then it cannot be an
    // ear.  So each clip costs a few tests, not a walk around the face;
    // and a corner whose triangle spans much of the face (and takes long to
    // test) is tested about once per pass, not after every clip nearby.
    // A ring of n entries: a corner is in it at most once.
    std::vector<std::size_t> ready_;
    std::size_t ready_first_ = 0, ready_count_ = 0;
    std::vector<char> queued_;             // in ready_
    std::vector<std::size_t> waiting_on_;  // the blocker, or none
    // Doubly linked lists of the corners waiting on each corner.
    std::vector<std::size_t> wait_prev_, wait_next_, waiters_;
    // For large faces, the corners that were not convex at the start, by
    // cell of a uniform grid over the face: an ear test then looks only at
    // the cells its triangle overlaps, instead of at every reflex corner.
    // Corners that turn non-convex later are few (only a clipped corner
    // that goes straight back does it) and go to concave_ as before.
    // Corners that turned convex leave their cells as they are met, and a
    // row's empty cells are skipped through `skip_` (each points to a later
    // cell of its row, the last of which is an end marker), so that the
    // cleared part of a face costs nothing to the long triangles that fan
    // across it.
    bool grid_ = false;
    double grid_x_ = 0, grid_y_ = 0, cells_per_x_ = 0, cells_per_y_ = 0;
    std::size_t grid_w_ = 0, grid_h_ = 0;  // a row has grid_w_ cells and the end marker
    std::vector<std::size_t> cell_start_, cell_count_, skip_;
    std::vector<std::size_t> cell_items_;
    // Containment tests (and grid cells) left for this face: a thousand per
    // corner, seven times what a star of 100k corners needs and thirty
    // times what a spiral strip does.  Ear clipping is quadratic in the number of reflex corners in
    // the worst case; a face beyond the budget is fanned (and counted)
    // rather than holding up its caller, so that the time is linear in the
    // number of corners, whatever the faces.
    std::int64_t budget_ = 0;
};

void EarClipper::project(PositionTable positions, const std::int32_t* c, std::size_t n, Point* to) {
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
        const float* p = positions.of(c[i]);
        to[i] = {p[u], p[v]};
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
        (turn_[i] == 0 ? flat_ : back_).push_back(i);
    }
    if (turn_[i] <= 0 && !listed_[i]) {
        listed_[i] = 1;
        concave_.push_back(i);
    }
}

void EarClipper::build_grid(std::size_t n) {
    grid_ = false;
    const std::size_t r = concave_.size();
    if (n < 128 || r < 32) return;
    double x0 = point_[0].x, x1 = x0, y0 = point_[0].y, y1 = y0;
    for (std::size_t i = 1; i < n; ++i) {
        x0 = std::min(x0, point_[i].x), x1 = std::max(x1, point_[i].x);
        y0 = std::min(y0, point_[i].y), y1 = std::max(y1, point_[i].y);
    }
    const double w = x1 - x0, h = y1 - y0;
    if (!std::isfinite(w) || !std::isfinite(h)) return;  // NaN or infinite corners
    // About one reflex corner per cell, the cells as square as the face's
    // bounding box allows.
    const double ratio = (w + 1e-300) / (h + 1e-300);
    const double side = std::sqrt(double(r) * ratio);
    grid_w_ = std::size_t(std::clamp(side, 1.0, double(r)));
    grid_h_ = std::max<std::size_t>(1, std::min(r, r / grid_w_));
    grid_x_ = x0, grid_y_ = y0;
    cells_per_x_ = w > 0 ? double(grid_w_) / w : 0;
    cells_per_y_ = h > 0 ? double(grid_h_) / h : 0;
    const std::size_t cells = (grid_w_ + 1) * grid_h_;
    auto cell = [&](const Point& p) {
        const std::size_t cx = std::min(grid_w_ - 1, std::size_t((p.x - grid_x_) * cells_per_x_));
        const std::size_t cy = std::min(grid_h_ - 1, std::size_t((p.y - grid_y_) * cells_per_y_));
        return cy * (grid_w_ + 1) + cx;
    };
    cell_count_.assign(cells, 0);
    for (const std::size_t i : concave_) ++cell_count_[cell(point_[i])];
    cell_start_.resize(cells);
    skip_.resize(cells);
    for (std::size_t k = 0, at = 0; k < cells; ++k) {
        cell_start_[k] = at;
        at += cell_count_[k];
        const bool end = k % (grid_w_ + 1) == grid_w_;
        skip_[k] = cell_count_[k] > 0 || end ? k : k + 1;
    }
    cell_items_.resize(r);
    std::fill(cell_count_.begin(), cell_count_.end(), 0);
    for (const std::size_t i : concave_) {
        const std::size_t k = cell(point_[i]);
        cell_items_[cell_start_[k] + cell_count_[k]++] = i;
    }
    concave_.clear();  // listed_ stays set: they are in the grid
    grid_ = true;
}

// Whether corner i, other than the ear's a, b, c, keeps (a, b, c) from
// being an ear.
inline bool EarClipper::blocks(std::size_t i, std::size_t a, std::size_t c, const Point& pa,
                               const Point& pb, const Point& pc) const {
    if (turn_[i] > 0 || i == a || i == c) return false;
    return inside_ear(point_[i], pa, pb, pc);
}

// The first corner found that keeps b from being an ear, or none.
std::size_t EarClipper::blocker(std::size_t b) {
    const std::size_t a = prev_[b], c = next_[b];
    const Point pa = point_[a], pb = point_[b], pc = point_[c];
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
        if (blocks(i, a, c, pa, pb, pc)) return i;
    }
    if (grid_) {
        auto column = [&](double x) {
            return std::min(grid_w_ - 1, std::size_t((x - grid_x_) * cells_per_x_));
        };
        auto row = [&](double y) {
            return std::min(grid_h_ - 1, std::size_t((y - grid_y_) * cells_per_y_));
        };
        const std::size_t cx0 = column(std::min({pa.x, pb.x, pc.x}));
        const std::size_t cx1 = column(std::max({pa.x, pb.x, pc.x}));
        const std::size_t cy0 = row(std::min({pa.y, pb.y, pc.y}));
        const std::size_t cy1 = row(std::max({pa.y, pb.y, pc.y}));
        auto find = [&](std::size_t k) {
            while (skip_[k] != k) k = skip_[k] = skip_[skip_[k]];
            return k;
        };
        for (std::size_t cy = cy0; cy <= cy1; ++cy) {
            const std::size_t row_start = cy * (grid_w_ + 1);
            --budget_;
            for (std::size_t k = find(row_start + cx0); k <= row_start + cx1; k = find(k + 1)) {
                const std::size_t first = cell_start_[k];
                for (std::size_t j = first; j < first + cell_count_[k];) {
                    const std::size_t i = cell_items_[j];
                    if (turn_[i] > 0) {
                        listed_[i] = 0;
                        cell_items_[j] = cell_items_[first + --cell_count_[k]];
                        continue;
                    }
                    --budget_;
                    if (blocks(i, a, c, pa, pb, pc)) return i;
                    ++j;
                }
                if (cell_count_[k] == 0) skip_[k] = k + 1;
            }
        }
    }
    return none;
}

void EarClipper::push(std::size_t x) {
    unwait(x);
    if (clipped_[x] || turn_[x] <= 0 || queued_[x]) return;
    queued_[x] = 1;
    std::size_t at = ready_first_ + ready_count_++;
    ready_[at < ready_.size() ? at : at - ready_.size()] = x;
}

void EarClipper::wait(std::size_t x, std::size_t y) {
    waiting_on_[x] = y;
    wait_prev_[x] = none;
    wait_next_[x] = waiters_[y];
    if (waiters_[y] != none) wait_prev_[waiters_[y]] = x;
    waiters_[y] = x;
}

void EarClipper::unwait(std::size_t x) {
    const std::size_t y = waiting_on_[x];
    if (y == none) return;
    const std::size_t p = wait_prev_[x], q = wait_next_[x];
    (p != none ? wait_next_[p] : waiters_[y]) = q;
    if (q != none) wait_prev_[q] = p;
    waiting_on_[x] = none;
}

void EarClipper::drain(std::size_t y) {
    for (std::size_t x = waiters_[y]; x != none;) {
        const std::size_t next = wait_next_[x];
        waiting_on_[x] = none;
        push(x);
        x = next;
    }
    waiters_[y] = none;
}

// The walk of `clip` for faces of up to 32 corners whose corners all turn
// one way or the other, in registers and on the stack: the corners that are
// reflex are a bit set.  It takes exactly the steps `clip` would take, so it
// gives the same triangles; at the first corner that goes straight on or
// back, or when no ear is left, it returns false having decided nothing,
// and `clip` starts the face again.
bool EarClipper::clip_small(PositionTable positions, const std::int32_t* c, std::size_t n,
                            std::int32_t* out) {
    Point p[32];
    std::uint8_t prev[32], next[32];
    project(positions, c, n, p);
    std::uint32_t reflex = 0;
    for (std::size_t i = 0; i < n; ++i) {
        prev[i] = std::uint8_t(i == 0 ? n - 1 : i - 1);
        next[i] = std::uint8_t(i + 1 == n ? 0 : i + 1);
    }
    // Sets or clears i's bit in `reflex`; false for a corner that is
    // neither convex nor reflex (straight, or NaN).
    auto classify_small = [&](std::size_t i) {
        const double t = orient(p[prev[i]], p[i], p[next[i]]);
        if (t > 0) {
            reflex &= ~(std::uint32_t(1) << i);
            return true;
        }
        if (t < 0) {
            reflex |= std::uint32_t(1) << i;
            return true;
        }
        return false;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (!classify_small(i)) return false;
    }
    std::size_t head = 0, start = 0, remaining = n;
    while (remaining > 3) {
        std::size_t b = none;
        for (std::size_t k = 0, x = start; k < remaining; ++k, x = next[x]) {
            if (reflex >> x & 1) continue;
            const std::size_t a = prev[x], d = next[x];
            const Point pa = p[a], pb = p[x], pc = p[d];
            bool blocked = false;
            for (std::uint32_t r = reflex & ~(std::uint32_t(1) << a | std::uint32_t(1) << d);
                 r && !blocked; r &= r - 1) {
                blocked = inside_ear(p[__builtin_ctz(r)], pa, pb, pc);
            }
            if (!blocked) {
                b = x;
                break;
            }
        }
        if (b == none) return false;
        const std::size_t a = prev[b], d = next[b];
        put(out, c[a], c[b], c[d]);
        out += 3;
        next[a] = std::uint8_t(d);
        prev[d] = std::uint8_t(a);
        if (b == head) head = d;
        --remaining;
        if (!classify_small(a) || !classify_small(d)) return false;
        start = d;
    }
    put(out, c[head], c[next[head]], c[next[next[head]]]);
    return true;
}

bool EarClipper::clip(PositionTable positions, const std::int32_t* c, std::size_t n,
                      std::int32_t* out) {
    if (point_.size() < n) {
        point_.resize(n);
        prev_.resize(n);
        next_.resize(n);
        turn_.resize(n);
        listed_.resize(n);
        clipped_.resize(n);
        queued_.resize(n);
        waiting_on_.resize(n);
        wait_prev_.resize(n);
        wait_next_.resize(n);
        waiters_.resize(n);
    }
    ready_.resize(n);
    ready_first_ = ready_count_ = 0;
    project(positions, c, n, point_.data());
    for (std::size_t i = 0; i < n; ++i) {
        prev_[i] = i == 0 ? n - 1 : i - 1;
        next_[i] = i + 1 == n ? 0 : i + 1;
        listed_[i] = clipped_[i] = 0;
    }
    concave_.clear();
    back_.clear();
    flat_.clear();
    for (std::size_t i = 0; i < n; ++i) classify(i);
    // Small faces, nearly all of them, are cheaper to walk round for an ear
    // than to keep queues for.
    const bool queue = n > 48;
    if (queue) {
        build_grid(n);
        for (std::size_t i = 0; i < n; ++i) {
            queued_[i] = 0;
            waiting_on_[i] = waiters_[i] = none;
        }
        for (std::size_t i = 0; i < n; ++i) push(i);
    } else {
        grid_ = false;
    }
    budget_ = 4096 + std::int64_t(n) * 1024;

    std::size_t head = 0;  // the first corner, in face order, still in the list
    std::size_t start = 0;
    std::size_t remaining = n;
    while (remaining > 3) {
        // A corner that goes back, if there is one; else a proper ear; else
        // a corner straight on, whose triangle has no area but lies on the
        // boundary; else the face crosses itself.
        std::size_t b = none;
        while (b == none && !back_.empty()) {
            const std::size_t x = back_.back();
            back_.pop_back();
            if (!clipped_[x] && turn_[x] == -2) b = x;
        }
        for (std::size_t k = 0, x = start; !queue && b == none && k < remaining && budget_ > 0;
             ++k, x = next_[x]) {
            if (turn_[x] > 0 && blocker(x) == none) b = x;
        }
        while (queue && b == none && ready_count_ > 0 && budget_ > 0) {
            const std::size_t x = ready_[ready_first_];
            ready_first_ = ready_first_ + 1 == ready_.size() ? 0 : ready_first_ + 1;
            --ready_count_;
            queued_[x] = 0;
            if (clipped_[x] || turn_[x] <= 0) continue;
            const std::size_t y = blocker(x);
            if (y == none) {
                b = x;
            } else {
                wait(x, y);
            }
        }
        while (b == none && !flat_.empty() && budget_ > 0) {
            const std::size_t x = flat_.back();
            flat_.pop_back();
            if (!clipped_[x] && turn_[x] == 0) b = x;
        }
        if (b == none) {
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
        clipped_[b] = 1;
        turn_[b] = 1;  // drops it from concave_
        if (b == head) head = d;
        --remaining;
        classify(a);
        classify(d);
        start = d;
        if (queue) {
            // What b blocked may be an ear now, and so may what a or d
            // blocked if they turned convex; a and d have new triangles.
            unwait(b);
            drain(b);
            if (turn_[a] > 0) drain(a);
            if (turn_[d] > 0) drain(d);
            push(a);
            push(d);
        }
    }
    put(out, c[head], c[next_[head]], c[next_[next_[head]]]);
    return true;
}

Triangulator::Triangulator() : clipper_(std::make_unique<EarClipper>()) {}
Triangulator::~Triangulator() = default;

bool Triangulator::split(PositionTable positions, const std::int32_t* c, std::size_t k,
                         std::int32_t* out) {
    if (k == 3) {
        put(out, c[0], c[1], c[2]);
        return true;
    }
    if (k == 4) {
        if (split_quad_02(positions, c)) {
            put(out, c[0], c[1], c[2]);
            put(out + 3, c[0], c[2], c[3]);
            return true;
        }
        return split_quad(positions, c, out);
    }
    if (k <= 32 && clipper_->clip_small(positions, c, k, out)) return true;
    return clipper_->clip(positions, c, k, out);
}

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

    Triangulator split;
    const PositionTable table{positions, 3};
    for (std::size_t f = 0; f < face_count; ++f) {
        const std::int64_t k = offsets[f + 1] - offsets[f];
        if (k < 3) continue;
        if (!split.split(table, indices + offsets[f], std::size_t(k), out)) ++result.fanned_faces;
        out += (k - 2) * 3;
        std::fill(of, of + (k - 2), std::int64_t(f));
        of += k - 2;
    }
    return result;
}

}  // namespace Quarvel::Core
