/*
 * Builds a table of edges from a mesh's faces and its shadow index (which names the point each
 * record lies at), then uses that table to walk and edit the surface. Corners are numbered face
 * after face, and a corner stands for the edge from its own record to the next one in its face.
 * The walks cross the mesh by stepping between corners of one face and between corners of one
 * edge. The edits first check their input and the resulting counts, then append records and faces
 * and keep the shadow index in step with the records. The table is a snapshot, so an edit has to
 * read a face's corners through it before rewriting that face.
 */
#include "quarvel/core/edges.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "quarvel/core/triangulate.h"

namespace Quarvel::Core {

namespace {

using Vector3d = Math::Vector3<double>;

// Geometry is worked out in doubles and narrowed once at the end, so that sums over many corners
// don't gather float rounding.
inline Vector3d widen(const Vector3f& v) { return {v.x, v.y, v.z}; }
inline Vector3f narrow(const Vector3d& v) {
    return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

// The position is taken signed and in 64 bits, so a negative one is caught here before the cast to
// an unsigned index could turn it into a huge number.
void check_edge(const SurfaceEdges& se, std::int64_t edge) {
    const std::size_t n = se.edge_count();
    if (edge < 0 || static_cast<std::size_t>(edge) >= n)
        throw std::out_of_range("edge " + std::to_string(edge) + " does not exist: the mesh has " +
                                std::to_string(n) + (n == 1 ? " edge" : " edges"));
}

// Both counts are 64-bit, so the sum is compared before anything is narrowed. Reaching the limit
// exactly is accepted. The editing functions call this before their first append, so a refusal
// leaves the mesh unchanged.
void check_total(std::int64_t current, std::int64_t extra, const char* what) {
    if (current + extra > Mesh::max_count)
        throw std::length_error(std::string("the mesh would have ") +
                                std::to_string(current + extra) + " " + what +
                                ", more than the limit of " + std::to_string(Mesh::max_count));
}

// The records of the faces from `first` on, each once.
std::vector<std::int32_t> records_of(const Mesh& mesh, std::size_t first) {
    // Records come out in the order the faces first name them. Callers pass the face count from
    // before they appended, which limits the list to records used by the new faces, old records
    // included where the new faces share them.
    std::vector<std::int32_t> out;
    std::vector<std::uint8_t> seen(mesh.vertices.size(), 0);
    for (std::size_t f = first; f < mesh.faces.size(); ++f)
        for (int r : mesh.faces[f].indices)
            if (!seen[r]) {
                seen[r] = 1;
                out.push_back(r);
            }
    return out;
}

// The point where corner c's edge starts. The edge's far point is this same lookup on se.next(c).
inline std::int32_t point_at(const Mesh& mesh, const SurfaceEdges& se, std::int64_t c) {
    return se.shadow[se.record(mesh, c)];
}

inline std::int64_t face_size(const SurfaceEdges& se, std::int64_t c) {
    const auto f = static_cast<std::size_t>(se.corner_face[c]);
    return se.corner_start[f + 1] - se.corner_start[f];
}

// Of the two edges of corner c's face that meet at point v (one of the ends
// of corner c's edge), the corner carrying the one that is not c's.
std::int64_t other_at(const Mesh& mesh, const SurfaceEdges& se, std::int64_t c, std::int32_t v) {
    // Corner c's edge runs from c to next(c). If v is its start, the other edge at v is the one
    // arriving there, carried by prev(c); if v is its end, the other edge leaves from next(c). In
    // a face with corners 0 to 3, c = 1 gives corner 0 for its start and corner 2 for its end.
    return point_at(mesh, se, c) == v ? se.prev(c) : se.next(c);
}

// The corner along edge e other than c, when e has exactly two.
std::int64_t across(const SurfaceEdges& se, std::int32_t e, std::int64_t c) {
    // An edge of one corner has nothing across it, and with three or more corners there is no
    // single answer, so both give -1 and the walks below stop there.
    if (se.uses(static_cast<std::size_t>(e)) != 2) return -1;
    const std::int64_t s = se.edge_start[e];
    return se.edge_corners[s] == c ? se.edge_corners[s + 1] : se.edge_corners[s];
}

// The caller must pass a v that is one of the edge's ends; any other point would quietly give the
// first end.
inline std::int32_t other_end(const SurfaceEdges& se, std::int32_t e, std::int32_t v) {
    return se.ends[2 * e] == v ? se.ends[2 * e + 1] : se.ends[2 * e];
}

// Per point, the edges that meet there.
struct PointEdges {
    // The edges at point p are edges[start[p]] up to, but not including, edges[start[p + 1]].
    std::vector<std::int64_t> start;
    std::vector<std::int32_t> edges;

    // A counting sort. Counts go in one place along, so the running sum turns start[p] into the
    // first slot of p, and the copy `at` moves as the cursor while start stays intact. Entry i of
    // ends belongs to edge i / 2. For edges (0,1) and (0,2), start becomes 0, 2, 3, 4 and edges
    // becomes 0, 1, 0, 1: point 0 has both, points 1 and 2 have one each.
    explicit PointEdges(const SurfaceEdges& se) : start(se.shadow.size() + 1, 0) {
        for (std::int32_t p : se.ends) ++start[p + 1];
        for (std::size_t p = 0; p + 1 < start.size(); ++p) start[p + 1] += start[p];
        edges.resize(se.ends.size());
        std::vector<std::int64_t> at(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < se.ends.size(); ++i)
            edges[at[se.ends[i]]++] = static_cast<std::int32_t>(i / 2);
    }
    std::int64_t valence(std::int32_t p) const { return start[p + 1] - start[p]; }
};

// The next edge of a loop that arrives at point v along edge e, or -1.
std::int32_t loop_step(const Mesh& mesh, const SurfaceEdges& se, const PointEdges& pe,
                       std::int32_t e, std::int32_t v) {
    // A boundary edge goes on along the boundary, and an edge of two faces goes straight on
    // through a point where four quads meet. Edges of three or more faces have no next edge.
    const std::size_t uses = se.uses(static_cast<std::size_t>(e));
    if (uses == 1) {
        // Three edges is the regular case on a boundary: two boundary edges and one running
        // inwards. The corner of a grid has just two edges, so a loop along the border ends there
        // instead of turning.
        if (pe.valence(v) != 3) return -1;
        std::int32_t found = -1;
        int boundary = 0;
        for (std::int64_t i = pe.start[v]; i < pe.start[v + 1]; ++i) {
            const std::int32_t o = pe.edges[i];
            if (se.uses(static_cast<std::size_t>(o)) != 1) continue;
            ++boundary;
            if (o != e) found = o;
        }
        // With exactly two boundary edges at v, one of them being e, `found` can be only the other
        // one. Any other count leaves no clear way on.
        return boundary == 2 ? found : -1;
    }
    if (uses != 2 || pe.valence(v) != 4) return -1;
    std::int32_t result = -1;
    // The straight continuation is found from each side of e in turn: cross the face beside e to
    // its other edge at v, step over that edge into the next face, and take that face's other edge
    // at v. With four edges at v, that is the one opposite e.
    for (std::int64_t s = se.edge_start[e]; s < se.edge_start[e + 1]; ++s) {
        const std::int64_t c = se.edge_corners[s];
        if (face_size(se, c) != 4) return -1;
        const std::int64_t c1 = other_at(mesh, se, c, v);
        const std::int32_t e1 = se.corner_edge[c1];
        if (e1 < 0) return -1;
        const std::int64_t c1x = across(se, e1, c1);
        if (c1x < 0 || face_size(se, c1x) != 4) return -1;
        const std::int32_t e2 = se.corner_edge[other_at(mesh, se, c1x, v)];
        // Both sides have to arrive at the same edge. If they disagree, the faces around v do not
        // form one plain fan of four quads, and the loop stops.
        if (e2 < 0 || (result >= 0 && e2 != result)) return -1;
        result = e2;
    }
    return result;
}

}  // namespace

// A face's corners are consecutive, so stepping past the last wraps to the first: for a face with
// corners 4 to 7, next(7) is 4 and prev(4) is 7.
std::int64_t SurfaceEdges::next(std::int64_t c) const {
    const auto f = static_cast<std::size_t>(corner_face[c]);
    return c + 1 < corner_start[f + 1] ? c + 1 : corner_start[f];
}

std::int64_t SurfaceEdges::prev(std::int64_t c) const {
    const auto f = static_cast<std::size_t>(corner_face[c]);
    return c > corner_start[f] ? c - 1 : corner_start[f + 1] - 1;
}

// The record is read from the mesh as it stands now, not from the table. Once a face's index list
// has been replaced, its corner numbers no longer fit here, while faces appended after the table
// was built do no harm.
std::int32_t SurfaceEdges::record(const Mesh& mesh, std::int64_t c) const {
    const auto f = static_cast<std::size_t>(corner_face[c]);
    return mesh.faces[f].indices[static_cast<std::size_t>(c - corner_start[f])];
}

// Edges are numbered by their lower point, and among the edges of one lower
// point in the order their first corners come (by their upper point where
// more than 16 corners share the lower point, whose bucket is sorted rather
// than searched).  The corners are bucketed by their lower point once, and
// each bucket yields its edges, their ends and their corners in one sweep,
// so the table is written in order and nothing is sorted but the crowded
// buckets.
SurfaceEdges surface_edges(const Mesh& mesh, std::vector<std::int32_t> shadow) {
    // Takes two passes over the faces, which must agree on the corners they skip: the first counts
    // corners per lower point, the second places them. Then one sweep over the buckets writes the
    // edges out.
    SurfaceEdges se;
    se.shadow = std::move(shadow);
    const std::int32_t* point = se.shadow.data();
    const std::size_t nf = mesh.faces.size(), np = se.shadow.size();
    se.corner_start.resize(nf + 1);
    std::int64_t total = 0;
    for (std::size_t f = 0; f < nf; ++f) {
        se.corner_start[f] = total;
        total += static_cast<std::int64_t>(mesh.faces[f].indices.size());
    }
    se.corner_start[nf] = total;
    // Corner numbers are held in 32 bits from here on, so the total is checked while it is still a
    // 64-bit count.
    check_total(0, total, "corners");
    const auto corners = static_cast<std::size_t>(total);
    se.corner_face.resize(corners);
    se.corner_edge.resize(corners);
    // Per lower point, its corners: counted, then placed with `start[p]` as
    // the cursor, which leaves start[p] where point p + 1's bucket begins.
    std::vector<std::int32_t> start(np + 1, 0);
    for (std::size_t f = 0; f < nf; ++f) {
        const IndexList& list = mesh.faces[f].indices;
        const int* idx = list.data();
        const std::size_t n = list.size();
        const auto c0 = static_cast<std::size_t>(se.corner_start[f]);
        std::fill_n(se.corner_face.data() + c0, n, static_cast<std::int32_t>(f));
        for (std::size_t k = 0; k < n; ++k) {
            const std::int32_t pa = point[idx[k]], pb = point[idx[k + 1 < n ? k + 1 : 0]];
            // Two neighbouring corners at one point span no edge and are left out of the count.
            // The second pass applies the same test and gives them edge -1; if the two tests
            // differed, the buckets would overrun each other.
            if (pa != pb) ++start[std::min(pa, pb) + 1];
        }
    }
    for (std::size_t p = 0; p < np; ++p) start[p + 1] += start[p];
    const auto used = static_cast<std::size_t>(start[np]);
    std::vector<std::uint64_t> bucket(used);  // upper point, then corner
    for (std::size_t f = 0; f < nf; ++f) {
        const IndexList& list = mesh.faces[f].indices;
        const int* idx = list.data();
        const std::size_t n = list.size();
        const auto c0 = static_cast<std::uint32_t>(se.corner_start[f]);
        for (std::size_t k = 0; k < n; ++k) {
            const std::int32_t pa = point[idx[k]], pb = point[idx[k + 1 < n ? k + 1 : 0]];
            if (pa == pb) {
                se.corner_edge[c0 + k] = -1;
                continue;
            }
            const std::int32_t lo = std::min(pa, pb), hi = std::max(pa, pb);
            // With the upper point in the high half, comparing whole entries orders them by upper
            // point and then by corner. Upper point 7 and corner 3 pack to 7 * 2^32 + 3 =
            // 30064771075.
            bucket[static_cast<std::size_t>(start[lo]++)] =
                (std::uint64_t(std::uint32_t(hi)) << 32) | (c0 + static_cast<std::uint32_t>(k));
        }
    }
    // Sized for two corners to an edge. This is only a reservation: a mesh with many boundary
    // edges has more edges than that, and the arrays grow.
    se.ends.reserve(2 * (used / 2 + 1));
    se.edge_start.reserve(used / 2 + 2);
    se.edge_corners.resize(used);
    std::int32_t next = 0;
    std::size_t placed = 0;
    // Has to run before the edge's corners are placed, because the edge's range begins at the
    // current value of `placed`.
    auto open_edge = [&](std::int32_t lo, std::uint32_t hi) {
        se.ends.push_back(lo);
        se.ends.push_back(static_cast<std::int32_t>(hi));
        se.edge_start.push_back(static_cast<std::int64_t>(placed));
        return next++;
    };
    auto place = [&](std::uint64_t entry, std::int32_t e) {
        const auto c = static_cast<std::uint32_t>(entry);
        se.corner_edge[c] = e;
        se.edge_corners[placed++] = static_cast<std::int32_t>(c);
    };
    std::size_t b0 = 0;
    for (std::size_t p = 0; p < np; ++p) {
        // After the second pass start[p] has moved to the end of p's bucket, so each bucket runs
        // from the previous one's end, kept in b0, to start[p].
        const auto b1 = static_cast<std::size_t>(start[p]);
        const auto lo = static_cast<std::int32_t>(p);
        std::uint64_t* b = bucket.data() + b0;
        const std::size_t n = b1 - b0;
        b0 = b1;
        if (n > 16) {
            std::sort(b, b + n);
            for (std::size_t j = 0; j < n;) {
                const std::uint32_t hi = b[j] >> 32;
                const std::int32_t e = open_edge(lo, hi);
                for (; j < n && (b[j] >> 32) == hi; ++j) place(b[j], e);
            }
            continue;
        }
        // Bit k is set once entry k has been given to an edge. Buckets here hold at most 16
        // entries, which fits the 32 bits; a threshold above 32 would need a wider mask. With
        // upper points 5, 3, 5, entry 0 opens an edge and also takes entry 2 (mask 101), entry 1
        // opens the second edge, and entry 2 is then skipped.
        std::uint32_t done = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (done >> j & 1u) continue;
            const std::uint32_t hi = b[j] >> 32;
            const std::int32_t e = open_edge(lo, hi);
            for (std::size_t k = j; k < n; ++k)
                if ((b[k] >> 32) == hi) {
                    done |= 1u << k;
                    place(b[k], e);
                }
        }
    }
    // One closing entry past the last edge, so that the corners of edge e always end at
    // edge_start[e + 1].
    se.edge_start.push_back(static_cast<std::int64_t>(placed));
    return se;
}

// Follows loop_step from both ends of the edge and joins the two halves into one chain. An open
// chain has one point more than it has edges, and a closed one has as many points as edges.
EdgeChain edge_loop(const Mesh& mesh, const SurfaceEdges& se, std::int64_t edge) {
    check_edge(se, edge);
    const PointEdges pe(se);
    const auto e0 = static_cast<std::int32_t>(edge);
    std::vector<std::uint8_t> seen(se.edge_count());
    seen[e0] = 1;
    // Walks from point v away from edge e0; returns the edges and the far
    // point of each, and whether it came back to e0.
    auto walk = [&](std::int32_t v, std::vector<std::int32_t>& edges,
                    std::vector<std::int32_t>& points) {
        std::int32_t e = e0;
        for (;;) {
            const std::int32_t n = loop_step(mesh, se, pe, e, v);
            if (n < 0) return false;
            if (n == e0) return true;
            // `seen` is shared by the two walks, so neither can take an edge twice. Meeting an
            // edge other than e0 again ends the walk as open, which also guarantees that it
            // finishes.
            if (seen[n]) return false;
            seen[n] = 1;
            v = other_end(se, n, v);
            edges.push_back(n);
            points.push_back(v);
            e = n;
        }
    };
    EdgeChain chain;
    const std::int32_t v0 = se.ends[2 * e0], v1 = se.ends[2 * e0 + 1];
    std::vector<std::int32_t> fe, fp, be, bp;
    // If the forward walk comes back to e0 it has already covered the whole loop, so the backward
    // walk is needed only for an open chain.
    chain.closed = walk(v1, fe, fp);
    if (!chain.closed) walk(v0, be, bp);
    // The backward walk was collected going away from e0, so it is reversed to run towards it. If
    // e0 joins points 1 and 2, the backward walk found 0 and the forward walk found 3, the points
    // read 0, 1, 2, 3.
    chain.edges.assign(be.rbegin(), be.rend());
    chain.points.assign(bp.rbegin(), bp.rend());
    chain.edges.push_back(e0);
    chain.edges.insert(chain.edges.end(), fe.begin(), fe.end());
    chain.points.push_back(v0);
    chain.points.push_back(v1);
    chain.points.insert(chain.points.end(), fp.begin(), fp.end());
    if (chain.closed) chain.points.pop_back();  // the walk's last point is v0 again
    return chain;
}

// Steps from the edge to the opposite edge of each quad it meets, in both directions. It also
// tracks which end of each edge lies on the same side of the ring, so that a caller can measure
// along all the edges from that side.
EdgeRing edge_ring(const Mesh& mesh, const SurfaceEdges& se, std::int64_t edge) {
    check_edge(se, edge);
    const auto e0 = static_cast<std::int32_t>(edge);
    std::vector<std::int64_t> quads;
    for (std::int64_t s = se.edge_start[e0]; s < se.edge_start[e0 + 1]; ++s)
        if (face_size(se, se.edge_corners[s]) == 4) quads.push_back(se.edge_corners[s]);
    if (quads.empty())
        throw std::invalid_argument("edge " + std::to_string(edge) +
                                    " is in no ring: none of its faces is a quad");
    // Two directions make sense only where the edge has exactly two faces. With any other count,
    // the walk goes through the first quad alone.
    if (se.uses(static_cast<std::size_t>(e0)) != 2) quads.resize(1);
    std::vector<std::uint8_t> seen(se.edge_count());
    seen[e0] = 1;
    const std::int32_t side0 = se.ends[2 * e0];
    // Walks from corner c of e0 through its quad and on; `side` is the end
    // of each edge on the ring's first side.
    auto walk = [&](std::int64_t c, std::vector<std::int32_t>& edges,
                    std::vector<std::int32_t>& faces, std::vector<std::int32_t>& sides) {
        std::int32_t side = side0;
        for (;;) {
            // Within the quad, c's edge runs c to q1 and the opposite edge runs q2 to q3. The
            // sides of the quad join c with q3 and q1 with q2, so a side that was at c moves on to
            // q3, and otherwise to q2.
            const std::int64_t q1 = se.next(c), q2 = se.next(q1), q3 = se.next(q2);
            const std::int32_t e = se.corner_edge[q2];
            // The opposite corners lie at one point, so there is no edge to go on to. The walk
            // ends before this face is added.
            if (e < 0) return false;
            side = point_at(mesh, se, c) == side ? point_at(mesh, se, q3) : point_at(mesh, se, q2);
            // The face is recorded before the test for e0, so that the quad closing a ring is
            // counted too.
            faces.push_back(se.corner_face[c]);
            if (e == e0) return true;
            if (seen[e]) return false;
            seen[e] = 1;
            edges.push_back(e);
            sides.push_back(side);
            const std::int64_t x = across(se, e, q2);
            // The edge just reached is already in the ring. It becomes the last one when it has no
            // single face beyond it, or when that face is not a quad.
            if (x < 0 || face_size(se, x) != 4) return false;
            c = x;
        }
    };
    EdgeRing ring;
    std::vector<std::int32_t> fe, ff, fs, be, bf, bs;
    ring.closed = walk(quads[0], fe, ff, fs);
    if (!ring.closed && quads.size() > 1) walk(quads[1], be, bf, bs);
    // Edges, faces and sides are each put together as the reversed backward walk followed by the
    // forward one. `sides` must stay in step with ring.edges, since the two are compared place by
    // place below.
    std::vector<std::int32_t> sides(bs.rbegin(), bs.rend());
    ring.edges.assign(be.rbegin(), be.rend());
    ring.faces.assign(bf.rbegin(), bf.rend());
    ring.edges.push_back(e0);
    sides.push_back(side0);
    ring.edges.insert(ring.edges.end(), fe.begin(), fe.end());
    ring.faces.insert(ring.faces.end(), ff.begin(), ff.end());
    sides.insert(sides.end(), fs.begin(), fs.end());
    // An edge is flipped when the ring's first side is at its second end. loop_cut relies on this:
    // ends[2 * e + flipped] is the first side and ends[2 * e + 1 - flipped] the other.
    ring.flipped.resize(ring.edges.size());
    for (std::size_t i = 0; i < ring.edges.size(); ++i)
        ring.flipped[i] = sides[i] == se.ends[2 * ring.edges[i] + 1];
    return ring;
}

// Groups the boundary corners by the point they start from, then chains them: the next corner is
// an unused one that starts where the last one ends.
std::vector<std::vector<std::int64_t>> boundary_loops(const Mesh& mesh, const SurfaceEdges& se) {
    const std::size_t np = se.shadow.size();
    std::vector<std::int64_t> start(np + 1, 0);
    std::vector<std::int64_t> corners;
    for (std::size_t e = 0; e < se.edge_count(); ++e) {
        if (se.uses(e) != 1) continue;
        const std::int64_t c = se.edge_corners[se.edge_start[e]];
        corners.push_back(c);
        ++start[point_at(mesh, se, c) + 1];
    }
    for (std::size_t p = 0; p < np; ++p) start[p + 1] += start[p];
    std::vector<std::int64_t> out_of(corners.size());  // boundary corners by their first point
    {
        std::vector<std::int64_t> at(start.begin(), start.end() - 1);
        for (std::int64_t c : corners) out_of[at[point_at(mesh, se, c)]++] = c;
    }
    std::vector<std::uint8_t> used(corners.size());  // by place in out_of
    // Each point's cursor only moves forward over corners already used, so the searching done at a
    // point over all the loops is bounded by the number of corners there.
    std::vector<std::int64_t> cursor(start.begin(), start.end() - 1);
    std::vector<std::vector<std::int64_t>> loops;
    for (std::size_t i = 0; i < out_of.size(); ++i) {
        if (used[i]) continue;
        used[i] = 1;
        std::vector<std::int64_t> loop{out_of[i]};
        const std::int32_t first = point_at(mesh, se, out_of[i]);
        bool closed = false;
        for (;;) {
            // The walk ends on its first return to the starting point, even if more boundary edges
            // leave from it. Those are left for a later loop.
            const std::int32_t v = point_at(mesh, se, se.next(loop.back()));
            if (v == first) {
                closed = true;
                break;
            }
            std::int64_t& k = cursor[v];
            while (k < start[v + 1] && used[k]) ++k;
            // Nothing unused leaves v, so the chain cannot close and is dropped. Its corners stay
            // marked as used and are not tried again from another start.
            if (k == start[v + 1]) break;
            used[k] = 1;
            loop.push_back(out_of[k]);
        }
        if (closed) loops.push_back(std::move(loop));
    }
    return loops;
}

namespace {

// A corner named by its face (upper half) and its place in the face.
using CornerRef = std::int64_t;
// Naming a corner by face and place needs no corner_start table, so these functions can work
// without surface_edges. Face 2, place 3 is 2 * 2^32 + 3 = 8589934595.
inline CornerRef corner_ref(std::size_t f, std::size_t k) {
    return static_cast<CornerRef>((static_cast<std::uint64_t>(f) << 32) | k);
}
inline std::size_t ref_face(CornerRef c) { return static_cast<std::size_t>(c >> 32); }
inline std::size_t ref_place(CornerRef c) { return static_cast<std::uint32_t>(c); }
inline int ref_record(const Mesh& mesh, CornerRef c) {
    return mesh.faces[ref_face(c)].indices[ref_place(c)];
}
inline CornerRef ref_next(const Mesh& mesh, CornerRef c) {
    const std::size_t k = ref_place(c) + 1;
    return corner_ref(ref_face(c), k < mesh.faces[ref_face(c)].indices.size() ? k : 0);
}

// A bijective scramble of a point, for the balance sums below.
inline std::uint64_t scramble(std::uint32_t p) {
    // Adding the constant keeps the input away from zero, and the steps after it map only zero to
    // zero, so one lone edge always leaves a mark, even when its far end is point 0. Plain point
    // numbers would cancel by chance too easily: edges leaving for 1 and 4 and arriving from 2 and
    // 3 sum to 5 on both sides.
    std::uint64_t x = p + 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The corners that start an edge of exactly one face, in the order of
// those edges in surface_edges (by lower point, then by first corner),
// without numbering every edge.  Each point sums a scramble of the far end
// of every edge leaving it, less that of every edge arriving: the edges
// between two faces wound alike cancel, so only points with an edge of one
// face (or of faces wound apart, or of more than two faces) keep a sum, and
// only the corners at those points are counted exactly.
std::vector<CornerRef> boundary_corners(const Mesh& mesh, const std::vector<std::int32_t>& shadow) {
    // Large per-point arrays get huge pages: each is faulted in whole.
    Buffer<std::uint64_t> balance(shadow.size(), 0);
    for (const Face& face : mesh.faces) {
        const IndexList& list = face.indices;
        const std::size_t n = list.size();
        // Goes through the face backwards, keeping the point looked at last as b, so that each
        // step needs one new shadow lookup. A face with fewer than two corners has no edge to add.
        if (n < 2) continue;
        std::int32_t b = shadow[list[0]];
        for (std::size_t k = n; k-- > 0;) {
            const std::int32_t a = shadow[list[k]];
            if (a != b) {
                // The sums wrap modulo 2^64, which does not disturb the cancelling. A face running
                // a to b adds s(b) at a and takes s(a) at b; its neighbour running b to a does the
                // reverse, and both points return to zero.
                balance[a] += scramble(static_cast<std::uint32_t>(b));
                balance[b] -= scramble(static_cast<std::uint32_t>(a));
            }
            b = a;
        }
    }
    Buffer<std::uint8_t> flagged(shadow.size(), 0);
    bool any = false;
    for (std::size_t p = 0; p < shadow.size(); ++p) {
        flagged[p] = balance[p] != 0;
        any = any || flagged[p];
    }
    std::vector<CornerRef> out;
    if (!any) return out;
    // Frees the large array before the list of nearby corners is built, so that the two are not
    // held at once.
    Buffer<std::uint64_t>().swap(balance);
    // The corners at those points: (lower point, upper point, order, corner).
    struct Near {
        std::int32_t lo, hi;
        std::int64_t order;
        CornerRef corner;
    };
    std::vector<Near> near;
    // Counts every corner of the mesh, including those skipped below, so that `order` equals the
    // corner number surface_edges would give.
    std::int64_t order = 0;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        const IndexList& list = mesh.faces[f].indices;
        const std::size_t n = list.size();
        for (std::size_t k = 0; k < n; ++k, ++order) {
            const std::int32_t a = shadow[list[k]], b = shadow[list[k + 1 < n ? k + 1 : 0]];
            // The corners along an edge share the same two ends, so this test keeps all of them or
            // none. That is what makes the counts below exact for the edges that are kept.
            if (a == b || !(flagged[a] | flagged[b])) continue;
            near.push_back({std::min(a, b), std::max(a, b), order, corner_ref(f, k)});
        }
    }
    std::sort(near.begin(), near.end(), [](const Near& x, const Near& y) {
        return x.lo != y.lo ? x.lo < y.lo : x.hi != y.hi ? x.hi < y.hi : x.order < y.order;
    });
    // The edges of one face.  surface_edges numbers the edges of a lower
    // point by first corner, or by upper point when there are more than
    // sixteen corners along them: so are these ordered.
    std::vector<Near> once;
    // Each pass handles the corners of one lower point. Sorting has put corners with the same
    // upper point side by side, so a run of length one is an edge of one face.
    for (std::size_t i = 0; i < near.size();) {
        std::size_t end = i;
        while (end < near.size() && near[end].lo == near[i].lo) ++end;
        // At a flagged lower point, each corner that surface_edges would put in its bucket is also
        // here, so the same threshold picks the same ordering. Changing the 16 in one place means
        // changing it in the other.
        const bool crowded = end - i > 16;
        for (std::size_t j = i; j < end;) {
            std::size_t k = j + 1;
            while (k < end && near[k].hi == near[j].hi) ++k;
            if (k == j + 1) {
                once.push_back(near[j]);
                if (crowded) once.back().order = -1;  // already in order of the upper point
            }
            j = k;
        }
        if (!crowded) {
            // Finds where this lower point's entries begin at the tail of `once` and puts just
            // those in order of their first corner. Entries of earlier points are already final.
            auto b = once.end();
            while (b != once.begin() && (b - 1)->lo == near[i].lo) --b;
            std::sort(b, once.end(),
                      [](const Near& x, const Near& y) { return x.order < y.order; });
        }
        i = end;
    }
    out.reserve(once.size());
    for (const Near& o : once) out.push_back(o.corner);
    return out;
}

// A hole to fill: the records that start its edges, in the direction its
// faces run, and the face along its first edge.
struct Hole {
    // Consecutive records, wrapping round at the end, are the edges of the hole. Each record is
    // the one named by the face that starts the edge, so both sides of a seam are not listed.
    std::vector<std::int32_t> records;
    std::int32_t face = -1;
};

// The closed chains of the boundary corners `corners` (as boundary_loops
// walks them), as holes.
template <typename Point, typename Next, typename Record, typename Face>
std::vector<Hole> walk_holes(const std::vector<CornerRef>& corners, std::size_t points, Point point,
                             Next next, Record record, Face face_of) {
    // boundary corners by their first point, in their order within each
    // (first point in the upper half of the key, order in the lower)
    std::vector<std::uint64_t> keys(corners.size());
    // The index in the low half makes every key distinct, so a plain sort by key keeps the given
    // order among corners that start at the same point.
    for (std::size_t i = 0; i < corners.size(); ++i)
        keys[i] =
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(point(corners[i]))) << 32) | i;
    std::sort(keys.begin(), keys.end());
    std::vector<CornerRef> by_point(corners.size());
    for (std::size_t i = 0; i < keys.size(); ++i) by_point[i] = corners[keys[i] & 0xffffffffu];
    auto key_point = [&](std::size_t k) { return static_cast<std::int32_t>(keys[k] >> 32); };
    (void)points;
    std::vector<std::uint8_t> used(corners.size());  // by place in `keys`
    // A key with a zero low half is the smallest possible for point v, so the lower bound lands on
    // the first corner starting there, or on a later point's if there is none. The caller checks
    // which.
    auto first_at = [&](std::int32_t v) {
        return std::lower_bound(keys.begin(), keys.end(),
                                static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)) << 32) -
               keys.begin();
    };
    std::vector<Hole> holes;
    std::vector<CornerRef> loop;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (used[i]) continue;
        used[i] = 1;
        loop.assign(1, by_point[i]);
        const std::int32_t first = point(loop[0]);
        bool closed = false;
        for (;;) {
            // The same walk as in boundary_loops, with a binary search in place of an array over
            // all the points. Open chains are dropped, and their corners stay used.
            const std::int32_t v = point(next(loop.back()));
            if (v == first) {
                closed = true;
                break;
            }
            auto k = static_cast<std::size_t>(first_at(v));
            while (k < keys.size() && key_point(k) == v && used[k]) ++k;
            if (k == keys.size() || key_point(k) != v) break;
            used[k] = 1;
            loop.push_back(by_point[k]);
        }
        if (!closed) continue;
        Hole& h = holes.emplace_back();
        h.face = face_of(loop[0]);
        h.records.reserve(loop.size());
        for (CornerRef c : loop) h.records.push_back(record(c));
    }
    return holes;
}

}  // namespace

