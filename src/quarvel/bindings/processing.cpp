// quarvel._processing: the package's native geometry processing (smoothing
// and decimation), on a mesh object that Python created.
#include "quarvel/core/processing.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/bindings/mesh_of.h"
#include "quarvel/bindings/numpy_arrays.h"
#include "quarvel/core/normals_lag.h"
#include "quarvel/core/surface.h"

namespace py = pybind11;
namespace qc = Quarvel::Core;
using Quarvel::Bindings::mesh_of;

namespace {

// Hands the vector's storage to numpy without a copy: adopt moves it to the heap and a capsule
// frees it when the array goes. An empty vector gives an array of shape (0,).
py::array_t<std::int32_t> out(std::vector<std::int32_t>&& v) {
    const auto n = static_cast<py::ssize_t>(v.size());
    return Quarvel::Bindings::adopt(std::move(v), {n});
}

// ValueError, prefixed by `what`, for a face entry outside the vertices or
// a position that is not finite.
void check_mesh(const qc::Mesh& mesh, const char* what) {
    // The scan for a message runs only after check_entries has thrown, so a sound mesh pays for
    // one check. It reports the first bad entry: with 8 vertices, entries 0 to 7 pass, while 8 or
    // -1 raises ValueError.
    try {
        qc::detail::check_entries(mesh);
    } catch (const std::out_of_range&) {
        const std::size_t n = mesh.vertices.size();
        for (std::size_t f = 0; f < mesh.faces.size(); ++f)
            for (int e : mesh.faces[f].indices)
                if (e < 0 || static_cast<std::size_t>(e) >= n)
                    throw py::value_error(std::string(what) + ": face " + std::to_string(f) +
                                          " names vertex " + std::to_string(e) +
                                          ", but the mesh has " + std::to_string(n) + " vertices");
        // Reached when the scan finds no entry out of range; the first exception then goes on
        // unchanged.
        throw;
    }
    // One NaN or infinite coordinate is enough to refuse the mesh, and the lowest such vertex is
    // named.
    for (std::size_t r = 0; r < mesh.vertices.size(); ++r) {
        const qc::Vector3f& p = mesh.vertices[r].position;
        if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)))
            throw py::value_error(std::string(what) + ": vertex " + std::to_string(r) +
                                  " has a position that is not finite");
    }
}

}  // namespace

PYBIND11_MODULE(_processing, m) {
    m.doc() = "Native geometry processing of the quarvel package";

    // No argument has a name or a default here, so Python must pass all seven by position.
    m.def("smooth", [](const py::handle& obj, int iterations, double lambda, double mu, bool taubin,
                       bool pin_boundary, double crease_degrees) {
        qc::Mesh& mesh = mesh_of(obj);
        check_mesh(mesh, "smooth");
        qc::SmoothOptions options;
        options.iterations = iterations;
        options.lambda = lambda;
        options.mu = mu;
        options.taubin = taubin;
        options.pin_boundary = pin_boundary;
        options.crease_degrees = crease_degrees;
        // Released only after the checks, which may raise Python errors. The guard ends after the
        // return value is computed, so pybind11 converts that value with the GIL held again.
        py::gil_scoped_release unlocked;
        return qc::smooth(mesh, qc::shadow_index(mesh), options);
    });

    m.def("decimate", [](const py::handle& obj, std::size_t target_faces, double max_error,
                         bool keep_boundary) {
        qc::Mesh& mesh = mesh_of(obj);
        check_mesh(mesh, "decimate");
        // Must come before decimate changes the mesh, so that a refusal leaves it as it was.
        Quarvel::Bindings::refuse_if_exported(mesh);
        qc::DecimateOptions options;
        options.target_faces = target_faces;
        options.max_error = max_error;
        options.keep_boundary = keep_boundary;
        // Declared outside the block because its vectors become numpy arrays later, which needs
        // the GIL.
        qc::DecimateResult r;
        {
            py::gil_scoped_release unlocked;
            r = qc::decimate(mesh, qc::shadow_index(mesh), options);
            qc::recompute_normals(mesh);
        }
        // Makes older vertex and face handles stale: one made at generation 4 raises
        // ReferenceError once the mesh is at 5, even if its position is still in range.
        ++mesh.generation;
        return py::make_tuple(out(std::move(r.face_source)), out(std::move(r.vertex_source)));
    });

    m.def("remesh", [](const py::handle& obj, double target_edge_length, int iterations,
                       bool keep_boundary, double feature_degrees) {
        qc::Mesh& mesh = mesh_of(obj);
        check_mesh(mesh, "remesh");
        Quarvel::Bindings::refuse_if_exported(mesh);
        qc::RemeshOptions options;
        options.target_edge_length = target_edge_length;
        options.iterations = iterations;
        options.keep_boundary = keep_boundary;
        options.feature_degrees = feature_degrees;
        qc::RemeshResult r;
        {
            py::gil_scoped_release unlocked;
            r = qc::remesh(mesh, qc::shadow_index(mesh), options);
            qc::recompute_normals(mesh);
        }
        ++mesh.generation;
        // Both lengths are read before the vectors are moved from: the tuple's arguments may be
        // evaluated in any order, and n, taken from sources, also shapes weights.
        const auto n = static_cast<py::ssize_t>(r.sources.size());
        const auto k = static_cast<py::ssize_t>(r.offsets.size());
        return py::make_tuple(out(std::move(r.face_source)), out(std::move(r.vertex_source)),
                              Quarvel::Bindings::adopt(std::move(r.offsets), {k}),
                              out(std::move(r.sources)),
                              Quarvel::Bindings::adopt(std::move(r.weights), {n}));
    });
}
