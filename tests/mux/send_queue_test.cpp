#include "mux/send_queue.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace vesk::mux {
namespace {

struct recordingSink final : frameSink {
  std::vector<boost::system::error_code> results;
  void frameWritten(boost::system::error_code ec) override { results.push_back(ec); }
};

frameHeader control(std::uint32_t id) {
  return {.type = frameType::windowUpdate, .flags = flagFin, .streamId = id};
}

TEST(sendQueue, batchesHeadersAndReferencedPayloadsInOrder) {
  sendQueue q;
  std::string payload = "hello";
  std::array<boost::asio::const_buffer, 1> piece{boost::asio::buffer(payload)};
  recordingSink sink;
  q.push(control(1), {}, nullptr, frameKind::control);
  q.push({.type = frameType::data, .streamId = 3, .length = 5}, piece, &sink);
  std::vector<boost::asio::const_buffer> bufs;
  q.takeBatch(bufs, 1 << 20);
  ASSERT_EQ(bufs.size(), 3u);
  EXPECT_EQ(bufs[0].size(), headerSize);
  EXPECT_EQ(static_cast<std::uint8_t const*>(bufs[1].data())[7], 3);  // stream id 3
  EXPECT_EQ(bufs[2].data(), payload.data());  // referenced, not copied
  EXPECT_TRUE(q.writing());
  q.finishBatch({});
  ASSERT_EQ(sink.results.size(), 1u);
  EXPECT_FALSE(sink.results[0]);
  EXPECT_FALSE(q.writing());
}

TEST(sendQueue, aFrameCanBeTakenBackOnlyUntilTheWriterHasIt) {
  sendQueue q;
  recordingSink sink;
  auto a = q.push(control(1), {}, &sink);
  auto b = q.push(control(3), {}, &sink);
  EXPECT_TRUE(q.remove(*a));
  std::vector<boost::asio::const_buffer> bufs;
  q.takeBatch(bufs, 1 << 20);
  EXPECT_EQ(bufs.size(), 1u);
  EXPECT_FALSE(q.remove(*b));
  q.detach(*b);  // the sender gave up: it is not told
  q.finishBatch({});
  EXPECT_TRUE(sink.results.empty());
}

TEST(sendQueue, batchIsBoundedButTakesAtLeastOneFrame) {
  sendQueue q;
  std::vector<std::uint8_t> big(1000);
  std::array<boost::asio::const_buffer, 1> piece{boost::asio::buffer(big)};
  for (std::uint32_t id = 1; id <= 3; ++id) {
    q.push({.type = frameType::data, .streamId = id, .length = 1000}, piece, nullptr);
  }
  std::vector<boost::asio::const_buffer> bufs;
  q.takeBatch(bufs, 100);
  EXPECT_EQ(bufs.size(), 2u);
  q.finishBatch({});
  q.takeBatch(bufs, 2100);
  EXPECT_EQ(bufs.size(), 4u);
  EXPECT_TRUE(q.empty());
}

TEST(sendQueue, repliesBeyondTheLimitAreDropped) {
  sendQueue q;
  for (std::size_t i = 0; i < sendQueue::replyLimit; ++i) {
    ASSERT_TRUE(q.push(control(1), {}, nullptr, frameKind::reply));
  }
  EXPECT_FALSE(q.push(control(1), {}, nullptr, frameKind::reply));
  EXPECT_TRUE(q.push(control(1), {}, nullptr, frameKind::control));  // own frames still go
  std::vector<boost::asio::const_buffer> bufs;
  q.takeBatch(bufs, 1 << 20);
  q.finishBatch({});
  EXPECT_TRUE(q.push(control(1), {}, nullptr, frameKind::reply));
}

TEST(sendQueue, aSenderMayQueueItsNextFrameWhenTold) {
  struct chainingSink final : frameSink {
    sendQueue* q = nullptr;
    int told = 0;
    void frameWritten(boost::system::error_code) override {
      if (++told == 1) {
        q->push(control(5), {}, this);
      }
    }
  } sink;
  sendQueue q;
  sink.q = &q;
  q.push(control(5), {}, &sink);
  std::vector<boost::asio::const_buffer> bufs;
  q.takeBatch(bufs, 1 << 20);
  q.finishBatch({});
  EXPECT_FALSE(q.empty());
  q.failAll(boost::asio::error::operation_aborted);
  EXPECT_EQ(sink.told, 2);
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace vesk::mux
