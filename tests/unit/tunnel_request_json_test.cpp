/*
 * Checks how a JSON body becomes a TunnelConfig: which keys count, what nulls, duplicates and
 * wrong types do, where reading stops and what an error may reveal. Bodies meant to decode mostly
 * go through decoded(), which reports a refusal and returns a default config so that the field
 * checks can still run; refusals are tested on the decoder itself. Only syntax and types matter
 * here: an address of "a" or a keepalive of -7 decodes, so success says nothing about whether the
 * values are usable.
 */
#include "adapters/tunnel_request_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Routes = std::vector<std::string>;

TunnelConfig decoded(const std::string& body) {
  auto request = decodeTunnelRequest(body);
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(request.ok()) << body << ": " << request.error().text();
  return request.ok() ? *request : TunnelConfig{};
}

// `{"address":"aaa…"}` exactly `size` bytes long.
const std::string addressOpen = R"({"address":")", addressClose = R"("})";
// `size` must be at least 14, the length of the opening and closing parts together; below that the
// unsigned subtraction wraps round.
std::string bodyOfSize(size_t size) {
  return addressOpen + std::string(size - addressOpen.size() - addressClose.size(), 'a') + addressClose;
}

}  // namespace

TEST(DecodeTunnelRequest, ReadsEveryField) {
  TunnelConfig r = decoded(R"({"privateKey":"pk","address":"10.99.0.2/24","mtu":1400,
      "peer":{"publicKey":"pub","endpoint":"10.0.0.1:820","allowedIPs":["10.1.0.0/16","10.2.0.0/16"],
      "keepalive":-7}})");
  EXPECT_EQ(r.PrivateKey, "pk");
  EXPECT_EQ(r.Address, "10.99.0.2/24");
  EXPECT_EQ(r.MTU, 1400);
  EXPECT_EQ(r.Peer.PublicKey, "pub");
  EXPECT_EQ(r.Peer.Endpoint, "10.0.0.1:820");
  EXPECT_EQ(r.Peer.AllowedIPs, (Routes{"10.1.0.0/16", "10.2.0.0/16"}));
  EXPECT_EQ(r.Peer.Keepalive, -7);
}

TEST(DecodeTunnelRequest, MatchesKeysWithoutRegardToAsciiCase) {
  TunnelConfig r = decoded(
      R"({"PRIVATEKEY":"pk","Address":"a","MTU":1300,"pEeR":{"PublicKey":"pub","ENDPOINT":"e",)"
      R"("allowedips":["x"],"KeepAlive":5}})");
  EXPECT_EQ(r.PrivateKey, "pk");
  EXPECT_EQ(r.Address, "a");
  EXPECT_EQ(r.MTU, 1300);
  EXPECT_EQ(r.Peer.PublicKey, "pub");
  EXPECT_EQ(r.Peer.Endpoint, "e");
  EXPECT_EQ(r.Peer.AllowedIPs, Routes{"x"});
  EXPECT_EQ(r.Peer.Keepalive, 5);
  // A field of the peer is not a field of the request, nor the other way round.
  TunnelConfig mixed = decoded(R"({"publicKey":"pub","peer":{"privateKey":"pk","mtu":"x"}})");
  // The peer's "mtu":"x" would be refused as a wrong type at the top level, but inside the peer it
  // is just an unknown key.
  EXPECT_EQ(mixed.Peer.PublicKey, "");
  EXPECT_EQ(mixed.PrivateKey, "");
  // "privateKey" with a Kelvin sign (U+212A) is not an ASCII case match.
  EXPECT_EQ(decoded("{\"private\xe2\x84\xaa" "ey\":\"pk\"}").PrivateKey, "");
}

