#pragma once
// The link layer's error value. Its text form is what the user sees in problem reports:
// protocolError("frame too big"), refused("diskFull"), closed, timedOut, notTrusted.
#include <exception>
#include <string>

namespace quen {

class LinkError : public std::exception {
 public:
  enum class Kind { refused, protocolError, closed, timedOut, notTrusted };

  static LinkError refused(std::string reason) { return {Kind::refused, std::move(reason)}; }
  static LinkError protocolError(std::string reason) { return {Kind::protocolError, std::move(reason)}; }
  static LinkError closed() { return {Kind::closed, {}}; }
  static LinkError timedOut() { return {Kind::timedOut, {}}; }
  static LinkError notTrusted() { return {Kind::notTrusted, {}}; }

  Kind kind() const noexcept { return kind_; }
  // The reason of refused and protocolError; empty for the other kinds.
  const std::string& reason() const noexcept { return reason_; }
  // The text form, for example protocolError("bad offer").
  std::string text() const;
  const char* what() const noexcept override { return text_.c_str(); }

  bool operator==(const LinkError& other) const noexcept {
    return kind_ == other.kind_ && reason_ == other.reason_;
  }

 private:
  LinkError(Kind kind, std::string reason);
  Kind kind_;
  std::string reason_;
  std::string text_;
};

// One-line description of any error for problem reports: the text form of a LinkError,
// what() of any other exception.
std::string describeError(const std::exception& error);
std::string describeError(std::exception_ptr error);

}  // namespace quen
