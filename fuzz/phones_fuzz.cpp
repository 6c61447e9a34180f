// phones.json, the paired phones the app reads at start (all or nothing). Arbitrary bytes are
// decoded as the app decodes the file; what decodes must encode again and decode to the same list.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "link/json_rules.hpp"
#include "receiver/link_receiver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Phones = std::vector<quen::LinkPairedPhone>;
  Phones phones;
  try {
    phones = quen::json::decode<Phones>(quen::ByteView(data, size));
  } catch (const quen::JsonDecodeError&) {
    return 0;
  }
  quen::Bytes again = quen::json::encode(phones);
  if (!(quen::json::decode<Phones>(again) == phones)) std::abort();
  return 0;
}
