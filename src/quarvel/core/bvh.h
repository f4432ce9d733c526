#pragma once
// A bounding volume hierarchy over the triangles of a mesh's faces, and the
// queries that run on it in batches: first hit and all hits of rays, the
// closest point of the surface, and inside or outside by ray parity.  What
// only some queries need (the triangles' corners in leaf order for closest
// points, a grid of the space around the surface for inside or outside) is
// made by the first query that needs it, once, whichever thread asks.
//
// Faces are split into triangles (a triangle as it is, every other face by
// ear clipping in its plane); each triangle remembers its face and the three
// records at its corners, so that a hit's barycentric coordinates weigh
// those records' attributes.  The tree keeps its own copy of the positions:
// it is valid for the mesh state it was built from, and the caller decides
// when that state has changed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quarvel/core/mesh.h"

namespace Quarvel::Core {

struct BvhNode {
    float lo[3];
    std::int32_t first;  // a leaf's first triangle, or an inner node's first child
    float hi[3];
    std::int32_t count;  // triangles of a leaf; 0 for an inner node (children first, first + 1)
};

struct BvhTriangle {
    std::int32_t corner[3];  // records
    std::int32_t face;
};

// One ray's answer: `t` is the distance along the direction (in its units),
// `triangle` the hit triangle (-1 for none), `u` and `v` the weights of its
// second and third corners (the first weighs 1 - u - v).
struct RayHit {
    float t;
    std::int32_t triangle;
    float u, v;
};

struct ClosestPoint {
    float point[3];
    float distance;
    std::int32_t triangle;
    float u, v;
};

class Bvh {
public:
    // Builds the tree over the faces of `mesh`, whose entries must have been
    // checked.  Faces of fewer than three entries make no triangles.  Uses a
    // second thread for a large mesh.
    explicit Bvh(const Mesh& mesh);
    ~Bvh();
    Bvh(Bvh&&) noexcept;
    Bvh& operator=(Bvh&&) noexcept;

    std::size_t triangle_count() const { return triangles_.size(); }
    const BvhTriangle& triangle(std::size_t t) const { return triangles_[t]; }
    const std::vector<Vector3f>& points() const { return points_; }
    std::size_t node_count() const { return node_count_; }

    // The first hit of each ray (origins and directions, 3 doubles each,
    // the directions of any length) at a distance t along the unit direction
    // with 0 <= t <= max_t (max_t may be infinite).  Both sides of a
    // triangle are hit.  A ray through an edge or a corner shared by
    // triangles hits exactly one of them when it crosses the surface there
    // (watertight, with a symbolic tie-break).  A ray with a number that is
    // not finite, or a direction of no length, hits nothing and has t NaN.  Runs on two threads,
    // each handing its finished stretches of rays [b, e) to done(b, e, hits), hits[i - b] the hit
    // of ray i, as it goes.
    using HitsDone = std::function<void(std::size_t, std::size_t, const RayHit*)>;
    void first_hits(const double* origins, const double* directions, std::size_t count,
                    double max_t, const HitsDone& done) const;

    // Every hit of each ray with t >= 0, nearest first, appended as (ray,
    // hit) to the two arrays.
    void all_hits(const double* origins, const double* directions, std::size_t count,
                  std::vector<std::int64_t>& rays, std::vector<RayHit>& hits) const;

    // For every point, the number of triangles that the ray from it along
    // `direction` crosses at t > 0, modulo 2: 1 inside a closed surface.
    void parity(const double* points, std::size_t count, const double direction[3],
                std::uint8_t* out) const;

    // The closest point of the surface to each query point.  Runs on two
    // threads.
    void closest(const double* points, std::size_t count, ClosestPoint* out) const;

    // For every point, 1 when it lies inside the surface by ray parity (the
    // same answer as parity() along any direction), else 0; the surface
    // must be closed.  Points in space the surface stays clear of take the
    // answer of their stretch of space from a grid made once; the others
    // count the crossings on a short segment to a point of known answer.
    // Runs on two threads.
    void inside(const double* points, std::size_t count, std::uint8_t* out) const;

private:
    std::vector<Vector3f> points_;
    std::vector<BvhTriangle> triangles_;  // in leaf order
    // nodes_[0] is the root (when there are triangles); the two halves of a
    // large tree are built side by side into separate stretches, with
    // room left between them untouched
    std::unique_ptr<BvhNode[]> nodes_;
    std::size_t node_count_ = 0;

    // made on first use: for closest points, a coarser tree whose leaves
    // hold up to sixteen triangles side by side (their corners, coordinate by
    // coordinate), and for inside or outside, a grid of the space around
    struct Near {
        std::vector<BvhNode> nodes;       // a leaf's `first` is its block
        std::vector<float> blocks;        // 144 floats a block
        std::vector<std::int32_t> first;  // each block's first triangle
    };
    struct SideGrid;
    // made on first use for first hits of rays: a tree of eight children a
    // node whose leaves hold up to eight triangles' corners side by side
    struct Wide;
    struct Lazy {
        Lazy();
        ~Lazy();
        std::once_flag near_made, grid_made, wide_made;
        Near near;
        std::unique_ptr<SideGrid> grid;
        std::unique_ptr<Wide> wide;
    };
    std::unique_ptr<Lazy> lazy_;
    const Near& near() const;
    const SideGrid& grid() const;
    const Wide& wide() const;
    // the triangles under each node, a stretch [begin, end) in leaf order
    void spans(std::vector<std::int32_t>& begin, std::vector<std::int32_t>& end) const;

    struct Ray;
    void trace(const Ray& ray, float max_t, RayHit& best) const;
    struct Walk;
    void walk(const Wide& wide, const double* origins, const double* directions, std::size_t b,
              std::size_t e, float max_t, RayHit* out) const;
    template <typename Visit>
    void trace_all(const Ray& ray, float max_t, Visit&& visit) const;
    std::uint8_t ray_parity(const double origin[3], const double direction[3], double max_t) const;
    void nearest(const Near& near, const float p[3], ClosestPoint& best) const;
};

}  // namespace Quarvel::Core
