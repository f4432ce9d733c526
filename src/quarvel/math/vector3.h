#pragma once

#include <cmath>

namespace Quarvel::Math {

// A plain three-component value: positions, normals, texture coordinates,
// offsets and per-axis factors are all this type.  It holds its three
// components and nothing else, so arrays of records stay tightly packed.
template <typename T>
struct Vector3 {
    T x{};
    T y{};
    T z{};

    Vector3() = default;
    Vector3(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}

    T squared_length() const { return x * x + y * y + z * z; }

    T length() const { return std::sqrt(squared_length()); }

    // Scales to unit length.  A zero vector, and one whose squared length is
    // NaN, is left exactly as it is.
    void normalize() {
        const T sq = squared_length();
        if (sq > T(0)) {
            const T len = std::sqrt(sq);
            x /= len;
            y /= len;
            z /= len;
        }
    }

    Vector3 operator+(const Vector3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vector3 operator-(const Vector3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vector3 operator*(T s) const { return {x * s, y * s, z * s}; }

    Vector3& operator+=(const Vector3& o) {
        x += o.x;
        y += o.y;
        z += o.z;
        return *this;
    }
};

}  // namespace Quarvel::Math
