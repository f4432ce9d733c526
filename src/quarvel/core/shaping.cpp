#include "quarvel/core/shaping.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "quarvel/core/edges.h"
#include "quarvel/core/measures.h"
#include "quarvel/core/wide.h"
#include "quarvel/core/winding.h"

namespace Quarvel::Core {

namespace {

using namespace Wide;

void check_total(std::int64_t current, std::int64_t extra, const char* what) {
    if (current + extra > Mesh::max_count)
        throw std::length_error(std::string("the mesh would have ") +
                                std::to_string(current + extra) + " " + what +
                                ", more than the limit of " + std::to_string(Mesh::max_count));
}

}  // namespace

MirrorResult mirror(Mesh& mesh, const double* origin, const double* normal, double merge_distance,
                    SurfaceCache* cache) {
    MirrorResult result;
    std::vector<std::int32_t> shadow = shadow_from(mesh, cache);
    const std::size_t n0 = mesh.vertices.size(), f0 = mesh.faces.size();
    const Vector3d o(origin[0], origin[1], origin[2]), n(normal[0], normal[1], normal[2]);
    std::vector<double> side(n0);
    std::int64_t fresh = 0;
    for (std::size_t r = 0; r < n0; ++r) {
        side[r] = dot(widen(mesh.vertices[r].position) - o, n);
        if (!(std::abs(side[r]) <= merge_distance)) ++fresh;
    }
    check_total(static_cast<std::int64_t>(n0), fresh, "vertices");
    check_total(static_cast<std::int64_t>(f0), static_cast<std::int64_t>(f0), "faces");
    mesh.vertices.reserve(n0 + static_cast<std::size_t>(fresh));
    result.records.reserve(static_cast<std::size_t>(fresh));
    result.records_from.reserve(static_cast<std::size_t>(fresh));
    std::vector<std::int32_t> image(n0), moved;
    std::vector<std::uint8_t> on(n0);
    shadow.reserve(n0 + static_cast<std::size_t>(fresh));
    for (std::size_t r = 0; r < n0; ++r) {
        const double s = side[r];
        if (std::abs(s) <= merge_distance) {
            on[r] = 1;
            image[r] = static_cast<std::int32_t>(r);
            if (s != 0) {
                mesh.vertices[r].position = narrow(widen(mesh.vertices[r].position) - n * s);
                if (shadow[r] == static_cast<std::int32_t>(r))
                    moved.push_back(static_cast<std::int32_t>(r));
            }
            continue;
        }
        Vertex v = mesh.vertices[r];
        v.position = narrow(widen(v.position) - n * (2 * s));
        const Vector3d nv = widen(v.normal);
        v.normal = narrow(nv - n * (2 * dot(nv, n)));
        image[r] = mesh.append_vertex(v).index;
        // a record's point lies where it does, off the plane too: its image is new
        shadow.push_back(image[shadow[r]]);
        result.records.push_back(image[r]);
        result.records_from.push_back(static_cast<std::int32_t>(r));
    }
    mesh.faces.reserve(2 * f0);
    for (std::size_t f = 0; f < f0; ++f) {
        const IndexList& list = mesh.faces[f].indices;
        if (std::all_of(list.begin(), list.end(), [&](int e) { return on[e] != 0; })) continue;
        IndexList turned(list);
        for (auto& e : turned) e = image[e];
        turn_over(turned, mesh.vertices.data());
        result.faces.push_back(static_cast<std::int32_t>(mesh.faces.size()));
        result.faces_from.push_back(static_cast<std::int32_t>(f));
        mesh.faces.emplace_back().indices = std::move(turned);
    }
    // An image may land where a point already is, and so may a point moved
    // onto the plane.
    if (!merge_new_points(mesh, n0, moved, shadow)) shadow = shadow_index(mesh);
    recompute_normals(mesh, shadow);
    if (cache) {
        cache->shadow = std::move(shadow);
        cache->checksum = position_checksum(mesh);
        cache->valid = true;
    }
    return result;
}

SolidifyResult solidify(Mesh& mesh, double thickness, SurfaceCache* cache) {
    SolidifyResult result;
    const std::size_t n0 = mesh.vertices.size(), f0 = mesh.faces.size();
    SurfaceEdges se = surface_edges(mesh, shadow_from(mesh, cache));
    std::vector<std::int32_t>& shadow = se.shadow;
    std::int64_t rims = 0;
    for (std::size_t e = 0; e < se.edge_count(); ++e) rims += se.uses(e) == 1;
    check_total(static_cast<std::int64_t>(n0), static_cast<std::int64_t>(n0) + 4 * rims,
                "vertices");
    check_total(static_cast<std::int64_t>(f0), static_cast<std::int64_t>(f0) + rims, "faces");

    // Each point's normal: the area vectors of its faces, once per corner.
    std::vector<Vector3d> normal(n0);
    for (const Face& f : mesh.faces) {
        const std::size_t k = f.indices.size();
        if (k < 3) continue;
        Vector3d area;
        const Vector3d origin = widen(mesh.vertices[f.indices[0]].position);
        for (std::size_t i = 0; i < k; ++i) {
            const Vector3d a = widen(mesh.vertices[f.indices[i]].position) - origin;
            const Vector3d b =
                widen(mesh.vertices[f.indices[i + 1 < k ? i + 1 : 0]].position) - origin;
            area.x += (a.y - b.y) * (a.z + b.z);
            area.y += (a.z - b.z) * (a.x + b.x);
            area.z += (a.x - b.x) * (a.y + b.y);
        }
        for (int e : f.indices) normal[shadow[e]] += area;
    }
    for (Vector3d& n : normal)
        if (n.length() > 0) n.normalize();

    mesh.vertices.reserve(2 * n0 + 4 * static_cast<std::size_t>(rims));
    mesh.faces.reserve(2 * f0 + static_cast<std::size_t>(rims));
    shadow.reserve(mesh.vertices.capacity());
    const auto v0 = static_cast<std::int32_t>(n0);
    for (std::size_t r = 0; r < n0; ++r) {
        Vertex v = mesh.vertices[r];
        v.position = narrow(widen(v.position) - normal[shadow[r]] * thickness);
        v.normal = v.normal * -1.0f;
        mesh.append_vertex(v);
        shadow.push_back(v0 + shadow[r]);
        result.records.push_back(v0 + static_cast<std::int32_t>(r));
        result.records_from.push_back(static_cast<std::int32_t>(r));
    }
    // An inner point may land where a point already is.
    if (!merge_new_points(mesh, n0, {}, shadow)) shadow = shadow_index(mesh);
    for (std::size_t f = 0; f < f0; ++f) {
        IndexList turned(mesh.faces[f].indices);
        for (auto& e : turned) e += v0;
        turn_over(turned, mesh.vertices.data());
        result.faces.push_back(static_cast<std::int32_t>(mesh.faces.size()));
        result.faces_from.push_back(static_cast<std::int32_t>(f));
        mesh.faces.emplace_back().indices = std::move(turned);
    }
    // The rims, with records of their own on either side.
    std::vector<std::int32_t> rim(2 * n0, -1);
    auto rim_record = [&](std::int32_t r) {
        if (rim[r] < 0) {
            Vertex v = mesh.vertices[r];
            v.normal = Vector3f();
            rim[r] = mesh.append_vertex(v).index;
            shadow.push_back(shadow[r]);
            result.records.push_back(rim[r]);
            result.records_from.push_back(r < v0 ? r : r - v0);
        }
        return rim[r];
    };
    for (std::size_t e = 0; e < se.edge_count(); ++e) {
        if (se.uses(e) != 1) continue;
        const std::int64_t c = se.edge_corners[se.edge_start[e]];
        const std::int32_t a = se.record(mesh, c), b = se.record(mesh, se.next(c));
        const int quad[4] = {rim_record(b), rim_record(a), rim_record(a + v0), rim_record(b + v0)};
        result.faces.push_back(static_cast<std::int32_t>(mesh.faces.size()));
        result.faces_from.push_back(se.corner_face[c]);
        mesh.faces.emplace_back().indices.assign(quad, 4);
    }
    result.rims = rims;
    recompute_normals(mesh, shadow);
    if (cache) {
        cache->shadow = std::move(shadow);
        cache->checksum = position_checksum(mesh);
        cache->valid = true;
    }
    return result;
}

Mesh spin(const float* points, std::size_t count, const double* origin, const double* axis,
          double angle, int steps, double screw, bool closed_profile,
          std::vector<std::int32_t>* shadow_out) {
    Mesh mesh("Spin");
    if (steps < 1) throw std::invalid_argument("steps must be at least 1");
    const std::size_t cols = count + (closed_profile && count > 0 ? 1 : 0);
    const auto rows = static_cast<std::size_t>(steps) + 1;
    check_total(0, static_cast<std::int64_t>(rows * cols), "vertices");
    check_total(0, static_cast<std::int64_t>(steps) * static_cast<std::int64_t>(cols), "faces");
    const Vector3d o(origin[0], origin[1], origin[2]), a(axis[0], axis[1], axis[2]);
    const double two_pi = 2 * std::acos(-1.0);
    const bool whole = std::abs(angle) >= two_pi * (1 - 1e-9) && screw == 0;

    // Each point as its height along the axis and its offset from it.
    std::vector<Vector3d> radial(cols);
    std::vector<double> height(cols);
    std::vector<std::uint8_t> on_axis(cols);
    double size = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Vector3d p = Vector3d(points[3 * i], points[3 * i + 1], points[3 * i + 2]) - o;
        height[i] = dot(p, a);
        radial[i] = p - a * height[i];
        size = std::max(size, p.length());
    }
    for (std::size_t i = 0; i < count; ++i) on_axis[i] = radial[i].length() <= 1e-6 * size;
    if (cols > count) {
        radial[count] = radial[0];
        height[count] = height[0];
        on_axis[count] = on_axis[0];
    }

