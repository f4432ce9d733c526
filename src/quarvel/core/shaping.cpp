#include "quarvel/core/shaping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>

#include "quarvel/core/buffer.h"
#include "quarvel/core/edges.h"
#include "quarvel/core/measures.h"
#include "quarvel/core/normals_lag.h"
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
    Buffer<double> side(n0);  // large scratch arrays here get huge pages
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
    Buffer<std::int32_t> image(n0);
    std::vector<std::int32_t> moved;
    Buffer<std::uint8_t> on(n0);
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
    result.faces.reserve(f0);
    result.faces_from.reserve(f0);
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
    // onto the plane.  Not when the plane is a coordinate plane through the
    // origin, no point was moved and none lies beyond the plane: each image
    // is then its point with one coordinate negated, exactly, so the images
    // of distinct points are distinct, and all lie beyond the plane.
    const int axis = n.x != 0 ? 0 : n.y != 0 ? 1 : 2;
    const double along = axis == 0 ? n.x : axis == 1 ? n.y : n.z;
    const double through = axis == 0 ? o.x : axis == 1 ? o.y : o.z;
    bool apart = moved.empty() && std::abs(along) == 1 && through == 0 &&
                 std::count(normal, normal + 3, 0.0) == 2;
    for (std::size_t r = 0; r < n0 && apart; ++r) apart = side[r] >= -merge_distance;
    if (!apart && !merge_new_points(mesh, n0, moved, shadow)) shadow = shadow_index(mesh);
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
    std::vector<std::int32_t> shadow = shadow_from(mesh, cache);
    // The boundary edges, each by the corner that starts it.
    const std::vector<std::pair<std::int32_t, std::int32_t>> boundary =
        boundary_edge_corners(mesh, shadow);
    const auto rims = static_cast<std::int64_t>(boundary.size());
    check_total(static_cast<std::int64_t>(n0), static_cast<std::int64_t>(n0) + 4 * rims,
                "vertices");
    check_total(static_cast<std::int64_t>(f0), static_cast<std::int64_t>(f0) + rims, "faces");

    // Each point's normal: the area vectors of its faces, once per corner.
    // (The large scratch arrays here get huge pages.)
    Buffer<Vector3d> normal(n0);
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
    result.records.reserve(n0 + 4 * static_cast<std::size_t>(rims));
    result.records_from.reserve(n0 + 4 * static_cast<std::size_t>(rims));
    result.faces.reserve(f0 + static_cast<std::size_t>(rims));
    result.faces_from.reserve(f0 + static_cast<std::size_t>(rims));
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
    Buffer<std::int32_t> rim(2 * n0, -1);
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
    for (const auto& [f, k] : boundary) {
        const IndexList& list = mesh.faces[static_cast<std::size_t>(f)].indices;
        const auto place = static_cast<std::size_t>(k);
        const std::int32_t a = list[place], b = list[place + 1 < list.size() ? place + 1 : 0];
        const int quad[4] = {rim_record(b), rim_record(a), rim_record(a + v0), rim_record(b + v0)};
        result.faces.push_back(static_cast<std::int32_t>(mesh.faces.size()));
        result.faces_from.push_back(f);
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

namespace {

// Whether no two records of a spun profile can share a position except
// those that the layout makes equal on purpose (a point on the axis in
// every row without screw, the last row of a whole turn, the closing
// column of a closed profile), so that the shadow index follows from the
// layout without hashing.  Conservative: two positions that round to one
// float lie within `tol` of each other, so points whose distances from the
// axis (or, without screw, heights) part by more than that, and rows of a
// point that the turn moves by more than that, are apart; anything closer
// answers no, and the positions are hashed.
bool spun_points_apart(const std::vector<Vector3d>& radial, const std::vector<double>& height,
                       const std::vector<std::uint8_t>& on_axis, std::size_t count,
                       const Vector3d& origin, double angle, int steps, double screw, bool whole) {
    const double two_pi = 2 * std::acos(-1.0), turn = std::abs(angle);
    if (!whole && turn > two_pi) return false;  // later rows come round onto earlier ones
    std::vector<double> rho(count);
    double reach = 0;
    for (std::size_t i = 0; i < count; ++i) {
        rho[i] = on_axis[i] ? 0.0 : radial[i].length();
        reach = std::max(reach, std::abs(height[i]) + rho[i]);
    }
    reach += origin.length() + std::abs(screw);
    if (!std::isfinite(reach)) return false;
    const double tol = 4 * (std::numeric_limits<float>::epsilon() * reach +
                            static_cast<double>(std::numeric_limits<float>::min()));
    // One point's rows: the least turn between two rows before the last,
    // and between the first and the last (which a whole turn makes one).
    const double step = turn / steps;
    const double inner = steps > 1 ? std::min(step, two_pi - (steps - 1) * step) : two_pi / 2;
    const double ends = std::min(turn, two_pi - turn);
    for (std::size_t i = 0; i < count; ++i) {
        if (on_axis[i]) {
            if (screw != 0 && !(std::abs(screw) / steps > tol)) return false;
            continue;
        }
        if (!(2 * rho[i] * std::sin(inner / 2) > tol)) return false;
        if (!whole && !(2 * rho[i] * std::sin(ends / 2) > tol) && !(std::abs(screw) > tol))
            return false;
    }
    // Two points: apart by their distances from the axis, or without screw
    // by their heights.  Points chained by distances within `tol` are
    // looked at together, by height.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(),
              [&](std::size_t p, std::size_t q) { return rho[p] < rho[q]; });
    std::vector<double> heights;
    for (std::size_t b = 0; b < count;) {
        std::size_t e = b + 1;
        while (e < count && !(rho[order[e]] - rho[order[e - 1]] > tol)) ++e;
        if (e - b > 1) {
            if (screw != 0) return false;
            heights.clear();
            for (std::size_t j = b; j < e; ++j) heights.push_back(height[order[j]]);
            std::sort(heights.begin(), heights.end());
            for (std::size_t j = 1; j < heights.size(); ++j)
                if (!(heights[j] - heights[j - 1] > tol)) return false;
        }
        b = e;
    }
    return true;
}

}  // namespace

