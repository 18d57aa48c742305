/*
 * Writes a successful answer as compact JSON text, sorted or in key order as stored; any exception
 * the writer throws becomes the error text.
 */
#include "bridge/answer.hpp"

namespace sorvane::bridge {

util::Result<std::string, std::string> Answer::encode() const {
  try {
    if (const auto* sorted = std::get_if<util::Json>(&form_)) return util::Ok(sorted->dump());
    if (const auto* ordered = std::get_if<util::OrderedJson>(&form_)) return util::Ok(ordered->dump());
  } catch (const std::exception& e) {
    return util::Err(std::string(e.what()));
  }
  return util::Err(std::string("an error answer has no JSON text"));
}

}  // namespace sorvane::bridge
