// The status record (built from a client state, written and read back as JSON) and the two
// printers of the management commands.

#include "client_api/api_call.hpp"
#include "client_api/local_status.hpp"
#include "client_api/management_commands.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vesk::client_api {
namespace {

using namespace std::chrono_literals;

// The entries are given out of order and used for both tables of the state, to show that the
// status lists tunnels sorted by subdomain.
client::tunnelTable twoTunnels() {
  return {{"b", "127.0.0.1:2"}, {"a", "host:1"}};
}

TEST(status, beforeTheFirstConnectionAndAfterADisconnect) {
  client::clientState st{twoTunnels(), "vps.test:7000", "", twoTunnels()};
  // Before any handshake there is no domain, so the domain key is left out and every url is empty.
  EXPECT_EQ(encodeJSON(encodeStatus(status(st))),
            "{\"connected\":false,\"server\":\"vps.test:7000\",\"persistent\":false,"
            "\"tunnels\":[{\"subdomain\":\"a\",\"target\":\"host:1\",\"url\":\"\"},"
            "{\"subdomain\":\"b\",\"target\":\"127.0.0.1:2\",\"url\":\"\"}]}");
  st.setSession(nullptr, "example.com");  // a handshake's domain, then the session is gone
  st.clearSession();
  // After clearSession the domain from the last handshake is still reported and urls are built
  // from it, while connected stays false.
  EXPECT_EQ(encodeJSON(encodeStatus(status(st))),
            "{\"connected\":false,\"server\":\"vps.test:7000\",\"domain\":\"example.com\","
            "\"persistent\":false,\"tunnels\":[{\"subdomain\":\"a\",\"target\":\"host:1\","
            "\"url\":\"https://a.example.com\"},{\"subdomain\":\"b\",\"target\":\"127.0.0.1:2\","
            "\"url\":\"https://b.example.com\"}]}");
  // A non-empty state path turns persistent on and adds statePath, and an empty table is written
  // as an empty array.
  client::clientState empty{{}, "s:1", "/var/lib/vesk/state.json", {}};
  EXPECT_EQ(encodeJSON(encodeStatus(status(empty))),
            "{\"connected\":false,\"server\":\"s:1\",\"persistent\":true,"
            "\"statePath\":\"/var/lib/vesk/state.json\",\"tunnels\":[]}");
}

TEST(decodeStatus, readsBackWhatIsWrittenAndToleratesOtherKeys) {
  apiLocalStatus s;
  s.connected = true;
  s.server = "vps:7000";
  s.domain = "example.com";
  s.connectedAt = 1700000000;
  s.persistent = true;
  s.statePath = "/s.json";
  s.tunnels = {{"a", "h:1", "https://a.example.com"}};
  // Round trip: decoding the encoded value and then encoding it again must give identical JSON.
  auto back = decodeStatus(encodeStatus(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeJSON(encodeStatus(*back)), encodeJSON(encodeStatus(s)));

  // Keys match case-insensitively, and unknown keys are skipped both at the top level and inside
  // tunnel entries.
  auto loose = parseOneValue(
      R"({"CONNECTED":true,"Tunnels":[{"SUBDOMAIN":"x","extra":1}],"new":"key"})", 1000);
  auto decoded = decodeStatus(*loose);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->connected);
  ASSERT_EQ(decoded->tunnels.size(), 1u);
  EXPECT_EQ(decoded->tunnels[0].subdomain, "x");

  // A known key of the wrong type, or a top-level value that is not an object, is refused rather
  // than ignored.
  EXPECT_FALSE(decodeStatus(*parseOneValue(R"({"connected":"yes"})", 100)));
  EXPECT_FALSE(decodeStatus(*parseOneValue(R"({"tunnels":{}})", 100)));
  EXPECT_FALSE(decodeStatus(*parseOneValue(R"([1])", 100)));
}

std::string printed(apiLocalStatus const& s, std::chrono::system_clock::time_point now) {
  std::ostringstream out;
  printStatus(out, s, now);
  return out.str();
}

TEST(printStatus, connectionLineAndTable) {
  // t0 is the same instant as connectedAt in seconds since the epoch, so now = t0 + 3h 2min 1.5s
  // prints an uptime of 3h2m1s and the half second is dropped.
  auto const t0 = std::chrono::system_clock::time_point{std::chrono::seconds{1700000000}};
  apiLocalStatus s;
  s.connected = true;
  s.server = "vps:7000";
  s.connectedAt = 1700000000;
  s.tunnels = {{"a", "127.0.0.1:3000", "https://a.example.com"},
               {"longer-name", "host:1", "https://longer-name.example.com"}};
  EXPECT_EQ(printed(s, t0 + 3h + 2min + 1500ms),
            "connected to vps:7000 (up 3h2m1s)\n"
            "\n"
            "SUBDOMAIN     URL                               TARGET\n"
            "a             https://a.example.com             127.0.0.1:3000\n"
            "longer-name   https://longer-name.example.com   host:1\n");
  // A connectedAt of 0 means no known connect time, so the uptime part is omitted, and an empty
  // table prints 'no tunnels' instead of a header.
  s.connectedAt = 0;
  s.tunnels.clear();
  EXPECT_EQ(printed(s, t0), "connected to vps:7000\n\nno tunnels\n");
  s.connected = false;
  // An empty url prints as '-', and widths still follow the widest cell plus three, so SUBDOMAIN
  // (9 characters) pads 'app' to 12 columns.
  s.tunnels = {{"app", "127.0.0.1:1", ""}};
  EXPECT_EQ(printed(s, t0),
            "NOT connected to vps:7000 (retrying in the background)\n"
            "\n"
            "SUBDOMAIN   URL   TARGET\n"
            "app         -     127.0.0.1:1\n");
}

TEST(printPersistNote, savedOrHowToKeepIt) {
  apiLocalStatus s;
  std::ostringstream note;
  // A default status is not persistent, so the note explains how to keep changes; with persistent
  // set, the note names the state path instead.
  printPersistNote(note, s);
  EXPECT_EQ(note.str(),
            "\nnote: not saved \u2014 this client keeps runtime changes in memory only.\n"
            "      edit TUNNELS= in the client env file, or start it with -state <file>.\n");
  s.persistent = true;
  s.statePath = "/etc/vesk/state.json";
  std::ostringstream saved;
  printPersistNote(saved, s);
  EXPECT_EQ(saved.str(),
            "\nsaved to /etc/vesk/state.json \u2014 this survives a restart (editing TUNNELS= "
            "overrides it)\n");
}

TEST(apiTargetOf, readsTheAddressAsAUrlWould) {
  struct testCase {
    std::string address;
    std::string dial, host, target, error;
  };
  std::vector<testCase> const cases = {
      {"127.0.0.1:4040", "127.0.0.1:4040", "127.0.0.1:4040", "/tunnels", ""},
      {"[::1]:4040", "[::1]:4040", "[::1]:4040", "/tunnels", ""},
      {"localhost", "localhost:80", "localhost", "/tunnels", ""},
      {"localhost:", "localhost:80", "localhost", "/tunnels", ""},
      {"h:4040/base", "h:4040", "h:4040", "/base/tunnels", ""},
      {"h:40x", "", "", "", "parse \"http://h:40x/tunnels\": invalid port \":40x\" after host"},
      {"h 1:40", "", "", "",
       "parse \"http://h 1:40/tunnels\": invalid character \" \" in host name"},
      {"h\n:40", "", "", "",
       "parse \"http://h\\n:40/tunnels\": net/url: invalid control character in URL"},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.address);
    auto got = apiTargetOf(tc.address, "/tunnels");
    // An error case checks only the message; dial, host and target are not looked at.
    if (!tc.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, tc.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->dial, tc.dial);
    EXPECT_EQ(got->host, tc.host);
    EXPECT_EQ(got->target, tc.target);
  }
}

}  // namespace
}  // namespace vesk::client_api