// Gives (face, place in the face) for each edge of one face, in the order those edges have in
// surface_edges, without the cost of building that table.
std::vector<std::pair<std::int32_t, std::int32_t>> boundary_edge_corners(
    const Mesh& mesh, const std::vector<std::int32_t>& shadow) {
    const std::vector<CornerRef> corners = boundary_corners(mesh, shadow);
    std::vector<std::pair<std::int32_t, std::int32_t>> out(corners.size());
    for (std::size_t i = 0; i < corners.size(); ++i)
        out[i] = {static_cast<std::int32_t>(ref_face(corners[i])),
                  static_cast<std::int32_t>(ref_place(corners[i]))};
    return out;
}

// Mode 0 closes each hole with one face, mode 1 with a fan of triangles round a new centre, and
// any other mode by splitting the outline into triangles. With `smooth` the fill shares the
// records on the rim; otherwise it gets copies with its own normal. Holes are found and counts
// checked before the mesh changes.
FillResult fill_holes(Mesh& mesh, std::vector<std::int32_t>&& shadow_in, int mode,
                      std::int64_t max_sides, bool smooth) {
    FillResult result;
    std::vector<Hole> loops;
    {
        const std::vector<CornerRef> corners = boundary_corners(mesh, shadow_in);
        loops = walk_holes(
            corners, shadow_in.size(), [&](CornerRef c) { return shadow_in[ref_record(mesh, c)]; },
            [&](CornerRef c) { return ref_next(mesh, c); },
            [&](CornerRef c) { return ref_record(mesh, c); },
            [&](CornerRef c) { return static_cast<std::int32_t>(ref_face(c)); });
    }
    // Fewer than three sides cannot make a face. A max_sides of zero or less means no upper limit.
    loops.erase(std::remove_if(loops.begin(), loops.end(),
                               [&](const Hole& h) {
                                   const auto m = static_cast<std::int64_t>(h.records.size());
                                   return m < 3 || (max_sides > 0 && m > max_sides);
                               }),
                loops.end());
    std::int64_t new_records = 0, new_faces = 0;
    for (const auto& l : loops) {
        const auto m = static_cast<std::int64_t>(l.records.size());
        // For a hole of 5 sides without `smooth`: mode 0 adds 5 records and 1 face, mode 1 adds 6
        // records and 5 faces, and the triangle mode adds 5 records and 3 faces.
        new_records += (smooth ? 0 : m) + (mode == 1 ? 1 : 0);
        new_faces += mode == 0 ? 1 : mode == 1 ? m : m - 2;
    }
    const auto v0 = static_cast<std::int64_t>(mesh.vertices.size());
    const std::size_t f0 = mesh.faces.size();
    check_total(v0, new_records, "vertices");
    check_total(static_cast<std::int64_t>(mesh.faces.size()), new_faces, "faces");
    mesh.vertices.reserve(static_cast<std::size_t>(v0 + new_records));
    mesh.faces.reserve(mesh.faces.size() + static_cast<std::size_t>(new_faces));
    std::vector<std::int32_t>& shadow = shadow_in;
    shadow.reserve(static_cast<std::size_t>(v0 + new_records));
    // The leading zero lets the sources of the i-th new record run from from_start[i] to
    // from_start[i + 1]. Each new record has to push exactly one entry after its sources to keep
    // this true.
    result.from_start.push_back(0);
    result.loops = static_cast<std::int64_t>(loops.size());

    Triangulator split;
    std::vector<std::int32_t> ring, tris;
    for (const Hole& l : loops) {
        const std::size_t m = l.records.size();
        // The hole's face runs against its neighbours: r0, r[m-1], ..., r1.
        ring.resize(m);
        for (std::size_t i = 0; i < m; ++i) ring[i] = l.records[(m - i) % m];
        Vector3d normal, centre, uv;
        {
            // Positions are taken relative to the first corner, so that a hole far from the origin
            // loses no precision in the products. The normal is a sum over the edges of the
            // outline, so it also works for an outline that is not flat.
            const Vector3d origin = widen(mesh.vertices[ring[0]].position);
            for (std::size_t i = 0; i < m; ++i) {
                const Vector3d p = widen(mesh.vertices[ring[i]].position) - origin;
                const Vector3d q = widen(mesh.vertices[ring[(i + 1) % m]].position) - origin;
                normal.x += (p.y - q.y) * (p.z + q.z);
                normal.y += (p.z - q.z) * (p.x + q.x);
                normal.z += (p.x - q.x) * (p.y + q.y);
                centre += p;
                uv += widen(mesh.vertices[ring[i]].uv);
            }
            // The positions were summed relative to origin, which is why it is added back after
            // averaging. The uvs were summed as they are.
            centre = centre * (1.0 / static_cast<double>(m)) + origin;
            uv = uv * (1.0 / static_cast<double>(m));
            normal.normalize();
        }
        if (!smooth) {
            for (std::size_t i = 0; i < m; ++i) {
                // The copy is taken by value before the append. It gets the same shadow entry as
                // its source, so the fill stays joined to the rim as a surface while carrying
                // separate normals. Writing the copy back to ring[i] makes the code below use it
                // in its faces.
                Vertex v = mesh.vertices[ring[i]];
                v.normal = narrow(normal);
                result.records.push_back(static_cast<std::int32_t>(mesh.vertices.size()));
                result.from_record.push_back(ring[i]);
                result.from_weight.push_back(1.0f);
                result.from_start.push_back(static_cast<std::int64_t>(result.from_record.size()));
                shadow.push_back(shadow[ring[i]]);
                ring[i] = mesh.append_vertex(v).index;
            }
        }
        const std::int32_t from = l.face;
        // faces and faces_from grow together here: the new face, and the old face along the hole's
        // first edge that it takes after.
        auto add = [&](const std::int32_t* c, std::size_t k) {
            result.faces.push_back(static_cast<std::int32_t>(mesh.faces.size()));
            result.faces_from.push_back(from);
            mesh.faces.emplace_back().indices.assign(c, k);
        };
        if (mode == 0) {
            add(ring.data(), m);
        } else if (mode == 1) {
            Vertex v;
            v.position = narrow(centre);
            v.normal = narrow(normal);
            v.uv = narrow(uv);
            const std::int32_t centre_record = mesh.append_vertex(v).index;
            result.records.push_back(centre_record);
            // The centre weighs the ring equally, 1 / m each. Without `smooth`, ring[i] is already
            // one of the copies made above, so anything carried over by these sources has to be
            // filled in record order, copies before centre.
            for (std::size_t i = 0; i < m; ++i) {
                result.from_record.push_back(ring[i]);
                result.from_weight.push_back(static_cast<float>(1.0 / static_cast<double>(m)));
            }
            result.from_start.push_back(static_cast<std::int64_t>(result.from_record.size()));
            // The centre starts as a point of its own. The merging step after the loop joins it to
            // a point already there, if one lies at that position.
            shadow.push_back(centre_record);
            for (std::size_t i = 0; i < m; ++i) {
                const std::int32_t tri[3] = {centre_record, ring[i], ring[(i + 1) % m]};
                add(tri, 3);
            }
        } else {
            tris.resize(3 * (m - 2));
            // Reads the positions in place from the vertex array, with the stride given in floats.
            // It is made for each hole after that hole's records have been appended.
            const PositionTable positions{reinterpret_cast<const float*>(mesh.vertices.data()),
                                          sizeof(Vertex) / sizeof(float)};
            split.split(positions, ring.data(), m, tris.data());
            for (std::size_t t = 0; t + 2 < m; ++t) add(tris.data() + 3 * t, 3);
        }
    }
    // A fan's centre may land on a point that is there already.
    if (mode == 1 && !loops.empty() &&
        !merge_new_points(mesh, static_cast<std::size_t>(v0), {}, shadow))
        shadow = shadow_index(mesh);
    // Only the records of the new faces are passed. With `smooth` these are the rim's own records,
    // so the normals there come to include the fill.
    recompute_normals_near(mesh, shadow, records_of(mesh, f0), {});
    result.shadow = std::move(shadow);
    return result;
}

