// The still frame of a video thumbnail, through FFmpeg: the frame at 0.5 s, turned upright by the
// stream's display matrix and scaled to fit the requested box.
//
// FFmpeg reads only through the descriptor it is given (a custom AVIOContext), opens no protocol and
// no other file (its io_open refuses every name, which is how manifests, playlists and external
// references would reach further), and demuxes only the QuickTime/MP4 family that phones record.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include "thumbnailer/decoder.hpp"

namespace quen::thumbnailer {

namespace {

constexpr const char* allowedFormats = "mov,mp4,m4a,3gp,3g2,mj2";
// What phones and cameras record into those containers.
constexpr const char* allowedCodecs = "h264,hevc,mpeg4,mjpeg,prores,av1,vp9,mpeg2video,h263";

struct Reader {
  int fd = -1;
  std::int64_t size = 0;
  std::int64_t position = 0;
  std::chrono::steady_clock::time_point deadline;
};

int readPacket(void* opaque, std::uint8_t* buffer, int size) {
  auto* reader = static_cast<Reader*>(opaque);
  for (;;) {
    const ssize_t n = ::pread(reader->fd, buffer, static_cast<std::size_t>(size), reader->position);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    reader->position += n;
    return static_cast<int>(n);
  }
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence) {
  auto* reader = static_cast<Reader*>(opaque);
  if (whence & AVSEEK_SIZE) return reader->size;
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = reader->position; break;
    case SEEK_END: base = reader->size; break;
    default: return AVERROR(EINVAL);
  }
  if (offset > INT64_MAX - base || base + offset < 0) return AVERROR(EINVAL);
  reader->position = base + offset;
  return reader->position;
}

// Every name FFmpeg would open beside the input (a manifest's segments, a playlist's entries, a
// QuickTime reference) is refused.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

int interrupted(void* opaque) {
  return std::chrono::steady_clock::now() >= static_cast<Reader*>(opaque)->deadline ? 1 : 0;
}

struct IoFreer {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ScalerFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct DictionaryFreer {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

// Clockwise quarter turns that make the picture upright, from the stream's display matrix.
int quarterTurns(const AVStream* stream) {
  const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!matrix) return 0;
  // av_display_rotation_get gives the counter-clockwise angle; the picture is shown turned
  // clockwise by its negative.
  double theta = -std::round(av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix)));
  if (std::isnan(theta)) return 0;
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  return static_cast<int>(std::lround(theta / 90)) % 4;
}

ThumbnailImage rotated(const ThumbnailImage& in, int turns) {
  if (turns == 0) return in;
  ThumbnailImage out;
  out.bands = in.bands;
  const bool swap = turns % 2 == 1;
  out.width = swap ? in.height : in.width;
  out.height = swap ? in.width : in.height;
  out.pixels.resize(in.pixels.size());
  const int b = in.bands;
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      int nx, ny;
      switch (turns) {
        case 1:  // clockwise
          nx = in.height - 1 - y;
          ny = x;
          break;
        case 2:
          nx = in.width - 1 - x;
          ny = in.height - 1 - y;
          break;
        default:  // counter-clockwise
          nx = y;
          ny = in.width - 1 - x;
          break;
      }
      const auto* src = &in.pixels[(static_cast<std::size_t>(y) * in.width + x) * b];
      auto* dst = &out.pixels[(static_cast<std::size_t>(ny) * out.width + nx) * b];
      std::copy(src, src + b, dst);
    }
  }
  return out;
}

std::optional<ThumbnailImage> toImage(const AVFrame* frame, AVRational sampleAspect, int turns, int maxPixels) {
  if (frame->width < 1 || frame->height < 1 || frame->format < 0) return std::nullopt;
  // The size the picture is shown at: pixel aspect applied, then turned.
  double shownWidth = frame->width;
  if (sampleAspect.num > 0 && sampleAspect.den > 0) shownWidth *= av_q2d(sampleAspect);
  double shownHeight = frame->height;
  const bool swap = turns % 2 == 1;
  const double boxWidth = swap ? shownHeight : shownWidth;
  const double boxHeight = swap ? shownWidth : shownHeight;
  const double scale = std::min({1.0, maxPixels / boxWidth, maxPixels / boxHeight});
  const int width = std::clamp(static_cast<int>(std::lround(shownWidth * scale)), 1, maxPixels);
  const int height = std::clamp(static_cast<int>(std::lround(shownHeight * scale)), 1, maxPixels);

  std::unique_ptr<SwsContext, ScalerFreer> scaler(
      sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width, height,
                     AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr));
  if (!scaler) return std::nullopt;
  ThumbnailImage image;
  image.width = width;
  image.height = height;
  image.bands = 3;
  image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  std::uint8_t* planes[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
  int strides[4] = {width * 3, 0, 0, 0};
  if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) != height)
    return std::nullopt;
  return rotated(image, turns);
}

}  // namespace

