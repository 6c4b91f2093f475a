// A JSON Schema (draft 2020-12) checker for the subset that docs/schemas/
// uses: type, const, enum, pattern, minimum, maximum, properties, required,
// additionalProperties, dependentRequired, items, minItems, maxItems, anyOf
// and oneOf; $schema, $id, title, description and examples are notes. A
// schema with any other keyword is reported as a violation, so a schema
// cannot step outside what is checked without a test failing.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace jsonschema {

using Json = nlohmann::json;

inline bool hasType(const Json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  return type == "null" && value.is_null();
}

// Adds to `out` each way `value` (found at `where`) breaks `schema`.
inline void check(const Json& schema, const Json& value, const std::string& where, std::vector<std::string>& out) {
  static const std::set<std::string> notes{"$schema", "$id", "title", "description", "examples"};
  const auto fail = [&](const std::string& what) { out.push_back((where.empty() ? "/" : where) + ": " + what); };
  std::string branchFaults;  // of anyOf's or oneOf's schemas, for the report
  const auto passes = [&](const Json& sub) {
    std::vector<std::string> faults;
    check(sub, value, where, faults);
    for (const std::string& fault : faults) branchFaults += "; " + fault;
    return faults.empty();
  };
  for (const auto& [keyword, rule] : schema.items()) {
    if (notes.contains(keyword)) continue;
    if (keyword == "type") {
      if (!hasType(value, rule.get<std::string>())) fail("not of type " + rule.get<std::string>());
    } else if (keyword == "const") {
      if (value != rule) fail("not " + rule.dump());
    } else if (keyword == "enum") {
      if (std::find(rule.begin(), rule.end(), value) == rule.end()) fail("not one of " + rule.dump());
    } else if (keyword == "pattern") {
      if (value.is_string() && !std::regex_search(value.get<std::string>(), std::regex(rule.get<std::string>())))
        fail(value.dump() + " does not match " + rule.get<std::string>());
    } else if (keyword == "minimum") {
      if (value.is_number() && value < rule) fail("below " + rule.dump());
    } else if (keyword == "maximum") {
      if (value.is_number() && value > rule) fail("above " + rule.dump());
    } else if (keyword == "required") {
      for (const Json& name : rule)
        if (value.is_object() && !value.contains(name.get<std::string>())) fail("no " + name.dump());
    } else if (keyword == "dependentRequired") {
      for (const auto& [present, needed] : rule.items())
        for (const Json& name : needed)
          if (value.is_object() && value.contains(present) && !value.contains(name.get<std::string>()))
            fail(name.dump() + " missing beside \"" + present + "\"");
    } else if (keyword == "properties") {
      for (const auto& [name, sub] : rule.items())
        if (value.is_object() && value.contains(name)) check(sub, value.at(name), where + "/" + name, out);
    } else if (keyword == "additionalProperties") {
      const Json known = schema.value("properties", Json::object());
      if (!value.is_object()) continue;
      for (const auto& [name, member] : value.items()) {
        if (known.contains(name)) continue;
        if (rule == false) fail("unexpected \"" + name + "\"");
        if (rule.is_object()) check(rule, member, where + "/" + name, out);
      }
    } else if (keyword == "items") {
      for (std::size_t i = 0; value.is_array() && i < value.size(); ++i)
        check(rule, value[i], where + "/" + std::to_string(i), out);
    } else if (keyword == "minItems") {
      if (value.is_array() && value.size() < rule.get<std::size_t>()) fail("fewer than " + rule.dump() + " items");
    } else if (keyword == "maxItems") {
      if (value.is_array() && value.size() > rule.get<std::size_t>()) fail("more than " + rule.dump() + " items");
    } else if (keyword == "anyOf" || keyword == "oneOf") {
      const auto matching = std::count_if(rule.begin(), rule.end(), passes);
      if (keyword == "anyOf" ? matching == 0 : matching != 1)
        fail("matches " + std::to_string(matching) + " of the " + keyword + " schemas" +
             (matching == 0 ? branchFaults : ""));
    } else {
      fail("the checker does not know the keyword " + keyword);
    }
  }
}

// Every violation of `schema` by `value`; none when it conforms.
inline std::vector<std::string> violations(const Json& schema, const Json& value) {
  std::vector<std::string> out;
  check(schema, value, "", out);
  return out;
}

}  // namespace jsonschema