namespace {

// The corners along a closed loop of boundary edges, in the direction their
// faces run, starting from the first edge given.
std::vector<std::int64_t> ordered_loop(const Mesh& mesh, const SurfaceEdges& se,
                                       const std::int32_t* edges, std::size_t count,
                                       std::vector<std::int8_t>& owner, std::int8_t which) {
    // The chosen edges may come in any order. Each has one corner, and the loop is built by
    // looking up the corner that starts where the previous one ends. `owner` is shared by the
    // calls for both loops, with -1 for an edge not taken yet.
    if (count == 0) throw std::invalid_argument("a loop to bridge has no edges");
    std::vector<std::int64_t> corners;
    std::vector<std::int32_t> starts;  // points, in step with corners
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t e = edges[i];
        check_edge(se, e);
        // An edge listed twice in the same loop counts once, while one that the other loop has
        // taken is refused.
        if (owner[e] == which) continue;
        if (owner[e] >= 0)
            throw std::invalid_argument("edge " + std::to_string(e) + " is in both loops");
        if (se.uses(static_cast<std::size_t>(e)) != 1)
            throw std::invalid_argument(
                "edge " + std::to_string(e) + " is not on the boundary: it has " +
                std::to_string(se.uses(static_cast<std::size_t>(e))) + " faces");
        owner[e] = which;
        corners.push_back(se.edge_corners[se.edge_start[e]]);
        starts.push_back(point_at(mesh, se, corners.back()));
    }
    // Per point, the corner that starts there: each corner is found from the
    // end of the one before.  Two starting at one point are refused, naming
    // the second at the lowest such point.
    std::vector<std::int32_t> starting(se.shadow.size(), -1);
    // Keeps the second corner found at the lowest point where two start, so the edge named in the
    // message does not depend on which clash happens to come first in the list.
    std::int64_t twice = -1;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        std::int32_t& at = starting[static_cast<std::size_t>(starts[i])];
        if (at < 0) {
            at = static_cast<std::int32_t>(i);
        } else if (twice < 0 || starts[i] < starts[static_cast<std::size_t>(twice)]) {
            twice = static_cast<std::int64_t>(i);
        }
    }
    if (twice >= 0)
        throw std::invalid_argument(
            "edge " + std::to_string(se.corner_edge[corners[static_cast<std::size_t>(twice)]]) +
            " does not lie on one closed loop with the others: "
            "three or more of them meet at a point");
    std::vector<std::int64_t> loop{corners[0]};
    loop.reserve(corners.size());
    for (;;) {
        const std::int32_t v = point_at(mesh, se, se.next(loop.back()));
        const std::int32_t found = starting[static_cast<std::size_t>(v)];
        if (found < 0) {
            throw std::invalid_argument("edge " + std::to_string(se.corner_edge[loop.back()]) +
                                        " does not lie on one closed loop with the others");
        }
        if (corners[static_cast<std::size_t>(found)] == loop.front()) break;
        loop.push_back(corners[static_cast<std::size_t>(found)]);
        // No two corners start at one point, but two can end at one, so the walk can enter a cycle
        // that never returns to the first corner. This stops it once it is longer than the number
        // of corners.
        if (loop.size() > corners.size()) break;
    }
    // Too short means that some chosen edges were never reached, as when they form two separate
    // loops. Too long means the walk was caught in a cycle without the first corner.
    if (loop.size() != corners.size()) {
        const std::int32_t e = se.corner_edge[corners[corners.size() - 1]];
        throw std::invalid_argument("edge " + std::to_string(e) +
                                    " does not lie on one closed loop with the others");
    }
    return loop;
}

