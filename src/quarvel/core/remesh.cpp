// Isotropic remeshing: splits, collapses, flips, tangential smoothing and
// projection back onto the surface it started from (see processing.h).
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "quarvel/core/bvh.h"
#include "quarvel/core/processing.h"
#include "quarvel/core/side_by_side.h"
#include "quarvel/core/triangulate.h"

namespace Quarvel::Core {

namespace {

// Positions are worked on in double precision here, while the mesh holds floats; finish() rounds
// back once, so repeated small moves do not pile up float rounding.
struct D3 {
    double x = 0, y = 0, z = 0;
};
inline D3 operator+(const D3& a, const D3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline D3 operator-(const D3& a, const D3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline D3 operator*(const D3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double dot(const D3& a, const D3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline D3 cross(const D3& a, const D3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double norm2(const D3& a) { return dot(a, a); }

// The closest point to p of triangle (a, b, c), as the weights of b and c.
void closest_on_triangle(const D3& p, const D3& a, const D3& b, const D3& c, double& v, double& w) {
    // Sorts p into one of seven regions by the signs of dot products: the three corners, the three
    // edges, then the inside. With a = (0,0,0), b = (1,0,0), c = (0,1,0) and p = (0.25,0.25,1) no
    // corner or edge test holds, va, vb, vc come out as 0.5, 0.25, 0.25, and so v = w = 0.25; the
    // weight of a is the rest, 1 - v - w.
    const D3 ab = b - a, ac = c - a, ap = p - a;
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    // Also the way out when all three corners coincide: both products are then zero and corner a
    // is the answer.
    if (d1 <= 0 && d2 <= 0) {
        v = w = 0;
        return;
    }
    const D3 bp = p - b;
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) {
        v = 1, w = 0;
        return;
    }
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        // The foot of the perpendicular on ab: with d1 = 0.25 and d3 = -0.75 it lies a quarter of
        // the way from a to b.
        v = d1 / (d1 - d3), w = 0;
        return;
    }
    const D3 cp = p - c;
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) {
        v = 0, w = 1;
        return;
    }
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        v = 0, w = d2 / (d2 - d6);
        return;
    }
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        // On edge bc the weight of a is zero, so v and w share the whole: for p = (1,1,0) in the
        // triangle above both differences are 1, and v = w = 0.5.
        w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        v = 1 - w;
        return;
    }
    const double den = 1 / (va + vb + vc);
    v = vb * den, w = vc * den;
    // A triangle without area can bring va + vb + vc to zero and the weights to NaN or infinity;
    // corner a is then used, so callers get finite weights.
    if (!(std::isfinite(v) && std::isfinite(w))) v = w = 0;
}

// A record of the result on a feature line: a mix of up to four records
// of the mesh as it was.
struct Mix {
    // Used entries come first and -1 ends them: blend() and finish() stop at the first negative
    // source, so a gap would hide the entries behind it.
    std::int32_t source[4] = {-1, -1, -1, -1};
    float weight[4] = {0, 0, 0, 0};
};

// Mixes a and b half and half, adding up the weights of a source both have. Record 1 alone with a
// mix of records 1 and 2 at 0.5 each gives record 1 at 0.75 and record 2 at 0.25.
Mix blend(const Mix& a, const Mix& b) {
    // Two mixes of up to four sources each can bring eight different ones.
    std::int32_t s[8];
    float w[8];
    int n = 0;
    for (const Mix* m : {&a, &b})
        for (int i = 0; i < 4 && m->source[i] >= 0; ++i) {
            int k = 0;
            while (k < n && s[k] != m->source[i]) ++k;
            if (k == n) {
                s[n] = m->source[i];
                w[n++] = 0;
            }
            w[k] += 0.5f * m->weight[i];
        }
    // the heaviest four, weights summing to one
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (w[j] > w[i]) {
                std::swap(w[i], w[j]);
                std::swap(s[i], s[j]);
            }
    Mix out;
    float sum = 0;
    for (int i = 0; i < std::min(n, 4); ++i) sum += w[i];
    for (int i = 0; i < std::min(n, 4); ++i) {
        out.source[i] = s[i];
        // Sources past the fourth are dropped, so the division is by the sum of those kept, not by
        // one.
        out.weight[i] = w[i] / sum;
    }
    return out;
}

// The order of the values is used: collapse() refuses to remove a point of kind Fixed or above,
// and collapse_short() first tries to remove the point with the lower kind. Free points move over
// the surface, Line points stay on their feature line, Fixed points neither move nor go, and Gone
// marks a point already collapsed into another.
enum Kind : std::uint8_t { Free = 0, Line = 1, Fixed = 2, Gone = 3 };

// Holds the surface as flat arrays of points and triangles apart from the input mesh, which stays
// readable until finish() replaces it. Points are positions; records are the input's vertices,
// several of which may share a point where attributes break. Topology lives in tri_ and inc_,
// which must agree after each operation, while crec_ carries the attributes of each corner. The
// constructor builds these and classifies the points, run() repeats the passes, and finish() turns
// the outcome into a mesh with its sources. Triangles and points are not erased on the way, so
// their numbers stay valid.
class Remesher {
public:
    Remesher(Mesh& mesh, const std::vector<std::int32_t>& shadow, const RemeshOptions& options)
        : mesh_(mesh), options_(options), bvh_(std::make_unique<Bvh>(mesh)) {
        const double L = options.target_edge_length;
        // Limits are kept squared, to be compared with norm2() without a root. For a target length
        // of 3 an edge is long above 4 (hi2_ = 16) and short below 2.4 (lo2_ = 5.76).
        hi2_ = (4.0 / 3.0) * L * (4.0 / 3.0) * L;
        lo2_ = (4.0 / 5.0) * L * (4.0 / 5.0) * L;
        // Points: records at one position are one.
        const std::size_t nr = mesh.vertices.size();
        point_of_.resize(nr);
        for (std::size_t r = 0; r < nr; ++r) {
            // shadow[r] must name the first record at r's position, and that record must name
            // itself: its point number has to exist already when a later record copies it. A
            // shadow of {0, 1, 0} gives two points and point_of_ = {0, 1, 0}.
            const auto root = static_cast<std::size_t>(shadow[r]);
            if (root == r) {
                point_of_[r] = static_cast<std::int32_t>(at_.size());
                const Vector3f& p = mesh.vertices[r].position;
                at_.push_back({p.x, p.y, p.z});
            } else {
                point_of_[r] = point_of_[root];
            }
        }
        mixes_.resize(nr);
        for (std::size_t r = 0; r < nr; ++r) {
            // Mix r stands for input record r alone, so record numbers can be put into crec_ as
            // mix numbers as they are; blended mixes get numbers from nr upwards.
            mixes_[r].source[0] = static_cast<std::int32_t>(r);
            mixes_[r].weight[0] = 1;
        }
        // The order matters: inc_ is filled from tri_, and classify() asks edge(), which walks
        // inc_.
        triangulate();
        inc_.resize(at_.size());
        for (std::size_t t = 0; t < dead_.size(); ++t)
            for (int j = 0; j < 3; ++j) inc_[pt(t, j)].push_back(static_cast<std::int32_t>(t));
        // Kinds and patches are worked out once, on the input. Later operations pass them on to
        // new points instead of classifying again.
        classify();
    }

