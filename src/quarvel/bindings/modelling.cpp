// quarvel._modelling: the package's native modelling helpers.  Each works on
// a mesh object that Python created (a quarvel.Mesh), so that what the
// package hands out is its own class, built in place without a copy.
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "mesh_of.h"
#include "quarvel/core/generators.h"

namespace py = pybind11;
namespace qc = Quarvel::Core;
using Quarvel::Bindings::mesh_of;

namespace {

// The package's primitives: outward, with texture coordinates.
constexpr qc::Style shape_style{true, true};

void fill(const py::handle& target, std::unique_ptr<qc::Mesh> made) {
    qc::Mesh& mesh = mesh_of(target);
    made->name = std::move(mesh.name);
    mesh = std::move(*made);
}

}  // namespace

PYBIND11_MODULE(_modelling, m) {
    m.doc() = "Native modelling helpers of the quarvel package";
    m.def("create_cube", [](const py::handle& mesh, float size) {
        fill(mesh, qc::create_cube(size, shape_style));
    });
    m.def("create_plane", [](const py::handle& mesh, float size, int subdivisions) {
        fill(mesh, qc::create_plane(size, subdivisions, shape_style));
    });
    m.def("create_sphere", [](const py::handle& mesh, float radius, int segments, int rings) {
        fill(mesh, qc::create_sphere(radius, segments, rings, shape_style));
    });
    m.def("create_cylinder", [](const py::handle& mesh, float radius, float height, int segments) {
        fill(mesh, qc::create_cylinder(radius, height, segments, shape_style));
    });
    m.def("create_cone", [](const py::handle& mesh, float radius, float height, int segments) {
        fill(mesh, qc::create_cone(radius, height, segments, shape_style));
    });
    m.def("create_torus", [](const py::handle& mesh, float main_radius, float tube_radius,
                             int main_segments, int tube_segments) {
        fill(mesh, qc::create_torus(main_radius, tube_radius, main_segments, tube_segments,
                                    shape_style));
    });
}