TEST(DecodeTunnelRequest, IgnoresUnknownKeysWhateverTheirValue) {
  // Unknown values must still be well-formed JSON but are not held to field rules:
  // 18446744073709551616 is 2^64, too large for a field, and the "mtu" nested in "x" is not the
  // request's own.
  TunnelConfig r = decoded(
      R"({"x":{"mtu":"no","peer":[1,{"a":null}]},"mtu":1300,"y":[[[{}]]],"z":1.5,"w":true,)"
      R"("v":18446744073709551616,"u":null,"peer":{"t":{"allowedIPs":5},"endpoint":"e","s":[]}})");
  EXPECT_EQ(r.MTU, 1300);
  EXPECT_EQ(r.Peer.Endpoint, "e");
}

TEST(DecodeTunnelRequest, NullLeavesTheZeroValue) {
  TunnelConfig empty = decoded("null");
  EXPECT_EQ(empty.PrivateKey, "");
  EXPECT_TRUE(empty.Peer.AllowedIPs.empty());

  TunnelConfig r = decoded(
      R"({"privateKey":null,"address":null,"mtu":null,"peer":{"publicKey":null,)"
      R"("endpoint":null,"keepalive":null,"allowedIPs":[null,"10.0.0.0/8",null]}})");
  EXPECT_EQ(r.PrivateKey, "");
  EXPECT_EQ(r.MTU, 0);
  // A null element keeps its place as an empty string, so three elements in give three out.
  EXPECT_EQ(r.Peer.AllowedIPs, (Routes{"", "10.0.0.0/8", ""}));
  EXPECT_TRUE(decoded(R"({"peer":{"allowedIPs":null}})").Peer.AllowedIPs.empty());
  EXPECT_EQ(decoded(R"({"peer":null})").Peer.Endpoint, "");
  EXPECT_EQ(decoded("{}").MTU, 0);
}

TEST(DecodeTunnelRequest, AcceptsWholeNumbersInTheSigned64BitRange) {
  // These are the two ends of the range, 2^63 - 1 and -2^63; one step beyond either is among the
  // refused bodies below.
  EXPECT_EQ(decoded(R"({"mtu":9223372036854775807})").MTU, INT64_MAX);
  EXPECT_EQ(decoded(R"({"mtu":-9223372036854775808})").MTU, INT64_MIN);
  EXPECT_EQ(decoded(R"({"mtu":-0})").MTU, 0);
}

TEST(DecodeTunnelRequest, FailsOnWrongTypesAndMalformedJson) {
  // The top-level value must be an object or null. Numbers are judged by how they are written:
  // 1300.0 and 13e2 are whole in value, yet a fraction or an exponent is refused. Trailing commas,
  // leading zeros, single quotes and comments are refused too.
  const char* refused[] = {
      "", " ", "{", "}", "[]", R"("text")", "1", "true", "nul",
      R"({"mtu":"1300"})",
      R"({"mtu":1300.0})",
      R"({"mtu":13e2})",
      R"({"mtu":1.5})",
      R"({"mtu":9223372036854775808})",
      R"({"mtu":-9223372036854775809})",
      R"({"mtu":true})",
      R"({"privateKey":5})",
      R"({"privateKey":{}})",
      R"({"address":["10.99.0.2/24"]})",
      R"({"peer":[]})",
      R"({"peer":"x"})",
      R"({"peer":{"keepalive":"25"}})",
      R"({"peer":{"keepalive":2.5}})",
      R"({"peer":{"allowedIPs":"10.0.0.0/8"}})",
      R"({"peer":{"allowedIPs":[1]}})",
      R"({"peer":{"allowedIPs":[true]}})",
      R"({"peer":{"allowedIPs":[["10.0.0.0/8"]]}})",
      R"({"peer":{"allowedIPs":[{}]}})",
      R"({"mtu":1300,})",
      R"({"mtu":01})",
      R"({'mtu':1})",
      "{\"address\":\"a\x01\"}",                      // raw control character in a string
      R"({"mtu":1 /* comment */})",
  };
  for (const char* body : refused) {
    auto request = decodeTunnelRequest(body);
    EXPECT_FALSE(request.ok()) << body;
  }
}