    // Smoothing shifts free points within their tangent planes and so off a curved surface, which
    // is why the projection closes each round. With no iterations the input still goes through
    // finish() and comes out as triangles.
    RemeshResult run() {
        for (int it = 0; it < options_.iterations; ++it) {
            split_long();
            collapse_short();
            flip_to_valence();
            smooth_tangentially();
            project();
        }
        return finish();
    }

private:
    std::int32_t pt(std::size_t t, int j) const {
        return tri_[3 * t + static_cast<std::size_t>(j)];
    }
    // The corner of t at which p stands, or -1; edge() and keeps_facing() use the -1 as the test
    // for whether t touches p.
    std::int32_t slot(std::size_t t, std::int32_t p) const {
        for (int j = 0; j < 3; ++j)
            if (tri_[3 * t + static_cast<std::size_t>(j)] == p) return j;
        return -1;
    }
    // The mix at p's corner of t. The point p must be a corner of t, since the -1 of slot() would
    // index outside the triangle.
    std::int32_t rec(std::size_t t, std::int32_t p) const {
        return crec_[3 * t + static_cast<std::size_t>(slot(t, p))];
    }
    // Not of unit length: its length is twice the triangle's area, so a sum of these is weighted
    // by area and a triangle without area gives zero.
    D3 normal(std::size_t t) const {
        const D3& a = at_[pt(t, 0)];
        return cross(at_[pt(t, 1)] - a, at_[pt(t, 2)] - a);
    }

    void triangulate() {
        Triangulator splitter;
        // Taking the address of the first vertex needs at least one, which remesh() makes sure of.
        // The stride is in floats, not bytes.
        const PositionTable table{&mesh_.vertices[0].position.x, sizeof(Vertex) / sizeof(float)};
        std::vector<std::int32_t> out;
        face_first_.assign(mesh_.faces.size() + 1, 0);
        for (std::size_t f = 0; f < mesh_.faces.size(); ++f) {
            const IndexList& list = mesh_.faces[f].indices;
            const std::size_t k = list.size();
            // Triangles of face f are face_first_[f] up to, not including, face_first_[f + 1] in
            // orig_, with one closing entry at the end. A quad followed by a triangle gives {0, 2,
            // 3}, and a face of fewer than three corners gets an empty range.
            face_first_[f] = static_cast<std::int32_t>(orig_.size() / 3);
            if (k < 3) continue;
            out.resize(3 * (k - 2));
            if (k == 3)
                std::copy(list.begin(), list.end(), out.begin());
            else
                splitter.split(table, list.data(), k, out.data());
            for (std::size_t t = 0; t < k - 2; ++t) {
                const std::int32_t* c = &out[3 * t];
                // orig_ keeps record numbers and also takes the triangles skipped below, since the
                // ranges in face_first_ count k - 2 for each face. tri_ holds point numbers and
                // gets just those with three different points, so a triangle has different numbers
                // in the two.
                orig_.insert(orig_.end(), c, c + 3);
                const std::int32_t a = point_of_[c[0]], b = point_of_[c[1]], d = point_of_[c[2]];
                if (a == b || b == d || a == d) continue;  // no area to keep
                for (int j = 0; j < 3; ++j) {
                    tri_.push_back(point_of_[c[j]]);
                    crec_.push_back(c[j]);
                }
                from_.push_back(static_cast<std::int32_t>(f));
                dead_.push_back(0);
            }
        }
        face_first_[mesh_.faces.size()] = static_cast<std::int32_t>(orig_.size() / 3);
    }

    // What edge() finds about a pair of points. The count goes on past two, but t keeps the first
    // two triangles met; callers that change triangles therefore refuse higher counts.
    struct EdgeInfo {
        int count = 0;
        std::int32_t t[2] = {-1, -1};
        bool feature = false;
    };

    // Looks the edge up afresh in the triangles around a, so there is no edge table to keep up to
    // date. Which triangle comes first in t follows the order of inc_[a] and can differ between
    // edge(a, b) and edge(b, a).
    EdgeInfo edge(std::int32_t a, std::int32_t b) const {
        EdgeInfo e;
        for (std::int32_t t : inc_[a]) {
            if (slot(static_cast<std::size_t>(t), b) < 0) continue;
            if (e.count < 2) e.t[e.count] = t;
            ++e.count;
        }
        if (e.count != 2) {
            // Boundary edges and edges of three or more faces count as features, and so does a
            // pair of points without a common triangle; callers that care about the difference
            // look at count.
            e.feature = true;
        } else {
            const auto t0 = static_cast<std::size_t>(e.t[0]), t1 = static_cast<std::size_t>(e.t[1]);
            // a seam or a hard edge parts the records at both ends; where
            // only one end has several (the pole of a sphere), the edge is
            // no line to keep: that point stays instead
            e.feature = (rec(t0, a) != rec(t1, a) && rec(t0, b) != rec(t1, b)) || sharp(a, b);
        }
        return e;
    }

    // One key for both directions of an edge: the lower point number goes into the high 32 bits,
    // so key(5, 2) and key(2, 5) are both 2 * 2^32 + 5.
    static std::uint64_t key(std::int32_t a, std::int32_t b) {
        if (a > b) std::swap(a, b);
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32 |
               static_cast<std::uint32_t>(b);
    }
    bool sharp(std::int32_t a, std::int32_t b) const {
        return !sharp_.empty() && sharp_.count(key(a, b)) != 0;
    }

