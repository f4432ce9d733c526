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

#include <cstddef>
#include <memory>
#include <type_traits>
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

// value_in, faster for a class from which no bound C++ class derives: an
// instance of it, or of a Python subclass with no other bound base, keeps
// its one value in the simple layout.
template <typename T>
T* sole_value_in(PyObject* obj) {
    auto* inst = reinterpret_cast<py::detail::instance*>(obj);
    if (inst->simple_layout)
        return inst->simple_holder_constructed ? static_cast<T*>(inst->simple_value_holder[0])
                                               : nullptr;
    return value_in<T>(obj, py::detail::get_type_info(typeid(T)));
}

// A new instance of `tinfo`'s own class (never a subclass) with its value
// still to be put in: the caller sets it and marks its holder constructed.
// The class has one bound base, so when its holder fits the instance, the
// layout is the simple one, set here as allocate_layout would set it
// without its lookup of the type's bases, which costs as much as the rest.
inline PyObject* new_instance(const py::detail::type_info* tinfo) {
    PyTypeObject* type = tinfo->type;
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw py::error_already_set();
    auto* inst = reinterpret_cast<py::detail::instance*>(obj);
    if (tinfo->holder_size_in_ptrs <= py::detail::instance_simple_holder_in_ptrs()) {
        inst->simple_layout = true;
        inst->simple_value_holder[0] = nullptr;
        inst->simple_holder_constructed = false;
        inst->simple_instance_registered = false;
    } else {
        try {
            inst->allocate_layout();
        } catch (...) {
            Py_DECREF(obj);
            throw;
        }
    }
    inst->owned = true;
    return obj;
}

// Wraps `h` in a new Python object of its registered class that owns it
// through the class's std::unique_ptr holder, as a value returned with
// return_value_policy::move would be, without pybind11's general casting
// machinery.  The object is entered into pybind11's table of C++-to-Python
// instances, which is what makes a repeated __init__ a no-op.
template <typename Handle>
PyObject* wrap_registered(const py::detail::type_info* tinfo, Handle&& h) {
    PyObject* obj = new_instance(tinfo);
    auto* inst = reinterpret_cast<py::detail::instance*>(obj);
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
    try {
        py::detail::register_instance(inst, value, tinfo);
    } catch (...) {
        Py_DECREF(obj);  // the holder releases the handle
        throw;
    }
    v_h.set_instance_registered();
    return obj;
}

// Values kept in place: a class whose objects are only ever made by
// wrap_in_place keeps its value at the end of the Python object itself, so
// that making one is a single allocation.  Its holder destroys the value
// without freeing it, and the class makes room for the value from its
// custom_type_setup with make_room_in_place.  Such a class must have no
// constructor, or pybind11 would put a value allocated on its own into it.
template <typename T>
struct DestroyInPlace {
    void operator()(T* value) const noexcept { value->~T(); }
};
template <typename T>
using InPlaceHolder = std::unique_ptr<T, DestroyInPlace<T>>;

template <typename T>
constexpr std::size_t in_place_offset =
    (sizeof(py::detail::instance) + alignof(T) - 1) / alignof(T) * alignof(T);

// tp_dealloc of a class that keeps its values in place.  pybind11's own
// walks every layout an instance may have; objects made by wrap_in_place
// have the simple one, which is all this handles itself.
template <typename T>
void dealloc_in_place(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    if (!inst->simple_layout || inst->simple_instance_registered || inst->has_patients ||
        _PyObject_GetDictPtr(self)) {
        py::detail::pybind11_object_dealloc(self);
        return;
    }
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    {
        // The value's destructor may run Python code (the last reference to
        // a mesh), which must not see an error that is being raised.
        py::error_scope scope;
        if (inst->weakrefs) PyObject_ClearWeakRefs(self);
        if (inst->simple_holder_constructed) static_cast<T*>(inst->simple_value_holder[0])->~T();
    }
    type->tp_free(self);
    Py_DECREF(type);
}

template <typename T>
void make_room_in_place(PyTypeObject* type) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    type->tp_basicsize = static_cast<Py_ssize_t>(in_place_offset<T> + sizeof(T));
    type->tp_dealloc = dealloc_in_place<T>;
}

// Wraps `h` in a new Python object of its class, which keeps it in place.
// Not entered into pybind11's instance table: nothing looks these up by
// address, and leaving them out halves the cost of making a million.
template <typename Handle>
PyObject* wrap_in_place(const py::detail::type_info* tinfo, Handle&& h) {
    PyObject* obj = new_instance(tinfo);
    auto* inst = reinterpret_cast<py::detail::instance*>(obj);
    static_assert(std::is_nothrow_move_constructible<Handle>::value);
    void* room = reinterpret_cast<char*>(obj) + in_place_offset<Handle>;
    Handle* value = new (room) Handle(std::move(h));  // a move of the handle does not throw
    auto v_h = inst->get_value_and_holder(tinfo);
    v_h.value_ptr() = value;
    new (std::addressof(v_h.holder<InPlaceHolder<Handle>>())) InPlaceHolder<Handle>(value);
    v_h.set_holder_constructed();
    return obj;
}

}  // namespace Quarvel::Bindings