Vector3d centre_of(const Mesh& mesh, const SurfaceEdges& se, const std::vector<std::int64_t>& l) {
    Vector3d c;
    for (std::int64_t x : l) c += widen(mesh.vertices[se.record(mesh, x)].position);
    return c * (1.0 / static_cast<double>(l.size()));
}

}  // namespace

// Lines up the two loops by trying the shifts of the second, then lays a band of quads and
// triangles between them. Both loops and the counts are checked before the first record is
// appended. Only new faces are added, so looking up records through the table stays valid while
// the band is built.
BridgeResult bridge_loops(Mesh& mesh, SurfaceEdges&& se, const std::int32_t* first,
                          std::size_t first_count, const std::int32_t* second,
                          std::size_t second_count, std::int64_t twist, bool smooth) {
    std::vector<std::int8_t> owner(se.edge_count(), -1);
    const std::vector<std::int64_t> A = ordered_loop(mesh, se, first, first_count, owner, 0);
    std::vector<std::int64_t> B = ordered_loop(mesh, se, second, second_count, owner, 1);
    // The band runs against both loops: the second is walked backwards, so
    // that its edge j joins its points j and j + 1 as the first's edge i does.
    std::reverse(B.begin(), B.end());
    const std::size_t n = A.size(), m = B.size();
    // B's point j: the end of its edge j's corner (which runs j + 1 -> j).
    auto a_rec = [&](std::size_t i) { return se.record(mesh, A[i % n]); };
    // These take the record from the loop's own face, so at a seam the end of one edge and the
    // start of the next may be different records at one point.
    auto a_end = [&](std::size_t i) { return se.record(mesh, se.next(A[i % n])); };
    auto b_rec = [&](std::size_t j) { return se.record(mesh, se.next(B[j % m])); };
    auto b_end = [&](std::size_t j) { return se.record(mesh, B[j % m]); };

    // The shift of B that best matches A about their centres: the sampled
    // points of A and every point of B, centred, read once.
    const Vector3d ca = centre_of(mesh, se, A), cb = centre_of(mesh, se, B);
    const std::size_t samples = std::min<std::size_t>(n, 64);
    std::vector<Vector3d> pa(samples), pb(m);
    std::vector<std::size_t> sample_j(samples);
    for (std::size_t s = 0; s < samples; ++s) {
        // Spreads at most 64 samples evenly round A and pairs each with the place equally far
        // round B. With n = 8 and m = 4, A's point 6 is paired with B's point 3.
        const std::size_t i = s * n / samples;
        pa[s] = widen(mesh.vertices[a_rec(i)].position) - ca;
        sample_j[s] = i * m / n;
    }
    for (std::size_t j = 0; j < m; ++j) pb[j] = widen(mesh.vertices[b_rec(j)].position) - cb;
    // The least sum, the first shift of it on a tie.  The shift that best
    // matches the first sample is summed first, so that the others mostly
    // stop after a term or two: the terms are never negative, so a sum past
    // the best so far (or reaching it at a later shift) would not be taken.
    // Every sum adds its terms in the same order, so the shift found is the
    // one a plain scan finds.
    auto sum_at = [&](std::size_t k, double limit, std::size_t best_k) {
        // A result of -1 says the shift was given up because it can no longer win; a negative
        // limit turns that off. Both sample_j[s] and k are below m, so one subtraction is enough
        // to wrap.
        double sum = 0;
        for (std::size_t s = 0; s < samples; ++s) {
            std::size_t j = sample_j[s] + k;
            if (j >= m) j -= m;
            const Vector3d d = pa[s] - pb[j];
            sum += d.x * d.x + d.y * d.y + d.z * d.z;
            if (limit >= 0 && (sum > limit || (sum == limit && k > best_k))) return -1.0;
        }
        return sum;
    };
    std::size_t best = 0;
    {
        double nearest = -1;
        for (std::size_t k = 0; k < m; ++k) {
            std::size_t j = sample_j[0] + k;
            if (j >= m) j -= m;
            const Vector3d d = pa[0] - pb[j];
            const double d2 = d.x * d.x + d.y * d.y + d.z * d.z;
            if (nearest < 0 || d2 < nearest) {
                nearest = d2;
                best = k;
            }
        }
    }
    // The starting guess is summed in full, which gives the other shifts a limit to be compared
    // with.
    double best_sum = sum_at(best, -1, best);
    for (std::size_t k = 0; k < m; ++k) {
        if (k == best) continue;
        const double sum = sum_at(k, best_sum, best);
        if (sum >= 0 && (sum < best_sum || (sum == best_sum && k < best))) {
            best_sum = sum;
            best = k;
        }
    }
    const auto mm = static_cast<std::int64_t>(m);
    // C++ keeps the sign of the left side in %, so a negative twist needs the second step. With m
    // = 8, best = 1 and twist = -3, the remainder is -2, which becomes 6.
    const auto shift =
        static_cast<std::size_t>(((static_cast<std::int64_t>(best) + twist) % mm + mm) % mm);
    // b_rec and b_end read B by reference, so from here on their index 0 is the matched edge.
    std::rotate(B.begin(), B.begin() + static_cast<std::ptrdiff_t>(shift), B.end());

    const auto v0 = static_cast<std::int64_t>(mesh.vertices.size());
    // An upper bound: each loop edge names two records, so no more than 2 * (n + m) copies can be
    // made. Fewer are made where neighbouring edges share a record.
    check_total(v0, smooth ? 0 : static_cast<std::int64_t>(2 * (n + m)), "vertices");
    check_total(static_cast<std::int64_t>(mesh.faces.size()), static_cast<std::int64_t>(n + m),
                "faces");
    BridgeResult result;
    const std::size_t f0 = mesh.faces.size();
    std::vector<std::int32_t>& shadow = se.shadow;
    std::vector<std::int32_t> copy;
    if (!smooth) {
        copy.assign(mesh.vertices.size(), -1);
        mesh.vertices.reserve(mesh.vertices.size() + 2 * (n + m));
        shadow.reserve(mesh.vertices.capacity());
    }
    // A record is copied on first use and the copy reused, so the faces of the band share records
    // with each other but not with the faces beside the loops. The normal is cleared because the
    // recomputation at the end fills it in. `copy` covers just the old records, so r must be one
    // of those.
    auto use = [&](std::int32_t r) {
        if (smooth) return r;
        if (copy[r] < 0) {
            Vertex v = mesh.vertices[r];
            v.normal = Vector3f();
            copy[r] = mesh.append_vertex(v).index;
            shadow.push_back(shadow[r]);
            result.records.push_back(copy[r]);
            result.records_from.push_back(r);
        }
        return copy[r];
    };
    mesh.faces.reserve(mesh.faces.size() + n + m);
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
        // Advance both, or the one whose next point lies further behind.
        const double ti = static_cast<double>(i + 1) / static_cast<double>(n);
        // ti and tj are how far round each loop the next point lies, as fractions. With n = 4 and
        // m = 2 the steps are: both (a tie at 0.25), A alone (0 against 0.5), both (a tie at
        // 0.25), and A alone because B is used up. That gives quad, triangle, quad, triangle.
        const double tj = static_cast<double>(j + 1) / static_cast<double>(m);
        const double both = std::abs(ti - tj);
        const double only_a = std::abs(ti - static_cast<double>(j) / static_cast<double>(m));
        const double only_b = std::abs(static_cast<double>(i) / static_cast<double>(n) - tj);
        int step = 0;  // 0 both, 1 A only, 2 B only
        // A loop that is used up must not be advanced, so these two cases come before the
        // comparison of distances.
        if (i == n) {
            step = 2;
        } else if (j == m) {
            step = 1;
        } else if (only_a < both && only_a <= only_b) {
            step = 1;
        } else if (only_b < both) {
            step = 2;
        }
        // When A is used up, the remaining triangles take after the face at its last edge.
        const std::int32_t from = se.corner_face[A[std::min(i, n - 1)]];
        int corners[4];
        std::size_t k = 0;
        if (step == 0) {
            // A's own face runs a_rec to a_end, so the band runs a_end to a_rec. B's corner runs
            // b_end to b_rec and the band goes the other way too, which makes the band face the
            // same way as both its neighbours.
            corners[k++] = use(a_end(i));
            corners[k++] = use(a_rec(i));
            corners[k++] = use(b_rec(j));
            corners[k++] = use(b_end(j));
            ++i;
            ++j;
        } else if (step == 1) {
            corners[k++] = use(a_end(i));
            corners[k++] = use(a_rec(i));
            // With B used up, b_rec(j) would wrap to its first edge. The end of the last edge is
            // the same point, but with the record that the last edge's face names there.
            corners[k++] = use(j < m ? b_rec(j) : b_end(j - 1));
            ++i;
        } else {
            corners[k++] = use(i < n ? a_rec(i) : a_end(i - 1));
            corners[k++] = use(b_rec(j));
            corners[k++] = use(b_end(j));
            ++j;
        }
        result.faces.push_back(static_cast<std::int32_t>(mesh.faces.size()));
        result.faces_from.push_back(from);
        mesh.faces.emplace_back().indices.assign(corners, k);
    }
    recompute_normals_near(mesh, shadow, records_of(mesh, f0), {});
    result.shadow = std::move(shadow);
    return result;
}

