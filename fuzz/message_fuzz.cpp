// Decodes arbitrary bytes as each JSON record of the link. What decodes must encode again and
// decode to the same record; nothing may fail other than with the codec's own errors. A pairing
// payload is held to the same rule: its text may be any JSON a phone accepts (spaces, other key
// order, unknown keys), so the decoded codes are compared, never the texts.
#include <cstdint>
#include <cstdlib>

#include "link/client.hpp"
#include "link/message.hpp"
#include "link/pairing.hpp"

namespace {

template <class T>
void roundTrip(quen::ByteView input) {
  T record;
  try {
    record = quen::json::decode<T>(input);
  } catch (const quen::JsonDecodeError&) {
    return;
  }
  quen::Bytes again = quen::json::encode(record);  // JSON cannot carry a value that fails here
  if (!(quen::json::decode<T>(again) == record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quen::ByteView input(data, size);
  roundTrip<quen::LinkMessage>(input);
  roundTrip<quen::LinkCatalog>(input);
  roundTrip<quen::LinkPhoneInfo>(input);
  roundTrip<quen::LinkPairingCode>(input);
  roundTrip<quen::LinkPairedHome>(input);
  if (auto code = quen::parsePairingPayload(quen::asText(input))) {
    if (quen::parsePairingPayload(quen::pairingPayload(*code)) != code) std::abort();
  }
  return 0;
}
