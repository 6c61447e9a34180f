#pragma once
// The lines a later start and the running app exchange over the instance socket
// (single_instance.hpp), each ended by a line feed:
//   "pomsy-ferrow/1 <request>"  the later start's one request (reopen, pair, update or version)
//   "> <text>"                  a line the later start prints
//   "= <status>"                the exit status the later start ends with; the last line
// Whatever comes over the socket is read as outside input: a line that does not parse is ignored
// (an answer) or refused (a request), and a text is made printable before it reaches a terminal.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quen {

// What a later start asks of the running app.
enum class InstanceRequest {
  reopen,  // a start with a display: bring the window to the front
  pair,    // a start with --pair: show a new pairing code
  update,  // a start with --update: check for updates now and install a newer version
  version,  // the swap of an update: which version runs here (one line, the version)
};

std::string_view requestName(InstanceRequest request);
std::optional<InstanceRequest> requestNamed(std::string_view name);

// The request as sent, without its line feed.
std::string requestLine(InstanceRequest request);
// A received request line (without its line feed); none when it is no request of this version.
std::optional<InstanceRequest> parseRequestLine(std::string_view line);

// One answer line, parsed: a text to print, or the end with the exit status.
struct AnswerText {
  std::string text;  // printable (printableText)
};
struct AnswerEnd {
  int status = 1;  // a status that is no number reads as 1
};
using Answer = std::variant<AnswerText, AnswerEnd>;
// None for a line that is neither (ignored).
std::optional<Answer> parseAnswerLine(std::string_view line);

// `text` without what could steer a terminal: control characters (C0, DEL, C1; a tab becomes a
// space) are dropped and bytes that are no valid UTF-8 become U+FFFD.
std::string printableText(std::string_view text);

}  // namespace quen
