#include "quarvel/core/topology.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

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

EdgeCounts counted(const HalfEdges& h, std::size_t vertex_count) {
    EdgeCounts out;
    for (std::size_t a = 0; a < vertex_count; ++a) {
        for (std::int64_t i = h.start[a]; i < h.start[a + 1]; ++i) {
            const std::int32_t b = h.target[i];
            if (i > h.start[a] && h.target[i - 1] == b) continue;  // counted at the first a -> b
            const auto same = h.between(static_cast<std::int32_t>(a), b);
            const auto opposite = h.between(b, static_cast<std::int32_t>(a));
            const std::int64_t n_same = same.second - same.first;
            const std::int64_t n_opposite = opposite.second - opposite.first;
            // count each edge once: from its lower end, or from the only end it leaves
            if (static_cast<std::int32_t>(a) > b && n_opposite > 0) continue;
            ++out.edges;
            const std::int64_t faces = n_same + n_opposite;
            if (faces == 1) ++out.boundary;
            if (faces >= 3) ++out.non_manifold;
            if (faces == 2 && n_opposite == 0) ++out.inconsistent;
        }
    }
    return out;
}

}  // namespace

EdgeCounts count_edges(const FaceSoup& s) { return counted(half_edges(s), s.vertex_count); }

EdgeCounts count_edges(const Mesh& mesh, std::vector<std::int32_t> shadow) {
    const std::size_t n = mesh.vertices.size();
    if (shadow.size() != n) throw std::invalid_argument("count_edges: shadow index of another mesh");
    return counted(half_edges(std::move(shadow), n, mesh.faces.size(), MeshCorners{&mesh}), n);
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