// Cuts across a ring of quads: each ring edge gets `count` new points at the fractions in `at`,
// measured from the ring's first side, and each quad is split into count + 1 strips. The fractions
// are used in the order given, so that order is also the order of the strips.
CutResult loop_cut(Mesh& mesh, SurfaceEdges&& se, std::int64_t edge, const double* at,
                   std::size_t count) {
    const EdgeRing ring = edge_ring(mesh, se, edge);
    CutResult result;
    // Nothing to cut: the mesh stays as it is, though a bad edge has already been refused by
    // edge_ring.
    if (count == 0) {
        result.shadow = std::move(se.shadow);
        return result;
    }
    const std::size_t k = ring.edges.size();
    // Per edge of the mesh, its place in the ring, or -1.
    std::vector<std::int32_t> place(se.edge_count(), -1);
    for (std::size_t i = 0; i < k; ++i) place[ring.edges[i]] = static_cast<std::int32_t>(i);
    std::vector<std::uint8_t> in_ring(mesh.faces.size());
    for (std::int32_t f : ring.faces) in_ring[f] = 1;

    // The new records of every side of every ring edge: per corner along a
    // ring edge, the first of its `count` records, ordered from the
    // corner's own record to the next.  Corners whose faces name the same
    // two records share them.
    const auto v0 = static_cast<std::int64_t>(mesh.vertices.size());
    // An upper bound, with a set of new records for each corner along a ring edge. Corners that
    // name the same two records will share one set.
    std::int64_t fresh = 0;
    for (std::int32_t e : ring.edges) fresh += static_cast<std::int64_t>(se.uses(e) * count);
    check_total(v0, fresh, "vertices");
    check_total(static_cast<std::int64_t>(mesh.faces.size()),
                static_cast<std::int64_t>(ring.faces.size() * count), "faces");
    mesh.vertices.reserve(static_cast<std::size_t>(v0 + fresh));
    result.records.reserve(static_cast<std::size_t>(fresh));
    result.records_from.reserve(2 * static_cast<std::size_t>(fresh));
    result.weights.reserve(2 * static_cast<std::size_t>(fresh));
    std::vector<std::int32_t>& shadow = se.shadow;
    std::vector<std::int32_t> cut_of(se.corner_face.size(), -1);
    std::vector<std::uint8_t> reversed(se.corner_face.size());
    for (std::size_t i = 0; i < k; ++i) {
        const std::int32_t e = ring.edges[i];
        // Positions are blended between the same two points for each corner of this edge, so the
        // new records on both sides of a seam land at exactly the same place. Uvs and normals are
        // blended from the corner's own records.
        const std::int32_t side_a = se.ends[2 * e + ring.flipped[i]];
        const std::int32_t side_b = se.ends[2 * e + 1 - ring.flipped[i]];
        const Vector3d pa = widen(mesh.vertices[side_a].position);
        const Vector3d pb = widen(mesh.vertices[side_b].position);
        std::int32_t first_point = -1;
        for (std::int64_t s = se.edge_start[e]; s < se.edge_start[e + 1]; ++s) {
            const std::int64_t c = se.edge_corners[s];
            const std::int32_t r0 = se.record(mesh, c), r1 = se.record(mesh, se.next(c));
            const bool from_a = shadow[r0] == side_a;
            reversed[c] = !from_a;
            // The same two records on an earlier corner: the same side.
            for (std::int64_t t = se.edge_start[e]; t < s; ++t) {
                const std::int64_t d = se.edge_corners[t];
                const std::int32_t q0 = se.record(mesh, d), q1 = se.record(mesh, se.next(d));
                if ((q0 == r0 && q1 == r1) || (q0 == r1 && q1 == r0)) {
                    cut_of[c] = cut_of[d];
                    break;
                }
            }
            if (cut_of[c] >= 0) continue;
            const std::int32_t ra = from_a ? r0 : r1, rb = from_a ? r1 : r0;
            // The set is stored in the order of `at`, from side a to side b, whichever way the
            // corner runs. `reversed` records when a corner has to read it backwards.
            cut_of[c] = static_cast<std::int32_t>(mesh.vertices.size());
            for (std::size_t j = 0; j < count; ++j) {
                const double t = at[j];
                // These references point into the vertex array and are used only before the append
                // below.
                const Vertex& a = mesh.vertices[ra];
                const Vertex& b = mesh.vertices[rb];
                Vertex v = a;
                v.position = narrow(pa + (pb - pa) * t);
                v.uv = narrow(widen(a.uv) + (widen(b.uv) - widen(a.uv)) * t);
                Vector3d n = widen(a.normal) + (widen(b.normal) - widen(a.normal)) * t;
                // Two opposite normals cancel halfway, and a vector of length zero cannot be
                // normalised.
                if (n.length() > 0) n.normalize();
                v.normal = narrow(n);
                const std::int32_t r = mesh.append_vertex(v).index;
                result.records.push_back(r);
                // Two sources and two weights per new record, so record i has its entries at 2 * i
                // and 2 * i + 1. The weights are 1 - t for side a and t for side b.
                result.records_from.push_back(ra);
                result.records_from.push_back(rb);
                result.weights.push_back(static_cast<float>(1 - t));
                result.weights.push_back(static_cast<float>(t));
                // The first set made for this edge names its own points, and later sets point at
                // the matching record of that one. first_point is set only after the first set is
                // complete, so the test holds for its whole inner loop.
                if (first_point < 0) {
                    shadow.push_back(r);
                } else {
                    shadow.push_back(first_point + static_cast<std::int32_t>(j));
                }
            }
            if (first_point < 0) first_point = cut_of[c];
        }
    }
    // The j-th new record along corner c, counted from c's own record.
    auto cut = [&](std::int64_t c, std::size_t j) {
        // With count = 3, a corner running from side b reads its set as 2, 1, 0, which puts the
        // new records in the order it meets them.
        return cut_of[c] + static_cast<std::int32_t>(reversed[c] ? count - 1 - j : j);
    };

    // Faces beside the ring take the new points into their corners.
    std::vector<std::uint8_t> touched(mesh.faces.size());
    // A face that touches a ring edge but is not one of the ring's quads, such as a triangle at
    // the ring's end, is not split. It still needs the new points, or its edge would no longer
    // match its neighbour's.
    for (std::int32_t e : ring.edges)
        for (std::int64_t s = se.edge_start[e]; s < se.edge_start[e + 1]; ++s) {
            const std::int32_t f = se.corner_face[se.edge_corners[s]];
            if (!in_ring[f]) touched[f] = 1;
        }
    std::vector<int> corners;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        if (!touched[f]) continue;
        corners.clear();
        const std::int64_t c0 = se.corner_start[f], c1 = se.corner_start[f + 1];
        for (std::int64_t c = c0; c < c1; ++c) {
            corners.push_back(se.record(mesh, c));
            const std::int32_t e = se.corner_edge[c];
            if (e < 0 || place[e] < 0) continue;
            for (std::size_t j = 0; j < count; ++j) corners.push_back(cut(c, j));
        }
        // Replaced only after the face's corners have been read, since se.record looks them up in
        // this same list.
        mesh.faces[f].indices.assign(corners.data(), corners.size());
    }
    // Each quad of the ring: corner c on one ring edge, c + 2 on the next.
    const std::size_t f0 = mesh.faces.size();
    mesh.faces.reserve(mesh.faces.size() + ring.faces.size() * count);
    for (std::int32_t f : ring.faces) {
        const std::int64_t c0 = se.corner_start[f];
        std::int64_t c = -1;
        // Looks for a corner whose edge and opposite edge both belong to the ring. The strips run
        // between those two edges.
        for (std::int64_t q = c0; q < c0 + 4; ++q) {
            const std::int32_t e = se.corner_edge[q], o = se.corner_edge[se.next(se.next(q))];
            if (e >= 0 && o >= 0 && place[e] >= 0 && place[o] >= 0) {
                c = q;
                break;
            }
        }
        if (c < 0) continue;
        const std::int64_t c1 = se.next(c), c2 = se.next(c1), c3 = se.next(c2);
        // The four outer records are read before the strips are written, because the first strip
        // overwrites face f, where se.record finds them.
        const int u_first = se.record(mesh, c), u_last = se.record(mesh, c1);
        const int w_first = se.record(mesh, c3), w_last = se.record(mesh, c2);
        for (std::size_t j = 0; j <= count; ++j) {
            // along c -> c1 and, beside it, along c3 -> c2 (c2's corner runs c2 -> c3)
            const int u0 = j == 0 ? u_first : cut(c, j - 1);
            const int u1 = j == count ? u_last : cut(c, j);
            // c2's corner runs against c's, so its new records are counted from the far end. With
            // count = 1, the first strip is u_first, cut(c, 0), cut(c2, 0), w_first, and the
            // second is cut(c, 0), u_last, w_last, cut(c2, 0).
            const int w0 = j == 0 ? w_first : cut(c2, count - j);
            const int w1 = j == count ? w_last : cut(c2, count - 1 - j);
            const int quad[4] = {u0, u1, w1, w0};
            // The first strip keeps the old face's position, and the others are appended with f as
            // their source.
            if (j == 0) {
                mesh.faces[f].indices.assign(quad, 4);
            } else {
                result.faces.push_back(static_cast<std::int32_t>(mesh.faces.size()));
                result.faces_from.push_back(f);
                mesh.faces.emplace_back().indices.assign(quad, 4);
            }
        }
    }
    // A cut at 0 or 1 puts a new point where an old one already lies. If merge_new_points returns
    // false, the shadow index is built again from the whole mesh.
    if (!merge_new_points(mesh, static_cast<std::size_t>(v0), {}, shadow))
        shadow = shadow_index(mesh);
    // Normals anew around every face that was cut or took new points (their
    // records marked, then listed in order).
    std::vector<std::uint8_t> marked(mesh.vertices.size(), 0);
    for (std::size_t f = 0; f < mesh.faces.size(); ++f)
        if (f >= f0 || touched[f] || in_ring[f])
            for (int r : mesh.faces[f].indices) marked[r] = 1;
    std::vector<std::int32_t> near;
    near.reserve(static_cast<std::size_t>(mesh.vertices.size()) - static_cast<std::size_t>(v0) +
                 4 * ring.faces.size());
    for (std::size_t r = 0; r < marked.size(); ++r)
        if (marked[r]) near.push_back(static_cast<std::int32_t>(r));
    recompute_normals_near(mesh, shadow, near, {});
    result.shadow = std::move(shadow);
    return result;
}

