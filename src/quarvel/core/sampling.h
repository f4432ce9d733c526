#pragma once
// Sample elimination for Poisson-disk sampling: of candidate points taken in
// a random order, keep each one that no kept point lies within a radius of.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quarvel::Core {

// The numbers of the candidates kept, in the order given: `count` points of 3
// finite doubles each, tried in turn, each kept when no point kept before it
// lies closer than `radius` (> 0).  Uses a grid of cells `radius` wide, so a
// point is compared only with the kept points of the 27 cells around it.
std::vector<std::int64_t> eliminate_within(const double* points, std::size_t count, double radius);

}  // namespace Quarvel::Core
