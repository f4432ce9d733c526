/*
 * Works out which vertex records of a mesh sit at the same position and recomputes vertex normals
 * across those copies. The link between the parts is the shadow array: for each record, the first
 * record at its position, so a record that names itself stands for its point. It is built in full
 * by hashing, taken from a cache, or patched when points are added or moved. The normal functions
 * then group records by point and direction, or group face corners by crease angle, and sum face
 * normals over each group. A shadow passed in has to match the mesh's present records and
 * positions.
 */
#include "quarvel/core/surface.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "quarvel/core/normals_lag.h"
#include "quarvel/core/side_by_side.h"

namespace Quarvel::Core {

namespace {

// Hashing and comparing both go through these bits, so positions that differ only in the sign of a
// zero hash alike and match.
inline std::uint32_t bits(float x) {
    x += 0.0f;  // -0 becomes 0
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The tables take the slot from the low bits and the tag from the upper 32, so the last shift
// folds the high half into the low one to let both depend on all three coordinates.
inline std::uint64_t position_hash(const float* p) {
    std::uint64_t h = (std::uint64_t(bits(p[0])) << 32 | bits(p[1])) * 0x9e3779b97f4a7c15ULL;
    h ^= (h >> 29) + bits(p[2]) * 0xc2b2ae3d27d4eb4fULL;
    h *= 0xff51afd7ed558ccdULL;
    return h ^ (h >> 32);
}

inline bool same_position(const float* p, const float* q) {
    return bits(p[0]) == bits(q[0]) && bits(p[1]) == bits(q[1]) && bits(p[2]) == bits(q[2]);
}

}  // namespace

// One pass over an open-addressing table of twice the records.  The table
// is far larger than the cache, so each record's slot is asked for a few
// dozen records ahead; the slot keeps the upper half of the hash beside the
// record, so only a real match reads the earlier record's position.
std::vector<std::int32_t> shadow_index(const float* p, std::size_t stride, std::size_t n) {
    std::vector<std::int32_t> id(n);
    if (n == 0) return id;
    // A power of two lets the mask stand in for a modulo, and at least 2n slots leave half the
    // table empty, so a probe always reaches an empty slot. For n = 100 the size is 256.
    std::size_t size = 16;
    while (size < 2 * n) size *= 2;
    const std::size_t mask = size - 1;
    struct Slot {
        std::uint32_t tag;
        std::int32_t record;  // -1: empty
    };
    // Huge pages: a five-hundredth of the first-touch faults, and random
    // probes that rarely miss the TLB.
    Buffer<Slot> table(size, Slot{0, -1});
    constexpr std::size_t ahead = 24;
    // A ring of the hashes computed in advance: entry i % 24 holds record i's hash until that
    // record is reached, then takes the one for i + 24, which has the same remainder. With fewer
    // than 24 records it holds just n entries and is not refilled.
    std::vector<std::uint64_t> hashes(std::min(n, ahead));
    auto hash_of = [&](std::size_t i) { return position_hash(p + i * stride); };
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        hashes[i] = hash_of(i);
        __builtin_prefetch(&table[hashes[i] & mask]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Read before the refill below, which overwrites this same entry.
        const std::uint64_t h = hashes[i % ahead];
        if (i + ahead < n) {
            const std::uint64_t later = hash_of(i + ahead);
            hashes[i % ahead] = later;
            __builtin_prefetch(&table[later & mask]);
        }
        // A record stands for itself unless an earlier one is found at its position.
        id[i] = static_cast<std::int32_t>(i);
        const float* q = p + i * stride;
        // A NaN equals nothing, not even itself, so such a record remains its own point and stays
        // out of the table.
        if (std::isnan(q[0]) || std::isnan(q[1]) || std::isnan(q[2])) continue;
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        // Linear probing. Records arrive in ascending order and are inserted only on a miss, so
        // the record in a slot is the lowest one at its position, and every copy refers straight
        // to it rather than to another copy.
        for (std::size_t s = h & mask;; s = (s + 1) & mask) {
            Slot& slot = table[s];
            if (slot.record < 0) {
                slot = Slot{tag, static_cast<std::int32_t>(i)};
                break;
            }
            if (slot.tag == tag && same_position(q, p + std::size_t(slot.record) * stride)) {
                id[i] = slot.record;
                break;
            }
        }
    }
    return id;
}

std::vector<std::int32_t> shadow_index(const Mesh& mesh) {
    // The float pointer below starts at the first position and steps by whole records, which holds
    // only if the position leads the struct and its size is a whole number of floats.
    static_assert(offsetof(Vertex, position) == 0 && sizeof(Vertex) % sizeof(float) == 0);
    return shadow_index(reinterpret_cast<const float*>(mesh.vertices.data()),
                        sizeof(Vertex) / sizeof(float), mesh.vertices.size());
}

// The record number is mixed in because the terms are added up: without it, two records that
// swapped positions would leave the sum unchanged.
std::uint64_t position_term(std::size_t record, const Vector3f& position) {
    // z joins after a round of mixing: laid over x and y directly, a change
    // of a bit of z could cancel one of x or y and leave the term as it was.
    std::uint64_t h = (std::uint64_t(bits(position.x)) << 32 | bits(position.y)) ^
                      (record * 0x9e3779b97f4a7c15ULL);
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
    h ^= bits(position.z);
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 32;
    h *= 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 29);
}

std::uint64_t position_checksum(const Mesh& mesh) {
    const Vertex* vs = mesh.vertices.data();
    const std::size_t n = mesh.vertices.size();
    // The sum wraps modulo 2^64, so the order of adding does not matter, and a changed record can
    // be accounted for by subtracting its old term and adding its new one.
    std::uint64_t halves[2] = {0, 0};
    auto sum = [&](int part, std::size_t from, std::size_t to) {
        std::uint64_t s = 0;
        for (std::size_t r = from; r < to; ++r) s += position_term(r, vs[r].position);
        halves[part] = s;
    };
    // The two halves only read the mesh and write separate elements, so they need no lock.
    side_by_side([&] { sum(0, 0, n / 2); }, [&] { sum(1, n / 2, n); },
                 static_cast<std::int64_t>(n) >= parallel_threshold);
    return halves[0] + halves[1] + n;
}

// Hands over the cached array by moving it out, and clears the flag so that the emptied cache is
// not used again. The size test notices only a changed record count; that the positions still
// agree rests on the valid flag.
std::vector<std::int32_t> shadow_from(const Mesh& mesh, SurfaceCache* cache) {
    if (cache != nullptr && cache->valid && cache->shadow.size() == mesh.vertices.size()) {
        cache->valid = false;
        return std::move(cache->shadow);
    }
    return shadow_index(mesh);
}

// Patches the shadow for records from first_new on without hashing the whole mesh: only the new
// and moved points go into a table, and the earlier records are looked up in it. On entry shadow
// must already cover all n records, with new ones resolved among themselves or to an earlier
// record. Returns false when two different earlier points now share a position, which this patch
// does not merge.
bool merge_new_points(const Mesh& mesh, std::size_t first_new,
                      const std::vector<std::int32_t>& moved, std::vector<std::int32_t>& shadow) {
    const std::size_t n = mesh.vertices.size();
    const Vertex* vs = mesh.vertices.data();
    // What is new (each new point, and each moved one) in a small table.
    std::vector<std::int32_t> points(moved);
    // Copies are left out, since they follow their representative in the last loop. The moved
    // points stand first in the list, so they enter the table before any new point that may land
    // on them.
    for (std::size_t r = first_new; r < n; ++r)
        if (shadow[r] == static_cast<std::int32_t>(r))
            points.push_back(static_cast<std::int32_t>(r));
    // The bounding box of the listed points, which lets the scan turn down most distant records
    // without hashing them.
    Vector3f lo, hi;
    bool any = false;
    std::size_t kept = 0;
    for (std::int32_t r : points) {
        const Vector3f& p = vs[r].position;
        // NaN points can match nothing, and would also upset the minimum and maximum of the box.
        if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) continue;
        points[kept++] = r;
        lo = any ? Vector3f(std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)) : p;
        hi = any ? Vector3f(std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)) : p;
        any = true;
    }
    points.resize(kept);
    // With no point to look up, or no earlier record to compare with, the shadow stays as it was
    // passed in.
    if (points.empty() || first_new == 0) return true;
    std::size_t size = 16;
    while (size < 2 * points.size()) size *= 2;
    const std::size_t mask = size - 1;
    // Every earlier record is looked up here, and nearly all miss: each
    // slot keeps the upper half of its hash, so that a miss reads no
    // position.
    struct Slot {
        std::uint32_t tag;
        std::int32_t record;  // -1: empty
    };
    std::vector<Slot> table(size, Slot{0, -1});
    // Returns the record in the table at this position, or -1. The table is at least half empty,
    // so the probe ends.
    auto find = [&](const Vector3f& p) -> std::int32_t {
        const std::uint64_t h = position_hash(&p.x);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t s = h & mask;; s = (s + 1) & mask) {
            const Slot& slot = table[s];
            if (slot.record < 0) return -1;
            if (slot.tag == tag && same_point(vs[slot.record].position, p)) return slot.record;
        }
    };
    // A new point that lands on a moved point or on an earlier new one is
    // that point (two moved points that met are found by the scan below).
    std::vector<std::int32_t> met;
    for (std::int32_t r : points) {
        const std::int32_t q = find(vs[r].position);
        if (q >= 0) {
            // Met is kept only for new points, indexed from first_new, and allocated at the first
            // hit. The record found is one that was inserted, so it has no met entry of its own
            // and one step through met is enough.
            if (static_cast<std::size_t>(r) >= first_new) {
                if (met.empty()) met.assign(n - first_new, -1);
                met[static_cast<std::size_t>(r) - first_new] = q;
            }
            continue;
        }
        const std::uint64_t h = position_hash(&vs[r].position.x);
        std::size_t s = h & mask;
        while (table[s].record >= 0) s = (s + 1) & mask;
        table[s] = Slot{static_cast<std::uint32_t>(h >> 32), r};
    }
    // Per new point, the first earlier record found at it, from each half;
    // and whether an earlier record of another point lies at a moved one.
    std::vector<std::int32_t> found[2];
    bool clash[2] = {false, false};
    auto scan = [&](int half, std::size_t from, std::size_t to) {
        std::vector<std::int32_t>& at = found[half];
        for (std::size_t r = from; r < to; ++r) {
            const Vector3f& p = vs[r].position;
            // Written as a negated conjunction so that a NaN coordinate, which fails every
            // comparison, is skipped too.
            if (!(p.x >= lo.x && p.x <= hi.x && p.y >= lo.y && p.y <= hi.y && p.z >= lo.z &&
                  p.z <= hi.z))
                continue;
            const std::int32_t q = find(p);
            if (q < 0) continue;
            // The hit is a moved point. A moved record also finds itself here, but then the
            // shadows agree; only a record of another point raises the clash.
            if (static_cast<std::size_t>(q) < first_new) {
                clash[half] |= shadow[r] != shadow[q];
                continue;
            }
            if (at.empty()) at.assign(n - first_new, -1);
            std::int32_t& first = at[static_cast<std::size_t>(q) - first_new];
            if (first < 0) first = static_cast<std::int32_t>(r);
        }
    };
    side_by_side([&] { scan(0, 0, first_new / 2); }, [&] { scan(1, first_new / 2, first_new); },
                 static_cast<std::int64_t>(first_new) >= parallel_threshold);
    // Redirects the new records, first through met, then to an earlier record. Say first_new is
    // 100, records 100 and 105 coincide, and so does earlier record 3: met sends 105 to 100, found
    // gives 3 for 100, and both end with shadow[3].
    if (!found[0].empty() || !found[1].empty() || !met.empty()) {
        for (std::size_t r = first_new; r < n; ++r) {
            std::size_t k = static_cast<std::size_t>(shadow[r]);
            if (k < first_new) continue;
            if (!met.empty() && met[k - first_new] >= 0) {
                k = static_cast<std::size_t>(met[k - first_new]);
                shadow[r] = static_cast<std::int32_t>(k);
                if (k < first_new) continue;
            }
            if (found[0].empty() && found[1].empty()) continue;
            const std::int32_t a = found[0].empty() ? -1 : found[0][k - first_new];
            const std::int32_t b = found[1].empty() ? -1 : found[1][k - first_new];
            // The first half covers the lower record numbers, so preferring its hit gives the
            // lowest earlier record, as a full pass would.
            const std::int32_t earlier = a >= 0 ? a : b;
            if (earlier >= 0) shadow[r] = shadow[earlier];
        }
    }
    return !(clash[0] || clash[1]);
}

