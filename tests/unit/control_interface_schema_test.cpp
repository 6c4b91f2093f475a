// The control interface's JSON Schemas (docs/schemas/) held against what the
// helper really writes and reads, and against the examples its documentation
// shows: a field renamed on either side fails here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "adapters/tunnel_request_json.hpp"
#include "src/daemon.hpp"
#include "src/validate.hpp"
#include "tests/support/json_schema.hpp"
#include "tests/unit/stand_in_tunnel.hpp"

namespace {

using jsonschema::Json;

// Paths are taken from VELMO_SOURCE_DIR, so the tests do not depend on the directory they run in.
// A file that cannot be opened yields an empty string rather than an error here, and its callers
// are where that shows.
std::string readSourceFile(const std::string& path) {
  std::ifstream in(std::string(VELMO_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `name` is the file's stem, the same word the notes in the documentation carry, so a key of
// documentedExamples() can be passed straight in.
Json schema(const std::string& name) { return Json::parse(readSourceFile("docs/schemas/" + name + ".schema.json")); }

// The examples of docs/control-interface.md that a note names a schema for:
// "<!-- checked against schemas/NAME.schema.json -->" right above a json block.
std::multimap<std::string, Json> documentedExamples() {
  // Group 1 is the schema's name, group 2 the JSON text. The fence must start on the line right
  // after the note: with a blank line between them the example is not found at all. The body runs
  // to the first backtick, so an example cannot contain one.
  static const std::regex marked(R"(<!-- checked against schemas/([a-z-]+)\.schema\.json -->\n```json\n([^`]*)```)");
  const std::string page = readSourceFile("docs/control-interface.md");
  std::multimap<std::string, Json> examples;
  // The iterator and its matches point into `page`, which therefore has to be a named string that
  // outlives the loop. The default-constructed `end` marks the end of the matches.
  for (std::sregex_iterator it(page.begin(), page.end(), marked), end; it != end; ++it) {
    examples.emplace((*it)[1], Json::parse((*it)[2].str()));
  }
  return examples;
}

// Turns a list of violations into one string, so that comparing it with "" passes for an empty
// list and otherwise prints every violation in a single failure.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

Json documentedRequest() {
  const auto examples = documentedExamples();
  auto it = examples.find("tunnel-request");
  // A null value stands for "no such example". The tests that use it first assert is_object(), so
  // they stop there instead of indexing into nothing.
  return it == examples.end() ? Json() : it->second;
}

// Whether the helper takes `body` as a tunnel request: decoded and valid.
bool helperAccepts(const Json& body) {
  Result<TunnelConfig> decoded = decodeTunnelRequest(body.dump());
  // The order matters: a failed decode ends the expression before `*decoded` is read.
  return decoded.ok() && validate(*decoded).ok();
}

}  // namespace

TEST(ControlInterfaceSchemas, TheDocumentedExamplesConform) {
  const auto examples = documentedExamples();
  // The loop further down passes over an empty map without checking anything, so this one demands
  // at least one example for each of the two schemas.
  for (const std::string name : {"tunnel-request", "status-report"}) {
    EXPECT_GE(examples.count(name), 1u) << "docs/control-interface.md shows no checked example of " << name;
  }
  for (const auto& [name, example] : examples) {
    // The name in the note picks the schema, so a marked example of some further schema is checked
    // here too, without a change to the test.
    EXPECT_EQ(joined(jsonschema::violations(schema(name), example)), "") << name << ": " << example.dump();
  }
}

TEST(ControlInterfaceSchemas, TheDaemonsStatusReportsConform) {
  const Json reportSchema = schema("status-report");
  Daemon d("token", STDERR_FILENO);
  bool closed = false;
  std::vector<Json> reports{Json::parse(jsonText(d.status()))};
  // One tunnel has a single peer's counters and the other has none, which together with the report
  // taken before a tunnel is set makes three reports. `counters` is a copy, because the elements
  // of an initializer list are const and could not be moved from.
  for (Result<std::vector<PeerCounters>> counters :
       {Result<std::vector<PeerCounters>>(std::vector<PeerCounters>{{476, 564, 1796571523}}),
        Result<std::vector<PeerCounters>>(std::vector<PeerCounters>{})}) {
    d.cur = standin::standInTunnel(std::move(counters), &closed);
    reports.push_back(Json::parse(jsonText(d.status())));
  }
  // Shows that the counters got as far as the report. Otherwise the loop below might check three
  // reports without traffic figures and prove nothing about those fields.
  ASSERT_TRUE(reports[1].contains("rxBytes")) << reports[1].dump();
  for (const Json& report : reports) {
    EXPECT_EQ(joined(jsonschema::violations(reportSchema, report)), "") << report.dump();
  }
}

TEST(ControlInterfaceSchemas, TheDocumentedRequestIsReadAsWritten) {
  const Json request = documentedRequest();
  ASSERT_TRUE(request.is_object()) << "no checked tunnel request in docs/control-interface.md";
  // The example goes back to text first, so it takes the decoder's whole path from the request
  // body on.
  Result<TunnelConfig> decoded = decodeTunnelRequest(request.dump());
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  // Every field, so that one the decoder reads under another name (and
  // so leaves at its zero value) shows.
  EXPECT_EQ(decoded->PrivateKey, request["privateKey"]);
  EXPECT_EQ(decoded->Address, request["address"]);
  EXPECT_EQ(decoded->MTU, request["mtu"]);
  EXPECT_EQ(decoded->Peer.PublicKey, request["peer"]["publicKey"]);
  EXPECT_EQ(decoded->Peer.Endpoint, request["peer"]["endpoint"]);
  // The decoded list is wrapped in a Json array so that both sides have one type; the comparison
  // covers the order of the routes as well as their values.
  EXPECT_EQ(Json(decoded->Peer.AllowedIPs), request["peer"]["allowedIPs"]);
  EXPECT_EQ(decoded->Peer.Keepalive, request["peer"]["keepalive"]);
  Result<ValidatedTunnel> valid = validate(*decoded);
  EXPECT_TRUE(valid.ok()) << valid.error().text();
}

// The schema checks each value's form, which the helper checks as well; the
// private ranges it leaves to the helper, so no case here leaves them.
TEST(ControlInterfaceSchemas, SchemaAndHelperAgreeOnTheFormOfARequest) {
  const Json requestSchema = schema("tunnel-request");
  const Json documented = documentedRequest();
  ASSERT_TRUE(documented.is_object());
  // `accepted` is a single verdict asked of both schema and helper, so a case on which the two
  // differ cannot be written down as expected.
  struct Case {
    const char* name;
    // A plain function pointer would not do: the case with too many routes captures `seventeen`.
    std::function<void(Json&)> change;
    bool accepted;
  };
  const std::vector<std::string> seventeen(17, "10.99.0.0/24");
  // 0 and an absent mtu pass although 1279 is refused, so 0 does not count as a size below the
  // range. Each change breaks one thing only, which leaves a refusal a single cause.
  const Case cases[] = {
      {"as documented", [](Json&) {}, true},
      {"mtu 0", [](Json& r) { r["mtu"] = 0; }, true},
      {"mtu absent", [](Json& r) { r.erase("mtu"); }, true},
      {"mtu 1500", [](Json& r) { r["mtu"] = 1500; }, false},
      {"mtu 1279", [](Json& r) { r["mtu"] = 1279; }, false},
      {"mtu as text", [](Json& r) { r["mtu"] = "1420"; }, false},
      {"keepalive 0", [](Json& r) { r["peer"]["keepalive"] = 0; }, true},
      {"keepalive 2.5", [](Json& r) { r["peer"]["keepalive"] = 2.5; }, false},
      {"no peer", [](Json& r) { r.erase("peer"); }, false},
      {"no routes", [](Json& r) { r["peer"]["allowedIPs"] = Json::array(); }, false},
      {"seventeen routes", [&](Json& r) { r["peer"]["allowedIPs"] = seventeen; }, false},
      {"a route as a number", [](Json& r) { r["peer"]["allowedIPs"] = {10}; }, false},
      {"address without prefix", [](Json& r) { r["address"] = "10.99.0.2"; }, false},
      {"key a symbol short", [](Json& r) { r["privateKey"] = r["privateKey"].get<std::string>().substr(1); }, false},
      {"endpoint without port", [](Json& r) { r["peer"]["endpoint"] = "192.168.1.1"; }, false},
      {"no endpoint", [](Json& r) { r["peer"].erase("endpoint"); }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so one case's change does not reach the next.
    Json request = documented;
    c.change(request);
    // Two separate expectations, so that a failure tells which side departed from the verdict.
    EXPECT_EQ(jsonschema::violations(requestSchema, request).empty(), c.accepted) << c.name;
    EXPECT_EQ(helperAccepts(request), c.accepted) << c.name;
  }
}

// The checker itself: each keyword it knows refuses what it should, so a
// schema test above cannot pass for want of a check.
TEST(JsonSchemaChecker, EachKeywordRefusesWhatItShould) {
  struct Case {
    const char* schema;
    const char* value;
    // A violation starts with the place of the value: "/" is the root, "/a" the member a, "/0" the
    // first array item.
    const char* violation;  // the first one; empty: the value conforms
  };
  // For oneOf, 1 is an integer and at least 0, so it matches two schemas and is refused, while -1
  // matches only the first and conforms. The last case shows that an unknown keyword is itself a
  // violation, though a title is not.
  const Case cases[] = {
      {R"({"type":"integer"})", "1", ""},
      {R"({"type":"integer"})", "1.5", "/: not of type integer"},
      {R"({"const":false})", "true", "/: not false"},
      {R"({"enum":["a","b"]})", R"("c")", R"(/: not one of ["a","b"])"},
      {R"({"pattern":"^a+$"})", R"("ab")", R"(/: "ab" does not match ^a+$)"},
      {R"({"minimum":2,"maximum":3})", "1", "/: below 2"},
      {R"({"minimum":2,"maximum":3})", "4", "/: above 3"},
      {R"({"required":["a"]})", "{}", R"(/: no "a")"},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", R"(/: "b" missing beside "a")"},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"a":1})", "/a: not of type string"},
      {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2})", R"(/: unexpected "b")"},
      {R"({"items":{"type":"string"},"minItems":1})", "[1]", "/0: not of type string"},
      {R"({"minItems":1})", "[]", "/: fewer than 1 items"},
      {R"({"maxItems":1})", "[1,2]", "/: more than 1 items"},
      {R"({"anyOf":[{"const":1},{"const":2}]})", "3", "/: matches 0 of the anyOf schemas; /: not 1; /: not 2"},
      {R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "1", "/: matches 2 of the oneOf schemas"},
      {R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "-1", ""},
      {R"({"title":"t","format":"ipv4"})", R"("x")", "/: the checker does not know the keyword format"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> found = jsonschema::violations(Json::parse(c.schema), Json::parse(c.value));
    // Only the first violation is compared, so a case does not notice further ones behind it.
    EXPECT_EQ(found.empty() ? "" : found.front(), c.violation) << c.schema << " " << c.value;
  }
}