std::optional<ThumbnailImage> videoFrame(int fd, int maxPixels, std::chrono::steady_clock::time_point deadline) {
  if (maxPixels < 1) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Reader reader{fd, static_cast<std::int64_t>(st.st_size), 0, deadline};

  constexpr int bufferSize = 64 * 1024;
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(bufferSize));
  if (!buffer) return std::nullopt;
  std::unique_ptr<AVIOContext, IoFreer> io(avio_alloc_context(buffer, bufferSize, 0, &reader, readPacket, nullptr, seekTo));
  if (!io) {
    av_free(buffer);
    return std::nullopt;
  }

  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return std::nullopt;
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = refuseOpen;
  raw->interrupt_callback.callback = interrupted;
  raw->interrupt_callback.opaque = &reader;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", allowedFormats, 0);
  av_dict_set(&options, "codec_whitelist", allowedCodecs, 0);
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  std::unique_ptr<AVDictionary, DictionaryFreer> holdOptions(options);
  // The QuickTime/MP4 demuxer itself: nothing is probed.
  const AVInputFormat* quicktime = av_find_input_format("mov");
  if (!quicktime) {
    avformat_free_context(raw);
    return std::nullopt;
  }
  AVDictionary* given = holdOptions.release();
  const int opened = avformat_open_input(&raw, nullptr, quicktime, &given);  // frees raw on failure
  holdOptions.reset(given);
  if (opened < 0) return std::nullopt;
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return std::nullopt;

  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || !codec) return std::nullopt;
  AVStream* stream = format->streams[index];
  if (stream->codecpar->width < 1 || stream->codecpar->height < 1 ||
      static_cast<std::uint64_t>(stream->codecpar->width) * static_cast<std::uint64_t>(stream->codecpar->height) >
          maxSourcePixels)
    return std::nullopt;
  std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) return std::nullopt;
  // Slice threads only (frame threads would hold back the first frames), and few of them: the
  // helper's address space is limited.
  decoder->thread_type = FF_THREAD_SLICE;
  decoder->thread_count = 2;
  AVDictionary* codecOptions = nullptr;
  av_dict_set(&codecOptions, "codec_whitelist", allowedCodecs, 0);
  const int codecOpened = avcodec_open2(decoder.get(), codec, &codecOptions);
  av_dict_free(&codecOptions);
  if (codecOpened < 0) return std::nullopt;

  const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  const std::int64_t wanted = start + av_rescale_q(500'000, AV_TIME_BASE_Q, stream->time_base);
  if (wanted > start) av_seek_frame(format.get(), index, wanted, AVSEEK_FLAG_BACKWARD);  // failure: decode from the start

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  std::unique_ptr<AVFrame, FrameFreer> best(av_frame_alloc());
  if (!packet || !frame || !best) return std::nullopt;
  bool haveFrame = false;
  bool reached = false;

  // Takes every decoded frame until one is at or after 0.5 s; keeps the latest.
  auto drain = [&]() {
    while (!reached && avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      av_frame_unref(best.get());
      av_frame_move_ref(best.get(), frame.get());
      haveFrame = true;
      const std::int64_t when = best->best_effort_timestamp;
      if (when == AV_NOPTS_VALUE || when >= wanted) reached = true;
    }
  };
  while (!reached && !interrupted(&reader)) {
    const int status = av_read_frame(format.get(), packet.get());
    if (status < 0) {
      if (status == AVERROR_EXIT) return std::nullopt;
      avcodec_send_packet(decoder.get(), nullptr);  // end of file: flush the decoder
      drain();
      break;
    }
    if (packet->stream_index == index) {
      avcodec_send_packet(decoder.get(), packet.get());
      drain();
    }
    av_packet_unref(packet.get());
  }
  if (!haveFrame || interrupted(&reader)) return std::nullopt;
  AVRational aspect = av_guess_sample_aspect_ratio(format.get(), stream, best.get());
  return toImage(best.get(), aspect, quarterTurns(stream), maxPixels);
}

bool prepareVideoDecoders() {
  av_log_set_level(AV_LOG_QUIET);
  // Everything FFmpeg needs is linked in; looking the pieces up once builds its tables.
  (void)av_find_input_format("mov");
  for (const char* name : {"h264", "hevc", "mpeg4", "mjpeg", "prores"}) (void)avcodec_find_decoder_by_name(name);
  return true;
}

}  // namespace quen::thumbnailer