bool has_copies(const std::vector<std::int32_t>& shadow) {
    for (std::size_t i = 0; i < shadow.size(); ++i)
        if (shadow[i] != static_cast<std::int32_t>(i)) return true;
    return false;
}

// Buckets by the lower member (a CSR over the pairs); buckets are a few
// entries long except at points of high valence, which are sorted instead
// of searched.
std::vector<std::int32_t> number_pairs(const std::int32_t* a, const std::int32_t* b,
                                       std::size_t count, std::size_t range,
                                       std::int32_t* distinct) {
    // Gives equal unordered pairs the same number, counting up from 0. Members must lie in 0 to
    // range - 1. The pairs (2,5), (5,2), (2,7) all fall in bucket 2 and get 0, 0, 1, with two
    // distinct. Counting at member + 1 makes the running sum yield each bucket's start.
    std::vector<std::int32_t> start(range + 1, 0);
    for (std::size_t i = 0; i < count; ++i) ++start[std::min(a[i], b[i]) + 1];
    for (std::size_t v = 0; v < range; ++v) start[v + 1] += start[v];
    std::vector<std::uint64_t> bucket(count);  // upper member, then pair
    {
        std::vector<std::int32_t> at(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < count; ++i) {
            const std::int32_t lo = std::min(a[i], b[i]), hi = std::max(a[i], b[i]);
            // With the upper member in the high half, sorting a bucket brings equal pairs
            // together, in order of pair number.
            bucket[at[lo]++] = (std::uint64_t(std::uint32_t(hi)) << 32) | std::uint32_t(i);
        }
    }
    std::vector<std::int32_t> id(count, -1);
    std::int32_t next = 0;
    for (std::size_t v = 0; v < range; ++v) {
        const std::size_t b0 = start[v], b1 = start[v + 1];
        // Searching backwards through a bucket costs the square of its length; at 16 entries that
        // is at most 120 comparisons, and longer buckets are sorted instead.
        const bool crowded = b1 - b0 > 16;
        if (crowded) std::sort(bucket.begin() + b0, bucket.begin() + b1);
        for (std::size_t j = b0; j < b1; ++j) {
            const std::uint32_t hi = bucket[j] >> 32;
            const auto i = static_cast<std::uint32_t>(bucket[j]);
            std::int32_t found = -1;
            if (crowded) {
                // After sorting, an equal pair can only be the direct neighbour, whose number was
                // set in the previous step.
                if (j > b0 && (bucket[j - 1] >> 32) == hi) found = id[std::uint32_t(bucket[j - 1])];
            } else {
                for (std::size_t k = b0; k < j; ++k) {
                    if ((bucket[k] >> 32) == hi) {
                        found = id[std::uint32_t(bucket[k])];
                        break;
                    }
                }
            }
            id[i] = found >= 0 ? found : next++;
        }
    }
    if (distinct) *distinct = next;
    return id;
}

