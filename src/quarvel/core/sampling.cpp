#include "quarvel/core/sampling.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Quarvel::Core {

namespace {

// Cell coordinates are clamped to 21 bits each so that three pack into one
// key; clamping only merges far cells, and a point's neighbours stay within
// one cell of it, so nothing within the radius is missed.
constexpr std::int64_t kCellLimit = (std::int64_t{1} << 20) - 1;

std::int64_t cell_of(double v, double inverse) {
    const double c = std::floor(v * inverse);
    if (!(c > -double(kCellLimit))) return -kCellLimit;
    if (!(c < double(kCellLimit))) return kCellLimit;
    return static_cast<std::int64_t>(c);
}

std::uint64_t key_of(std::int64_t x, std::int64_t y, std::int64_t z) {
    const auto bits = [](std::int64_t v) {
        return static_cast<std::uint64_t>(v + kCellLimit + 1) & 0x1fffffULL;
    };
    return bits(x) | (bits(y) << 21) | (bits(z) << 42);
}

// An open-addressing table from a cell's key to the newest kept point in it,
// grown to stay at most half full.
class Cells {
public:
    Cells() { resize(1024); }

    std::int64_t find(std::uint64_t key) const {
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            if (keys_[i] == key) return heads_[i];
            if (keys_[i] == kEmpty) return -1;
        }
    }

    // The head of the cell's chain, made -1 when the cell is new.
    std::int64_t& head(std::uint64_t key) {
        if (2 * (used_ + 1) > keys_.size()) resize(2 * keys_.size());
        std::size_t i = slot_of(key);
        while (keys_[i] != key && keys_[i] != kEmpty) i = (i + 1) & mask_;
        if (keys_[i] == kEmpty) {
            keys_[i] = key;
            heads_[i] = -1;
            ++used_;
        }
        return heads_[i];
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    std::size_t slot_of(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> shift_);
    }

    void resize(std::size_t size) {
        std::vector<std::uint64_t> keys(size, kEmpty);
        std::vector<std::int64_t> heads(size, -1);
        keys.swap(keys_);
        heads.swap(heads_);
        mask_ = size - 1;
        shift_ = 64;
        for (std::size_t s = size; s > 1; s >>= 1) --shift_;
        used_ = 0;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] != kEmpty) head(keys[i]) = heads[i];
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::int64_t> heads_;
    std::size_t mask_ = 0, used_ = 0;
    int shift_ = 64;
};

}  // namespace

std::vector<std::int64_t> eliminate_within(const double* points, std::size_t count, double radius) {
    std::vector<std::int64_t> kept;
    const double inverse = 1.0 / radius, r2 = radius * radius;
    // Each cell heads a chain of the kept points in it, linked through `next`.
    Cells cells;
    std::vector<std::int64_t> next;
    const auto near = [&](const double* q, std::int64_t o) {
        for (; o >= 0; o = next[std::size_t(o)]) {
            const double* p = points + 3 * kept[std::size_t(o)];
            const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
            if (dx * dx + dy * dy + dz * dz < r2) return true;
        }
        return false;
    };
    for (std::size_t c = 0; c < count; ++c) {
        const double* q = points + 3 * c;
        const std::int64_t x = cell_of(q[0], inverse), y = cell_of(q[1], inverse),
                           z = cell_of(q[2], inverse);
        // The point's own cell is the likeliest to hold a point too near.
        bool clear = !near(q, cells.find(key_of(x, y, z)));
        for (std::int64_t i = -1; i <= 1 && clear; ++i)
            for (std::int64_t j = -1; j <= 1 && clear; ++j)
                for (std::int64_t k = -1; k <= 1 && clear; ++k)
                    if ((i | j | k) != 0) clear = !near(q, cells.find(key_of(x + i, y + j, z + k)));
        if (!clear) continue;
        std::int64_t& head = cells.head(key_of(x, y, z));
        next.push_back(head);
        head = static_cast<std::int64_t>(kept.size());
        kept.push_back(static_cast<std::int64_t>(c));
    }
    return kept;
}

}  // namespace Quarvel::Core
