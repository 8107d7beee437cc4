#include "mux/frame.hpp"

#include "mux/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace vesk::mux {
namespace {

TEST(frameHeader, encodesBigEndianFieldsAtTheirOffsets) {
  frameHeader h{.type = frameType::windowUpdate,
                .flags = flagSyn | flagFin,
                .streamId = 0x01020304,
                .length = 0xA0B0C0D0};
  headerBytes want{0, 1, 0, 5, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(encodeHeader(h), want);
  auto back = decodeHeader(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST(frameHeader, decodeRefusesBadVersionAndType) {
  struct testCase {
    char const* name;
    headerBytes bytes;
    error want;
  };
  testCase const cases[] = {
      {"version 1", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, error::invalidVersion},
      {"type 4", {0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, error::invalidMsgType},
      {"type 255", {0, 255, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, error::invalidMsgType},
      {"version before type", {9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, error::invalidVersion},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeHeader(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(c.want));
  }
  headerBytes goAway{0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  auto r = decodeHeader(goAway);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, frameType::goAway);
  EXPECT_EQ(r->length, 2u);
}

TEST(muxErrors, messagesAreTheProtocolTexts) {
  std::pair<error, std::string> const texts[] = {
      {error::sessionShutdown, "session shutdown"},
      {error::remoteGoAway, "remote end is not accepting connections"},
      {error::streamsExhausted, "streams exhausted"},
      {error::streamClosed, "stream closed"},
      {error::connectionReset, "connection reset"},
      {error::connectionWriteTimeout, "connection write timeout"},
      {error::keepAliveTimeout, "keepalive timeout"},
      {error::deadlineReached, "i/o deadline reached"},
      {error::invalidVersion, "invalid protocol version"},
      {error::invalidMsgType, "invalid msg type"},
      {error::duplicateStream, "duplicate stream initiated"},
      {error::recvWindowExceeded, "recv window exceeded"},
      {error::unexpectedFlag, "unexpected flag"},
      {error::goAwayProtocolError, "braid protocol error"},
      {error::goAwayInternalError, "remote braid internal error"},
      {error::unexpectedGoAway, "unexpected go away received"},
  };
  for (auto const& [e, text] : texts) {
    boost::system::error_code ec = e;
    EXPECT_EQ(ec.message(), text);
    EXPECT_STREQ(ec.category().name(), "mux");
    bool timeout = e == error::deadlineReached || e == error::connectionWriteTimeout;
    EXPECT_EQ(ec == boost::system::errc::timed_out, timeout) << text;
  }
}

}  // namespace
}  // namespace vesk::mux
