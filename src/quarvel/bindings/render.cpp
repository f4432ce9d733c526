// quarvel._render: the native side of preview pictures.  A Canvas holds the
// picture and its depth buffer; each draw call rasterises one mesh given as
// plain arrays and releases the interpreter lock meanwhile.  The arrays it
// reads are held for the whole call, and a canvas lets one draw at a time
// touch its buffers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "numpy_arrays.h"
#include "quarvel/core/raster.h"

namespace py = pybind11;
namespace qc = Quarvel::Core;
using Quarvel::Bindings::adopt;

namespace {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Wide = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Unsigned = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

// A negative `rows` lets any row count through, and the message then shows that size as n: rows -1
// with cols 3 asks for shape (n, 3). The number of dimensions is tested first because shape(1)
// does not exist for a one-dimensional array.
void check_shape(const py::array& a, py::ssize_t rows, py::ssize_t cols, const char* what) {
    if (a.ndim() != 2 || a.shape(1) != cols || (rows >= 0 && a.shape(0) != rows))
        throw py::value_error(std::string(what) + ": expected an array of shape (" +
                              (rows >= 0 ? std::to_string(rows) : std::string("n")) + ", " +
                              std::to_string(cols) + ")");
}

// Vertex numbers as unsigned 32-bit integers.  int32 and uint32 arrays are
// read in place (a negative int32 reads as a number far beyond any vertex,
// which the rasteriser skips); other integer types are converted, with
// numbers outside 32 bits replaced by one that names no vertex.
struct VertexNumbers {
    py::array held;
    std::vector<std::uint32_t> converted;
    // Points either into `held` or into `converted`, so this object has to outlive whatever reads
    // through the pointer. A copy made after a conversion would still point into the vector of the
    // object it was copied from; draw builds each of its two in place.
    const std::uint32_t* data = nullptr;
    std::size_t rows = 0;

    VertexNumbers(const py::handle& obj, py::ssize_t cols, const char* what) {
        py::array a = py::array::ensure(obj);
        if (!a) throw py::type_error(std::string(what) + ": expected an integer array");
        const char kind = a.dtype().kind();
        // Floats and booleans are refused here, before the casts below could quietly turn them
        // into vertex numbers.
        if (kind != 'i' && kind != 'u')
            throw py::type_error(std::string(what) + ": expected integers, got dtype " +
                                 std::string(py::str(a.dtype())));
        check_shape(a, -1, cols, what);
        rows = static_cast<std::size_t>(a.shape(0));
        const int wanted =
            py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
        // Reading in place needs native 32-bit elements, aligned and stored row after row without
        // gaps. A view that skips columns, or an array of another integer width, takes the copying
        // path below.
        const bool in_place = (py::isinstance<py::array_t<std::int32_t>>(a) ||
                               py::isinstance<py::array_t<std::uint32_t>>(a)) &&
                              (a.flags() & wanted) == wanted;
        if (in_place) {
            // Holding a reference keeps the elements alive once the local `a` is gone, including
            // when ensure had to make a new array.
            held = a;
            data = static_cast<const std::uint32_t*>(held.data());
            return;
        }
        converted.resize(static_cast<std::size_t>(a.size()));
        if (kind == 'u' && a.dtype().itemsize() == 8) {
            // Cast to int64, these would come out negative.
            auto u = Unsigned::ensure(a);
            if (!u) throw py::error_already_set();
            // The comparison comes before the narrowing: 4294967301 becomes 4294967295, where a
            // bare cast would give 5 and name a vertex that may well exist.
            for (std::size_t i = 0; i < converted.size(); ++i)
                converted[i] =
                    u.data()[i] > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(u.data()[i]);
        } else {
            Wide wide = Wide::ensure(a);
            if (!wide) throw py::error_already_set();
            for (std::size_t i = 0; i < converted.size(); ++i) {
                // Both ends are tested in 64 bits, so -1 and 4294967296 each become 4294967295.
                // Draw takes fewer vertices than that, so the replacement lies past the end of any
                // mesh it accepts.
                const std::int64_t v = wide.data()[i];
                converted[i] = v < 0 || v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
            }
        }
        data = converted.data();
    }
};

// Keeps the row by row order of the array, which the c_style flag of Doubles guarantees: row 1,
// column 2 lands in entry 6. The doubles are narrowed to float.
qc::Matrix4 matrix(const Doubles& m, const char* what) {
    check_shape(m, 4, 4, what);
    qc::Matrix4 out;
    for (int i = 0; i < 16; ++i) out[std::size_t(i)] = static_cast<float>(m.data()[i]);
    return out;
}

// The mutex makes this type impossible to copy or move, so the constructor binding below hands
// pybind11 a pointer to a new object instead of a value.
struct PyCanvas {
    qc::Canvas canvas;
    // Held by draw and image while they use the buffers of `canvas`. It is taken with the
    // interpreter lock released, and a new method that reads or writes pixels has to do the same.
    std::mutex busy;