namespace {

// A zero or NaN length fails the test and gives the default vector, which avoids dividing by it.
inline Vector3f direction(const Vector3f& n) {
    const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    return length > 0.0f ? n * (1.0f / length) : Vector3f();
}

// Works on a copy, so one pooled sum can be normalised again for each record that shares it.
inline Vector3f normalised(Vector3f n) {
    n.normalize();
    return n;
}

}  // namespace

std::vector<std::int32_t> normal_classes(const Mesh& mesh,
                                         const std::vector<std::int32_t>& shadow) {
    const std::size_t n = mesh.vertices.size();
    // Each entry becomes the first record of its class: same point, and nearly the same normal
    // direction. Comparison is with that first record only, not with the other members.
    std::vector<std::int32_t> cls(n);
    // Per point, its classes so far as a chain through `next`, starting
    // at the point's first record.
    std::vector<std::int32_t> next;
    for (std::size_t r = 0; r < n; ++r) {
        const std::int32_t point = shadow[r];
        cls[r] = static_cast<std::int32_t>(r);
        if (point == static_cast<std::int32_t>(r)) continue;
        if (next.empty()) next.assign(n, -1);
        const Vector3f mine = direction(mesh.vertices[r].normal);
        std::int32_t last = point;
        bool found = false;
        // A point with a crowd of distinct normals is left split beyond the
        // first few dozen, so that no input makes this quadratic.
        for (int steps = 0; last >= 0 && steps < 64; ++steps) {
            const Vector3f d = direction(mesh.vertices[last].normal) - mine;
            // The squared distance between unit vectors: 1e-6 means 0.001 apart, or about 0.06
            // degrees.
            if (d.x * d.x + d.y * d.y + d.z * d.z < 1e-6f) {
                cls[r] = last;
                found = true;
                break;
            }
            if (next[last] < 0) break;
            last = next[last];
        }
        // The new class is linked only behind the end of the chain. If the steps ran out before
        // the end, the record stays a class of its own and no existing link is overwritten.
        if (!found && last >= 0 && next[last] < 0) next[last] = static_cast<std::int32_t>(r);
    }
    return cls;
}

