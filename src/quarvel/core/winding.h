#pragma once
// Turning a face over, and choosing where its corner list starts.

#include <algorithm>

#include "quarvel/core/mesh.h"

namespace Quarvel::Core {

inline bool same_place(const Vector3f& a, const Vector3f& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Turns the corner list so that its first three corners lie apart, when any
// three consecutive ones do: the core computes a face's normal from its first
// three corners, and a sphere's pole quad repeats one position twice.
inline void start_apart(IndexList& corners, const Vertex* vertices) {
    const std::size_t n = corners.size();
    for (std::size_t r = 0; r < n; ++r) {
        const Vector3f& a = vertices[corners[r]].position;
        const Vector3f& b = vertices[corners[(r + 1) % n]].position;
        const Vector3f& c = vertices[corners[(r + 2) % n]].position;
        if (!same_place(a, b) && !same_place(b, c) && !same_place(a, c)) {
            std::rotate(corners.begin(), corners.begin() + r, corners.end());
            return;
        }
    }
}

// Reverses the winding with the first corner kept, then starts it apart.
inline void turn_over(IndexList& corners, const Vertex* vertices) {
    if (corners.size() > 2) std::reverse(corners.begin() + 1, corners.end());
    start_apart(corners, vertices);
}

}  // namespace Quarvel::Core
