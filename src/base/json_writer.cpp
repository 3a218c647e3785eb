// The JSON writer: write() of a Value, compact or indented.

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_escape.hpp"

namespace kovra::json {

using namespace detail;

namespace {

// Writes `root` with an explicit stack of open containers, so any value the reader accepts can
// be written back without deep recursion.
void writeValue(std::string& out, const Value& root, bool indented, const Masker* masker) {
  struct Frame {
    const Value* container;
    std::size_t index;  // next element or member
    Value::Object::const_iterator member;
  };
  std::vector<Frame> open;
  // Writes a scalar or an empty container whole; opens any other container.
  auto begin = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::null:
        appendScalar(out, "null", masker);
        return;
      case Value::Kind::boolean:
        appendScalar(out, v.boolean() ? "true" : "false", masker);
        return;
      case Value::Kind::number:
        appendScalar(out, v.text(), masker);
        return;
      case Value::Kind::string:
        appendString(out, v.text(), masker);
        return;
      case Value::Kind::array:
        if (v.array().empty()) {
          out += "[]";
        } else {
          out.push_back('[');
          open.push_back({&v, 0, {}});
        }
        return;
      case Value::Kind::object:
        if (v.object().empty()) {
          out += "{}";
        } else {
          out.push_back('{');
          open.push_back({&v, 0, v.object().begin()});  // std::map: ascending byte order
        }
        return;
    }
  };
  begin(root);
  while (!open.empty()) {
    Frame& f = open.back();
    const bool isArray = f.container->kind() == Value::Kind::array;
    const std::size_t size = isArray ? f.container->array().size() : f.container->object().size();
    const int level = static_cast<int>(open.size());
    if (f.index == size) {
      if (indented) indent(out, level - 1);
      out.push_back(isArray ? ']' : '}');
      open.pop_back();
      continue;
    }
    const bool comma = f.index++ > 0;
    if (indented)
      indent(out, level, comma);
    else if (comma)
      out.push_back(',');
    const Value* next;
    if (isArray) {
      next = &f.container->array()[f.index - 1];
    } else {
      appendString(out, f.member->first, masker);
      out += indented ? ": " : ":";
      next = &(f.member++)->second;
    }
    begin(*next);  // may grow `open`, so `f` is not used after this
  }
}

}  // namespace


std::string write(const Value& v, Layout layout, const Masker* masker) {
  std::string out;
  writeValue(out, v, layout == Layout::indented, masker);
  return out;
}

}  // namespace kovra::json
