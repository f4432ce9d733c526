#include "quarvel/core/topology.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "quarvel/core/side_by_side.h"
#include "quarvel/core/surface.h"

namespace Quarvel::Core {

namespace {

// The corners of face f of a soup.
struct SoupCorners {
    const FaceSoup* s;
    std::pair<const std::int32_t*, std::size_t> operator()(std::size_t f) const {
        const std::int64_t lo = s->offsets[f], hi = s->offsets[f + 1];
        return {s->indices + lo, static_cast<std::size_t>(hi - lo)};
    }
};

// The corners of face f of a mesh.
struct MeshCorners {
    const Mesh* mesh;
    std::pair<const std::int32_t*, std::size_t> operator()(std::size_t f) const {
        const IndexList& list = mesh->faces[f].indices;
        return {list.data(), list.size()};
    }
};

// Half-edges a -> b grouped by a and sorted by (b, face), so that every
// half-edge between two vertices is found by a binary search.
struct HalfEdges {
    std::vector<std::int32_t> id;     // merged vertex of every vertex
    std::vector<std::int64_t> start;  // half-edges from a: [start[a], start[a + 1])
    std::vector<std::int32_t> target;
    std::vector<std::int32_t> face;

    // Calls visit(a, b) for every edge of a face of these corners between
    // merged corners.
    template <typename Visit>
    void edges_of(std::pair<const std::int32_t*, std::size_t> corners, Visit&& visit) const {
        const std::int32_t* e = corners.first;
        const std::size_t n = corners.second;
        if (n < 3) return;
        for (std::size_t k = 0; k < n; ++k) {
            const std::int32_t a = id[e[k]];
            const std::int32_t b = id[e[k + 1 < n ? k + 1 : 0]];
            if (a != b) visit(a, b);
        }
    }