void calculate_normals_by_class(Mesh& mesh, const std::vector<std::int32_t>& classes) {
    // This has to come first: the pooled sums below read the face normals, and records alone in
    // their class keep the normal it gives them. An empty class list means that there is nothing
    // to pool.
    detail::calculate_normals_unchecked(mesh);
    if (classes.empty()) return;
    const std::size_t n = mesh.vertices.size();
    // Only classes of more than one record change: number those, and mark
    // their records, so that the sweep over the faces reads a byte per
    // corner and looks further only at those.
    std::vector<std::int32_t> slot;
    std::vector<std::uint8_t> shared;
    std::int32_t count = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const std::int32_t c = classes[r];
        if (c == static_cast<std::int32_t>(r)) continue;
        if (slot.empty()) {
            slot.assign(n, -1);
            shared.assign(n, 0);
        }
        // The class's first record was passed over above because it names itself, so it is marked
        // when its second member turns up. Classes 0, 1, 0, 1, 4 give two slots, and record 4
        // keeps its own normal.
        if (slot[c] < 0) {
            slot[c] = count++;
            shared[c] = 1;
        }
        shared[r] = 1;
    }
    if (count == 0) return;
    std::vector<Vector3f> sum(static_cast<std::size_t>(count));
    for (const Face& f : mesh.faces) {
        for (int e : f.indices)
            if (shared[e]) sum[slot[classes[e]]] += f.normal;
    }
    for (std::size_t r = 0; r < n; ++r)
        if (shared[r]) mesh.vertices[r].normal = normalised(sum[slot[classes[r]]]);
}

