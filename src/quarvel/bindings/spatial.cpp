// quarvel._spatial: the package's spatial queries over a mesh's bounding
// volume hierarchy.  A quarvel.Mesh keeps its tree in its __dict__ as
// "_bvh", stamped with the counts and checksums of the positions and faces
// it was built from; a query builds a new one whenever the stamp no longer
// matches, so any edit (the package's, the core's methods, views) makes it
// stale.  The tree holds its own copy of what it needs, so the queries run
// without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/bindings/mesh_of.h"
#include "quarvel/bindings/mesh_stamp.h"
#include "quarvel/bindings/numpy_arrays.h"
#include "quarvel/core/bvh.h"
#include "quarvel/core/normals_lag.h"
#include "quarvel/core/sampling.h"
#include "quarvel/core/side_by_side.h"
#include "quarvel/core/slicing.h"
#include "quarvel/core/solids.h"
#include "quarvel/core/surface.h"
#include "quarvel/core/topology.h"

namespace py = pybind11;
namespace qc = Quarvel::Core;
using Quarvel::Bindings::adopt;
using Quarvel::Bindings::mesh_of;
using Quarvel::Bindings::result_array;

namespace {

using Stamp = Quarvel::Bindings::MeshStamp;
using Quarvel::Bindings::stamp_of;

// Shared between the mesh's __dict__ and the queries using it. A query running without the GIL
// keeps its tree alive even if another thread meanwhile puts a newer one in the __dict__.
struct Tree {
    Stamp stamp;
    std::unique_ptr<qc::Bvh> bvh;
    // Becomes 0 or 1 in require_closed. It needs no resetting, because an edited mesh gets a new
    // Tree, which starts at -1 again.
    int closed = -1;  // unknown until asked: whether every edge has exactly two faces
    // Filled together with `closed`, and meaningless while that is -1. They supply the numbers in
    // the error message.
    std::int64_t boundary = 0, non_manifold = 0;
};

// Has to run before anything follows face entries to vertices, as building a tree or counting
// edges does. The error becomes a ValueError that names the calling function and the mesh.
void check_entries(const qc::Mesh& mesh, const char* what) {
    try {
        qc::detail::check_entries(mesh);
    } catch (const std::out_of_range&) {
        throw py::value_error(std::string(what) + ": mesh '" + qc::printable_name(mesh.name) +
                              "' has face entries outside its vertices");
    }
}

// The mesh's tree: the kept one while its stamp matches, else a new one
// (kept when the mesh has a __dict__).
std::shared_ptr<Tree> tree_of(const py::handle& obj, const char* what) {
    const qc::Mesh& mesh = mesh_of(obj);
    // Runs on every query, even when the kept tree turns out to be usable.
    check_entries(mesh, what);
    const Stamp stamp = stamp_of(mesh);
    // An object without a __dict__ gives None here. Its queries still work, but each one builds
    // its own tree.
    const py::object found = py::getattr(obj, "__dict__", py::none());
    const bool has_dict = py::isinstance<py::dict>(found);
    if (has_dict) {
        const py::dict dict = found;
        if (dict.contains("_bvh")) {
            const py::object kept = dict["_bvh"];
            // Python code can store anything under this key. A value that is not a Tree is passed
            // over, and then replaced below.
            if (py::isinstance<Tree>(kept)) {
                auto tree = kept.cast<std::shared_ptr<Tree>>();
                if (tree->stamp == stamp && tree->bvh) return tree;
            }
        }
    }
    auto tree = std::make_shared<Tree>();
    tree->stamp = stamp;
    tree->bvh = std::make_unique<qc::Bvh>(mesh);
    if (has_dict) {
        // This wraps the same dict and does not copy it, so the assignment shows up on the mesh
        // and drops any stale tree held there.
        py::dict dict = found;
        dict["_bvh"] = py::cast(tree);
    }
    return tree;
}

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Zero rows are accepted, but a single point given as a flat array of three numbers is not.
std::size_t rows(const Doubles& a) {
    if (a.ndim() != 2 || a.shape(1) != 3) throw py::value_error("expected an (n, 3) array");
    return static_cast<std::size_t>(a.shape(0));
}

template <typename T>
py::array_t<T> out_array(std::vector<T>&& v, std::vector<py::ssize_t> shape) {
    // The vector is emptied by the move, so callers work out the shape from its size beforehand.
    return adopt(std::move(v), std::move(shape));
}

// The face, the records at the corners and their weights of a hit or a
// closest point (-1 and 0 where there is none).
template <typename Hit>
void describe(const qc::Bvh& bvh, const Hit& hit, std::int32_t* face, std::int32_t* records,
              double* weights) {
    const std::int32_t t = hit.triangle;
    // A negative triangle number means nothing was hit. It must not reach the lookup below, where
    // the cast to size_t would make it a huge index.
    if (t < 0) {
        *face = -1;
        records[0] = records[1] = records[2] = -1;
        weights[0] = weights[1] = weights[2] = 0.0;
        return;
    }
    const qc::BvhTriangle& tri = bvh.triangle(static_cast<std::size_t>(t));
    *face = tri.face;
    for (int c = 0; c < 3; ++c) records[c] = tri.corner[c];
    const double uu = hit.u, vv = hit.v;
    // The first corner gets what u and v leave, so the weights add up to 1 apart from rounding: u
    // 0.25 and v 0.5 give 0.25, 0.25 and 0.5, in the order of `records`.
    weights[0] = 1.0 - uu - vv;
    weights[1] = uu;
    weights[2] = vv;
}

// (face, records (n, 3), weights (n, 3)) of the triangles hit.
template <typename Hit>
py::tuple where(const qc::Bvh& bvh, const std::vector<Hit>& hits) {
    const std::size_t n = hits.size();
    std::vector<std::int32_t> face(n), records(3 * n);
    std::vector<double> weights(3 * n);
    // Serves ray hits and closest points alike, since describe reads only `triangle`, `u` and `v`.
    // With no hits the loop does not run and the arrays come out with zero rows.
    for (std::size_t i = 0; i < n; ++i)
        describe(bvh, hits[i], &face[i], &records[3 * i], &weights[3 * i]);
    const auto rows_ = static_cast<py::ssize_t>(n);
    return py::make_tuple(out_array(std::move(face), {rows_}),
                          out_array(std::move(records), {rows_, 3}),
                          out_array(std::move(weights), {rows_, 3}));
}

// Raises ValueError unless the tree's mesh is closed.
void require_closed(Tree& tree, const py::handle& obj, const char* what) {
    // The edges are counted once per tree. `tree` has to match the mesh as it stands, so callers
    // fetch it through tree_of just before.
    if (tree.closed < 0) {
        const qc::Mesh& mesh = mesh_of(obj);
        const qc::EdgeCounts c = qc::count_edges(mesh, qc::shadow_index(mesh));
        tree.boundary = c.boundary;
        tree.non_manifold = c.non_manifold;
        tree.closed = c.boundary == 0 && c.non_manifold == 0;
    }
    if (tree.closed) return;
    const qc::Mesh& mesh = mesh_of(obj);
    // Boundary edges are named first: a mesh with 4 boundary edges and 2 edges of three faces is
    // reported only for the 4.
    std::string why = tree.boundary
                          ? std::to_string(tree.boundary) + " edges on its boundary"
                          : std::to_string(tree.non_manifold) + " edges of three faces or more";
    throw py::value_error(std::string(what) + " needs a closed mesh, and mesh '" +
                          qc::printable_name(mesh.name) + "' is not (" + why + ")");
}

}  // namespace