// Joins neighbouring faces that are flat enough into groups, replaces each group by its outline,
// then drops points where the outline runs on nearly straight. A group whose outline is not one
// simple loop is left as separate faces.
DissolveResult limited_dissolve(Mesh& mesh, SurfaceEdges&& se, double max_degrees) {
    const std::size_t nf = mesh.faces.size();
    // Angles are compared through the dot product of unit normals, which grows as the angle
    // shrinks: "within 60 degrees" is a dot product of at least 0.5.
    const double cos_limit = std::cos(max_degrees * std::acos(-1.0) / 180.0);
    std::vector<Vector3d> normal(nf);
    for (std::size_t f = 0; f < nf; ++f) {
        const IndexList& list = mesh.faces[f].indices;
        const std::size_t k = list.size();
        if (k < 3) continue;
        const Vector3d origin = widen(mesh.vertices[list[0]].position);
        Vector3d n;
        for (std::size_t i = 0; i < k; ++i) {
            const Vector3d a = widen(mesh.vertices[list[i]].position) - origin;
            const Vector3d b = widen(mesh.vertices[list[i + 1 < k ? i + 1 : 0]].position) - origin;
            n.x += (a.y - b.y) * (a.z + b.z);
            n.y += (a.z - b.z) * (a.x + b.x);
            n.z += (a.x - b.x) * (a.y + b.y);
        }
        if (n.length() > 0) n.normalize();
        normal[f] = n;
    }
    // Faces joined across flat enough edges.
    std::vector<std::int32_t> parent(nf);
    std::iota(parent.begin(), parent.end(), 0);
    // Each step also points the face at its grandparent, which shortens the path for later
    // lookups.
    auto find = [&](std::int32_t i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    };
    // Flattest edges first; two regions join only while their first faces
    // stay within the limit of each other, so a curved surface falls into
    // patches instead of one region round it.
    std::vector<std::pair<double, std::int32_t>> order;
    for (std::size_t e = 0; e < se.edge_count(); ++e) {
        if (se.uses(e) != 2) continue;
        const std::int32_t f = se.corner_face[se.edge_corners[se.edge_start[e]]];
        const std::int32_t g = se.corner_face[se.edge_corners[se.edge_start[e] + 1]];
        if (f == g) continue;
        // A seam (the faces name different records along the edge) stays.
        const std::int64_t c = se.edge_corners[se.edge_start[e]];
        const std::int64_t o = se.edge_corners[se.edge_start[e] + 1];
        const std::int32_t c0 = se.record(mesh, c), c1 = se.record(mesh, se.next(c));
        const std::int32_t o0 = se.record(mesh, o), o1 = se.record(mesh, se.next(o));
        if (!((c0 == o1 && c1 == o0) || (c0 == o0 && c1 == o1))) continue;
        const Vector3d& a = normal[f];
        const Vector3d& b = normal[g];
        const double d = a.x * b.x + a.y * b.y + a.z * b.z;
        // The dot product is negated so that an ascending sort puts the flattest edges first.
        // Equal ones fall back on the edge number, which fixes the order.
        if (d >= cos_limit) order.emplace_back(-d, static_cast<std::int32_t>(e));
    }
    std::vector<std::uint8_t> joinable(se.edge_count(), 0);
    for (const auto& o : order) joinable[o.second] = 1;
    std::sort(order.begin(), order.end());
    for (const auto& [d, e] : order) {
        const std::int32_t f = se.corner_face[se.edge_corners[se.edge_start[e]]];
        const std::int32_t g = se.corner_face[se.edge_corners[se.edge_start[e] + 1]];
        // The lower face always becomes the root, so normal[x] and normal[y] belong to the first
        // face of each region. Take a limit of 10 degrees and a strip of faces each turned 6
        // degrees, joined in order: 0 and 1 join, face 2 is 12 degrees from face 0 and stays out,
        // then 2 and 3 join.
        const std::int32_t x = find(f), y = find(g);
        if (x == y) continue;
        const Vector3d& a = normal[x];
        const Vector3d& b = normal[y];
        if (a.x * b.x + a.y * b.y + a.z * b.z < cos_limit) continue;
        parent[std::max(x, y)] = std::min(x, y);
    }
    std::vector<std::int32_t> group(nf);
    std::vector<std::int32_t> members(nf, 0);
    for (std::size_t f = 0; f < nf; ++f) {
        group[f] = find(static_cast<std::int32_t>(f));
        ++members[group[f]];
    }
    // An edge inside a group: both its faces in the group.
    auto inside = [&](std::int32_t e) {
        if (e < 0 || !joinable[e]) return false;
        const std::int32_t f = se.corner_face[se.edge_corners[se.edge_start[e]]];
        const std::int32_t g = se.corner_face[se.edge_corners[se.edge_start[e] + 1]];
        return group[f] == group[g];
    };

    // Each group's outline: its corners on edges that stay, walked from
    // point to point.
    std::vector<std::int64_t> start(nf + 1, 0);
    // Room is set aside for each corner of a group, though only those on the outline are stored.
    // The outline of g therefore ends at fill[g], not at start[g + 1].
    for (std::size_t f = 0; f < nf; ++f)
        if (members[group[f]] > 1)
            start[group[f] + 1] += se.corner_start[f + 1] - se.corner_start[f];
    for (std::size_t g = 0; g < nf; ++g) start[g + 1] += start[g];
    std::vector<std::int64_t> outline(static_cast<std::size_t>(start[nf]));
    std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
    for (std::size_t f = 0; f < nf; ++f) {
        if (members[group[f]] < 2) continue;
        for (std::int64_t c = se.corner_start[f]; c < se.corner_start[f + 1]; ++c)
            if (!inside(se.corner_edge[c]) && se.corner_edge[c] >= 0) outline[fill[group[f]]++] = c;
    }
    std::vector<std::uint8_t> drop(nf, 0);
    std::vector<std::vector<int>> merged(nf);
    for (std::size_t g = 0; g < nf; ++g) {
        if (members[g] < 2) continue;
        const std::int64_t b = start[g], end = fill[g];
        // Too few corners for a face, as when a group closes on itself and has no outline at all.
        if (end - b < 3) continue;
        // by first point, so that each corner finds the next
        std::sort(outline.begin() + b, outline.begin() + end, [&](std::int64_t x, std::int64_t y) {
            return point_at(mesh, se, x) < point_at(mesh, se, y);
        });
        bool ok = true;
        // Two outline corners starting at one point mean that the outline touches itself there,
        // and the next step of the walk would be ambiguous.
        for (std::int64_t i = b + 1; i < end && ok; ++i)
            ok = point_at(mesh, se, outline[i]) != point_at(mesh, se, outline[i - 1]);
        std::vector<int> loop;
        if (ok) {
            std::int64_t c = outline[b];
            for (std::int64_t steps = 0; steps < end - b; ++steps) {
                loop.push_back(se.record(mesh, c));
                const std::int32_t v = point_at(mesh, se, se.next(c));
                const auto it = std::lower_bound(
                    outline.begin() + b, outline.begin() + end, v,
                    [&](std::int64_t x, std::int32_t p) { return point_at(mesh, se, x) < p; });
                if (it == outline.begin() + end || point_at(mesh, se, *it) != v) {
                    ok = false;
                    break;
                }
                c = *it;
                if (c == outline[b]) break;
            }
            // The walk must return to its start having used the whole outline. A square ring round
            // a square hole has 4 outer and 4 inner corners: the walk closes after 4, which is not
            // 8, so the group is refused.
            ok = ok && c == outline[b] && static_cast<std::int64_t>(loop.size()) == end - b;
        }
        if (!ok) continue;  // not one loop: the group stays as it was
        merged[g] = std::move(loop);
        // g is the lowest face of its group, so the others come after it. Counting members down
        // ends the scan as soon as the last one is marked.
        for (std::size_t f = g + 1; f < nf; ++f) {
            if (group[f] != static_cast<std::int32_t>(g)) continue;
            drop[f] = 1;
            if (--members[g] == 1) break;
        }
    }
    // From here on se.record no longer fits the merged faces, so the code below uses just the
    // table's own arrays.
    for (std::size_t g = 0; g < nf; ++g)
        if (!merged[g].empty()) mesh.faces[g].indices.assign(merged[g].data(), merged[g].size());

    // Points on exactly two remaining edges that run on nearly straight.
    std::vector<std::int32_t> degree(se.shadow.size(), 0), other(2 * se.shadow.size(), -1);
    std::vector<std::uint8_t> kept_edge(se.edge_count(), 0);
    for (std::size_t f = 0; f < nf; ++f) {
        for (std::int64_t c = se.corner_start[f]; c < se.corner_start[f + 1]; ++c) {
            const std::int32_t e = se.corner_edge[c];
            if (e < 0) continue;
            // An edge disappears only if its group was really merged. A group that was refused
            // keeps its inner edges, and they count towards the degree of their points.
            const bool merged_away = !merged[group[f]].empty() && inside(e);
            if (!merged_away) kept_edge[e] = 1;
        }
    }
    for (std::size_t e = 0; e < se.edge_count(); ++e) {
        if (!kept_edge[e]) continue;
        for (int side = 0; side < 2; ++side) {
            const std::int32_t p = se.ends[2 * e + side];
            // Only the first two neighbours are kept, which is enough because a point is
            // considered only when its degree is exactly 2.
            if (degree[p] < 2) other[2 * p + degree[p]] = se.ends[2 * e + 1 - side];
            ++degree[p];
        }
    }
    std::vector<std::uint8_t> removable(se.shadow.size(), 0);
    bool any = false;
    for (std::size_t p = 0; p < se.shadow.size(); ++p) {
        if (degree[p] != 2 || se.shadow[p] != static_cast<std::int32_t>(p)) continue;
        const Vector3d here = widen(mesh.vertices[p].position);
        // One vector arrives at the point and the other leaves it, so a straight run gives a
        // cosine of 1: for points at x = 0, 1, 2 both are (1, 0, 0). Neighbours at zero distance
        // are skipped, since the division needs both lengths.
        const Vector3d a = here - widen(mesh.vertices[other[2 * p]].position);
        const Vector3d b = widen(mesh.vertices[other[2 * p + 1]].position) - here;
        const double la = a.length(), lb = b.length();
        if (la == 0 || lb == 0) continue;
        if ((a.x * b.x + a.y * b.y + a.z * b.z) / (la * lb) >= cos_limit) {
            removable[p] = 1;
            any = true;
        }
    }
    if (any) {
        std::vector<int> corners;
        for (std::size_t f = 0; f < nf; ++f) {
            if (drop[f]) continue;
            IndexList& list = mesh.faces[f].indices;
            corners.clear();
            // Tested by point and not by record, so the records on both sides of a seam are
            // dropped together. A list that would fall below three corners is left as it was.
            for (int r : list)
                if (!removable[se.shadow[r]]) corners.push_back(r);
            if (corners.size() != list.size() && corners.size() >= 3)
                list.assign(corners.data(), corners.size());
        }
    }

    std::vector<std::int32_t> gone;
    for (std::size_t f = 0; f < nf; ++f)
        if (drop[f]) gone.push_back(static_cast<std::int32_t>(f));
    DissolveResult result;
    if (gone.empty()) {
        // No face went, so both maps are the identity. Normals are still computed anew, because
        // corners may have been dropped from faces above.
        result.face_map.resize(nf);
        std::iota(result.face_map.begin(), result.face_map.end(), 0);
        result.vertex_map.resize(mesh.vertices.size());
        std::iota(result.vertex_map.begin(), result.vertex_map.end(), 0);
        recompute_normals(mesh, se.shadow);
    } else {
        DeleteResult maps = delete_faces(mesh, gone.data(), gone.size(), true);
        result.face_map = std::move(maps.face_map);
        result.vertex_map = std::move(maps.vertex_map);
    }
    result.source.resize(mesh.faces.size());
    // Turns face_map round. The dropped faces map to -1, so a merged face gets the old face whose
    // place it took.
    for (std::size_t f = 0; f < nf; ++f)
        if (result.face_map[f] >= 0)
            result.source[result.face_map[f]] = static_cast<std::int32_t>(f);
    return result;
}