void recompute_normals(Mesh& mesh, const std::vector<std::int32_t>& shadow) {
    if (!has_copies(shadow)) {
        detail::calculate_normals_unchecked(mesh);
        return;
    }
    // The classes come from the normals the records carry now, so they are found before the call
    // overwrites those normals.
    calculate_normals_by_class(mesh, normal_classes(mesh, shadow));
}

void recompute_normals(Mesh& mesh) { recompute_normals(mesh, shadow_index(mesh)); }

void recompute_normals_near(Mesh& mesh, const std::vector<std::int32_t>& shadow,
                            const std::vector<std::int32_t>& touched,
                            const std::vector<std::int32_t>& moved) {
    recompute_normals_near(mesh, shadow, touched, moved, nullptr);
}

// Recomputes normals only at the points of the touched records and around the moved points. Moved
// must hold representatives, as it is compared with shadow values, while touched may hold any
// record. Within, if given, lists the faces to visit and must include each face around the
// affected records, or their sums come out short; null visits all faces.
void recompute_normals_near(Mesh& mesh, const std::vector<std::int32_t>& shadow,
                            const std::vector<std::int32_t>& touched,
                            const std::vector<std::int32_t>& moved,
                            const std::vector<std::int32_t>* within) {
    const std::size_t n = mesh.vertices.size();
    Face* const fs = mesh.faces.data();
    const std::size_t nf = mesh.faces.size();
    std::vector<std::uint8_t> at(n, 0);  // per point: its records are recomputed
    for (std::int32_t r : touched) at[shadow[r]] = 1;
    if (!moved.empty()) {  // a face around a moved point turns, and so do its corners
        // Kept apart from the marks in at: were the corners marked there also used to pick faces,
        // the region would spread from face to face during the sweep.
        std::vector<std::uint8_t> shifted(n, 0);
        for (std::int32_t p : moved) shifted[p] = 1;
        for (std::size_t f = 0; f < nf; ++f) {
            const IndexList& list = fs[f].indices;
            bool turns = false;
            for (int e : list) turns |= shifted[shadow[e]] != 0;
            if (turns)
                for (int e : list) at[shadow[e]] = 1;
        }
    }
    // The records at those points, in order; the rest keep their normals.
    std::vector<std::uint8_t> mine(n, 0);
    // A record is listed together with its point's representative, and in ascending order, so the
    // lookup through slot_of below finds a representative that has already been handled.
    std::vector<std::int32_t> records;
    for (std::size_t r = 0; r < n; ++r) {
        if (at[shadow[r]]) {
            mine[r] = 1;
            records.push_back(static_cast<std::int32_t>(r));
        }
    }
    if (records.empty()) return;

    // Their classes, from the normals they carry now (as normal_classes
    // finds them, over these records only).
    std::vector<std::int32_t> cls(records.size());
    std::vector<std::int32_t> slot_of(n, -1);  // record -> its place in `records`
    for (std::size_t i = 0; i < records.size(); ++i)
        slot_of[records[i]] = static_cast<std::int32_t>(i);
    std::vector<std::int32_t> next(records.size(), -1);
    bool shared = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::int32_t r = records[i];
        // Classes and chain links here are places in the records list, not record numbers.
        cls[i] = static_cast<std::int32_t>(i);
        if (shadow[r] == r) continue;
        const Vector3f mine_dir = direction(mesh.vertices[r].normal);
        std::int32_t last = slot_of[shadow[r]];
        bool found = false;
        for (int steps = 0; last >= 0 && steps < 64; ++steps) {
            const Vector3f d = direction(mesh.vertices[records[last]].normal) - mine_dir;
            if (d.x * d.x + d.y * d.y + d.z * d.z < 1e-6f) {
                cls[i] = last;
                found = shared = true;
                break;
            }
            if (next[last] < 0) break;
            last = next[last];
        }
        if (!found && last >= 0 && next[last] < 0) next[last] = static_cast<std::int32_t>(i);
    }

    // The faces that name them, in order, with their normals made anew.
    std::vector<Vector3f> own(records.size());  // per record, as calculate_normals sums it
    std::vector<Vector3f> pooled(shared ? records.size() : 0);  // per class
    const Vertex* vs = mesh.vertices.data();
    const std::size_t looked = within ? within->size() : nf;
    for (std::size_t k = 0; k < looked; ++k) {
        const std::size_t f = within ? static_cast<std::size_t>((*within)[k]) : k;
        const IndexList& list = fs[f].indices;
        bool near = false;
        for (int e : list) near |= mine[e] != 0;
        if (!near) continue;
        const Vector3f fn = detail::face_normal_unchecked(vs, fs[f]);
        for (int e : list) {
            if (!mine[e]) continue;
            const auto i = static_cast<std::size_t>(slot_of[e]);
            own[i] += fn;
            if (shared) pooled[static_cast<std::size_t>(cls[i])] += fn;
        }
    }
    std::vector<std::int32_t> members(shared ? records.size() : 0, 0);
    for (std::size_t i = 0; shared && i < records.size(); ++i) ++members[cls[i]];
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto c = static_cast<std::size_t>(cls[i]);
        mesh.vertices[records[i]].normal =
            shared && members[c] > 1 ? normalised(pooled[c]) : detail::unit_normal(own[i]);
    }
}

