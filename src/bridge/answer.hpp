// The one answer of a command body and how it is written for the page. Answers are compact JSON:
// a record keeps its declared key order (`record`), a value received from a server and passed on
// unchanged keeps sorted object keys (`value`), and a failure is a plain text that rejects the
// page's call. Writing is strict: text that is not valid UTF-8 fails the command with the
// writer's message instead of being altered. Any thread.
#pragma once

#include <string>
#include <variant>

#include "util/json.hpp"
#include "util/result.hpp"

namespace sorvane::bridge {

class Answer {
 public:
  // A plain value (null, boolean, number, text, list) or passthrough JSON, keys sorted.
  static Answer value(util::Json v) { return Answer(Form(std::move(v))); }
  // A record: the object keeps the order in which its keys were set.
  static Answer record(util::OrderedJson v) { return Answer(Form(std::move(v))); }
  static Answer null() { return value(nullptr); }
  // The body failed: the page's call is rejected with exactly this text.
  static Answer error(std::string text) { return Answer(Form(Failure{std::move(text)})); }

  bool is_error() const { return std::holds_alternative<Failure>(form_); }
  const std::string& error_text() const { return std::get<Failure>(form_).text; }

  // The compact JSON text of a successful answer, or the writer's message when it cannot be
  // written. Not for an error answer.
  util::Result<std::string, std::string> encode() const;

 private:
  struct Failure {
    std::string text;
  };
  using Form = std::variant<util::Json, util::OrderedJson, Failure>;
  explicit Answer(Form form) : form_(std::move(form)) {}
  Form form_;
};

}  // namespace sorvane::bridge
