#pragma once
// Every use of pybind11's private internals in the bindings, in one place.
//
// These reach into pybind11's instance layout (allocate_layout,
// get_value_and_holder, the holder-constructed flag, register_instance),
// which is not public API.  They are written against pybind11 2.11, the
// release pyproject.toml pins: the pin exists because of them (and because
// the core's rendered signatures spell list types as "List[int]", which later
// releases changed), and moving it means checking this file again.
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

namespace Quarvel::Bindings {

namespace py = pybind11;

// The value of type T held by `obj`, an instance of T's class or of a
// subclass, or null when the instance holds none yet (made by __new__
// without __init__, or still being built).
template <typename T>
T* value_in(PyObject* obj, const py::detail::type_info* tinfo = nullptr) {
    auto v_h = reinterpret_cast<py::detail::instance*>(obj)->get_value_and_holder(tinfo, false);
    return v_h && v_h.holder_constructed() ? v_h.template value_ptr<T>() : nullptr;
}

// Wraps `h` in a new Python object of its registered class that owns it
// through the class's std::unique_ptr holder, as a value returned with
// return_value_policy::move would be, without pybind11's general casting
// machinery.  With `registered`, the object is entered into pybind11's table
// of C++-to-Python instances, which is what makes a repeated __init__ a
// no-op; without, building and dropping a million of them costs less than
// half as much.
template <typename Handle, bool registered>
PyObject* wrap_handle(const py::detail::type_info* tinfo, Handle&& h) {
    PyTypeObject* type = tinfo->type;
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw py::error_already_set();
    auto* inst = reinterpret_cast<py::detail::instance*>(obj);
    inst->allocate_layout();
    inst->owned = true;
    Handle* value = nullptr;
    try {
        value = new Handle(std::move(h));
    } catch (...) {
        Py_DECREF(obj);
        throw;
    }
    auto v_h = inst->get_value_and_holder(tinfo);
    v_h.value_ptr() = value;
    new (std::addressof(v_h.holder<std::unique_ptr<Handle>>())) std::unique_ptr<Handle>(value);
    v_h.set_holder_constructed();
    if (registered) {
        try {
            py::detail::register_instance(inst, value, tinfo);
        } catch (...) {
            Py_DECREF(obj);  // the holder releases the handle
            throw;
        }
        v_h.set_instance_registered();
    }
    return obj;
}

}  // namespace Quarvel::Bindings
