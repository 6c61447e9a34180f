/*
 * Builds an error's text once, in the constructor, so that what() can return a pointer that stays
 * valid as long as the error does. describeError() turns other exceptions into one line too.
 */
#include "link/link_error.hpp"

namespace quen {
namespace {

const char* kindName(LinkError::Kind kind) {
  switch (kind) {
    case LinkError::Kind::refused: return "refused";
    case LinkError::Kind::protocolError: return "protocolError";
    case LinkError::Kind::closed: return "closed";
    case LinkError::Kind::timedOut: return "timedOut";
    case LinkError::Kind::notTrusted: return "notTrusted";
  }
  return "unknown";
}

}  // namespace

LinkError::LinkError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {
  text_ = kindName(kind_);
  // The reason is quoted as it is, without escaping; closed with no reason gives just closed.
  if (kind_ == Kind::refused || kind_ == Kind::protocolError) text_ += "(\"" + reason_ + "\")";
}

std::string LinkError::text() const { return text_; }

std::string describeError(const std::exception& error) {
  if (auto* link = dynamic_cast<const LinkError*>(&error)) return link->text();
  return error.what();
}

std::string describeError(std::exception_ptr error) {
  // Rethrowing a null exception_ptr is not allowed, so it is answered first.
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describeError(e);
  } catch (...) {
    // Something thrown that is not a std::exception has no text to show.
    return "unknown error";
  }
}

}  // namespace quen
