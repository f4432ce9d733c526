// Built with -ffp-contract=off: the cross product must not be contracted
// into fused multiply-adds.  For a face [a, b, b] both edges are the same
// vector, and only with both products of each component rounded alike does
// the cross product come out exactly zero, giving the zero normal that a
// degenerate face must have instead of an arbitrary unit vector.
#include <cmath>

#include "mesh.h"

namespace Quarvel::Core {

namespace {

inline Vector3f cross(const Vector3f& a, const Vector3f& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

}  // namespace

void Mesh::calculate_normals_unchecked() {
    Vertex* const vs = vertices.data();
    const std::size_t nv = vertices.size();
    for (std::size_t i = 0; i < nv; ++i) vs[i].normal = Vector3f();

    // Face normals and their accumulation run in one sweep: a face's normal
    // depends on positions only, so adding each face right after computing
    // it sums every vertex in the same order as two separate passes would.
    for (Face& face : faces) {
        const int* e = face.indices.data();
        const std::size_t n = face.indices.size();
        if (n >= 3) {
            const Vector3f p0 = vs[e[0]].position;
            Vector3f nrm = cross(vs[e[1]].position - p0, vs[e[2]].position - p0);
            const float sq = nrm.squared_length();
            if (sq > 0.0f) {
                const float inv = 1.0f / std::sqrt(sq);
                nrm = Vector3f(nrm.x * inv, nrm.y * inv, nrm.z * inv);
            }
            face.normal = nrm;
        }
        const Vector3f fn = face.normal;
        for (std::size_t k = 0; k < n; ++k) vs[e[k]].normal += fn;
    }

    for (std::size_t i = 0; i < nv; ++i) {
        Vector3f& nrm = vs[i].normal;
        const float sq = nrm.squared_length();
        if (sq > 0.0f) {
            const float inv = 1.0f / std::sqrt(sq);
            nrm = Vector3f(nrm.x * inv, nrm.y * inv, nrm.z * inv);
        }
    }
}

}  // namespace Quarvel::Core