// Joins the points of each face, so faces that share a point, not just an edge, fall into one
// piece. Pieces are numbered in the order of their first faces, and `count` may be null.
std::vector<std::int32_t> face_pieces(const Mesh& mesh, const std::vector<std::int32_t>& shadow,
                                      std::int32_t* count) {
    std::vector<std::int32_t> parent(shadow.size());
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](std::int32_t i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    };
    for (const Face& f : mesh.faces) {
        if (f.indices.size() < 2) continue;
        const std::int32_t a = find(shadow[f.indices[0]]);
        for (std::size_t k = 1; k < f.indices.size(); ++k) {
            const std::int32_t b = find(shadow[f.indices[k]]);
            // Hanging b under a keeps a as the root, so it does not have to be looked up again for
            // the rest of the face.
            if (a != b) parent[b] = a;
        }
    }
    std::vector<std::int32_t> number(shadow.size(), -1), piece(mesh.faces.size());
    std::int32_t next = 0;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        const IndexList& list = mesh.faces[f].indices;
        // A face without corners has no point to belong to, so it becomes a piece of its own.
        if (list.size() == 0) {
            piece[f] = next++;
            continue;
        }
        std::int32_t& n = number[find(shadow[list[0]])];
        if (n < 0) n = next++;
        piece[f] = n;
    }
    if (count) *count = next;
    return piece;
}

