// The set parser fed as a socket delivers the text, in pieces that split
// lines (and "\r\n") anywhere: the outcome is the one the whole text gives,
// errors and their line numbers included, and an empty line ends the request.
#include <gtest/gtest.h>

#include <string>

#include "engine/uapi/uapi.hpp"

namespace {

using wg::uapi::ParsedSet;
using wg::uapi::SetParser;

const std::string kKey = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";

TEST(UapiSetStream, PiecesOfAnySizeGiveWhatTheWholeTextGives) {
  const std::string texts[] = {
      "listen_port=51820\r\npublic_key=" + kKey + "\r\nallowed_ip=10.0.0.0/8\r\nallowed_ip=fd00::/64\r\n\r\n",
      "public_key=" + kKey + "\nallowed_ip=10.0.0.1/32\nallowed_ip=10.0.0.2/32",  // ended by the end of input
      "listen_port=1\nbogus=2\nlisten_port=3\n\n",                               // -EINVAL at line 2
      "listen_port=1\nno equals sign\n\n",                                       // -EPROTO at line 2
      "listen_port=1\n\nlisten_port=2\n",                                        // text after the empty line
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const ParsedSet whole = wg::uapi::parseSet(text);
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(7), text.size()}) {
      SetParser parser;
      for (std::size_t at = 0; at < text.size(); at += piece) parser.feed(std::string_view(text).substr(at, piece));
      const ParsedSet streamed = parser.finish();
      EXPECT_EQ(streamed.code, whole.code) << piece;
      EXPECT_EQ(streamed.error.text(), whole.error.text()) << piece;
      EXPECT_EQ(streamed.request.device.listenPort, whole.request.device.listenPort) << piece;
      ASSERT_EQ(streamed.request.peers.size(), whole.request.peers.size()) << piece;
      for (std::size_t p = 0; p < whole.request.peers.size(); ++p) {
        EXPECT_EQ(streamed.request.peers[p].allowedIps, whole.request.peers[p].allowedIps) << piece;
      }
    }
  }
}

TEST(UapiSetStream, AnEmptyLineEndsTheRequestWithoutTheEndOfInput) {
  SetParser parser;
  parser.feed("listen_port=7\npublic_key=" + kKey.substr(0, 10));
  EXPECT_FALSE(parser.ended());
  EXPECT_EQ(parser.pendingBytes(), std::size_t(21));
  parser.feed(kKey.substr(10) + "\n\n");
  EXPECT_TRUE(parser.ended());
  const ParsedSet parsed = parser.finish();
  EXPECT_EQ(parsed.code, 0) << parsed.error.text();
  EXPECT_EQ(parsed.request.device.listenPort, 7);
  EXPECT_EQ(parsed.request.peers.size(), 1u);
}

}  // namespace
