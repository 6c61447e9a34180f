// The still frame of a video thumbnail, through FFmpeg: the frame at 0.5 s, turned upright by the
// stream's display matrix and scaled to fit the requested box. Decoding runs on its own thread;
// the caller waits for it at most the given time and then gives up, and the decoder notices
// through FFmpeg's interrupt callback and stops.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "storage/thumbnails.hpp"

namespace quen {

namespace fs = std::filesystem;

namespace {

// Shared by the waiting caller and the detached decoder thread, each holding a shared_ptr, so it
// lives until the later of them is finished. `lock` guards `done` and `result`. `abandoned` is
// atomic because the decoder reads it without the lock, and `deadline` is set before the thread
// starts and not changed afterwards.
struct FrameJob {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::optional<ThumbnailImage> result;
  std::atomic<bool> abandoned{false};
  std::chrono::steady_clock::time_point deadline;
};

// FFmpeg calls this during blocking reads and aborts them on a nonzero result; the decode loop
// also asks it between packets. The deadline alone is enough to stop, even before the caller has
// set `abandoned`.
int interrupted(void* opaque) {
  auto* job = static_cast<FrameJob*>(opaque);
  return job->abandoned.load() || std::chrono::steady_clock::now() >= job->deadline ? 1 : 0;
}

// avformat_close_input wants the address of the pointer so that it can null it; here that is only
// the deleter's own copy.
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

// Clockwise quarter turns that make the picture upright, from the stream's display matrix.
int quarterTurns(const AVStream* stream) {
  const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!matrix) return 0;
  // av_display_rotation_get gives the counter-clockwise angle; the picture is shown turned
  // clockwise by its negative.
  double theta = -std::round(av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix)));
  // FFmpeg reports NaN for a matrix from which no angle can be taken; the picture is then left
  // unturned.
  if (std::isnan(theta)) return 0;
  // Brings the angle into 0 to 359: -90 gives floor(-0.2475) = -1 and so 270, which is three
  // turns.
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  // Other angles go to the nearest quarter; 359 / 90 rounds to 4, which the remainder turns back
  // into 0.
  return static_cast<int>(std::lround(theta / 90)) % 4;
}

// Expects tightly packed rows and `turns` from 0 to 3. In a picture 3 wide and 2 high, one turn
// moves the top left pixel (0, 0) to (1, 0), the top right of the new 2 by 3 picture; three turns
// move it to (0, 2), the bottom left.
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

// Scales first and turns afterwards, so `width` and `height` are those before the turn. A frame of
// 1440x1080 with 4:3 pixels is shown as 1920x1080; for 256 pixels the scale is 256 / 1920, giving
// 256x144, and a quarter turn makes that 144x256.
std::optional<ThumbnailImage> toImage(const AVFrame* frame, AVRational sampleAspect, int turns, int maxPixels) {
  if (frame->width < 1 || frame->height < 1 || frame->format < 0) return std::nullopt;
  // The size the picture is shown at: pixel aspect applied, then turned.
  double shownWidth = frame->width;
  if (sampleAspect.num > 0 && sampleAspect.den > 0) shownWidth *= av_q2d(sampleAspect);
  double shownHeight = frame->height;
  const bool swap = turns % 2 == 1;
  const double boxWidth = swap ? shownHeight : shownWidth;
  const double boxHeight = swap ? shownWidth : shownHeight;
  // The 1.0 keeps small videos from being enlarged.
  const double scale = std::min({1.0, maxPixels / boxWidth, maxPixels / boxHeight});
  // A very flat picture could round to zero: 4000x2 scaled to 256 would have a height of 0.128, so
  // at least 1 is kept.
  const int width = std::max(1, static_cast<int>(std::lround(shownWidth * scale)));
  const int height = std::max(1, static_cast<int>(std::lround(shownHeight * scale)));

  std::unique_ptr<SwsContext, ScalerFreer> scaler(
      sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width, height,
                     AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr));
  if (!scaler) return std::nullopt;
  ThumbnailImage image;
  image.width = width;
  image.height = height;
  image.bands = 3;
  image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  // RGB24 is a packed format, so only the first plane is used. The stride has no padding, which
  // the index arithmetic in rotated relies on.
  std::uint8_t* planes[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
  int strides[4] = {width * 3, 0, 0, 0};
  if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) != height)
    return std::nullopt;
  return rotated(image, turns);
}

