#pragma once
// The mesh inside a Python Mesh object (the core's class or a subclass), for
// the package's native helpers, which take meshes as plain handles, and the
// rules for replacing a mesh's records.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "quarvel/bindings/pybind_internals.h"
#include "quarvel/core/mesh.h"
#include "quarvel/core/printable_name.h"

namespace Quarvel::Bindings {

// An object made by Mesh.__new__ without __init__ holds no mesh, and is
// refused rather than read.
inline Core::Mesh& mesh_of(const pybind11::handle& obj) {
    namespace py = pybind11;
    const py::detail::type_info* tinfo = py::detail::get_type_info(typeid(Core::Mesh));
    if (!tinfo || !PyType_IsSubtype(Py_TYPE(obj.ptr()), tinfo->type))
        throw py::type_error("expected a quarvel Mesh");
    Core::Mesh* mesh = value_in<Core::Mesh>(obj.ptr(), tinfo);
    if (!mesh) throw py::type_error("the Mesh holds no mesh (__init__ never ran)");
    return *mesh;
}

// Raises BufferError when zero-copy views of the mesh's vertex records are
// alive: like bytearray and array.array with live exports, the storage must
// not move or be freed under them.
inline void refuse_if_exported(const Core::Mesh& mesh) {
    if (mesh.exports > 0) {
        const std::string msg = "mesh '" + Core::printable_name(mesh.name) + "' has " +
                                std::to_string(mesh.exports) +
                                " live views of its vertices (positions_view and the like): "
                                "existing exports of data: the vertices cannot be moved";
        PyErr_SetString(PyExc_BufferError, msg.c_str());
        throw pybind11::error_already_set();
    }
}

// Puts `fresh` in the place of `target`'s records.  The generation moves on,
// so that views of the old records refuse to read the new ones.
inline void replace_records(Core::Mesh& target, Core::Mesh&& fresh) {
    refuse_if_exported(target);
    fresh.generation = target.generation + 1;
    target = std::move(fresh);
}

}  // namespace Quarvel::Bindings