TEST(DecodeTunnelRequest, LaterDuplicateReplacesTheEarlierValue) {
  EXPECT_EQ(decoded(R"({"mtu":1300,"mtu":1400})").MTU, 1400);
  EXPECT_EQ(decoded(R"({"mtu":1300,"MTU":1400})").MTU, 1400);
  // A later null does not leave 1300 standing; it resets the field to zero.
  EXPECT_EQ(decoded(R"({"mtu":1300,"mtu":null})").MTU, 0);
  EXPECT_EQ(decoded(R"({"peer":{"allowedIPs":["a","b"],"allowedIPs":["c"]}})").Peer.AllowedIPs,
            Routes{"c"});
  // The second peer replaces the first as a whole. The two are not merged, so the public key and
  // keepalive set earlier are gone.
  TunnelConfig r = decoded(R"({"peer":{"publicKey":"pub","keepalive":5},"peer":{"endpoint":"e"}})");
  EXPECT_EQ(r.Peer.PublicKey, "");
  EXPECT_EQ(r.Peer.Keepalive, 0);
  EXPECT_EQ(r.Peer.Endpoint, "e");
}

TEST(DecodeTunnelRequest, ReadsOnlyTheFirstValue) {
  EXPECT_EQ(decoded(R"({"mtu":1300} {"mtu":1400})").MTU, 1300);
  // What follows the first value is not even checked for being JSON or UTF-8.
  EXPECT_EQ(decoded("{\"mtu\":1300}garbage\xff{").MTU, 1300);
  EXPECT_EQ(decoded("null, 5").MTU, 0);
}

TEST(DecodeTunnelRequest, ReadsNoMoreThanTheLimit) {
  EXPECT_EQ(decoded(bodyOfSize(tunnelRequestLimit)).Address.size(),
            tunnelRequestLimit - addressOpen.size() - addressClose.size());
  // The value is complete exactly at the limit, so the malformed bytes after it do no harm.
  EXPECT_TRUE(decodeTunnelRequest(bodyOfSize(tunnelRequestLimit) + "{{{").ok());
  // The closing quote and brace lie beyond the limit: the value is cut off.
  EXPECT_FALSE(decodeTunnelRequest(bodyOfSize(tunnelRequestLimit + 1)).ok());
  // One byte over the limit loses only the closing brace; two bytes over lose the quote as well,
  // which leaves the string itself open.
  EXPECT_FALSE(decodeTunnelRequest(bodyOfSize(tunnelRequestLimit + 2)).ok());
}

TEST(DecodeTunnelRequest, ReadsInvalidUtf8AsReplacementCharacters) {
  // Each invalid byte becomes one U+FFFD. The lone lead byte \xc3 must not swallow the quote after
  // it, and the three bytes of an encoded surrogate give three replacements.
  TunnelConfig r = decoded("{\"address\":\"10.\xff\xc3\",\"peer\":{\"allowedIPs\":[\"\xed\xa0\x80\"]}}");
  EXPECT_EQ(r.Address, "10.\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(r.Peer.AllowedIPs, Routes{"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"});
  // Also in keys: the mangled key matches no field.
  EXPECT_EQ(decoded("{\"mt\xffu\":1300}").MTU, 0);
}

TEST(DecodeTunnelRequest, ErrorsQuoteNothingOfTheBody) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // Each body fails at a different point with the key already in the text: an open string, a raw
  // control character, a wrong type in a later field, a missing comma, and an array in place of a
  // string.
  const std::string bodies[] = {
      R"({"privateKey":")" + key,
      R"({"privateKey":")" + key + "\x01\"}",
      R"({"privateKey":")" + key + R"(","mtu":"x"})",
      R"({"privateKey":")" + key + R"(" "mtu":1})",
      R"({"privateKey":[")" + key + R"("]})",
  };
  for (const std::string& body : bodies) {
    auto request = decodeTunnelRequest(body);
    ASSERT_FALSE(request.ok()) << body;
    // Looking for just the first eight characters also catches an error that quotes a shortened
    // piece of the key from its start.
    EXPECT_EQ(request.error().text().find(key.substr(0, 8)), std::string::npos)
        << request.error().text();
  }
}