// Runs on the decoder thread and gives no picture on any failure. `job` is used only for the
// interrupt check; handing over the result is left to the thread function.
std::optional<ThumbnailImage> extractFrame(const fs::path& file, int maxPixels, FrameJob& job) {
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return std::nullopt;
  // The context is allocated by hand so that the callback is in place before avformat_open_input,
  // which can already block on reading.
  raw->interrupt_callback.callback = interrupted;
  raw->interrupt_callback.opaque = &job;
  if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return std::nullopt;  // frees raw
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return std::nullopt;

  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || !codec) return std::nullopt;
  AVStream* stream = format->streams[index];
  std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) return std::nullopt;
  // Slice threads only: frame threads would hold back the first frames.
  decoder->thread_type = FF_THREAD_SLICE;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return std::nullopt;

  const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  // With a time base of 1/90000, 0.5 s is 45000 ticks; a stream starting at 9000 gives 54000.
  const std::int64_t wanted = start + av_rescale_q(500'000, AV_TIME_BASE_Q, stream->time_base);
  // Seeking backward lands on a key frame at or before the target, since decoding can't begin in
  // between; drain passes over the frames up to it.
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
      // av_frame_move_ref overwrites its destination without releasing it, so the previous frame
      // must be let go first.
      av_frame_unref(best.get());
      av_frame_move_ref(best.get(), frame.get());
      haveFrame = true;
      const std::int64_t when = best->best_effort_timestamp;
      // A frame without a timestamp can't be compared with the target and is accepted at once.
      if (when == AV_NOPTS_VALUE || when >= wanted) reached = true;
    }
  };
  while (!reached && !interrupted(&job)) {
    const int status = av_read_frame(format.get(), packet.get());
    if (status < 0) {
      // AVERROR_EXIT comes from the interrupt callback. Every other read error is treated like the
      // end of the file, so a truncated video or one shorter than 0.5 s still yields its last
      // decoded frame.
      if (status == AVERROR_EXIT) return std::nullopt;
      avcodec_send_packet(decoder.get(), nullptr);  // end of file: flush the decoder
      drain();
      break;
    }
    if (packet->stream_index == index) {
      // The status is ignored: a packet the decoder rejects is passed over and reading goes on.
      avcodec_send_packet(decoder.get(), packet.get());
      drain();
    }
    // Needed for packets of other streams too, as each successful read hands over a new reference.
    av_packet_unref(packet.get());
  }
  // Past the deadline the caller has given up, so scaling would be wasted work.
  if (!haveFrame || interrupted(&job)) return std::nullopt;
  AVRational aspect = av_guess_sample_aspect_ratio(format.get(), stream, best.get());
  return toImage(best.get(), aspect, quarterTurns(stream), maxPixels);
}

}  // namespace

std::optional<ThumbnailImage> videoFrame(const fs::path& file, int maxPixels, std::chrono::milliseconds limit) {
  if (maxPixels < 1) return std::nullopt;
  static std::once_flag quiet;
  // The log level is global to FFmpeg, so this silences its other uses in the process too.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  auto job = std::make_shared<FrameJob>();
  job->deadline = std::chrono::steady_clock::now() + limit;
  try {
    // Everything is captured by value because the detached thread can outlive this call, and with
    // it the caller's `file`.
    std::thread([job, file, maxPixels] {
      auto image = extractFrame(file, maxPixels, *job);
      // Taken only after decoding; holding it during extractFrame would keep the caller from
      // waking at its deadline.
      std::lock_guard hold(job->lock);
      job->result = std::move(image);
      job->done = true;
      job->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock hold(job->lock);
  // The predicate covers a thread that finished before the wait began, as well as spurious
  // wake-ups.
  if (!job->finished.wait_until(hold, job->deadline, [&] { return job->done; })) {
    job->abandoned = true;  // a frame that arrives later is dropped
    return std::nullopt;
  }
  // `done` was seen under the lock, so the thread no longer writes `result`; it is empty when
  // decoding failed.
  return std::move(job->result);
}

}  // namespace quen