namespace {

// Follows the parents to the root, pointing each visited entry at its grandparent so that later
// walks are shorter.
std::int32_t root_of(std::vector<std::int32_t>& parent, std::int32_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

}  // namespace

// Splits records where faces meet more sharply than the crease angle, and gives each smooth fan of
// corners its own normal. Returns, for each appended record in order, the record it was copied
// from. A negative angle pools all records of a point whatever their directions, and appends
// nothing.
std::vector<std::int32_t> smooth_normals(Mesh& mesh, double crease_degrees) {
    std::vector<std::int32_t> shadow = shadow_index(mesh);
    if (crease_degrees < 0) {
        calculate_normals_by_class(mesh, has_copies(shadow) ? shadow : std::vector<std::int32_t>());
        return {};
    }
    detail::calculate_normals_unchecked(mesh);  // the face normals

    // Corners of the faces of three or more, and each corner's edge.
    const std::size_t nf = mesh.faces.size();
    // Corner j of face f has the number first[f] + j, and faces with fewer than three corners take
    // up no numbers: sizes 3, 2, 4 give 0, 3, 3, 7. The 64-bit sum lets the limit be checked
    // before corners are stored as 32-bit numbers.
    std::vector<std::int64_t> first(nf + 1, 0);
    for (std::size_t f = 0; f < nf; ++f) {
        const std::size_t k = mesh.faces[f].indices.size();
        first[f + 1] = first[f] + static_cast<std::int64_t>(k >= 3 ? k : 0);
    }
    const auto corners = static_cast<std::size_t>(first[nf]);
    if (corners > static_cast<std::size_t>(Mesh::max_count))
        throw std::length_error("smooth_normals: too many face corners");
    std::vector<std::int32_t> face_of(corners), a(corners), b(corners);
    for (std::size_t f = 0; f < nf; ++f) {
        const IndexList& list = mesh.faces[f].indices;
        const std::size_t k = list.size();
        if (k < 3) continue;
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t c = static_cast<std::size_t>(first[f]) + j;
            face_of[c] = static_cast<std::int32_t>(f);
            // Edges run between points, not records, so faces that name different copies at one
            // position still count as neighbours.
            a[c] = shadow[list[j]];
            b[c] = shadow[list[j + 1 < k ? j + 1 : 0]];
        }
    }
    std::int32_t edge_count = 0;
    const std::vector<std::int32_t> edge =
        number_pairs(a.data(), b.data(), corners, mesh.vertices.size(), &edge_count);
    auto next = [&](std::size_t c) {
        const std::size_t f = static_cast<std::size_t>(face_of[c]);
        return c + 1 < static_cast<std::size_t>(first[f + 1]) ? c + 1
                                                              : static_cast<std::size_t>(first[f]);
    };

