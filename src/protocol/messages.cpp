/*
 * Encodes each control message as a JSON object with its keys in declared order, followed by a
 * line feed, and decodes a parsed JSON value back into its record. Encoders always write the
 * required members; putIfSet writes optional strings and lists only when they are non-empty.
 * Decoders reset the record, then bind each known key to a field pointer through bindFields,
 * ignoring unknown members.
 */
#include "protocol/messages.hpp"

#include "common/json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vesk::protocol {

namespace json = boost::json;

namespace {

std::string line(json::object const& o) {
  return encodeJSON(o) + "\n";
}

// An empty string and an absent key decode alike, since the record is reset first, so leaving the
// key out loses nothing.
void putIfSet(json::object& o, std::string_view key, std::string const& s) {
  if (!s.empty()) {
    o[key] = s;
  }
}

void putIfSet(json::object& o, std::string_view key, std::vector<std::string> const& list) {
  if (!list.empty()) {
    o[key] = listOrNull(list);
  }
}

// The span points into the initializer list's array, which lives only until the call's full
// expression ends, so bindFields must finish with it before returning.
result<void> decodeInto(json::value const& v, std::initializer_list<jsonField> fields) {
  return bindFields(v, std::span<jsonField const>(fields.begin(), fields.size()),
                    unknownMembers::ignore);
}

}  // namespace

std::string encodeMessage(handshake const& m) {
  json::object o;
  o["token"] = m.token;
  // Written even when empty, unlike the optional lists below.
  o["subdomains"] = listOrNull(m.subdomains);
  return line(o);
}

std::string encodeMessage(handshakeReply const& m) {
  json::object o;
  // ok is always written: a refusal encodes as {"ok":false,"error":"..."} because its lists and
  // domain are empty.
  o["ok"] = m.ok;
  putIfSet(o, "error", m.error);
  putIfSet(o, "urls", m.urls);
  putIfSet(o, "domain", m.domain);
  return line(o);
}

std::string encodeMessage(ctlRequest const& m) {
  json::object o;
  o["op"] = m.op;
  putIfSet(o, "subdomains", m.subdomains);
  return line(o);
}

std::string encodeMessage(ctlReply const& m) {
  json::object o;
  o["ok"] = m.ok;
  putIfSet(o, "error", m.error);
  putIfSet(o, "subdomains", m.subdomains);
  putIfSet(o, "urls", m.urls);
  return line(o);
}

std::string encodeMessage(pushRequest const& m) {
  json::object o;
  o["op"] = m.op;
  o["from"] = m.from;
  o["to"] = m.to;
  return line(o);
}

std::string encodeMessage(pushReply const& m) {
  json::object o;
  o["ok"] = m.ok;
  putIfSet(o, "error", m.error);
  return line(o);
}

// Each decoder starts from an empty record so that absent and null keys leave fields empty.

result<void> decodeMessage(json::value const& v, handshake& m) {
  m = {};
  return decodeInto(v, {{"token", &m.token}, {"subdomains", &m.subdomains}});
}

result<void> decodeMessage(json::value const& v, handshakeReply& m) {
  m = {};
  return decodeInto(v,
                    {{"ok", &m.ok}, {"error", &m.error}, {"urls", &m.urls}, {"domain", &m.domain}});
}

result<void> decodeMessage(json::value const& v, ctlRequest& m) {
  m = {};
  return decodeInto(v, {{"op", &m.op}, {"subdomains", &m.subdomains}});
}

result<void> decodeMessage(json::value const& v, ctlReply& m) {
  m = {};
  return decodeInto(
      v, {{"ok", &m.ok}, {"error", &m.error}, {"subdomains", &m.subdomains}, {"urls", &m.urls}});
}

result<void> decodeMessage(json::value const& v, pushRequest& m) {
  m = {};
  return decodeInto(v, {{"op", &m.op}, {"from", &m.from}, {"to", &m.to}});
}

result<void> decodeMessage(json::value const& v, pushReply& m) {
  m = {};
  return decodeInto(v, {{"ok", &m.ok}, {"error", &m.error}});
}

}  // namespace vesk::protocol