    // The edges whose faces part by more than the feature angle.
    void find_sharp_edges() {
        // A negative angle or NaN turns the search off, and sharp_ stays empty.
        if (!(options_.feature_degrees >= 0)) return;
        const double limit = std::cos(options_.feature_degrees * 3.14159265358979323846 / 180.0);
        for (std::size_t t = 0; t < dead_.size(); ++t)
            for (int j = 0; j < 3; ++j) {
                const std::int32_t a = pt(t, j), b = pt(t, (j + 1) % 3);
                // The neighbouring triangle, if wound alike, runs along the same edge the other
                // way, so this takes the edge once.
                if (a > b) continue;
                const EdgeInfo e = edge(a, b);
                // Edges that are features already through their records stay out of sharp_. This
                // matters later: glide_target() moves points along edges in sharp_ and leaves
                // those on other feature lines where they are.
                if (e.count != 2 || e.feature) continue;
                const D3 n0 = normal(static_cast<std::size_t>(e.t[0]));
                const D3 n1 = normal(static_cast<std::size_t>(e.t[1]));
                const double l = std::sqrt(norm2(n0) * norm2(n1));
                // The cosine of the angle between the normals is compared without a division. At
                // 30 degrees the limit is about 0.866, so faces meeting at a right angle, with
                // cosine 0, make the edge sharp. A triangle without area gives l = 0 and no
                // verdict.
                if (l > 0 && dot(n0, n1) < limit * l) sharp_.insert(key(a, b));
            }
    }

    // The distinct neighbours of p, in `out`.
    void neighbours(std::int32_t p, std::vector<std::int32_t>& out) const {
        out.clear();
        for (std::int32_t t : inc_[p])
            for (int j = 0; j < 3; ++j) {
                const std::int32_t q = pt(static_cast<std::size_t>(t), j);
                if (q != p && std::find(out.begin(), out.end(), q) == out.end()) out.push_back(q);
            }
    }

    bool on_boundary(std::int32_t p) {
        // In a closed fan there are as many neighbours as triangles, while an open fan has one
        // neighbour more; this tells a boundary point from an inner one.
        neighbours(p, scratch_);
        return scratch_.size() > inc_[p].size();
    }

