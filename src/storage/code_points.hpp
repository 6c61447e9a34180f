#pragma once
// UTF-8 text as Unicode code points and back, for the name rules (names.cpp, refused_names.cpp).
#include <unicode/umachine.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quen {

// Decodes UTF-8 into code points; an ill-formed sequence becomes U+FFFD.
std::vector<UChar32> decodeUtf8(std::string_view text);
// Encodes points[begin, end) (valid scalar values only) as UTF-8.
std::string encodeUtf8(const std::vector<UChar32>& points, std::size_t begin, std::size_t end);
inline std::string encodeUtf8(const std::vector<UChar32>& points) { return encodeUtf8(points, 0, points.size()); }

}  // namespace quen
