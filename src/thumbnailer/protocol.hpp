#pragma once
// What the app and the thumbnail helper say to each other over their socket pair.
//
// The app sends a Request with the opened file attached (SCM_RIGHTS, exactly one descriptor);
// the helper answers with a Reply, followed by `length` bytes of JPEG when `status` is `made`.
// One request at a time; the helper serves requests until the app closes its end.
#include <cstdint>

namespace quen::thumbnailer {

inline constexpr std::uint32_t protocolMagic = 0x51544831;  // "QTH1"

enum class MediaKind : std::uint32_t { image = 1, video = 2 };

enum class ReplyStatus : std::uint32_t { made = 0, none = 1 };

struct Request {
  std::uint32_t magic = protocolMagic;
  MediaKind kind = MediaKind::image;
  std::int32_t maxPixels = 0;
  // How long the helper may work on it; the app kills the helper when it is still busy then.
  std::uint32_t limitMilliseconds = 0;
};

struct Reply {
  std::uint32_t magic = protocolMagic;
  ReplyStatus status = ReplyStatus::none;
  std::uint32_t length = 0;
  std::uint32_t reserved = 0;
};

// A thumbnail of at most 320 x 320 pixels is a few tens of KiB; anything longer is refused.
inline constexpr std::uint32_t maxReplyBytes = 8u << 20;

// The descriptor the helper finds its end of the socket pair on.
inline constexpr int helperSocketFd = 3;

}  // namespace quen::thumbnailer
