#pragma once
// The JSON control messages that client and server exchange on the streams of a session, with
// their encoding (one compact JSON object and a line feed) and decoding (unknown keys ignored,
// keys matched in any letter case, null or absent leaves a field empty). Plain values.

#include "common/result.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::protocol {

// Most bytes taken from a stream to read one message, leading white space included.
constexpr std::size_t handshakeLimit = 65536;
constexpr std::size_t ctlLimit = 32768;
constexpr std::size_t noLimit = SIZE_MAX;
// The client reads the server's reply to its handshake without a cap: the server is pinned.
constexpr std::size_t handshakeReplyLimit = noLimit;

// Client to server, first on the control stream.
struct handshake {
  std::string token;
  std::vector<std::string> subdomains;  // ascending byte order, never empty when sent
};

// Server to client, the answer on the control stream. A refusal carries only ok and error.
struct handshakeReply {
  bool ok = false;
  std::string error;
  std::vector<std::string> urls;  // one public URL per registered subdomain, handshake order
  std::string domain;             // the base domain, lower case
};

// Client to server, first on a control request stream: "add", "remove" or "list".
struct ctlRequest {
  std::string op;
  std::vector<std::string> subdomains;
};

// Server to client, the answer on a control request stream; on success the full lists.
struct ctlReply {
  bool ok = false;
  std::string error;
  std::vector<std::string> subdomains;  // registration order
  std::vector<std::string> urls;        // same order
};

// Server to client on a push stream, after the marker line. "rename" is the only op.
struct pushRequest {
  std::string op;
  std::string from;
  std::string to;
};

// Client to server, the answer on a push stream.
struct pushReply {
  bool ok = false;
  std::string error;
};

// The bytes to write: compact JSON, keys in declared order, empty optional members left out,
// then one line feed.
std::string encodeMessage(handshake const& m);
std::string encodeMessage(handshakeReply const& m);
std::string encodeMessage(ctlRequest const& m);
std::string encodeMessage(ctlReply const& m);
std::string encodeMessage(pushRequest const& m);
std::string encodeMessage(pushReply const& m);

// Replaces the record with the decoded value; fails when v is not an object or a known key has
// a value of the wrong JSON type.
result<void> decodeMessage(boost::json::value const& v, handshake& m);
result<void> decodeMessage(boost::json::value const& v, handshakeReply& m);
result<void> decodeMessage(boost::json::value const& v, ctlRequest& m);
result<void> decodeMessage(boost::json::value const& v, ctlReply& m);
result<void> decodeMessage(boost::json::value const& v, pushRequest& m);
result<void> decodeMessage(boost::json::value const& v, pushReply& m);

}  // namespace vesk::protocol