    mesh.vertices.reserve(rows * cols);
    for (std::size_t j = 0; j < rows; ++j) {
        const double t = static_cast<double>(j) / steps;
        const double th = angle * t, c = std::cos(th), s = std::sin(th);
        for (std::size_t i = 0; i < cols; ++i) {
            Vertex v;
            if (j + 1 == rows && whole) {
                v.position = mesh.vertices[i].position;  // the first row, exactly
            } else if (i == count) {
                v.position = mesh.vertices[j * cols].position;  // the row's first point
            } else if (on_axis[i]) {
                v.position = narrow(o + a * (height[i] + screw * t));
            } else {
                const Vector3d r = radial[i];
                const Vector3d turned = r * c + cross(a, r) * s;  // r is perpendicular to a
                v.position = narrow(o + a * (height[i] + screw * t) + turned);
            }
            v.uv = Vector3f(static_cast<float>(t),
                            cols > 1 ? static_cast<float>(i) / static_cast<float>(cols - 1) : 0.0f,
                            0.0f);
            mesh.append_vertex(v);
        }
    }
    const auto at = [&](std::size_t j, std::size_t i) { return static_cast<int>(j * cols + i); };
    mesh.faces.reserve(static_cast<std::size_t>(steps) * (cols > 0 ? cols - 1 : 0));
    for (std::size_t j = 0; j + 1 < rows; ++j) {
        for (std::size_t i = 0; i + 1 < cols; ++i) {
            if (on_axis[i] && on_axis[i + 1]) continue;
            if (on_axis[i]) {
                const int tri[3] = {at(j, i), at(j + 1, i + 1), at(j, i + 1)};
                mesh.faces.emplace_back().indices.assign(tri, 3);
            } else if (on_axis[i + 1]) {
                const int tri[3] = {at(j, i), at(j + 1, i), at(j + 1, i + 1)};
                mesh.faces.emplace_back().indices.assign(tri, 3);
            } else {
                const int quad[4] = {at(j, i), at(j + 1, i), at(j + 1, i + 1), at(j, i + 1)};
                mesh.faces.emplace_back().indices.assign(quad, 4);
            }
        }
    }
    std::vector<std::int32_t> shadow = shadow_index(mesh);
    const bool ends_closed = closed_profile || (count > 1 && on_axis[0] && on_axis[count - 1]);
    if (whole && ends_closed && signed_volume(mesh) < 0) {
        for (Face& f : mesh.faces) turn_over(f.indices, mesh.vertices.data());
    }
    recompute_normals(mesh, shadow);
    if (shadow_out) *shadow_out = std::move(shadow);
    return mesh;
}

}  // namespace Quarvel::Core