    void classify() {
        kind_.assign(at_.size(), Free);
        // Has to come before the loop over the points, since edge() consults sharp_ when it
        // decides what a feature is.
        find_sharp_edges();
        std::vector<std::int32_t> near;
        // Faces joined across edges that are no feature make the patches
        // whose attributes are continuous.
        std::vector<std::int32_t> parent(mesh_.faces.size());
        std::iota(parent.begin(), parent.end(), 0);
        const auto find = [&](std::int32_t x) {
            while (parent[static_cast<std::size_t>(x)] != x)
                x = parent[static_cast<std::size_t>(x)] =
                    parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(x)])];
            return x;
        };
        for (std::size_t p = 0; p < at_.size(); ++p) {
            const auto ip = static_cast<std::int32_t>(p);
            if (inc_[p].empty()) {
                // A point without triangles has no surface to move on; the passes leave it alone,
                // and finish() leaves it out, as it collects points from live triangles.
                kind_[p] = Fixed;
                continue;
            }
            neighbours(ip, near);
            int features = 0;
            bool fixed = false;
            for (std::int32_t q : near) {
                const EdgeInfo e = edge(ip, q);
                if (e.count > 2) fixed = true;
                if (e.count == 1 && options_.keep_boundary) fixed = true;
                if (e.feature) ++features;
                // With ip < q each edge joins its two faces once; joining again would change
                // nothing. Boundary, seam and sharp edges do not join, so patches end there unless
                // their faces connect some other way round.
                if (e.count == 2 && !e.feature && ip < q) {
                    const std::int32_t a = find(from_[static_cast<std::size_t>(e.t[0])]);
                    const std::int32_t b = find(from_[static_cast<std::size_t>(e.t[1])]);
                    if (a != b) parent[static_cast<std::size_t>(a)] = b;
                }
            }
            bool records = false;  // several records at p
            for (std::int32_t t : inc_[p])
                records |= rec(static_cast<std::size_t>(t), ip) !=
                           rec(static_cast<std::size_t>(inc_[p][0]), ip);
            // Two feature edges mean that a line passes through and one that it ends here. Three
            // or more make a junction, such as the corner of a cube, which must stay. Several
            // records without a feature edge, as at a sphere's pole, also pin the point, since its
            // corners could not be told apart along any line.
            kind_[p] = fixed || (features == 0 && records) ? Fixed
                       : features == 0                     ? Free
                       : features <= 2                     ? Line
                                                           : Fixed;
        }
        patch_.resize(parent.size());
        // Roots are read after the loop, because a join for a late point can still change the root
        // of an early face.
        for (std::size_t f = 0; f < parent.size(); ++f)
            patch_[f] = find(static_cast<std::int32_t>(f));
    }

    std::int32_t new_mix(const Mix& m) {
        mixes_.push_back(m);
        return static_cast<std::int32_t>(mixes_.size() - 1);
    }

    // Removes t by moving the last entry into its place, so the order of the list changes; nothing
    // may rely on the order of inc_. Does nothing if t is not in it.
    static void drop(std::vector<std::int32_t>& list, std::int32_t t) {
        auto i = std::find(list.begin(), list.end(), t);
        if (i != list.end()) {
            *i = list.back();
            list.pop_back();
        }
    }

    // Splits edge a-b at its middle.
    bool split(std::int32_t a, std::int32_t b) {
        const EdgeInfo e = edge(a, b);
        if (e.count < 1 || e.count > 2) return false;
        // Checked before the first change, with room for the two triangles that splitting an inner
        // edge adds.
        if (dead_.size() + 2 > static_cast<std::size_t>(Mesh::max_count))
            throw std::length_error("remesh: too many triangles");
        const auto m = static_cast<std::int32_t>(at_.size());
        at_.push_back((at_[a] + at_[b]) * 0.5);
        if (sharp(a, b)) {  // both halves are of the line
            sharp_.erase(key(a, b));
            sharp_.insert(key(a, m));
            sharp_.insert(key(m, b));
        }
        // a kept boundary gains points, which stay as its own do
        kind_.push_back(e.count == 1 && options_.keep_boundary ? Fixed : e.feature ? Line : Free);
        inc_.emplace_back();
        std::int32_t made[2][3] = {{-1, -1, -1}, {-1, -1, -1}};  // records at a, b and m
        for (int k = 0; k < e.count; ++k) {
            const auto t = static_cast<std::size_t>(e.t[k]);
            // The edge may run from a to b or from b to a in this triangle. Naming its corners
            // from the edge's first one in winding order lets one piece of code serve both, and
            // both halves keep the winding.
            const int ju = slot(t, a), jv = slot(t, b);
            // t = (u, v, w) with the edge from u to v
            const int j = (ju + 1) % 3 == jv ? ju : jv;
            const std::int32_t u = pt(t, j), v = pt(t, (j + 1) % 3), w = pt(t, (j + 2) % 3);
            const std::int32_t ru = crec_[3 * t + static_cast<std::size_t>(j)];
            const std::int32_t rv = crec_[3 * t + static_cast<std::size_t>((j + 1) % 3)];
            const std::int32_t rw = crec_[3 * t + static_cast<std::size_t>((j + 2) % 3)];
            std::int32_t rm = -1;
            // Off feature lines the new corner gets -1, and finish() reads its attributes from the
            // surface. On a line the mix is blended here, separately for each side, so a seam
            // stays a seam through the new point.
            if (e.feature && ru >= 0 && rv >= 0) {
                const std::int32_t ra = u == a ? ru : rv, rb = u == a ? rv : ru;
                // If both triangles have the same records at a and b, as on a sharp edge without a
                // seam, they must share one mix. Two equal mixes under different numbers would
                // read as a seam and stop the point from gliding.
                if (k == 1 && made[0][0] == ra && made[0][1] == rb) {
                    rm = made[0][2];
                } else {
                    rm = new_mix(blend(mixes_[static_cast<std::size_t>(ra)],
                                       mixes_[static_cast<std::size_t>(rb)]));
                }
                made[k][0] = ra, made[k][1] = rb, made[k][2] = rm;
            }
            // The triangle (u, v, w) shrinks to (u, m, w) and (m, v, w) is added. With u, v, w =
            // 0, 1, 2 and m = 5 the pair is (0, 5, 2) and (5, 1, 2).
            tri_[3 * t + static_cast<std::size_t>((j + 1) % 3)] = m;
            crec_[3 * t + static_cast<std::size_t>((j + 1) % 3)] = rm;
            const auto t2 = static_cast<std::int32_t>(dead_.size());
            tri_.insert(tri_.end(), {m, v, w});
            crec_.insert(crec_.end(), {rm, rv, rw});
            from_.push_back(from_[t]);
            dead_.push_back(0);
            // v now belongs to the new triangle instead of t, u keeps t, and w and m are corners
            // of both; inc_ has to follow tri_ in each of these.
            std::replace(inc_[v].begin(), inc_[v].end(), static_cast<std::int32_t>(t), t2);
            inc_[m].push_back(static_cast<std::int32_t>(t));
            inc_[m].push_back(t2);
            inc_[w].push_back(t2);
            (void)u;
        }
        return true;
    }

    // Long edges split longest first, round after round: a triangle's
    // new edge to its far corner is then never longer than the edge split,
    // so the splits do not run along strips of slivers without end.
    void split_long() {
        // Squared length first, then the points with the lower number first: sorting goes by
        // length, and the two entries from triangles sharing an edge are equal and end up side by
        // side for unique().
        std::vector<std::pair<double, std::pair<std::int32_t, std::int32_t>>> todo;
        // (an edge that cannot be split, of more than two faces, would have
        // the triangles beside it split ever closer to it: a few rounds
        // are enough for the rest)
        bool again = true;
        for (int round = 0; again && round < 16; ++round) {
            todo.clear();
            for (std::size_t t = 0; t < dead_.size(); ++t) {
                if (dead_[t]) continue;
                for (int j = 0; j < 3; ++j) {
                    std::int32_t a = pt(t, j), b = pt(t, (j + 1) % 3);
                    const double l = norm2(at_[a] - at_[b]);
                    if (l <= hi2_) continue;
                    if (a > b) std::swap(a, b);
                    todo.push_back({l, {a, b}});
                }
            }
            std::sort(todo.begin(), todo.end(), std::greater<>());
            todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
            // Set again if any split succeeds, as the halves may still be too long. With a limit
            // of 4 an edge of length 20 becomes pieces of 10, 5 and then 2.5 over three rounds.
            again = false;
            for (const auto& [l, e] : todo)
                again |= norm2(at_[e.first] - at_[e.second]) > hi2_ && split(e.first, e.second);
        }
    }

    // Whether moving the points of `from` to x keeps each triangle around
    // them (other than those of `skip`, the triangles on the edge) facing
    // as it did.
    bool keeps_facing(std::int32_t p, std::int32_t other, const D3& x) const {
        // Tests p moved to x against the current positions. Triangles that also contain `other`
        // are passed over because the collapse removes them; with other = -1, as in smoothing and
        // projection, none is.
        for (std::int32_t ti : inc_[p]) {
            const auto t = static_cast<std::size_t>(ti);
            if (slot(t, other) >= 0) continue;
            D3 c[3];
            for (int j = 0; j < 3; ++j) c[j] = pt(t, j) == p ? x : at_[pt(t, j)];
            const D3 before = normal(t), after = cross(c[1] - c[0], c[2] - c[0]);
            const double lb = norm2(before), la = norm2(after);
            // Squared lengths are compared, so the new area must be more than about 1e-12 of the
            // old. Written as a negation, the test also refuses NaN.
            if (!(la > 1e-24 * std::max(lb, 1e-300))) return false;
            // The normal may turn by up to about 78 degrees, whose cosine is 0.2; beyond that the
            // triangle would be close to folding over.
            if (dot(before, after) < 0.2 * std::sqrt(lb * la)) return false;
        }
        return true;
    }

    // Collapses a into b; a goes.
    bool collapse(std::int32_t a, std::int32_t b) {
        // All tests come before the first change, so a refused collapse leaves the surface as it
        // was and the caller may try the other direction.
        if (kind_[a] >= Fixed) return false;
        const EdgeInfo e = edge(a, b);
        if (e.count < 1 || e.count > 2) return false;
        D3 x = at_[b];
        if (kind_[a] == Free) {
            if (e.feature) return false;
            // Two free points meet in the middle. If b is on a line or fixed, b keeps its place
            // and a comes to it.
            if (kind_[b] == Free) x = (at_[a] + at_[b]) * 0.5;
        } else {
            // along the feature line only, where it runs nearly straight
            if (!e.feature) return false;
            neighbours(a, scratch_);
            std::int32_t c = -1;
            int lines = 0;
            for (std::int32_t q : scratch_)
                if (q != b && edge(a, q).feature) {
                    c = q;
                    ++lines;
                }
            // A second continuation means that lines branch at a, and removing it would tear one
            // of them from its place.
            if (lines > 1) return false;
            if (lines == 1) {  // else the line ends at a, and gets shorter
                const D3 u = at_[a] - at_[c], v = at_[b] - at_[a];
                // The line may bend by about 20 degrees at a (cosine 0.94); removing a sharper
                // bend would cut the corner off.
                if (dot(u, v) < 0.94 * std::sqrt(norm2(u) * norm2(v))) return false;
            }
        }
        // The link condition, and no pinching of the boundary.
        neighbours(a, near_a_);
        neighbours(b, near_b_);
        int common = 0;
        for (std::int32_t q : near_a_)
            common += q != b && std::find(near_b_.begin(), near_b_.end(), q) != near_b_.end();
        // Common neighbours must be just the far corners of the triangles on the edge. One more
        // would mean a ring of three edges through a and b that bounds no triangle here, and the
        // collapse would press it into a doubled edge.
        if (common != e.count) return false;
        const bool a_boundary = near_a_.size() > inc_[a].size();
        const bool b_boundary = near_b_.size() > inc_[b].size();
        // An inner edge between two boundary points is a bridge: collapsing it would leave two
        // parts of the boundary touching in one point.
        if (e.count == 2 && a_boundary && b_boundary) return false;
        // Two ends with three neighbours at most, as on a tetrahedron, would leave triangles lying
        // back to back.
        if (near_a_.size() <= 3 && near_b_.size() <= 3) return false;
        for (int k = 0; k < e.count; ++k) {
            const auto t = static_cast<std::size_t>(e.t[k]);
            for (int j = 0; j < 3; ++j) {
                const std::int32_t c = pt(t, j);
                if (c == a || c == b) continue;
                neighbours(c, scratch_);
                // An inner far corner with three triangles loses one in the collapse and would be
                // left with two that cover each other.
                if (scratch_.size() <= 3 && scratch_.size() == inc_[c].size()) return false;
            }
        }
        for (const auto* list : {&near_a_, &near_b_})
            for (std::int32_t q : *list)
                if (q != a && q != b && norm2(at_[q] - x) > hi2_) return false;
        if (!keeps_facing(a, b, x) || !keeps_facing(b, a, x)) return false;
        // a's records become b's, side by side.
        std::int32_t map_from[2] = {-2, -2}, map_to[2] = {-2, -2};
        for (int k = 0; k < e.count; ++k) {
            const auto t = static_cast<std::size_t>(e.t[k]);
            // Pairs the mixes on each side of the edge. If one triangle has 7 at a and 9 at b and
            // the other 8 and 10, then 7 becomes 9 and 8 becomes 10, and the seam goes on through
            // b. The fill value -2 matches no corner, as those hold -1 or more.
            map_from[k] = rec(t, a);
            map_to[k] = rec(t, b);
        }
        const auto mapped = [&](std::int32_t r) {
            // Off the feature lines all of a's remaining corners take the mix that the first
            // triangle on the edge has at b.
            if (kind_[a] == Free) return map_to[0];
            for (int k = 0; k < 2; ++k)
                if (map_from[k] == r) return map_to[k];
            return std::int32_t{-3};
        };
        for (std::int32_t ti : inc_[a]) {
            const auto t = static_cast<std::size_t>(ti);
            // A mix at a that occurs in no triangle on the edge has no partner at b, so the
            // attributes would have nowhere to go.
            if (slot(t, b) < 0 && mapped(rec(t, a)) == -3) return false;
        }
        // No test fails from here on, and the changes begin. The dead triangles are taken out of
        // the lists of b and the far corners; a's own list is still needed for the next loop and
        // is cleared afterwards.
        for (int k = 0; k < e.count; ++k) {
            const auto t = static_cast<std::size_t>(e.t[k]);
            dead_[t] = 1;
            for (int j = 0; j < 3; ++j)
                if (pt(t, j) != a) drop(inc_[pt(t, j)], e.t[k]);
        }
        for (std::int32_t ti : inc_[a]) {
            const auto t = static_cast<std::size_t>(ti);
            if (dead_[t]) continue;
            const auto j = static_cast<std::size_t>(slot(t, a));
            crec_[3 * t + j] = mapped(crec_[3 * t + j]);
            tri_[3 * t + j] = b;
            inc_[b].push_back(ti);
        }
        if (kind_[a] == Line && !sharp_.empty()) {  // a's edges along the line turn to b
            sharp_.erase(key(a, b));
            // near_a_ was gathered before the triangles changed and still names a's old
            // neighbours; scratch_ has been overwritten since.
            for (std::int32_t q : near_a_)
                if (q != b && sharp_.erase(key(a, q))) sharp_.insert(key(b, q));
        }
        inc_[a].clear();
        // Must come after the corners and the sharp edges are moved over, since mapped() and the
        // test above still read a's old kind.
        kind_[a] = Gone;
        at_[b] = x;
        return true;
    }

    // Tries both directions for a short edge, since the tests are not the same for a into b as for
    // b into a. A collapse that succeeds kills t itself, as the edge is one of its own, and the
    // loop over its corners ends there.
    void collapse_short() {
        for (std::size_t t = 0; t < dead_.size(); ++t)
            for (int j = 0; j < 3 && !dead_[t]; ++j) {
                const std::int32_t a = pt(t, j), b = pt(t, (j + 1) % 3);
                if (norm2(at_[a] - at_[b]) >= lo2_) continue;
                // the freer point goes
                if (kind_[a] <= kind_[b] ? collapse(a, b) || collapse(b, a)
                                         : collapse(b, a) || collapse(a, b))
                    j = -1;
            }
    }

    // How far p is from the even number of neighbours, six inside and four on the boundary, if it
    // gained `change` of them. An inner point with 7 neighbours gives 1, and 0 with a change of
    // -1.
    int valence_excess(std::int32_t p, int change) {
        neighbours(p, scratch_);
        const bool boundary = scratch_.size() > inc_[p].size();
        return std::abs(static_cast<int>(scratch_.size()) + change - (boundary ? 4 : 6));
    }

    // Turns edge a-b of two triangles into c-d, joining their far corners. The triangles keep
    // their numbers and get new corners; a and b lose a neighbour each, c and d gain one.
    bool flip(std::size_t t0, int j) {
        const std::int32_t a = pt(t0, j), b = pt(t0, (j + 1) % 3), c = pt(t0, (j + 2) % 3);
        const EdgeInfo e = edge(a, b);
        if (e.count != 2 || e.feature) return false;
        const auto t1 =
            static_cast<std::size_t>(e.t[0] == static_cast<std::int32_t>(t0) ? e.t[1] : e.t[0]);
        const int k = slot(t1, a);
        if (pt(t1, (k + 2) % 3) != b) return false;  // the two are not wound alike
        const std::int32_t d = pt(t1, (k + 1) % 3);
        // Two triangles over the same three points have no other diagonal, and if c and d are
        // already joined a second edge between them would appear.
        if (c == d) return false;
        neighbours(c, scratch_);
        if (std::find(scratch_.begin(), scratch_.end(), d) != scratch_.end()) return false;
        const int before = valence_excess(a, 0) + valence_excess(b, 0) + valence_excess(c, 0) +
                           valence_excess(d, 0);
        const int after = valence_excess(a, -1) + valence_excess(b, -1) + valence_excess(c, 1) +
                          valence_excess(d, 1);
        // The sum must fall, so a flip cannot be undone by the next one. With 7 neighbours at a
        // and b and 5 at c and d, all inside, it goes from 4 to 0.
        if (after >= before) return false;
        const D3 o0 = normal(t0), o1 = normal(t1);
        const double l0 = std::sqrt(norm2(o0)), l1 = std::sqrt(norm2(o1));
        // More than 60 degrees between the normals counts as a crease, even if no feature angle
        // was given.
        if (dot(o0, o1) < 0.5 * l0 * l1) return false;  // a crease: leave it
        // Normals of the triangles to come, (c, a, d) and (d, b, c). Each must lean toward the sum
        // of the old unit normals; for a flat pair that sum has length 2, so the limit is a cosine
        // of 0.25, about 75 degrees.
        const D3 n0 = cross(at_[a] - at_[c], at_[d] - at_[c]);
        const D3 n1 = cross(at_[b] - at_[d], at_[c] - at_[d]);
        const D3 o = o0 * (1 / l0) + o1 * (1 / l1);
        for (const D3& n : {n0, n1}) {
            const double ln = std::sqrt(norm2(n));
            if (!(ln > 1e-12 * (l0 + l1)) || dot(n, o) < 0.5 * ln) return false;
        }
        const std::int32_t ra = crec_[3 * t0 + static_cast<std::size_t>(j)];
        const std::int32_t rb = crec_[3 * t0 + static_cast<std::size_t>((j + 1) % 3)];
        const std::int32_t rc = crec_[3 * t0 + static_cast<std::size_t>((j + 2) % 3)];
        const std::int32_t rd = crec_[3 * t1 + static_cast<std::size_t>((k + 1) % 3)];
        const std::int32_t nt0[3] = {c, a, d}, nr0[3] = {rc, ra, rd};
        const std::int32_t nt1[3] = {d, b, c}, nr1[3] = {rd, rb, rc};
        std::copy(nt0, nt0 + 3, &tri_[3 * t0]);
        std::copy(nr0, nr0 + 3, &crec_[3 * t0]);
        std::copy(nt1, nt1 + 3, &tri_[3 * t1]);
        std::copy(nr1, nr1 + 3, &crec_[3 * t1]);
        // t0 no longer touches b and t1 no longer touches a; each gains the far corner of the
        // other.
        drop(inc_[b], static_cast<std::int32_t>(t0));
        inc_[d].push_back(static_cast<std::int32_t>(t0));
        drop(inc_[a], static_cast<std::int32_t>(t1));
        inc_[c].push_back(static_cast<std::int32_t>(t1));
        return true;
    }

    void flip_to_valence() {
        for (std::size_t t = 0; t < dead_.size(); ++t)
            for (int j = 0; j < 3 && !dead_[t]; ++j) flip(t, j);
    }

    // The point of a sharp line that p moves to: toward the middle of the
    // line between its two neighbours along it, where it runs nearly
    // straight and p has one record; p's own position otherwise.
    D3 glide_target(std::int32_t p, std::vector<std::int32_t>& near) const {
        // Uses the caller's list and not scratch_, because two threads run this at the same time.
        neighbours(p, near);
        std::int32_t c[2] = {-1, -1};
        int lines = 0;
        for (std::int32_t q : near)
            if (edge(p, q).feature) {
                // A third feature edge, or one that is a feature through its records or the
                // boundary alone, keeps the point in place.
                if (lines == 2 || !sharp(p, q)) return at_[p];
                c[lines++] = q;
            }
        if (lines != 2) return at_[p];
        for (std::int32_t t : inc_[p])
            if (rec(static_cast<std::size_t>(t), p) != rec(static_cast<std::size_t>(inc_[p][0]), p))
                return at_[p];
        const D3 u = at_[p] - at_[c[0]], v = at_[c[1]] - at_[p];
        const double lu = std::sqrt(norm2(u)), lv = std::sqrt(norm2(v));
        // The line may turn by about 11 degrees at p (cosine 0.98).
        if (!(lu > 0 && lv > 0) || dot(u, v) < 0.98 * lu * lv) return at_[p];
        // half way to the middle, measured along the line
        const double s = lu + 0.25 * (lv - lu);
        return s <= lu ? at_[c[0]] + u * (s / lu) : at_[p] + v * ((s - lu) / lv);
    }

    // Every free point half way toward its neighbours' mean within its
    // tangent plane, and every point of a sharp line along it; the targets
    // are worked out from the positions before the pass, on two threads.
    void smooth_tangentially() {
        const std::size_t n = at_.size();
        // Points made by splits since the last pass get 0, and the marks of earlier passes stay.
        glided_.resize(n, 0);
        // The two halves write separate parts of target and just read at_, so the outcome does not
        // depend on their timing.
        std::vector<D3> target(n);
        const auto run = [&](std::size_t lo, std::size_t hi) {
            std::vector<std::int32_t> near;
            for (std::size_t p = lo; p < hi; ++p) {
                target[p] = at_[p];
                const auto ip = static_cast<std::int32_t>(p);
                if (inc_[p].empty()) continue;
                if (kind_[p] == Line && !sharp_.empty()) {
                    target[p] = glide_target(ip, near);
                    continue;
                }
                if (kind_[p] != Free) continue;
                neighbours(ip, near);
                D3 mean, nrm;
                for (std::int32_t q : near) mean = mean + at_[q];
                mean = mean * (1.0 / static_cast<double>(near.size()));
                for (std::int32_t t : inc_[p]) nrm = nrm + normal(static_cast<std::size_t>(t));
                const double ln = norm2(nrm);
                if (!(ln > 0)) continue;
                D3 step = mean - at_[p];
                // Takes out the part along the normal; ln is the squared length, so nrm need not
                // be a unit vector. A step of (1,0,2) with nrm = (0,0,3) loses 6 / 9 of nrm and
                // becomes (1,0,0).
                step = step - nrm * (dot(step, nrm) / ln);
                target[p] = at_[p] + step * 0.5;
            }
        };
        side_by_side([&] { run(0, n / 2); }, [&] { run(n / 2, n); },
                     static_cast<std::int64_t>(8 * n) >= parallel_threshold);
        for (std::size_t p = 0; p < n; ++p) {
            const D3& x = target[p];
            if (x.x == at_[p].x && x.y == at_[p].y && x.z == at_[p].z) continue;
            // Moves are made one after another, and each is tested against neighbours that may
            // have moved already. Targets that were fine one by one could together turn a triangle
            // over, which is why the test is here and not in the threads.
            if (!keeps_facing(static_cast<std::int32_t>(p), -1, x)) continue;
            at_[p] = x;
            if (kind_[p] == Line) glided_[p] = 1;
        }
    }

    void project() {
        std::vector<std::int32_t> moving;
        std::vector<double> q;
        for (std::size_t p = 0; p < at_.size(); ++p) {
            // Points on lines are left out: the closest point of the surface could draw them off
            // their line.
            if (kind_[p] != Free || inc_[p].empty()) continue;
            moving.push_back(static_cast<std::int32_t>(p));
            q.insert(q.end(), {at_[p].x, at_[p].y, at_[p].z});
        }
        std::vector<ClosestPoint> hit(moving.size());
        bvh_->closest(q.data(), moving.size(), hit.data());
        for (std::size_t i = 0; i < moving.size(); ++i) {
            if (hit[i].triangle < 0) continue;
            const auto p = moving[i];
            const D3 x{hit[i].point[0], hit[i].point[1], hit[i].point[2]};
            // A refused point stays where smoothing left it, a little off the surface, and is
            // tried again in the next round.
            if (keeps_facing(p, -1, x)) at_[static_cast<std::size_t>(p)] = x;
        }
    }

    D3 record_at(std::int32_t r) const {
        const Vector3f& v = mesh_.vertices[static_cast<std::size_t>(r)].position;
        return {v.x, v.y, v.z};
    }

    // The mix of the original records at x on the original surface, on
    // the side of the patch of face `face`.
    Mix mix_at(const D3& x, std::int32_t face, const ClosestPoint& hit,
               const std::vector<std::int32_t>& faces_near) const {
        Mix m;
        // A point by a seam can be closest to a triangle across it, whose attributes belong to
        // another patch; such a hit is used only if the patches agree.
        const std::int32_t want = patch_[static_cast<std::size_t>(face)];
        if (hit.triangle >= 0) {
            const BvhTriangle& t = bvh_->triangle(static_cast<std::size_t>(hit.triangle));
            if (patch_[static_cast<std::size_t>(t.face)] == want) {
                const float w[3] = {1 - hit.u - hit.v, hit.u, hit.v};
                for (int j = 0; j < 3; ++j) {
                    m.source[j] = t.corner[j];
                    // Rounding can bring 1 - u - v just below zero, and a negative weight would
                    // reach beyond the triangle's attributes.
                    m.weight[j] = std::max(0.0f, w[j]);
                }
                return normalised(m);
            }
        }
        // The closest point lies across a seam: search the faces the
        // triangles here came from.
        double best = std::numeric_limits<double>::infinity();
        for (std::int32_t f : faces_near) {
            // Reads the input's triangles in orig_, including those without area;
            // closest_on_triangle() still gives finite weights for them.
            for (std::int32_t t = face_first_[static_cast<std::size_t>(f)];
                 t < face_first_[static_cast<std::size_t>(f) + 1]; ++t) {
                const std::int32_t* c = &orig_[3 * static_cast<std::size_t>(t)];
                const D3 a = record_at(c[0]), b = record_at(c[1]), d = record_at(c[2]);
                double v, w;
                closest_on_triangle(x, a, b, d, v, w);
                const D3 y = a + (b - a) * v + (d - a) * w;
                const double dist = norm2(y - x);
                if (dist < best) {
                    best = dist;
                    m.source[0] = c[0], m.source[1] = c[1], m.source[2] = c[2];
                    m.weight[0] = static_cast<float>(1 - v - w);
                    m.weight[1] = static_cast<float>(v), m.weight[2] = static_cast<float>(w);
                }
            }
        }
        return normalised(m);
    }

    // Scales the weights of the used entries to a sum of one. If they add up to nothing or to NaN,
    // the first source takes all.
    static Mix normalised(Mix m) {
        float sum = 0;
        for (int j = 0; j < 4; ++j)
            if (m.source[j] >= 0) sum += m.weight[j];
        if (!(sum > 0)) {
            m.weight[0] = 1, m.weight[1] = m.weight[2] = m.weight[3] = 0;
            return m;
        }
        for (int j = 0; j < 4; ++j) m.weight[j] /= sum;
        return m;
    }

    RemeshResult finish() {
        // Live triangles, and each one's face anew: the closest face of its
        // patch to its centre.
        std::vector<std::size_t> live;
        for (std::size_t t = 0; t < dead_.size(); ++t)
            if (!dead_[t]) live.push_back(t);
        std::vector<double> q;
        q.reserve(3 * live.size());
        for (std::size_t t : live) {
            const D3 c = (at_[pt(t, 0)] + at_[pt(t, 1)] + at_[pt(t, 2)]) * (1.0 / 3);
            q.insert(q.end(), {c.x, c.y, c.z});
        }
        std::vector<ClosestPoint> hit(live.size());
        bvh_->closest(q.data(), live.size(), hit.data());
        for (std::size_t i = 0; i < live.size(); ++i) {
            if (hit[i].triangle < 0) continue;
            const std::int32_t f = bvh_->triangle(static_cast<std::size_t>(hit[i].triangle)).face;
            const auto t = live[i];
            // The hit is taken over if it lies in the patch the triangle came from, so a triangle
            // beside a seam is not given a face from the other side. This comes before the
            // attributes, which search the faces named in from_.
            if (patch_[static_cast<std::size_t>(f)] == patch_[static_cast<std::size_t>(from_[t])])
                from_[t] = f;
        }

        // Records: one per free point; on feature lines, one per mix.
        std::vector<std::int32_t> free_record(at_.size(), -1), mix_record(mixes_.size(), -1);
        std::vector<Mix> out_mix;
        std::vector<std::int32_t> out_point;
        std::vector<std::int32_t> corner(3 * live.size());
        std::vector<std::int32_t> free_points;
        for (std::size_t i = 0; i < live.size(); ++i)
            for (int j = 0; j < 3; ++j) {
                const std::size_t t = live[i];
                const std::int32_t p = pt(t, j);
                const std::int32_t r = crec_[3 * t + static_cast<std::size_t>(j)];
                // (a point that moved along a sharp line has one record,
                // which it takes where it lies, as a free point does)
                const bool free = kind_[p] == Free || r < 0 ||
                                  (static_cast<std::size_t>(p) < glided_.size() && glided_[p]);
                // Free points are looked up by point and the others by mix: a free point gets one
                // record, while a point on a seam gets one for each mix its corners hold, all at
                // the same position.
                std::int32_t& id = free ? free_record[p] : mix_record[static_cast<std::size_t>(r)];
                if (id < 0) {
                    id = static_cast<std::int32_t>(out_point.size());
                    out_point.push_back(p);
                    // An empty mix holds the place of a free point until the closest points are
                    // known below.
                    out_mix.push_back(free ? Mix{} : mixes_[r]);
                    if (free) free_points.push_back(p);
                }
                corner[3 * i + static_cast<std::size_t>(j)] = id;
            }
        // Free points take their attributes where they lie on the surface.
        q.clear();
        for (std::int32_t p : free_points) q.insert(q.end(), {at_[p].x, at_[p].y, at_[p].z});
        hit.assign(free_points.size(), ClosestPoint{});
        bvh_->closest(q.data(), free_points.size(), hit.data());
        std::vector<std::int32_t> faces_near;
        for (std::size_t i = 0; i < free_points.size(); ++i) {
            const std::int32_t p = free_points[i];
            faces_near.clear();
            for (std::int32_t t : inc_[p]) {
                const std::int32_t f = from_[static_cast<std::size_t>(t)];
                if (std::find(faces_near.begin(), faces_near.end(), f) == faces_near.end())
                    faces_near.push_back(f);
            }
            const std::int32_t id = free_record[p];
            // Every point in free_points was met as a corner of a live triangle, so inc_[p] has a
            // first entry.
            out_mix[static_cast<std::size_t>(id)] =
                mix_at(at_[p], from_[static_cast<std::size_t>(inc_[p][0])], hit[i], faces_near);
        }

        RemeshResult result;
        Mesh::VertexSequence vertices;
        vertices.reserve(out_point.size());
        // Sources and weights of record r stand at offsets[r] up to, not including, offsets[r +
        // 1]; a first mix of one source and a second of two give {0, 1, 3}.
        result.offsets.push_back(0);
        for (std::size_t r = 0; r < out_point.size(); ++r) {
            const Mix& m = out_mix[r];
            const D3& x = at_[static_cast<std::size_t>(out_point[r])];
            Vertex v;
            v.position = {static_cast<float>(x.x), static_cast<float>(x.y),
                          static_cast<float>(x.z)};
            int heaviest = 0;
            for (int j = 0; j < 4 && m.source[j] >= 0; ++j) {
                const Vertex& s = mesh_.vertices[static_cast<std::size_t>(m.source[j])];
                v.uv += s.uv * m.weight[j];
                // Strictly greater, so the first of equal weights wins. The texture coordinates
                // are blended, while the normal is copied whole from this source.
                if (m.weight[j] > m.weight[heaviest]) heaviest = j;
                result.sources.push_back(m.source[j]);
                result.weights.push_back(m.weight[j]);
            }
            v.normal = mesh_.vertices[static_cast<std::size_t>(m.source[heaviest])].normal;
            v.index = static_cast<int>(r);
            vertices.push_back(v);
            result.vertex_source.push_back(m.source[heaviest]);
            result.offsets.push_back(static_cast<std::int64_t>(result.sources.size()));
        }
        Mesh::FaceSequence faces;
        faces.reserve(live.size());
        for (std::size_t i = 0; i < live.size(); ++i) {
            faces.emplace_back().indices.assign(&corner[3 * i], 3);
            result.face_source.push_back(from_[live[i]]);
        }
        // Replaced last: the loops above still read the input's vertices through mesh_. An
        // exception from a split also leaves the mesh as it was.
        mesh_.vertices = std::move(vertices);
        mesh_.faces = std::move(faces);
        return result;
    }

    Mesh& mesh_;
    RemeshOptions options_;
    std::unique_ptr<Bvh> bvh_;  // of the surface as it was
    double hi2_ = 0, lo2_ = 0;
    std::vector<std::int32_t> point_of_;  // per record of the input
    std::vector<D3> at_;                  // per point
    std::vector<std::uint8_t> kind_;
    // Holds live triangles only, in no particular order; an empty list means a point that is
    // unused or gone.
    std::vector<std::vector<std::int32_t>> inc_;  // per point, its triangles
    std::vector<std::int32_t> tri_;               // 3 points per triangle
    std::vector<std::int32_t> crec_;              // and the mix at each corner (-1 at a free point)
    std::vector<std::int32_t> from_;              // per triangle, its face
    // Dead triangles keep their slots, so loops over triangles have to skip them.
    std::vector<std::uint8_t> dead_;
    std::vector<Mix> mixes_;                       // the input's records first
    std::vector<std::int32_t> orig_, face_first_;  // the input's triangles by face
    std::vector<std::int32_t> patch_;              // per input face
    // Working lists kept to save allocations. valence_excess(), flip() and collapse() overwrite
    // scratch_, so its contents do not outlast a call to them.
    std::vector<std::int32_t> scratch_, near_a_, near_b_;
    std::unordered_set<std::uint64_t> sharp_;  // the edges past the feature angle, by their points
    std::vector<std::uint8_t> glided_;         // per point, whether it moved along a sharp line
};

}  // namespace

// Rewrites the mesh in place and returns where its records and faces came from. shadow needs an
// entry for each vertex. A mesh without vertices or faces is left as it is, with an empty result.
RemeshResult remesh(Mesh& mesh, const std::vector<std::int32_t>& shadow,
                    const RemeshOptions& options) {
    if (mesh.vertices.empty() || mesh.faces.empty()) return {};
    Remesher r(mesh, shadow, options);
    return r.run();
}

}  // namespace Quarvel::Core
