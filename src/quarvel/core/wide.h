#pragma once
// Double-precision arithmetic on the records' float vectors, for the
// operations that place new points: widen, work in doubles, narrow once.

#include "quarvel/core/mesh.h"

namespace Quarvel::Core::Wide {

using Vector3d = Math::Vector3<double>;

inline Vector3d widen(const Vector3f& v) { return {v.x, v.y, v.z}; }
inline Vector3f narrow(const Vector3d& v) {
    return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}
inline double dot(const Vector3d& a, const Vector3d& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vector3d cross(const Vector3d& a, const Vector3d& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline Vector3d unit(Vector3d v) {
    v.normalize();
    return v;
}

}  // namespace Quarvel::Core::Wide
