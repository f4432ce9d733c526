#pragma once
// The part of glTF reading that touches binary buffers: copying an
// accessor's elements out of a buffer view, whatever their type, stride and
// alignment.  The JSON around it is read elsewhere.

#include <cstddef>
#include <cstdint>

#include "quarvel/core/exchange/mesh_data.h"

namespace Quarvel::Exchange {

// Reads `count` elements of `components` values each (1 to 16) from a glTF
// accessor into floats.  component_type is the glTF code (5120 byte, 5121
// ubyte, 5122 short, 5123 ushort, 5125 uint, 5126 float); `normalized`
// applies the glTF rules for normalised integers (ubyte c / 255, byte
// max(c / 127, -1), and the same for the 16-bit types; floats are taken as
// they are).  The elements start at byte_offset and follow each other every
// byte_stride bytes, 0 meaning tightly packed; nothing needs to be aligned.
// Throws FileError ("accessor N: ...") when the data would lie outside the
// buffer or the type is not one of these.
void gather_floats(const std::uint8_t* buffer, std::size_t buffer_size, std::size_t byte_offset,
                   std::size_t byte_stride, std::size_t count, int component_type, int components,
                   bool normalized, float* out, int accessor);

// The same for index data (ubyte, ushort or uint, one per element) into
// uint32.
void gather_indices(const std::uint8_t* buffer, std::size_t buffer_size, std::size_t byte_offset,
                    std::size_t byte_stride, std::size_t count, int component_type,
                    std::uint32_t* out, int accessor);

}  // namespace Quarvel::Exchange