    PyCanvas(int width, int height, const qc::Color& background)
        : canvas(width, height, background) {}
};

}  // namespace

PYBIND11_MODULE(_render, m) {
    m.doc() = "Native software rasteriser of preview pictures (used by quarvel.render)";
    m.attr("MAX_SIDE") = qc::Canvas::max_side;
    m.attr("MAX_PIXELS") = qc::Canvas::max_pixels;

    m.def(
        "extent",
        [](const Floats& positions) -> py::object {
            check_shape(positions, -1, 3, "positions");
            const auto n = static_cast<std::size_t>(positions.shape(0));
            const float* data = positions.data();
            qc::Extent e;
            {
                // The pointer and the row count were taken beforehand, so nothing in this block
                // touches a Python object.
                py::gil_scoped_release unlocked;
                e = qc::finite_extent(data, n);
            }
            // Without a single row of three finite numbers there are no extremes to look up, so
            // the result is None and the vectors below are not built.
            if (!e.finite) return py::none();
            std::vector<double> low(e.low.begin(), e.low.end()), high(e.high.begin(), e.high.end());
            std::vector<double> extremes;
            // Each entry is a row number, so `3 * v + k` picks coordinate k of that row: row 4 is
            // read from elements 12, 13 and 14. Six rows give the 18 numbers of the (6, 3) array.
            for (std::size_t v : e.extremes)
                for (int k = 0; k < 3; ++k) extremes.push_back(positions.data()[3 * v + k]);
            return py::make_tuple(adopt(std::move(low), {3}), adopt(std::move(high), {3}),
                                  adopt(std::move(extremes), {6, 3}));
        },
        py::arg("positions"),
        "The lowest and highest coordinates of the rows of three finite numbers, and the six "
        "rows that reach them (lowest x, y, z, then highest), as float64; None without such rows");

    py::class_<PyCanvas>(m, "Canvas")
        .def(py::init([](int width, int height, const qc::Color& background) {
                 // When the canvas refuses its arguments, Python sees a ValueError carrying the
                 // same text.
                 try {
                     return new PyCanvas(width, height, background);
                 } catch (const std::invalid_argument& e) {
                     throw py::value_error(e.what());
                 }
             }),
             py::arg("width"), py::arg("height"), py::arg("background"))
        .def_property_readonly("width", [](const PyCanvas& c) { return c.canvas.width(); })
        .def_property_readonly("height", [](const PyCanvas& c) { return c.canvas.height(); })
        .def(
            "draw",
            [](PyCanvas& self, const Floats& positions, const py::handle& triangles,
               const Doubles& view, const Doubles& projection, const std::optional<Floats>& normals,
               const std::optional<Floats>& face_normals, const std::optional<Floats>& colors,
               const qc::Color& color, const std::string& shading, const std::string& backface,
               const py::handle& edges, const qc::Color& edge_color, int threads) {
                // The mesh only borrows pointers: into the argument arrays, and into `tris` and
                // `lines` below. All of them live until this function returns, which is after the
                // rasteriser has finished.
                qc::RasterMesh mesh;
                if (shading == "flat")
                    mesh.shading = qc::Shading::flat;
                else if (shading == "smooth")
                    mesh.shading = qc::Shading::smooth;
                else
                    throw py::value_error("shading: expected 'flat' or 'smooth', got '" + shading +
                                          "'");
                if (backface == "light")
                    mesh.backface = qc::Backface::light;
                else if (backface == "cull")
                    mesh.backface = qc::Backface::cull;
                else
                    throw py::value_error("backface: expected 'light' or 'cull', got '" + backface +
                                          "'");
                if (threads < 0) throw py::value_error("threads: expected 0 or more");
                check_shape(positions, -1, 3, "positions");
                const py::ssize_t n = positions.shape(0);
                // Keeps UINT32_MAX free as the number that names no vertex, which VertexNumbers
                // relies on when it replaces numbers out of range.
                if (n >= py::ssize_t(UINT32_MAX))
                    throw py::value_error("positions: more vertices than 32-bit numbers can name");
                // The triangles arrive as a bare handle, not as a typed array, so that the dtype
                // can be checked before any cast.
                VertexNumbers tris(triangles, 3, "triangles");
                const auto t = static_cast<py::ssize_t>(tris.rows);
                mesh.positions = positions.data();
                mesh.vertex_count = static_cast<std::size_t>(n);
                mesh.triangles = tris.data;
                mesh.triangle_count = tris.rows;
                mesh.color = color;
                mesh.edge_color = edge_color;
                // Normals go with vertices, so they need n rows, whereas the face normals and
                // colors below go with triangles and need t rows. The rasteriser gets bare
                // pointers without lengths for these three, so a short array has to be caught
                // here.
                if (normals) {
                    check_shape(*normals, n, 3, "normals");
                    mesh.normals = normals->data();
                }
                if (face_normals) {
                    check_shape(*face_normals, t, 3, "face_normals");
                    mesh.face_normals = face_normals->data();
                }
                if (colors) {
                    check_shape(*colors, t, 3, "colors");
                    mesh.colors = colors->data();
                }
                // Declared outside the branch so that the edge numbers are still there when draw
                // reads `mesh.edges`.
                std::optional<VertexNumbers> lines;
                if (!edges.is_none()) {
                    lines.emplace(edges, 2, "edges");
                    mesh.edges = lines->data;
                    mesh.edge_count = lines->rows;
                }
                // The matrices are the last arguments checked. Any error up to here is raised
                // before the canvas is touched, so the picture stays as it was.
                const qc::Camera camera{matrix(view, "view"), matrix(projection, "projection")};
                qc::DrawCounts counts;
                {
                    // The interpreter lock has to go before `busy` is waited for. A thread that
                    // waited for `busy` while keeping the interpreter lock could block the drawing
                    // thread for good, if that one needed the interpreter lock before giving up
                    // `busy`. Leaving the block undoes the two in reverse, so `busy` is free
                    // before the interpreter lock is taken back.
                    py::gil_scoped_release unlocked;
                    std::lock_guard<std::mutex> lock(self.busy);
                    counts = self.canvas.draw(mesh, camera, threads);
                }
                return py::make_tuple(counts.skipped_triangles, counts.skipped_edges);
            },
            py::arg("positions"), py::arg("triangles"), py::arg("view"), py::arg("projection"),
            py::kw_only(), py::arg("normals") = py::none(), py::arg("face_normals") = py::none(),
            py::arg("colors") = py::none(), py::arg("color") = qc::Color{0.8f, 0.8f, 0.8f},
            py::arg("shading") = "flat", py::arg("backface") = "light",
            py::arg("edges") = py::none(), py::arg("edge_color") = qc::Color{0.0f, 0.0f, 0.0f},
            py::arg("threads") = 0,
            "Draws a mesh; returns the numbers of triangles and edges skipped for naming a "
            "vertex that does not exist")
        .def(
            "image",
            [](PyCanvas& self) {
                // Filled under `busy`, so the copy cannot catch a draw halfway. Later draws do not
                // alter an array already returned.
                std::vector<std::uint8_t> copy;
                {
                    py::gil_scoped_release unlocked;
                    std::lock_guard<std::mutex> lock(self.busy);
                    copy.assign(self.canvas.pixels().begin(), self.canvas.pixels().end());
                }
                // Rows come first: a canvas 640 wide and 480 high gives shape (480, 640, 3).
                return adopt(std::move(copy), {self.canvas.height(), self.canvas.width(), 3});
            },
            "A copy of the picture, an (height, width, 3) uint8 array");
}