    // The two corners along each edge of exactly two faces.
    std::vector<std::int32_t> along(2 * static_cast<std::size_t>(edge_count), -1);
    std::vector<std::int32_t> uses(static_cast<std::size_t>(edge_count), 0);
    for (std::size_t c = 0; c < corners; ++c) {
        // An edge whose ends are the same point has no direction to match corners by, so its use
        // count stays 0 and it joins nothing.
        if (a[c] == b[c]) continue;
        const std::int32_t e = edge[c];
        // Only two corners are stored, but the count goes on, so that an edge of three or more
        // faces can be told apart and is left sharp, like a border edge with one.
        if (uses[e] < 2) along[2 * e + uses[e]] = static_cast<std::int32_t>(c);
        ++uses[e];
    }
    std::vector<std::int32_t> parent(corners);
    std::iota(parent.begin(), parent.end(), 0);
    auto join = [&](std::size_t x, std::size_t y) {
        const std::int32_t rx = root_of(parent, static_cast<std::int32_t>(x));
        const std::int32_t ry = root_of(parent, static_cast<std::int32_t>(y));
        // The smaller root wins, so a fan is named by its lowest corner.
        if (rx != ry) parent[std::max(rx, ry)] = std::min(rx, ry);
    };
    const double limit = std::cos(crease_degrees * 3.14159265358979323846 / 180.0);
    for (std::size_t e = 0; e < uses.size(); ++e) {
        if (uses[e] != 2) continue;
        const auto c = static_cast<std::size_t>(along[2 * e]);
        const auto d = static_cast<std::size_t>(along[2 * e + 1]);
        const Vector3f& n = mesh.faces[face_of[c]].normal;
        const Vector3f& m = mesh.faces[face_of[d]].normal;
        const double cosine = double(n.x) * m.x + double(n.y) * m.y + double(n.z) * m.z;
        // At a crease of 30 degrees the limit is about 0.866: unit normals 20 degrees apart give
        // 0.940 and join, while 45 degrees gives 0.707 and stays sharp. The negated test also
        // leaves NaN normals unjoined.
        if (!(cosine >= limit - 1e-12)) continue;
        if (a[c] == a[d]) {  // both run the same way
            join(c, d);
            join(next(c), next(d));
        } else {
            // Neighbours wound alike run along their edge in opposite directions, so the corner at
            // the start of one lies at the end of the other. Corners are joined only where they
            // stand at the same point.
            join(c, next(d));
            join(next(c), d);
        }
    }

