// A backup's speed while another phone browses: a phone backs up 48 files of 16 MiB over loopback
// alone, and in turns while a second phone asks in a loop for the thumbnails of 60 huge pictures
// (48-megapixel JPEGs and 81-megapixel PNGs, the cache emptied before every request). Aim: with the
// browsing phone, at least 0.9 times the speed alone (medians of 3 and 4 runs). Thumbnails are made by the sandboxed helpers on their own threads, never on the
// pool that writes and hashes the backup.
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_desktop.hpp"
#include "bench_support.hpp"
#include "link/crypto.hpp"
#include "phone/phone_client.hpp"
#include "receiver/link_receiver.hpp"
#include "storage/backup_writer.hpp"
#include "thumbnailer/thumbnailer_pool.hpp"

using namespace quen;
namespace fs = std::filesystem;

namespace {

constexpr int fileCount = 48;
constexpr std::size_t fileSize = 16u * 1024 * 1024;
constexpr double aim = 0.9;

void writeRandomFile(const fs::path& file, std::size_t size) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot write " + file.string());
  Bytes piece(1024 * 1024);
  for (std::size_t done = 0; done < size; done += piece.size()) {
    secureRandom(piece);
    if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) throw std::runtime_error("short write");
  }
  if (std::fclose(out) != 0) throw std::runtime_error("cannot close " + file.string());
}

// A photo-like picture (smooth waves with grain) saved to `file` in the format its name says.
bool makePicture(const fs::path& file, int width, int height, bool grain) {
  VipsImage *waves = nullptr, *scaled = nullptr, *noise = nullptr, *mixed = nullptr, *joined = nullptr,
            *picture = nullptr;
  bool ok = vips_sines(&waves, width, height, "hfreq", 3.0, "vfreq", 2.0, nullptr) == 0 &&
            vips_linear1(waves, &scaled, 90.0, 128.0, nullptr) == 0;
  if (ok && grain) {
    ok = vips_gaussnoise(&noise, width, height, "mean", 0.0, "sigma", 12.0, nullptr) == 0 &&
         vips_add(scaled, noise, &mixed, nullptr) == 0;
  } else if (ok) {
    mixed = scaled;
    g_object_ref(mixed);
  }
  if (ok) {
    VipsImage* bands[3] = {mixed, scaled, mixed};
    ok = vips_bandjoin(bands, &joined, 3, nullptr) == 0 && vips_cast(joined, &picture, VIPS_FORMAT_UCHAR, nullptr) == 0 &&
         vips_image_write_to_file(picture, file.c_str(), nullptr) == 0;
  }
  for (VipsImage* image : {waves, scaled, noise, mixed, joined, picture})
    if (image) g_object_unref(image);
  vips_error_clear();
  return ok;
}

phone::PhoneState pairedPhone(LinkReceiver& receiver, const std::string& name) {
  std::string address = "127.0.0.1:" + std::to_string(receiver.port().value_or(0));
  phone::PhoneState state = phone::PhoneState::create(name);
  auto pairing = phone::PhoneClient::pair(state, receiver.beginPairing({address}));
  state.home = pairing->home();
  return state;
}

// One phone of its own backs up every file; the seconds it took.
double backUp(LinkReceiver& receiver, const std::string& name, const std::vector<phone::OfferItem>& items) {
  auto client = phone::PhoneClient::connect(pairedPhone(receiver, name));
  std::exception_ptr failure;
  const auto start = std::chrono::steady_clock::now();
  client->offerAll(items, [&](std::size_t, const phone::OfferResult* r, std::exception_ptr e) {
    if (!failure && !r) failure = e;
    if (!failure && r && r->had) failure = std::make_exception_ptr(std::runtime_error("a new file was already there"));
  });
  const double seconds = bench::secondsSince(start);
  if (failure) std::rethrow_exception(failure);
  client->bye();
  return seconds;
}

}  // namespace