// Needs a piece number from 0 to count - 1 for each face. Faces and records keep their old order
// within each piece, and face_from and record_from give the old position of each one.
std::vector<Mesh> split_pieces(const Mesh& mesh, const std::vector<std::int32_t>& pieces,
                               std::int32_t count,
                               std::vector<std::vector<std::int32_t>>& face_from,
                               std::vector<std::vector<std::int32_t>>& record_from) {
    const auto n = static_cast<std::size_t>(count);
    std::vector<Mesh> out(n, Mesh(mesh.name));
    face_from.assign(n, {});
    record_from.assign(n, {});
    // Faces that share a record share a point: each record has one piece.
    std::vector<std::int32_t> owner(mesh.vertices.size(), -1);
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        face_from[pieces[f]].push_back(static_cast<std::int32_t>(f));
        for (int e : mesh.faces[f].indices) owner[e] = pieces[f];
    }
    std::vector<std::int32_t> place(mesh.vertices.size(), -1);
    for (std::size_t r = 0; r < mesh.vertices.size(); ++r) {
        // Records that no face names belong to no piece and are left out.
        if (owner[r] < 0) continue;
        Mesh& m = out[owner[r]];
        // The record's position in its piece is noted before the append, while the size is still
        // the index it will get.
        place[r] = static_cast<std::int32_t>(m.vertices.size());
        m.append_vertex(mesh.vertices[r]);
        record_from[owner[r]].push_back(static_cast<std::int32_t>(r));
    }
    for (std::size_t p = 0; p < n; ++p) {
        Mesh& m = out[p];
        m.faces.reserve(face_from[p].size());
        for (std::int32_t f : face_from[p]) {
            // The face is copied whole and then renumbered. Each of its records was placed above,
            // in this same piece, so `place` holds no -1 for them.
            Face& face = m.faces.emplace_back(mesh.faces[f]);
            for (auto& e : face.indices) e = place[e];
        }
    }
    return out;
}

}  // namespace Quarvel::Core