    // Half-edges a -> b: [first, last) positions.
    std::pair<std::int64_t, std::int64_t> between(std::int32_t a, std::int32_t b) const {
        const auto* t = target.data();
        const auto* lo = std::lower_bound(t + start[a], t + start[a + 1], b);
        const auto* hi = std::upper_bound(lo, t + start[a + 1], b);
        return {lo - t, hi - t};
    }
};

template <typename Corners>
HalfEdges half_edges(std::vector<std::int32_t> shadow, std::size_t vertex_count,
                     std::size_t face_count, Corners corners) {
    HalfEdges h;
    h.id = std::move(shadow);
    h.start.assign(vertex_count + 1, 0);
    for (std::size_t f = 0; f < face_count; ++f)
        h.edges_of(corners(f), [&](std::int32_t a, std::int32_t) { ++h.start[a + 1]; });
    std::partial_sum(h.start.begin(), h.start.end(), h.start.begin());
    const auto total = static_cast<std::size_t>(h.start.back());
    h.target.resize(total);
    h.face.resize(total);
    std::vector<std::int64_t> at(h.start.begin(), h.start.end() - 1);
    for (std::size_t f = 0; f < face_count; ++f) {
        h.edges_of(corners(f), [&](std::int32_t a, std::int32_t b) {
            const std::int64_t k = at[a]++;
            h.target[k] = b;
            h.face[k] = static_cast<std::int32_t>(f);
        });
    }
    // Most vertices have a handful of edges: sort those by insertion, the
    // rare crowded ones (a cap's centre) with std::sort.
    std::vector<std::pair<std::int32_t, std::int32_t>> crowd;
    for (std::size_t a = 0; a < vertex_count; ++a) {
        const std::int64_t lo = h.start[a], hi = h.start[a + 1];
        if (hi - lo <= 16) {
            for (std::int64_t i = lo + 1; i < hi; ++i) {
                const std::int32_t t = h.target[i], fc = h.face[i];
                std::int64_t j = i;
                for (; j > lo &&
                       (h.target[j - 1] > t || (h.target[j - 1] == t && h.face[j - 1] > fc));
                     --j) {
                    h.target[j] = h.target[j - 1];
                    h.face[j] = h.face[j - 1];
                }
                h.target[j] = t;
                h.face[j] = fc;
            }
        } else {
            crowd.clear();
            for (std::int64_t i = lo; i < hi; ++i) crowd.emplace_back(h.target[i], h.face[i]);
            std::sort(crowd.begin(), crowd.end());
            for (std::int64_t i = lo; i < hi; ++i) {
                h.target[i] = crowd[static_cast<std::size_t>(i - lo)].first;
                h.face[i] = crowd[static_cast<std::size_t>(i - lo)].second;
            }
        }
    }
    return h;
}

HalfEdges half_edges(const FaceSoup& s) {
    return half_edges(shadow_index(s.positions, 3, s.vertex_count), s.vertex_count, s.face_count,
                      SoupCorners{&s});
}

double face_volume(const FaceSoup& s, std::size_t f) {
    const std::int64_t lo = s.offsets[f], hi = s.offsets[f + 1];
    if (hi - lo < 3) return 0.0;
    const float* p = s.positions;
    const float* a = p + 3 * static_cast<std::size_t>(s.indices[lo]);
    double sum = 0.0;
    for (std::int64_t k = lo + 1; k + 1 < hi; ++k) {
        const float* b = p + 3 * static_cast<std::size_t>(s.indices[k]);
        const float* c = p + 3 * static_cast<std::size_t>(s.indices[k + 1]);
        const double cx = double(b[1]) * c[2] - double(b[2]) * c[1];
        const double cy = double(b[2]) * c[0] - double(b[0]) * c[2];
        const double cz = double(b[0]) * c[1] - double(b[1]) * c[0];
        sum += a[0] * cx + a[1] * cy + a[2] * cz;
    }
    return sum / 6.0;
}

}  // namespace

namespace {

// The edge counts in two passes over the faces and none over a half-edge
// index: every edge between distinct points is filed under its lower point,
// with its upper point and which way the face runs along it, and the few
// entries of each point are then grouped by upper point.  Each pass runs on
// two threads for a large mesh, the faces (or the points) in two halves.
template <typename Corners>
EdgeCounts counted(const std::int32_t* id, std::size_t vertex_count, std::size_t face_count,
                   Corners corners) {
    // Calls visit(lower, entry) for every edge of a face in [f0, f1) of
    // three or more corners between distinct points; entry is the upper
    // point times two, plus one when the face runs from the upper point to
    // the lower.
    auto each_edge = [&](std::size_t f0, std::size_t f1, auto&& visit) {
        for (std::size_t f = f0; f < f1; ++f) {
            const auto [e, n] = corners(f);
            if (n < 3) continue;
            std::int32_t a = id[e[n - 1]];
            for (std::size_t k = 0; k < n; ++k) {
                const std::int32_t b = id[e[k]];
                if (a < b)
                    visit(a, static_cast<std::uint32_t>(b) << 1);
                else if (b < a)
                    visit(b, (static_cast<std::uint32_t>(a) << 1) | 1u);
                a = b;
            }
        }
    };
    const bool parallel = static_cast<std::int64_t>(face_count) * 4 >= parallel_threshold;
    const std::size_t half = parallel ? face_count / 2 : face_count;
    // Per point, how many entries each half of the faces files under it,
    // then where its next one goes: the first half's entries of a point
    // come before the second half's, and the point's before the next one's.
    std::vector<std::int64_t> low(vertex_count, 0), high(vertex_count, 0);
    side_by_side(
        [&] { each_edge(0, half, [&](std::int32_t p, std::uint32_t) { ++low[p]; }); },
        [&] { each_edge(half, face_count, [&](std::int32_t p, std::uint32_t) { ++high[p]; }); },
        parallel);
    std::int64_t total = 0;
    for (std::size_t p = 0; p < vertex_count; ++p) {
        const std::int64_t in_low = low[p], in_high = high[p];
        low[p] = total;
        high[p] = total + in_low;
        total += in_low + in_high;
    }
    std::vector<std::uint32_t> entry(static_cast<std::size_t>(total));
    std::uint32_t* const to = entry.data();
    side_by_side(
        [&] { each_edge(0, half, [&](std::int32_t p, std::uint32_t e) { to[low[p]++] = e; }); },
        [&] {
            each_edge(half, face_count,
                      [&](std::int32_t p, std::uint32_t e) { to[high[p]++] = e; });
        },
        parallel);
    // Now point p's entries are [high[p - 1], high[p]) (from 0 for the first).

    auto group = [&](std::size_t p0, std::size_t p1, EdgeCounts& out) {
        auto tally = [&out](std::int64_t forward, std::int64_t backward) {
            ++out.edges;
            const std::int64_t faces = forward + backward;
            if (faces == 1) ++out.boundary;
            if (faces >= 3) ++out.non_manifold;
            if (faces == 2 && (forward == 0 || backward == 0)) ++out.inconsistent;
        };
        for (std::size_t p = p0; p < p1; ++p) {
            std::uint32_t* first = to + (p > 0 ? high[p - 1] : 0);
            std::uint32_t* last = to + high[p];
            const bool crowded = last - first > 16;
            if (crowded) std::sort(first, last);  // a crowded point (a cap's centre)
            for (std::uint32_t* i = first; i < last; ++i) {
                const std::uint32_t upper = *i >> 1;
                bool seen = false;
                for (std::uint32_t* j = crowded ? std::max(first, i - 1) : first; j < i; ++j)
                    seen |= (*j >> 1) == upper;
                if (seen) continue;
                std::int64_t forward = 0, backward = 0;
                for (std::uint32_t* j = i; j < last && (!crowded || (*j >> 1) == upper); ++j) {
                    if ((*j >> 1) != upper) continue;
                    if (*j & 1u)
                        ++backward;
                    else
                        ++forward;
                }
                tally(forward, backward);
            }
        }
    };
    EdgeCounts first_half, second_half;
    const std::size_t mid = parallel ? vertex_count / 2 : vertex_count;
    side_by_side([&] { group(0, mid, first_half); }, [&] { group(mid, vertex_count, second_half); },
                 parallel);
    first_half.edges += second_half.edges;
    first_half.boundary += second_half.boundary;
    first_half.non_manifold += second_half.non_manifold;
    first_half.inconsistent += second_half.inconsistent;
    return first_half;
}

}  // namespace

EdgeCounts count_edges(const FaceSoup& s) {
    const std::vector<std::int32_t> id = shadow_index(s.positions, 3, s.vertex_count);
    return counted(id.data(), s.vertex_count, s.face_count, SoupCorners{&s});
}

EdgeCounts count_edges(const Mesh& mesh, const std::vector<std::int32_t>& shadow) {
    const std::size_t n = mesh.vertices.size();
    if (shadow.size() != n)
        throw std::invalid_argument("count_edges: shadow index of another mesh");
    return counted(shadow.data(), n, mesh.faces.size(), MeshCorners{&mesh});
}

double signed_volume(const FaceSoup& s) {
    double v = 0.0;
    for (std::size_t f = 0; f < s.face_count; ++f) v += face_volume(s, f);
    return v;
}

Orientation orient(const FaceSoup& s) {
    const HalfEdges h = half_edges(s);
    Orientation out;
    out.flip.assign(s.face_count, 0);
    std::vector<std::uint8_t> seen(s.face_count, 0);
    std::vector<std::int32_t> piece;
    for (std::size_t seed = 0; seed < s.face_count; ++seed) {
        if (seen[seed] || s.offsets[seed + 1] - s.offsets[seed] < 3) continue;
        seen[seed] = 1;
        piece.clear();
        piece.push_back(static_cast<std::int32_t>(seed));
        bool closed = true;
        for (std::size_t next = 0; next < piece.size(); ++next) {
            const auto f = static_cast<std::size_t>(piece[next]);
            h.edges_of(SoupCorners{&s}(f), [&](std::int32_t a, std::int32_t b) {
                const auto same = h.between(a, b);
                const auto opposite = h.between(b, a);
                const std::int64_t faces =
                    (same.second - same.first) + (opposite.second - opposite.first);
                if (faces != 2) {
                    closed = false;
                    return;
                }
                // The other face at this edge: running the same way, it must
                // turn over relative to f; running the other way, it must not.
                std::int32_t g = -1;
                std::uint8_t turn = 0;
                if (opposite.second > opposite.first) {
                    g = h.face[opposite.first];
                } else {
                    g = h.face[same.first] == static_cast<std::int32_t>(f) ? h.face[same.first + 1]
                                                                           : h.face[same.first];
                    turn = 1;
                }
                if (g == static_cast<std::int32_t>(f) || seen[g]) return;
                seen[g] = 1;
                out.flip[g] = out.flip[f] ^ turn;
                piece.push_back(g);
            });
        }
        ++out.pieces;
        bool turn_all = false;
        if (closed) {
            ++out.closed_pieces;
            double v = 0.0;
            for (std::int32_t f : piece) {
                const double fv = face_volume(s, static_cast<std::size_t>(f));
                v += out.flip[f] ? -fv : fv;
            }
            turn_all = v < 0.0;
        } else {
            std::size_t flipped = 0;
            for (std::int32_t f : piece) flipped += out.flip[f];
            turn_all = 2 * flipped > piece.size();
        }
        if (turn_all)
            for (std::int32_t f : piece) out.flip[f] ^= 1;
    }
    return out;
}

}  // namespace Quarvel::Core