    // Each fan's normal, and a record for every fan beyond the first that
    // names a record.
    std::vector<Vector3f> sum(corners);
    for (std::size_t c = 0; c < corners; ++c) {
        parent[c] = root_of(parent, static_cast<std::int32_t>(c));  // now each corner's fan
        sum[parent[c]] += mesh.faces[face_of[c]].normal;
    }
    const std::size_t nv = mesh.vertices.size();
    // The first fan to name a record keeps it as owner; each further fan gets one copy, however
    // many of its faces name it. A cube with 8 records and a 30 degree crease has three fans at
    // each, so 16 copies are made, 24 records in all.
    std::vector<std::int32_t> owner(nv, -1), source;
    std::unordered_map<std::uint64_t, std::int32_t> copies;
    // Renaming waits until the scan is done and the vertex limit is checked, so a throw there
    // leaves the face indices and the record count alone, though the normals have already been
    // recomputed.
    std::vector<std::pair<std::size_t, std::int32_t>> renamed;  // corner, new record
    for (std::size_t f = 0; f < nf; ++f) {
        const std::size_t k = mesh.faces[f].indices.size();
        if (k < 3) continue;
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t c = static_cast<std::size_t>(first[f]) + j;
            const std::int32_t fan = parent[c];
            const int r = mesh.faces[f].indices[j];
            if (owner[r] < 0) owner[r] = fan;
            if (owner[r] == fan) continue;
            const std::uint64_t key = (std::uint64_t(std::uint32_t(r)) << 32) | std::uint32_t(fan);
            auto [it, fresh] = copies.emplace(key, static_cast<std::int32_t>(nv + source.size()));
            if (fresh) source.push_back(r);
            renamed.emplace_back(c, it->second);
        }
    }
    if (nv + source.size() > static_cast<std::size_t>(Mesh::max_count))
        throw std::length_error("smooth_normals: splitting would pass the vertex limit");
    // Reserving the room first keeps the vertices from moving while one of them is being passed to
    // the append.
    mesh.vertices.reserve(nv + source.size());
    // The order of source must be kept, because the new record numbers were handed out as nv plus
    // the place in it.
    for (std::int32_t r : source) mesh.append_vertex(mesh.vertices[r]);
    // Records that no face of three or more corners names keep -1 here, and so the normal from the
    // first calculation.
    std::vector<std::int32_t> fan_of(mesh.vertices.size(), -1);
    for (std::size_t r = 0; r < nv; ++r) fan_of[r] = owner[r];
    for (const auto& [c, record] : renamed) {
        const std::size_t f = static_cast<std::size_t>(face_of[c]);
        mesh.faces[f].indices[c - static_cast<std::size_t>(first[f])] = record;
        fan_of[record] = parent[c];
    }
    for (std::size_t r = 0; r < mesh.vertices.size(); ++r) {
        if (fan_of[r] >= 0) mesh.vertices[r].normal = normalised(sum[fan_of[r]]);
    }
    return source;
}

}  // namespace Quarvel::Core