Mesh spin(const float* points, std::size_t count, const double* origin, const double* axis,
          double angle, int steps, double screw, bool closed_profile,
          std::vector<std::int32_t>* shadow_out, std::uint64_t* checksum_out) {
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

    // The rows of records, each made whole before the faces that name it.
    // What a column's records share is worked out once: the offset a quarter
    // turn on (r is perpendicular to a), and v of the uvs.
    std::vector<Vector3d> ahead(cols);
    std::vector<float> along(cols);
    for (std::size_t i = 0; i < cols; ++i) {
        ahead[i] = cross(a, radial[i]);
        along[i] = cols > 1 ? static_cast<float>(i) / static_cast<float>(cols - 1) : 0.0f;
    }
    mesh.vertices.reserve(rows * cols);
    mesh.faces.reserve(static_cast<std::size_t>(steps) * (cols > 0 ? cols - 1 : 0));
    std::uint64_t checksum = rows * cols;  // as position_checksum sums it
    const auto add_row = [&](std::size_t j) {
        const double t = static_cast<double>(j) / steps;
        const double th = angle * t, c = std::cos(th), s = std::sin(th);
        const bool first_again = j + 1 == rows && whole;
        const auto u = static_cast<float>(t);
        const std::size_t row = j * cols;
        for (std::size_t i = 0; i < cols; ++i) {
            Vertex v;
            if (first_again) {
                v.position = mesh.vertices[i].position;  // the first row, exactly
            } else if (i == count) {
                v.position = mesh.vertices[row].position;  // the row's first point
            } else if (on_axis[i]) {
                v.position = narrow(o + a * (height[i] + screw * t));
            } else {
                const Vector3d turned = radial[i] * c + ahead[i] * s;
                v.position = narrow(o + a * (height[i] + screw * t) + turned);
            }
            v.uv = Vector3f(u, along[i], 0.0f);
            checksum += position_term(row + i, v.position);
            mesh.append_vertex(v);
        }
    };

    // The shadow index, from the layout where no two points can meet
    // otherwise: a point on the axis is its first row's (without screw), the
    // last row of a whole turn the first row, the closing column the first.
    // Otherwise the positions are hashed, once every row is made.
    const bool apart =
        spun_points_apart(radial, height, on_axis, count, o, angle, steps, screw, whole);
    std::vector<std::int32_t> shadow;
    if (apart) {
        shadow.reserve(rows * cols);
        prefer_huge_pages(shadow);
        for (std::size_t j = 0; j < rows; ++j) {
            for (std::size_t i = 0; i < cols; ++i) {
                std::int32_t first = static_cast<std::int32_t>(j * cols + i);
                if (i == count)
                    first = shadow[j * cols];
                else if (j + 1 == rows && whole)
                    first = shadow[i];
                else if (on_axis[i] && screw == 0)
                    first = static_cast<std::int32_t>(i);
                shadow.push_back(first);
            }
        }
    } else {
        for (std::size_t j = 0; j < rows; ++j) add_row(j);
        shadow = shadow_index(mesh);
    }
    // The records that share their point: their normals are summed over the
    // point (below), over the faces that name them.
    Buffer<std::uint8_t> shared;
    for (std::size_t r = 0; r < shadow.size(); ++r) {
        if (shadow[r] == static_cast<std::int32_t>(r)) continue;
        if (shared.empty()) shared.assign(shadow.size(), 0);
        shared[r] = shared[shadow[r]] = 1;
    }
    std::vector<std::int32_t> touching;  // the faces naming a shared record, in order

    // The faces between rows j and j + 1.  When the rows are made as they
    // go, each face's normal is added to its records right away, while they
    // are in the cache, and a row's normals are scaled once the faces after
    // it are made (no later face names it): calculate_normals' sums in its
    // order, so its normals bit for bit.
    const auto at = [&](std::size_t j, std::size_t i) { return static_cast<int>(j * cols + i); };
    const auto emit = [&](const int* corners, std::size_t k) {
        if (!shared.empty() &&
            std::any_of(corners, corners + k, [&](int e) { return shared[e] != 0; }))
            touching.push_back(static_cast<std::int32_t>(mesh.faces.size()));
        mesh.faces.emplace_back().indices.assign(corners, k);
    };
    const bool quads =
        std::none_of(on_axis.begin(), on_axis.end(), [](std::uint8_t b) { return b != 0; });
    if (apart) add_row(0);
    for (std::size_t j = 0; j + 1 < rows; ++j) {
        if (apart) add_row(j + 1);
        const std::size_t row_faces = mesh.faces.size();
        for (std::size_t i = 0; i + 1 < cols; ++i) {
            if (on_axis[i] && on_axis[i + 1]) continue;
            if (on_axis[i]) {
                const int tri[3] = {at(j, i), at(j + 1, i + 1), at(j, i + 1)};
                emit(tri, 3);
            } else if (on_axis[i + 1]) {
                const int tri[3] = {at(j, i), at(j + 1, i), at(j + 1, i + 1)};
                emit(tri, 3);
            } else {
                const int quad[4] = {at(j, i), at(j + 1, i), at(j + 1, i + 1), at(j, i + 1)};
                emit(quad, 4);
            }
        }
        if (apart && quads) {
            // Every face of the band is a quad: face i adds to records i
            // and i + 1 of both rows, so each record takes the normals of
            // faces i - 1 and i in that order, as the sweep over the faces
            // would add them, without waiting on the record just written.
            detail::store_face_normals(mesh.vertices.data(), mesh.faces.data(), row_faces,
                                       mesh.faces.size());
            Vertex* const low = mesh.vertices.data() + j * cols;
            Vertex* const high = low + cols;
            const Face* const band = mesh.faces.data() + row_faces;
            for (std::size_t i = 0; i < cols; ++i) {
                Vector3f below = low[i].normal, above = high[i].normal;
                if (i > 0) {
                    below += band[i - 1].normal;
                    above += band[i - 1].normal;
                }
                if (i + 1 < cols) {
                    below += band[i].normal;
                    above += band[i].normal;
                }
                low[i].normal = below;
                high[i].normal = above;
            }
        } else if (apart) {
            detail::add_face_normals(mesh.vertices.data(), mesh.faces.data(), row_faces,
                                     mesh.faces.size());
        }
        if (apart) detail::scale_vertex_normals(mesh.vertices.data(), j * cols, (j + 1) * cols);
    }
    if (apart) detail::scale_vertex_normals(mesh.vertices.data(), (rows - 1) * cols, rows * cols);
    const bool ends_closed = closed_profile || (count > 1 && on_axis[0] && on_axis[count - 1]);
    bool turned = false;
    if (whole && ends_closed && signed_volume(mesh) < 0) {
        for (Face& f : mesh.faces) turn_over(f.indices, mesh.vertices.data());
        turned = true;
    }
    // The normals as recompute_normals gives them, bit for bit: every record
    // is new (its normal zero), so the records at a point are one class, and
    // a shared record gets the normalised sum over its point, each face
    // once per corner there, in face order.
    if (!apart || turned) detail::calculate_normals_unchecked(mesh);
    if (!shared.empty()) {
        const std::size_t n = shadow.size();
        std::unique_ptr<std::int32_t[]> slot(new std::int32_t[n]);  // read at shared points only
        std::int32_t classes = 0;
        for (std::size_t r = 0; r < n; ++r)
            if (shared[r] && shadow[r] == static_cast<std::int32_t>(r)) slot[r] = classes++;
        std::vector<Vector3f> sum(static_cast<std::size_t>(classes));
        for (const std::int32_t f : touching) {
            const Face& face = mesh.faces[static_cast<std::size_t>(f)];
            for (int e : face.indices)
                if (shared[e]) sum[static_cast<std::size_t>(slot[shadow[e]])] += face.normal;
        }
        for (std::size_t r = 0; r < n; ++r) {
            if (!shared[r]) continue;
            Vector3f total = sum[static_cast<std::size_t>(slot[shadow[r]])];
            total.normalize();
            mesh.vertices[r].normal = total;
        }
    }
    if (shadow_out) *shadow_out = std::move(shadow);
    if (checksum_out) *checksum_out = checksum;
    return mesh;
}

}  // namespace Quarvel::Core