PYBIND11_MODULE(_spatial, m) {
    m.doc() = "Native spatial queries of the quarvel package";
    // The shared_ptr holder is what lets tree_of store a tree in the __dict__ and later take it
    // out sharing ownership. No constructor is exposed, so Python code gets trees only from the
    // queries here.
    py::class_<Tree, std::shared_ptr<Tree>>(m, "Tree")
        .def_property_readonly("triangle_count",
                               [](const Tree& t) { return t.bvh->triangle_count(); })
        .def_property_readonly("node_count", [](const Tree& t) { return t.bvh->node_count(); });

    m.def("tree", [](const py::handle& obj, const char* what) { return tree_of(obj, what); });

    // (distance, point, face, records, weights) of the first hits, the
    // directions of any nonzero length (made unit here: the distances are
    // along them)
    m.def("ray_cast", [](const py::handle& obj, const Doubles& origins, const Doubles& directions,
                         double max_t) {
        const std::size_t n = rows(origins);
        // The loops below index both arrays through bare pointers up to n, so unequal lengths must
        // stop here.
        if (rows(directions) != n) throw py::value_error("origins and directions differ in length");
        auto tree = tree_of(obj, "ray_cast");
        // the answers go straight into the arrays returned, filled by the
        // threads that trace the rays
        const auto nn = static_cast<py::ssize_t>(n);
        auto t = result_array<double>({nn}), at = result_array<double>({nn, 3}),
             weights = result_array<double>({nn, 3});
        auto face = result_array<std::int32_t>({nn}), records = result_array<std::int32_t>({nn, 3});
        // The pointers are taken while the GIL is held; the tracing threads then write through
        // them without touching a Python object.
        double *tp = t.mutable_data(), *atp = at.mutable_data(), *wp = weights.mutable_data();
        std::int32_t *fp = face.mutable_data(), *rp = records.mutable_data();
        const double *o = origins.data(), *d = directions.data();
        // the first ray without a direction, and the first with a number
        // that is not finite
        std::atomic<std::size_t> bad{n}, not_finite{n};
        // Lowers the slot to i unless it already holds something smaller. A failed exchange
        // reloads `was`, and the test is made again against the new value. If threads offer 7 and
        // 4, the slot ends at 4 in either order, so the ray named in the error does not depend on
        // timing.
        const auto first = [](std::atomic<std::size_t>& slot, std::size_t i) {
            std::size_t was = slot.load();
            while (i < was && !slot.compare_exchange_weak(was, i)) {
            }
        };
        {
            py::gil_scoped_release free;
            const qc::Bvh& bvh = *tree->bvh;
            bvh.first_hits(
                o, d, n, max_t, [&](std::size_t b, std::size_t e, const qc::RayHit* hits) {
                    for (std::size_t i = b; i < e; ++i) {
                        // `hits` holds only the block from b to e, while the output arrays are
                        // indexed by the whole ray number: with b at 64, ray 66 is hits[2].
                        const qc::RayHit& h = hits[i - b];
                        const double *oi = o + 3 * i, *di = d + 3 * i;
                        if (!(std::isfinite(oi[0]) && std::isfinite(oi[1]) &&
                              std::isfinite(oi[2]) && std::isfinite(di[0]) &&
                              std::isfinite(di[1]) && std::isfinite(di[2])))
                            first(not_finite, i);
                        // A NaN distance marks a ray without a usable direction. Rays with
                        // non-finite numbers may land here too, which is why the other slot is
                        // looked at first after the loop.
                        if (std::isnan(h.t)) first(bad, i);
                        const bool hit = h.triangle >= 0;
                        tp[i] = hit ? double(h.t) : INFINITY;
                        // The distance is along the unit direction, so the given one is divided by
                        // its length: for (0, 3, 4) and a distance of 10, the length is 5 and the
                        // point lies (0, 6, 8) from the origin. A miss gets an infinite distance
                        // and a NaN point.
                        const double length =
                            std::sqrt(di[0] * di[0] + di[1] * di[1] + di[2] * di[2]);
                        for (int c = 0; c < 3; ++c)
                            atp[3 * i + c] = hit ? o[3 * i + c] + di[c] / length * tp[i] : NAN;
                        describe(bvh, h, fp + i, rp + 3 * i, wp + 3 * i);
                    }
                });
        }
        // Both returns are wrapped as py::object because a lambda must have one return type.
        if (not_finite.load() < n) return py::object(py::none());  // the caller names it
        if (bad.load() < n)
            throw py::value_error("ray_cast: direction " + std::to_string(bad.load()) +
                                  " has zero length");
        return py::object(py::make_tuple(t, at, face, records, weights));
    });

    m.def("ray_hits", [](const py::handle& obj, const Doubles& origins, const Doubles& directions) {
        auto tree = tree_of(obj, "ray_hits");
        const std::size_t n = rows(origins);
        if (rows(directions) != n) throw py::value_error("origins and directions differ in length");
        std::vector<std::int64_t> ray;
        std::vector<qc::RayHit> hits;
        {
            py::gil_scoped_release free;
            // `ray` and `hits` run in parallel, one entry per hit, so a ray can appear several
            // times or not at all. Both are returned with length k.
            tree->bvh->all_hits(origins.data(), directions.data(), n, ray, hits);
        }
        const std::size_t k = hits.size();
        std::vector<double> t(k);
        for (std::size_t i = 0; i < k; ++i) t[i] = hits[i].t;
        const py::tuple w = where(*tree->bvh, hits);
        const auto kk = static_cast<py::ssize_t>(k);
        return py::make_tuple(out_array(std::move(ray), {kk}), out_array(std::move(t), {kk}), w[0],
                              w[1], w[2]);
    });

    m.def("closest_point", [](const py::handle& obj, const Doubles& points) {
        auto tree = tree_of(obj, "closest_point");
        const std::size_t n = rows(points);
        // Sized before the GIL is released, because closest fills one entry per point through the
        // bare pointer.
        std::vector<qc::ClosestPoint> found(n);
        {
            py::gil_scoped_release free;
            tree->bvh->closest(points.data(), n, found.data());
        }
        std::vector<double> at(3 * n), distance(n);
        for (std::size_t i = 0; i < n; ++i) {
            for (int c = 0; c < 3; ++c) at[3 * i + c] = found[i].point[c];
            distance[i] = found[i].distance;
        }
        const py::tuple w = where(*tree->bvh, found);
        const auto nn = static_cast<py::ssize_t>(n);
        return py::make_tuple(out_array(std::move(at), {nn, 3}),
                              out_array(std::move(distance), {nn}), w[0], w[1], w[2]);
    });

    m.def("contains", [](const py::handle& obj, const Doubles& points, const char* what) {
        auto tree = tree_of(obj, what);
        // Comes before the points are looked at, so an open mesh is refused even when there are no
        // points.
        require_closed(*tree, obj, what);
        const std::size_t n = rows(points);
        // Bytes and not bool, since std::vector<bool> packs its bits and has no plain array to
        // pass on.
        std::vector<std::uint8_t> inside(n);
        {
            py::gil_scoped_release free;
            tree->bvh->inside(points.data(), n, inside.data());
        }
        return out_array(std::move(inside), {static_cast<py::ssize_t>(n)});
    });

    m.def("signed_distance", [](const py::handle& obj, const Doubles& points) {
        auto tree = tree_of(obj, "signed_distance");
        require_closed(*tree, obj, "signed_distance");
        const std::size_t n = rows(points);
        std::vector<qc::ClosestPoint> found(n);
        std::vector<std::uint8_t> inside(n);
        {
            py::gil_scoped_release free;
            tree->bvh->closest(points.data(), n, found.data());
            tree->bvh->inside(points.data(), n, inside.data());
        }
        std::vector<double> d(n);
        // Distances are negative inside: a point 0.5 below the surface gives -0.5, and one 0.5
        // outside gives 0.5.
        for (std::size_t i = 0; i < n; ++i)
            d[i] = inside[i] ? -double(found[i].distance) : double(found[i].distance);
        return out_array(std::move(d), {static_cast<py::ssize_t>(n)});
    });

    m.def("convex_hull", [](const Doubles& points) {
        const std::size_t n = rows(points);
        std::vector<std::int32_t> triangles;
        try {
            // Declared inside the try, so that an exception takes the GIL back before the handler
            // runs.
            py::gil_scoped_release free;
            triangles = qc::convex_hull(points.data(), n);
        } catch (const qc::FlatHull& e) {
            throw py::value_error(e.what());
        }
        // Three entries make a triangle, so 36 entries become 12 rows.
        const auto t = static_cast<py::ssize_t>(triangles.size() / 3);
        return out_array(std::move(triangles), {t, 3});
    });

    m.def("eliminate_within", [](const Doubles& points, double radius) {
        // Written as a negation so that NaN, which fails every comparison, is refused as well;
        // infinity is caught by the second test.
        if (!(radius > 0) || !std::isfinite(radius))
            throw py::value_error("radius must be a positive number");
        const std::size_t n = rows(points);
        std::vector<std::int64_t> kept;
        {
            py::gil_scoped_release free;
            kept = qc::eliminate_within(points.data(), n, radius);
        }
        const auto k = static_cast<py::ssize_t>(kept.size());
        return out_array(std::move(kept), {k});
    });

    m.def("mass_properties", [](const py::handle& obj) {
        const qc::Mesh& mesh = mesh_of(obj);
        check_entries(mesh, "mass_properties");
        const qc::MassProperties mp = qc::mass_properties(mesh);
        // The nine inertia entries are copied flat and become the rows of a 3 by 3 array.
        std::vector<double> centre(mp.centre, mp.centre + 3), inertia(mp.inertia, mp.inertia + 9);
        return py::make_tuple(mp.volume, out_array(std::move(centre), {3}),
                              out_array(std::move(inertia), {3, 3}));
    });

    m.def("cut", [](const py::handle& obj, const Doubles& normal, const Doubles& heights) {
        const qc::Mesh& mesh = mesh_of(obj);
        check_entries(mesh, "section");
        // Only the number of elements counts, so shapes (3,) and (1, 3) both pass. The heights may
        // likewise have any shape and are read flat, row after row.
        if (normal.size() != 3) throw py::value_error("normal: expected three numbers");
        const std::vector<std::int32_t> shadow = qc::shadow_index(mesh);
        qc::Sections s;
        {
            py::gil_scoped_release free;
            s = qc::cut(mesh, shadow, normal.data(), heights.data(),
                        static_cast<std::size_t>(heights.size()));
        }
        // Taken before the vectors are moved from. `offsets` has one entry more than `plane` and
        // `closed`, so it still holds one when nothing is cut.
        const auto p = static_cast<py::ssize_t>(s.points.size() / 3);
        const auto l = static_cast<py::ssize_t>(s.plane.size());
        return py::make_tuple(
            out_array(std::move(s.points), {p, 3}), out_array(std::move(s.offsets), {l + 1}),
            out_array(std::move(s.plane), {l}), out_array(std::move(s.closed), {l}));
    });
}
