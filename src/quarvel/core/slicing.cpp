/*
 * Cuts a mesh with parallel planes and joins the cuts into polylines. Each face adds directed
 * segments to the planes it spans, and a segment's ends are named by the mesh edges it crosses,
 * not by coordinates. Faces that share an edge therefore share a key, so the polylines are found
 * by looking keys up, without a distance tolerance. Points are computed only in that last step,
 * plane by plane in rising height.
 */
#include "quarvel/core/slicing.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace Quarvel::Core {

namespace {

// Runs from the edge where the face's outline drops below the plane to the edge where it rises
// again. A neighbour wound the same way crosses the shared edge in the other direction, so one
// face's `to` is the next face's `from`.
struct Segment {
    std::uint64_t from, to;  // edge keys of its ends
};

// The smaller index goes in the high half, so both directions along an edge give one key: (5, 2)
// and (2, 5) both become 2 << 32 | 5.
inline std::uint64_t edge_key(std::int32_t a, std::int32_t b) {
    if (a > b) std::swap(a, b);
    return std::uint64_t(std::uint32_t(a)) << 32 | std::uint32_t(b);
}

}  // namespace

Sections cut(const Mesh& mesh, const std::vector<std::int32_t>& shadow, const double normal[3],
             const double* heights, std::size_t count) {
    Sections out;
    const std::size_t n = mesh.vertices.size();
    std::vector<double> h(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vector3f& p = mesh.vertices[i].position;
        h[i] = normal[0] * p.x + normal[1] * p.y + normal[2] * p.z;
    }
    // the planes in order, so that each face visits only those it spans
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return heights[a] < heights[b]; });
    std::vector<double> sorted(count);
    for (std::size_t i = 0; i < count; ++i) sorted[i] = heights[order[i]];
    std::vector<std::vector<Segment>> segments(count);
    for (const Face& face : mesh.faces) {
        const std::size_t k = face.indices.size();
        if (k < 3) continue;
        double lo = INFINITY, hi = -INFINITY;
        for (int c : face.indices) {
            lo = std::min(lo, h[c]);
            hi = std::max(hi, h[c]);
        }
        if (!(lo < hi)) continue;
        // planes with lo < height <= hi have corners on both sides
        auto first = std::upper_bound(sorted.begin(), sorted.end(), lo);
        // With planes at 0, 1 and 2, a face reaching from 0 to 1 is cut by the plane at 1 alone:
        // at 0 all its corners count as above.
        for (auto it = first; it != sorted.end() && *it <= hi; ++it) {
            const double level = *it;
            const std::size_t plane = static_cast<std::size_t>(it - sorted.begin());
            // where the outline goes from above to below (an exit) and back
            std::uint64_t exit_key = 0, entry_key = 0;
            int exits = 0;
            for (std::size_t c = 0; c < k; ++c) {
                const int a = face.indices[c], b = face.indices[(c + 1) % k];
                const bool above_a = h[a] >= level, above_b = h[b] >= level;
                if (above_a == above_b) continue;
                const std::uint64_t key = edge_key(shadow[a], shadow[b]);
                if (above_a) {
                    exit_key = key;
                    ++exits;
                } else {
                    entry_key = key;
                }
            }
            // Exits and entries alternate round a closed outline, so one exit means exactly one
            // entry, and both keys are set.
            if (exits == 1) {
                segments[plane].push_back({exit_key, entry_key});
                continue;
            }
            // a concave face cut more than once: each exit pairs with the
            // next entry round the face (right for faces the plane cuts into
            // pieces in order round their outline)
            for (std::size_t c = 0; c < k; ++c) {
                const int a = face.indices[c], b = face.indices[(c + 1) % k];
                const bool above_a = h[a] >= level, above_b = h[b] >= level;
                if (above_a && !above_b) {
                    // the next entry after this exit, going round the face
                    for (std::size_t s = 1; s <= k; ++s) {
                        const int x = face.indices[(c + s) % k], y = face.indices[(c + s + 1) % k];
                        if (!(h[x] >= level) && h[y] >= level) {
                            segments[plane].push_back(
                                {edge_key(shadow[a], shadow[b]), edge_key(shadow[x], shadow[y])});
                            break;
                        }
                    }
                }
            }
        }
    }
    // each edge's crossing point, from its points in the order of the key
    auto point_of = [&](std::uint64_t key, double level, double* at) {
        const auto a = static_cast<std::int32_t>(key >> 32);
        const auto b = static_cast<std::int32_t>(key & 0xffffffffu);
        const Vector3f &pa = mesh.vertices[a].position, &pb = mesh.vertices[b].position;
        // A crossed edge has one end at or above the level and one below, so the divisor is not
        // zero. With h[a] = 1, h[b] = 3 and level 1.5, t is 0.25.
        const double t = (level - h[a]) / (h[b] - h[a]);
        at[0] = pa.x + t * (double(pb.x) - pa.x);
        at[1] = pa.y + t * (double(pb.y) - pa.y);
        at[2] = pa.z + t * (double(pb.z) - pa.z);
    };
    for (std::size_t plane = 0; plane < count; ++plane) {
        std::vector<Segment>& segs = segments[plane];
        if (segs.empty()) continue;
        std::unordered_map<std::uint64_t, std::size_t> starting;
        starting.reserve(segs.size() * 2);
        std::unordered_map<std::uint64_t, int> ends;
        for (std::size_t s = 0; s < segs.size(); ++s) {
            // emplace keeps the first segment for a key; another one starting at the same edge is
            // reached only when a walk begins with it.
            starting.emplace(segs[s].from, s);
            ++ends[segs[s].to];
        }
        std::vector<char> used(segs.size(), 0);
        auto walk = [&](std::size_t s) {
            const std::size_t first_segment = s;
            double at[3];
            point_of(segs[s].from, sorted[plane], at);
            out.points.insert(out.points.end(), at, at + 3);
            bool closed = false;
            for (;;) {
                used[s] = 1;
                const auto next = starting.find(segs[s].to);
                // The walk stops at an open end or at a segment already used. Only a return to its
                // own first segment closes it; otherwise the last `to` adds a point, so three
                // segments give three points when closed and four when open.
                if (next == starting.end() || used[next->second]) {
                    closed = next != starting.end() && next->second == first_segment;
                    if (!closed) {
                        point_of(segs[s].to, sorted[plane], at);
                        out.points.insert(out.points.end(), at, at + 3);
                    }
                    break;
                }
                s = next->second;
                point_of(segs[s].from, sorted[plane], at);
                out.points.insert(out.points.end(), at, at + 3);
            }
            // `offsets` begins with 0 and gains each polyline's end, so it stays one longer than
            // `plane` and `closed`. order[] turns the sorted position back into the caller's plane
            // index.
            out.offsets.push_back(static_cast<std::int64_t>(out.points.size() / 3));
            out.plane.push_back(static_cast<std::int32_t>(order[plane]));
            out.closed.push_back(closed);
        };
        // open polylines first start where no segment ends, then loops
        for (std::size_t s = 0; s < segs.size(); ++s)
            if (!used[s] && !ends.count(segs[s].from)) walk(s);
        // Had these starts come first, an open polyline could be entered halfway and come out in
        // two pieces.
        for (std::size_t s = 0; s < segs.size(); ++s)
            if (!used[s]) walk(s);
    }
    return out;
}

}  // namespace Quarvel::Core