int main() {
  if (VIPS_INIT("bench_backup_with_thumbs") != 0) return 1;
  thumbnailer::useHelperProgram(POMSY_THUMBNAILER_PROGRAM);
  bench::WorkFolder work("thumbs-load");
  const fs::path source = work.path() / "phone", backup = work.path() / "backup";
  fs::create_directories(source);
  fs::create_directories(backup);
  std::vector<phone::OfferItem> items;
  for (int i = 0; i < fileCount; ++i) {
    items.push_back({source / ("IMG_" + std::to_string(1000 + i) + ".MOV"), {}});
    writeRandomFile(items.back().file, fileSize);
  }
  const std::uint64_t total = static_cast<std::uint64_t>(fileCount) * fileSize;

  bench::BenchDesktop desktop(backup);
  auto& receiver = *desktop.receiver;
  receiver.start(std::nullopt);

  // The browsing phone's own device folder holds the huge pictures.
  auto browser = phone::PhoneClient::connect(pairedPhone(receiver, "Browsing phone"));
  const BackupWriter browsed(backup, "Browsing phone");
  fs::create_directories(browsed.deviceFolder);
  const fs::path jpeg = browsed.deviceFolder / "IMG_0001.JPG", png = browsed.deviceFolder / "IMG_0002.PNG";
  if (!makePicture(jpeg, 8000, 6000, true) || !makePicture(png, 9000, 9000, false)) {
    std::printf("error: could not make the pictures\n");
    return 1;
  }
  std::vector<LinkFileRef> refs;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "huge/" + std::to_string(i) + (i % 2 ? ".PNG" : ".JPG");
    fs::create_directories(browsed.deviceFolder / "huge");
    fs::create_hard_link(i % 2 ? png : jpeg, browsed.deviceFolder / name);
    refs.push_back({name, 0, {}});
  }
  const auto first = browser->thumbs(refs);
  std::size_t made = 0;
  for (const auto& t : first) made += t ? 1 : 0;
  std::printf("browsing phone: %zu of 60 thumbnails made (48-megapixel JPEG %.1f MB, 81-megapixel PNG %.1f MB)\n", made,
              static_cast<double>(fs::file_size(jpeg)) / 1e6, static_cast<double>(fs::file_size(png)) / 1e6);

  // Runs alone and with the browsing phone take turns (alone first and last), each by a new phone
  // into its own device folder, removed afterwards: the medians compare.
  std::atomic<bool> browsing{false}, ending{false};
  std::atomic<int> requests{0};
  std::thread loop([&] {
    while (!ending) {
      if (!browsing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::error_code ignored;
      fs::remove_all(browsed.deviceFolder / ".quen" / "thumbs", ignored);
      (void)browser->thumbs(refs);
      ++requests;
    }
  });
  std::vector<double> aloneRuns, loadedRuns;
  for (int run = 0; run < 7; ++run) {
    const bool load = run % 2 == 1;
    browsing = load;
    if (load) std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the helpers are at work
    const std::string name = "Backing phone " + std::to_string(run + 1);
    (load ? loadedRuns : aloneRuns).push_back(backUp(receiver, name, items));
    browsing = false;
    // The fingerprints of the run may still be being saved beside it: try again until it is gone.
    const auto folder = BackupWriter(backup, name).deviceFolder;
    std::error_code error;
    for (int attempt = 0; attempt < 50 && (fs::remove_all(folder, error), error); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ending = true;
  loop.join();
  const int requestsDuring = requests.load();
  browser->bye();
  receiver.shutdown();
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double alone = median(aloneRuns), loaded = median(loadedRuns);
  const double aloneRate = bench::mbPerSecond(total, alone);
  const double loadedRate = bench::mbPerSecond(total, loaded);
  std::printf("files                     %d x %zu MiB (%.0f MB) over loopback\n", fileCount, fileSize >> 20,
              static_cast<double>(total) / 1e6);
  std::printf("backup alone              %8.1f MB/s (median of %zu runs, %.2f s)\n", aloneRate, aloneRuns.size(), alone);
  std::printf("backup while browsing     %8.1f MB/s (median of %zu runs, %.2f s; %d thumbs requests of 60 answered)\n",
              loadedRate, loadedRuns.size(), loaded, requestsDuring);
  std::printf("while browsing / alone    %8.2f      (aim %.1f or more: %s)\n", loadedRate / aloneRate, aim,
              loadedRate / aloneRate >= aim ? "met" : "MISSED");
  return 0;
}
