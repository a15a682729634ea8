// Strict record reading from text and from held values: accepted shapes, defaults and aliases,
// and the exact failure texts (with positions for text).
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using nlohmann::json;

// Two required strings and two optionals without defaults. In the object form the optionals may be
// left out, but in the array form all four places have to be filled, so ["a","b"] is refused while
// ["a","b",null,null] has the right shape.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::optional<int64_t> expires_in;
  std::optional<int64_t> expires_at;
};
// The pointer parameter only selects the overload for the type and is never read. The order of the
// json_field calls fixes the array form: in ["a","r",null,5] the 5 lands in expires_at. The first
// argument is the name that failure texts show, so renaming it breaks the expected strings below.
JsonRecordSchema describe_json(const Tokens*) {
  return json_record<Tokens>("LoginTokenResponse", json_field("access_token", &Tokens::access_token),
                             json_field("refresh_token", &Tokens::refresh_token),
                             json_field("expires_in", &Tokens::expires_in),
                             json_field("expires_at", &Tokens::expires_at));
}

// A record inside a record. Failures in the inner one keep positions that count from the start of
// the whole text: {"session":{}} is reported at column 13, the inner closing brace.
struct SessionReply {
  Tokens session;
};
// When the value under "session" has the wrong type, the text names the inner record,
// LoginTokenResponse, and not the name given here.
JsonRecordSchema describe_json(const SessionReply*) {
  return json_record<SessionReply>("BackendSessionResponse", json_field("session", &SessionReply::session));
}

// The list has neither a default nor an optional around it, so an empty list must be sent as [].
// Leaving "scopes" out is a missing field, and null is a type error.
struct DriveSession {
  std::string token;
  uint64_t expires_in_seconds = 0;
  std::vector<std::string> scopes;
};
JsonRecordSchema describe_json(const DriveSession*) {
  return json_record<DriveSession>("DriveSession", json_field("token", &DriveSession::token),
                                     json_field("expiresInSeconds", &DriveSession::expires_in_seconds),
                                     json_field("scopes", &DriveSession::scopes));
}

// Both strings must be present, but their content is not checked or trimmed: an empty password and
// an email with blanks around it read as they are.
struct LoginRequest {
  std::string email;
  std::string password;
};
JsonRecordSchema describe_json(const LoginRequest*) {
  return json_record<LoginRequest>("LoginRequest", json_field("email", &LoginRequest::email),
                                   json_field("password", &LoginRequest::password));
}

struct ErrorReport {
  std::string source;
  std::string message;
  std::optional<std::string> details;
};
// "details" is optional but has no or_default, which matters for arrays only: ["a","b"] fails with
// length 2, while ["a","b",null] reads.
JsonRecordSchema describe_json(const ErrorReport*) {
  return json_record<ErrorReport>("ErrorReportRequest", json_field("source", &ErrorReport::source),
                                  json_field("message", &ErrorReport::message),
                                  json_field("details", &ErrorReport::details));
}

// The optional comes first here, so an array has to hold a null in place 0 to leave the level out;
// the other elements would shift otherwise.
struct ClientLog {
  std::optional<std::string> level;
  std::string source;
  std::string message;
  std::optional<std::string> details;
};
JsonRecordSchema describe_json(const ClientLog*) {
  return json_record<ClientLog>("ClientLogRequest", json_field("level", &ClientLog::level),
                                json_field("source", &ClientLog::source), json_field("message", &ClientLog::message),
                                json_field("details", &ClientLog::details));
}

struct DashboardApi {
  std::string method;
  std::string url;
  std::optional<json> body;
};
// or_default() on the last field lets an array stop after the url, so ["GET","/y"] is complete.
// Without it the optional body would still need its place, as ErrorReport's details does.
JsonRecordSchema describe_json(const DashboardApi*) {
  return json_record<DashboardApi>("DashboardApiRequest", json_field("method", &DashboardApi::method),
                                   json_field("url", &DashboardApi::url),
                                   json_field("body", &DashboardApi::body).or_default());
}

struct File {
  std::string id;
  std::optional<std::string> folder_id;
  std::string name;
  int64_t size = 0;
  std::string sha256;
  std::string storage_tier;
};
// An alias is a second key for the same field, not a second field: giving both "_id" and "id" is a
// duplicate, and failure texts use the first name whichever key was written. Only the last two
// fields have defaults, so an array needs at least four elements, the second being null or a
// folder.
JsonRecordSchema describe_json(const File*) {
  return json_record<File>("KossamFile", json_field("_id", &File::id).alias("id"),
                           json_field("folder_id", &File::folder_id).alias("folderId"),
                           json_field("display_name", &File::name).alias("name"),
                           json_field("size_bytes", &File::size).alias("sizeBytes"),
                           json_field("sha256", &File::sha256).or_default(""),
                           json_field("storage_tier", &File::storage_tier).alias("storageTier").or_default("cloud"));
}

// The flag is plain data to the reader: with success false the files are still read and kept.
struct FilesReply {
  bool success = false;
  std::vector<File> files;
};
JsonRecordSchema describe_json(const FilesReply*) {
  return json_record<FilesReply>("FilesResponse", json_field("success", &FilesReply::success),
                                 json_field("files", &FilesReply::files));
}

struct ServerStatus {
  bool enabled = false;
  std::optional<std::string> public_key;
  uint16_t listen_port = 0;
  std::optional<std::string> relay_endpoint;
  std::string tunnel_state;
  uint64_t peer_count = 0;
};
// as_usize() changes the type name in failure texts for this uint64_t from "u64" to "usize";
// compare the DriveSession case, which has a plain uint64_t and says "expected u64". The narrower
// listen_port brings its own range, so 65536 is refused as no u16.
JsonRecordSchema describe_json(const ServerStatus*) {
  return json_record<ServerStatus>("HomeServerStatus", json_field("enabled", &ServerStatus::enabled),
                                   json_field("publicKey", &ServerStatus::public_key),
                                   json_field("listenPort", &ServerStatus::listen_port),
                                   json_field("relayEndpoint", &ServerStatus::relay_endpoint),
                                   json_field("tunnelState", &ServerStatus::tunnel_state),
                                   json_field("peerCount", &ServerStatus::peer_count).as_usize());
}

struct Peer {
  std::string public_key;
  std::string wg_ip;
};
JsonRecordSchema describe_json(const Peer*) {
  return json_record<Peer>("PeerEntry", json_field("publicKey", &Peer::public_key), json_field("wgIp", &Peer::wg_ip));
}

struct Pending {
  std::optional<std::string> pending;
  bool scan_requested = true;  // the reader, not this initialiser, decides
  std::vector<Peer> peers;
};
// An absent "scanRequested" becomes false through or_default, replacing the member's initial true.
// With a default in place 1 and none in place 2, a short array such as [null] fails over peers,
// not over the flag.
JsonRecordSchema describe_json(const Pending*) {
  return json_record<Pending>("PendingCommandResponse", json_field("pending", &Pending::pending),
                              json_field("scanRequested", &Pending::scan_requested).or_default(false),
                              json_field("peers", &Pending::peers));
}

// A default in the middle: a short array reports the first missing field without a default.
struct Gapped {
  std::string a;
  bool b = false;
  std::string c;
};
JsonRecordSchema describe_json(const Gapped*) {
  return json_record<Gapped>("Gapped", json_field("a", &Gapped::a), json_field("b", &Gapped::b).or_default(false),
                             json_field("c", &Gapped::c));
}

// One field for each number kind with its own range, plus a bare json. As that last one is not
// wrapped in an optional and has no default, leaving "extra" out is a missing field.
struct Numbers {
  uint16_t port = 0;
  uint32_t u32 = 0;
  int32_t i32 = 0;
  double ratio = 0;
  json extra;
};
JsonRecordSchema describe_json(const Numbers*) {
  return json_record<Numbers>("Numbers", json_field("port", &Numbers::port), json_field("u32", &Numbers::u32),
                              json_field("i32", &Numbers::i32), json_field("ratio", &Numbers::ratio),
                              json_field("extra", &Numbers::extra));
}

// "null or a nested record" through the custom hook.
struct WithAssignment {
  std::string state;
  std::optional<Peer> assignment;
};
// Gets the field as a held json value even when the record is read from text. The error from
// from_json_value carries no position of its own; the expected texts below show the position of
// the value's end added to it, as in column 29 for an empty object.
Status read_assignment(const json& value, std::optional<Peer>& out) {
  if (value.is_null()) {
    // Clearing, rather than just returning, makes sure that a peer already in out does not outlive
    // a null.
    out.reset();
    return {};
  }
  auto peer = from_json_value<Peer>(value);
  if (!peer.ok()) return std::move(peer).error();
  out = std::move(*peer);
  return {};
}
JsonRecordSchema describe_json(const WithAssignment*) {
  return json_record<WithAssignment>("VpnStatus", json_field("state", &WithAssignment::state),
                                     json_custom_field("assignment", &WithAssignment::assignment, read_assignment));
}

// Turns a read into one comparable string. Input that is wrongly accepted gives "(read)", which
// matches no expected failure, so the check fails cleanly instead of asking a good result for its
// error.
template <class T>
std::string text_error(std::string_view text) {
  auto r = from_json_text<T>(text);
  return r.ok() ? std::string("(read)") : r.error().full();
}

// The same reduction for a json value already in memory. There is no source text behind it, so the
// expected strings are without "at line ... column ...".
template <class T>
std::string value_error(const json& value) {
  auto r = from_json_value<T>(value);
  return r.ok() ? std::string("(read)") : r.error().full();
}

// ---- Text ----

TEST(JsonRecordText, ObjectAndArrayFormsReadAlike) {
  auto object = from_json_text<Tokens>(R"({"refresh_token":"r","expires_at":1797184440,"access_token":"a\"\u00e9"})");
  ASSERT_TRUE(object.ok()) << object.error().full();
  EXPECT_EQ(object->access_token, "a\"\xC3\xA9");
  EXPECT_EQ(object->refresh_token, "r");
  EXPECT_FALSE(object->expires_in.has_value());
  EXPECT_EQ(object->expires_at, 1797184440);

  // The same record by position. The null holds the place of expires_in so that the number reaches
  // expires_at; blanks before and a newline after the array are allowed.
  auto array = from_json_text<Tokens>(" [\"a\\\"\\u00e9\", \"r\", null, 1797184440]\n");
  ASSERT_TRUE(array.ok()) << array.error().full();
  EXPECT_EQ(array->access_token, object->access_token);
  EXPECT_EQ(array->refresh_token, object->refresh_token);
  EXPECT_EQ(array->expires_in, object->expires_in);
  EXPECT_EQ(array->expires_at, object->expires_at);
}

TEST(JsonRecordText, OptionalAbsentOrNullIsNoneAndNegativeSignedReads) {
  auto r = from_json_text<Tokens>(R"({"access_token":"a","refresh_token":"b","expires_in":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->expires_in.has_value());
  EXPECT_FALSE(r->expires_at.has_value());
  // The field is a signed 64-bit integer and the reader puts no lower bound on it, so -5 is kept
  // as it is.
  auto negative = from_json_text<Tokens>(R"({"access_token":"a","refresh_token":"b","expires_in":-5})");
  ASSERT_TRUE(negative.ok());
  EXPECT_EQ(negative->expires_in, -5);
}

TEST(JsonRecordText, UnknownKeysAreSkippedWithTheirWholeValueAtAnyLevel) {
  // The "session" inside "user" is a decoy: a skipped value must be passed over as a whole, or its
  // token would fill the record. Keys are case sensitive, so "Access_Token" is unknown too and its
  // 5 never meets the check for a string.
  auto ok = from_json_text<SessionReply>(
      R"({"user":{"id":"u","roles":[1,{"x":[null,true]}],"session":{"access_token":"decoy"}},)"
      R"("session":{"meta":[[],{}],"access_token":"a","refresh_token":"b","Access_Token":5},"n":-1.5e3})");
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  EXPECT_EQ(ok->session.access_token, "a");
  // A skipped value must still be well-formed JSON.
  EXPECT_EQ(text_error<SessionReply>(R"({"x":[1,],"session":["a","b",null,null]})"), "trailing comma at line 1 column 9");
}

TEST(JsonRecordText, ListsNestedRecordsAliasesAndDefaults) {
  // Three ways to write one record: main names and aliases may be mixed within an object, and the
  // third file is an array that stops after the size. The -1 shows that sizes are read as signed
  // numbers without a range check.
  auto r = from_json_text<FilesReply>(R"({"success":false,"files":[
      {"id":"f1","name":"a.txt","sizeBytes":-1,"folder_id":null},
      {"_id":"f2","display_name":"b","size_bytes":12,"folderId":"d","sha256":"ab","storageTier":"nembra_relay"},
      ["f3","d","c",7]
  ]})");
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_FALSE(r->success);
  ASSERT_EQ(r->files.size(), 3u);
  EXPECT_EQ(r->files[0].id, "f1");
  EXPECT_EQ(r->files[0].size, -1);
  EXPECT_FALSE(r->files[0].folder_id.has_value());
  EXPECT_EQ(r->files[0].sha256, "");
  EXPECT_EQ(r->files[0].storage_tier, "cloud");
  EXPECT_EQ(r->files[1].folder_id, "d");
  EXPECT_EQ(r->files[1].storage_tier, "nembra_relay");
  EXPECT_EQ(r->files[2].name, "c");  // trailing defaulted elements may be left out
  EXPECT_EQ(r->files[2].storage_tier, "cloud");

  auto session = from_json_text<DriveSession>(R"({"token":"t","expiresInSeconds":0,"scopes":["a",""]})");
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->scopes, (std::vector<std::string>{"a", ""}));
}

TEST(JsonRecordText, AnyValueFieldKeepsTheValueWithSortedKeys) {
  // Object keys in a json value are held sorted, so the dump starts with "a" although the text
  // starts with "b".
  auto r = from_json_text<DashboardApi>(R"({"method":"POST","url":"/x","body":{"b":[1,2.5,"s"],"a":{"z":null},"a":false}})");
  ASSERT_TRUE(r.ok()) << r.error().full();
  ASSERT_TRUE(r->body.has_value());
  EXPECT_EQ(r->body->dump(), R"({"a":false,"b":[1,2.5,"s"]})");  // a repeated key inside a value: the last wins

  auto two = from_json_text<DashboardApi>(R"(["GET","/y"])");
  ASSERT_TRUE(two.ok());
  EXPECT_FALSE(two->body.has_value());
  // A null body ends up as an empty optional and not as a json null, so after reading it can't be
  // told from an absent one.
  auto null_body = from_json_text<DashboardApi>(R"({"method":"GET","url":"/y","body":null})");
  ASSERT_TRUE(null_body.ok());
  EXPECT_FALSE(null_body->body.has_value());
  auto string_body = from_json_text<DashboardApi>(R"({"method":"GET","url":"/y","body":"s"})");
  ASSERT_TRUE(string_body.ok());
  EXPECT_EQ(*string_body->body, json("s"));
}

TEST(JsonRecordText, CustomFieldReaderSeesNullAndNestedValues) {
  auto none = from_json_text<WithAssignment>(R"({"state":"up","assignment":null})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->assignment.has_value());
  // An absent key is no missing field here; it leaves the optional empty, just as null does.
  auto absent = from_json_text<WithAssignment>(R"({"state":"up"})");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->assignment.has_value());
  auto some = from_json_text<WithAssignment>(R"({"assignment":{"wgIp":"10.0.0.2","publicKey":"k"},"state":"up"})");
  ASSERT_TRUE(some.ok());
  ASSERT_TRUE(some->assignment.has_value());
  EXPECT_EQ(some->assignment->wg_ip, "10.0.0.2");
  // The hook's failure is placed at the last byte of the value: the object fills columns 28 and
  // 29, so the missing key is reported at 29, and the single digit of the next case at 28.
  EXPECT_EQ(text_error<WithAssignment>(R"({"state":"up","assignment":{}})"),
            "missing field `publicKey` at line 1 column 29");
  EXPECT_EQ(text_error<WithAssignment>(R"({"state":"up","assignment":7})"),
            "invalid type: integer `7`, expected struct PeerEntry at line 1 column 28");
}

TEST(JsonRecordText, ExactFailureTexts) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Most positions are the last byte consumed. {"access_token":"a"} is 20 bytes long and its
  // missing field shows at the closing brace, column 20. A repeated key is refused before its
  // value is read, at the key's end, column 34, or 35 with a blank after it. A scalar of the wrong
  // type is placed at its last byte, but a list at the byte before its bracket: the [] opening at
  // column 54 gives 53. Whole floats such as 1e3 are type errors, while integers out of range are
  // value errors.
  const std::vector<Case> tokens_cases = {
      {R"({"access_token":"a"})", "missing field `refresh_token` at line 1 column 20"},
      {R"({"refresh_token":"a"})", "missing field `access_token` at line 1 column 21"},
      {R"({"access_token":"a","access_token":"a"})", "duplicate field `access_token` at line 1 column 34"},
      {R"({"access_token":"a","access_token" :)", "duplicate field `access_token` at line 1 column 35"},
      {R"({"access_token":null,"refresh_token":"b"})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"access_token":1,"refresh_token":"b"})", "invalid type: integer `1`, expected a string at line 1 column 17"},
      {R"({"access_token":"a","refresh_token":"b","expires_in":3600.5})",
       "invalid type: floating point `3600.5`, expected i64 at line 1 column 59"},
      {R"({"access_token":"a","refresh_token":"b","expires_in":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 56"},
      {R"({"access_token":"a","refresh_token":"b","expires_in":"3600"})",
       "invalid type: string \"3600\", expected i64 at line 1 column 59"},
      {R"({"access_token":"a","refresh_token":"b","expires_in":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 72"},
      {R"({"access_token":"a","refresh_token":"b","expires_at":-0})",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 55"},
      {R"({"access_token":"a","refresh_token":"b","expires_at":[]})",
       "invalid type: sequence, expected i64 at line 1 column 53"},
      {R"(["a","b"])", "invalid length 2, expected struct LoginTokenResponse with 4 elements at line 1 column 9"},
      {R"([])", "invalid length 0, expected struct LoginTokenResponse with 4 elements at line 1 column 2"},
      {R"(["a","b",null,null,1])", "trailing characters at line 1 column 20"},
      {R"(["a","b",null,null,])", "trailing comma at line 1 column 20"},
      {R"({"access_token":"a","refresh_token":"b"} x)", "trailing characters at line 1 column 42"},
      {R"({"access_token":"a","refresh_token":"b"}{})", "trailing characters at line 1 column 41"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct LoginTokenResponse at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct LoginTokenResponse at line 1 column 4"},
      {"{\"access_token\":\"\xff\",\"refresh_token\":\"b\"}", "invalid unicode code point at line 1 column 19"},
      {"{\"access_token\":\"\xC3\",\"refresh_token\":\"b\"}", "invalid unicode code point at line 1 column 19"},
      {"{\"access_token\":\"a\",\"r\xE9" "fresh_token\":\"b\"}", "invalid unicode code point at line 1 column 35"},
      {"{\"access_token\":\"\xff", "EOF while parsing a string at line 1 column 18"},
      {"\xEF\xBB\xBF{\"access_token\":\"a\",\"refresh_token\":\"b\"}", "expected value at line 1 column 1"},
      {R"({"access_token":"a")", "EOF while parsing an object at line 1 column 19"},
      {R"({"access_token":"a)", "EOF while parsing a string at line 1 column 18"},
      {R"({"access_token" "a"})", "expected `:` at line 1 column 17"},
      {R"({"access_token":"a",})", "trailing comma at line 1 column 21"},
      {R"({"access_token":"a" "refresh_token":"b"})", "expected `,` or `}` at line 1 column 21"},
      {R"({"access_token":tru})", "expected ident at line 1 column 20"},
      {R"({"access_token":x})", "expected value at line 1 column 17"},
      {R"({access_token:1})", "key must be a string at line 1 column 2"},
      {R"({"access_token":"a","refresh_token":"b","expires_in":01})", "invalid number at line 1 column 55"},
      {R"({"access_token":"a","refresh_token":"b","expires_in":1.})", "invalid number at line 1 column 56"},
      {"{\"access_token\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
      {R"({"access_token":"\q"})", "invalid escape at line 1 column 19"},
      {"{\n  \"access_token\": \"a\",\n  \"refresh_token\": \"b\",\n  \"expires_in\": true\n}",
       "invalid type: boolean `true`, expected i64 at line 4 column 20"},
  };
  // EXPECT keeps going after a mismatch, so one run shows all rows that differ, each named by its
  // input.
  for (const auto& c : tokens_cases) EXPECT_EQ(text_error<Tokens>(c.input), c.expected) << c.input;

  EXPECT_EQ(text_error<SessionReply>(R"({"session":{}})"), "missing field `access_token` at line 1 column 13");
  // The count and the expected four belong to the inner record, and the column is that of the
  // inner closing bracket, 16.
  EXPECT_EQ(text_error<SessionReply>(R"({"session":["a"]})"),
            "invalid length 1, expected struct LoginTokenResponse with 4 elements at line 1 column 16");
  EXPECT_EQ(text_error<SessionReply>(R"({"session":"x"})"),
            "invalid type: string \"x\", expected struct LoginTokenResponse at line 1 column 14");
  EXPECT_EQ(text_error<SessionReply>(R"({})"), "missing field `session` at line 1 column 2");
  // The outer record has one field, so after its object, columns 2 to 41, and the comma the reader
  // wants the end of the array; the 1 at column 43 is one element too many.
  EXPECT_EQ(text_error<SessionReply>(R"([{"access_token":"a","refresh_token":"b"},1])"),
            "trailing characters at line 1 column 43");

  // -1 is an integer, only not one that fits, hence "invalid value"; a float or a string in its
  // place would be "invalid type".
  EXPECT_EQ(text_error<DriveSession>(R"({"token":"t","expiresInSeconds":-1,"scopes":[]})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 34");
  // A bad list element is reported at the element itself, column 49, and fails the whole record;
  // no shortened list comes back.
  EXPECT_EQ(text_error<DriveSession>(R"({"token":"t","expiresInSeconds":1,"scopes":["a",2]})"),
            "invalid type: integer `2`, expected a string at line 1 column 49");
  EXPECT_EQ(text_error<DriveSession>(R"({"token":"t","expiresInSeconds":1,"scopes":null})"),
            "invalid type: null, expected a sequence at line 1 column 47");
  EXPECT_EQ(text_error<DriveSession>(R"({"token":"t","expiresInSeconds":1,"scopes":{"a":1}})"),
            "invalid type: map, expected a sequence at line 1 column 43");
  EXPECT_EQ(text_error<DriveSession>(R"({"token":"t","expiresInSeconds":1})"), "missing field `scopes` at line 1 column 34");

  // The second key is spelled "id", yet the text says `_id`, the field's first name. Column 15 is
  // the end of that second key.
  EXPECT_EQ(text_error<File>(R"({"_id":"a","id":"a","name":"n","size_bytes":1})"), "duplicate field `_id` at line 1 column 15");
  // A default stands in for an absent key only. A null is a value that was given, and it has to
  // pass the string check.
  EXPECT_EQ(text_error<File>(R"({"id":"a","name":"n","size_bytes":1,"sha256":null})"),
            "invalid type: null, expected a string at line 1 column 49");
  EXPECT_EQ(text_error<File>(R"({"id":"a","name":"n","size_bytes":12.0})"),
            "invalid type: floating point `12.0`, expected i64 at line 1 column 38");
  // The 2 is the place of display_name, the first field left without a value or default; the 6
  // counts all fields, those with defaults included.
  EXPECT_EQ(text_error<File>(R"(["a","d"])"), "invalid length 2, expected struct KossamFile with 6 elements at line 1 column 9");

  // In the array form the type still comes from the place: the third element is listenPort, so
  // 65536 is one more than a u16 holds.
  EXPECT_EQ(text_error<ServerStatus>(R"([true,"k",65536,null,"Running",3])"),
            "invalid value: integer `65536`, expected u16 at line 1 column 15");
  EXPECT_EQ(text_error<ServerStatus>(R"([true,"k",51821,null,"Running",2.0])"),
            "invalid type: floating point `2.0`, expected usize at line 1 column 34");
  EXPECT_EQ(text_error<ServerStatus>(R"([true,"k",51821,null,"Running",-1])"),
            "invalid value: integer `-1`, expected usize at line 1 column 33");
  // Nothing is converted between kinds: the string "true" is no boolean, just as "3600" is no
  // integer.
  EXPECT_EQ(text_error<ServerStatus>(R"({"enabled":"true"})"), "invalid type: string \"true\", expected a boolean at line 1 column 17");
}

TEST(JsonRecordText, ShortArraysNameTheFirstMissingFieldWithoutDefault) {
  // The number reported is the place of the failing field, not the count of elements. With one
  // element, a takes it, b falls back to its default and c at place 2 has none, so the text says
  // 2.
  EXPECT_EQ(text_error<Gapped>(R"(["a"])"), "invalid length 2, expected struct Gapped with 3 elements at line 1 column 5");
  // Here the array really has two elements, so the text is the same and only the column tells the
  // two cases apart.
  EXPECT_EQ(text_error<Gapped>(R"(["a",true])"), "invalid length 2, expected struct Gapped with 3 elements at line 1 column 10");
  auto r = from_json_text<Pending>(R"({"peers":[]})");
  ASSERT_TRUE(r.ok());
  // The member starts as true, so false proves that the reader wrote the default into it.
  EXPECT_FALSE(r->scan_requested);
  EXPECT_FALSE(r->pending.has_value());
  EXPECT_EQ(text_error<Pending>(R"([null])"), "invalid length 2, expected struct PendingCommandResponse with 3 elements at line 1 column 6");
}

TEST(JsonRecordText, NumberKindsAndRanges) {
  // The top of u16 and u32 and the bottom of i32 must still fit. An integer is accepted for a
  // double, and -0 is kept as a float because an integer zero has no sign.
  auto r = from_json_text<Numbers>(R"({"port":65535,"u32":4294967295,"i32":-2147483648,"ratio":3,"extra":-0})");
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->port, 65535);
  EXPECT_EQ(r->u32, 4294967295u);
  EXPECT_EQ(r->i32, INT32_MIN);
  EXPECT_EQ(r->ratio, 3.0);
  EXPECT_TRUE(r->extra.is_number_float());
  // A bad value ends the read at once, so the fields still missing from this object are not
  // mentioned. The value is 2^32, one past the largest u32.
  EXPECT_EQ(text_error<Numbers>(R"({"port":1,"u32":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 26");
  EXPECT_EQ(text_error<Numbers>(R"({"i32":-2147483649})"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 18");
  EXPECT_EQ(text_error<Numbers>(R"({"ratio":"1"})"), "invalid type: string \"1\", expected f64 at line 1 column 12");
  // A number too big for a double is refused as text, before any field type matters, and does not
  // turn into infinity.
  EXPECT_EQ(text_error<Numbers>(R"({"ratio":1e400})"), "number out of range at line 1 column 14");
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. Such a number is
  // taken as a float, so the failure is about type and not range.
  EXPECT_EQ(text_error<Numbers>(R"({"port":18446744073709551616})"),
            "invalid type: floating point `1.8446744073709552e19`, expected u16 at line 1 column 28");
  EXPECT_EQ(text_error<Numbers>(R"({"port":1,"u32":1,"i32":1,"ratio":1})"), "missing field `extra` at line 1 column 36");
}

TEST(JsonRecordText, FoundStringsAreQuotedWithEscapes) {
  EXPECT_EQ(text_error<Numbers>(R"({"port":"a\"b\\c\nd\u0001\u00e9"})"),
            "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\xC3\xA9\", expected u16 at line 1 column 32");
}

TEST(JsonRecordText, NestingPastTheLimitFailsAtTheBracketThatGoesTooDeep) {
  // The record itself is the first level.
  std::string deep = R"({"access_token":"a","refresh_token":"b","x":)" + std::string(512, '[') + std::string(512, ']') + "}";
  // The text before the brackets is 44 bytes long. The record is level 1, so the 512th bracket
  // opens level 513, at column 44 + 512 = 556. Values under unknown keys count although they are
  // skipped.
  EXPECT_EQ(text_error<Tokens>(deep), "nesting deeper than 512 levels at line 1 column 556");
  // One bracket fewer makes exactly 512 levels with the record, which is still allowed.
  std::string fine = R"({"access_token":"a","refresh_token":"b","x":)" + std::string(511, '[') + std::string(511, ']') + "}";
  EXPECT_TRUE(from_json_text<Tokens>(fine).ok());
  // The read gives up at the 513th bracket whatever follows, so the depth it reaches does not grow
  // with the input.
  std::string huge = std::string(60000, '[') + std::string(60000, ']');
  ASSERT_FALSE(parse_json_text(huge).ok());
  EXPECT_EQ(parse_json_text(huge).error().full(), "nesting deeper than 512 levels at line 1 column 513");
  EXPECT_TRUE(parse_json_text(std::string(512, '[') + std::string(512, ']')).ok());
}

TEST(JsonRecordText, TokensTheLexerCannotFinishAreNamedFromTheirBytes) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"(["a\"b)", "EOF while parsing a string at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\)", "invalid escape at line 1 column 2"},
      {R"("\u12x")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\u00)", "EOF while parsing a string at line 1 column 11"},
      {R"("\ud83d\ude00\q")", "invalid escape at line 1 column 15"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xC3", "EOF while parsing a string at line 1 column 2"},
      {"\"\xE2\x82\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"[1.e5]", "invalid number at line 1 column 4"},
      {"{\"k\":1e}", "invalid number at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[nul1]", "expected ident at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_text(c.text);
    // Stops the test before error() is asked of a result that holds a value.
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().full(), c.error) << c.text;
  }
}

TEST(JsonNesting, OnlyBracketsOutsideStringsCountAndTheLenientParserHasTheSameLimit) {
  struct Case {
    std::string text;
    std::string nesting;  // empty: passes the check
    std::string lenient;  // the lenient parse: empty when it succeeds
  };
  // Exactly as deep as allowed: the last opening bracket is level 512, and one more around it must
  // fail.
  const std::string at_limit = std::string(512, '[') + std::string(512, ']');
  const std::string past = std::string(513, '{');
  const Case cases[] = {
      {at_limit, "", ""},
      {"[" + at_limit + "]", "nesting deeper than 512 levels at line 1 column 513",
       "nesting deeper than 512 levels at line 1 column 513"},
      {"\n {\"k\":" + std::string(512, '[') + "]", "nesting deeper than 512 levels at line 2 column 518",
       "nesting deeper than 512 levels at line 2 column 518"},
      // Brackets in strings, escaped quotes included, are text.
      {"[\"" + past + "\\\"" + past + "\"]", "", ""},
      // Closing brackets free their levels again.
      {at_limit + at_limit, "", "invalid JSON at line 1 column 1025"},
      {"{\"a\":", "", "invalid JSON at line 1 column 5"},
      {"\xEF\xBB\xBF[1]", "", ""},
      {"[1,2", "", "invalid JSON at line 1 column 4"},
  };
  for (const auto& c : cases) {
    Status checked = check_json_nesting(c.text);
    // Some of these texts are over a thousand bytes long, so only their first 40 go into the
    // message.
    EXPECT_EQ(checked.ok() ? std::string() : checked.error().full(), c.nesting) << c.text.substr(0, 40);
    // Text that is too deep gives the same message from both functions; other faults are reduced
    // here to "invalid JSON" with a position, without the detailed reasons of the strict reader.
    auto parsed = parse_json_lenient(c.text);
    EXPECT_EQ(parsed.ok() ? std::string() : parsed.error().full(), c.lenient) << c.text.substr(0, 40);
  }
}

TEST(JsonRecordText, AnyJsonValueWithTheSameRules) {
  auto v = parse_json_text(R"( {"b":[1,-2,2.5,"x",true,null],"a":{}} )");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->dump(), R"({"a":{},"b":[1,-2,2.5,"x",true,null]})");
  // null is a complete document, so a null value must come with ok() and can't serve as a sign of
  // failure.
  auto null_value = parse_json_text("null");
  ASSERT_TRUE(null_value.ok());
  EXPECT_TRUE(null_value->is_null());
  EXPECT_EQ(parse_json_text("").error().full(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse_json_text("[1,]").error().full(), "trailing comma at line 1 column 4");
  EXPECT_EQ(parse_json_text("[1 2]").error().full(), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(parse_json_text("[1").error().full(), "EOF while parsing a list at line 1 column 2");
  // Blanks and newlines after the value are passed over before the stray brace is met, so the
  // position is in the third line.
  EXPECT_EQ(parse_json_text("{\"a\":1}\n\n  }").error().full(), "trailing characters at line 3 column 3");
  EXPECT_EQ(parse_json_text("7 ").value(), json(7));
}

// ---- Held values ----

TEST(JsonRecordValue, ObjectMembersAreMetInKeyOrder) {
  auto report = from_json_value<ErrorReport>(json{{"source", "ui"}, {"message", "m"}});
  ASSERT_TRUE(report.ok());
  EXPECT_FALSE(report->details.has_value());
  auto with_null = from_json_value<ErrorReport>(json{{"source", "ui"}, {"message", "m"}, {"details", nullptr}});
  ASSERT_TRUE(with_null.ok());
  EXPECT_FALSE(with_null->details.has_value());

  // The null at the front leaves the level empty and keeps the three strings in their places.
  auto log = from_json_value<ClientLog>(json::array({nullptr, "src", "msg", "d"}));
  ASSERT_TRUE(log.ok());
  EXPECT_FALSE(log->level.has_value());
  EXPECT_EQ(log->source, "src");
  EXPECT_EQ(log->details, "d");

  // The unknown "extra" holds a list and is ignored whatever its type, as in text.
  auto login = from_json_value<LoginRequest>(json{{"email", " a@b "}, {"password", ""}, {"extra", {1, 2}}});
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->email, " a@b ");
  EXPECT_EQ(login->password, "");

  // Only null empties the optional body; false is a value and must survive.
  auto body_false = from_json_value<DashboardApi>(json{{"method", "GET"}, {"url", "/x"}, {"body", false}});
  ASSERT_TRUE(body_false.ok());
  EXPECT_EQ(*body_false->body, json(false));
  auto two = from_json_value<DashboardApi>(json::array({"GET", "/x"}));
  ASSERT_TRUE(two.ok());
  EXPECT_FALSE(two->body.has_value());

  auto status = from_json_value<ServerStatus>(json::array({true, "k", 51821, nullptr, "Running", 3}));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->listen_port, 51821);
  EXPECT_FALSE(status->relay_endpoint.has_value());
  EXPECT_EQ(status->peer_count, 3u);
}

TEST(JsonRecordValue, ExactFailureTexts) {
  EXPECT_EQ(value_error<ErrorReport>(json{{"source", "ui"}}), "missing field `message`");
  EXPECT_EQ(value_error<ErrorReport>(json::object()), "missing field `source`");
  // Both members are wrong, but a json object is walked in sorted key order, so "message" comes
  // before "source" and its 2 is the one reported, whatever order they were written in.
  EXPECT_EQ(value_error<ClientLog>(json{{"source", 1}, {"message", 2}}), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(value_error<ErrorReport>(json::array({"a", "b"})), "invalid length 2, expected struct ErrorReportRequest with 3 elements");
  // The null fills the third place, which is enough for an optional; the two-element array above
  // fails for want of it.
  EXPECT_TRUE(from_json_value<ErrorReport>(json::array({"a", "b", nullptr})).ok());
  // A held array knows its full length, so surplus elements are reported by count, where the text
  // reader speaks of trailing characters.
  EXPECT_EQ(value_error<ErrorReport>(json::array({"a", "b", nullptr, "x"})), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(value_error<ErrorReport>(json::array()), "invalid length 0, expected struct ErrorReportRequest with 3 elements");
  EXPECT_EQ(value_error<LoginRequest>(json("x")), "invalid type: string \"x\", expected struct LoginRequest");
  EXPECT_EQ(value_error<LoginRequest>(json(5)), "invalid type: integer `5`, expected struct LoginRequest");
  EXPECT_EQ(value_error<LoginRequest>(json(nullptr)), "invalid type: null, expected struct LoginRequest");
  EXPECT_EQ(value_error<LoginRequest>(json{{"Email", "a"}, {"password", "b"}}), "missing field `email`");
  EXPECT_EQ(value_error<LoginRequest>(json{{"email", "a"}, {"password", 1}}), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(value_error<DashboardApi>(json::array({"GET"})), "invalid length 1, expected struct DashboardApiRequest with 3 elements");
  // "_id" sorts before "id", so the alias is the one that comes second, and the text again uses
  // the first name.
  EXPECT_EQ(value_error<File>(json{{"_id", "a"}, {"id", "b"}, {"name", "n"}, {"size_bytes", 1}}), "duplicate field `_id`");
  EXPECT_EQ(value_error<ServerStatus>(json::array({true, "k", 51821, nullptr, "Running"})),
            "invalid length 5, expected struct HomeServerStatus with 6 elements");
  EXPECT_EQ(value_error<ServerStatus>(json::array({true, "k", 51821, nullptr, "Running", 3, 4})),
            "invalid length 7, expected fewer elements in array");
  // "enabled" sorts first and fails there, so neither the wrong tunnelState nor the absent
  // listenPort is reached.
  EXPECT_EQ(value_error<ServerStatus>(json{{"enabled", "yes"}, {"tunnelState", 5}}),
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(value_error<ServerStatus>(json{{"enabled", true}, {"listenPort", "51821"}}),
            "invalid type: string \"51821\", expected u16");
  EXPECT_EQ(value_error<ServerStatus>(json{{"enabled", true}, {"listenPort", 65536}}),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(value_error<ServerStatus>(json{{"enabled", true}, {"listenPort", 1}, {"tunnelState", "x"}, {"peerCount", -1}}),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(value_error<ServerStatus>(json{{"enabled", true}, {"listenPort", 1}, {"tunnelState", "x"}, {"peerCount", 2.0}}),
            "invalid type: floating point `2.0`, expected usize");
  // With its capital letter "PeerCount" is just an unknown key, so its value is ignored and the
  // real field counts as missing.
  EXPECT_EQ(value_error<ServerStatus>(json{{"enabled", true}, {"listenPort", 1}, {"tunnelState", "x"}, {"PeerCount", 2}}),
            "missing field `peerCount`");
  // The other two may be absent, one as an optional and one by its default, which leaves peers as
  // the first field to miss.
  EXPECT_EQ(value_error<Pending>(json::object()), "missing field `peers`");
  EXPECT_EQ(value_error<Pending>(json{{"peers", nullptr}}), "invalid type: null, expected a sequence");
  EXPECT_EQ(value_error<Pending>(json::array({nullptr})), "invalid length 2, expected struct PendingCommandResponse with 3 elements");
  // pending may be absent from an object, but in an array it has no default to fall back on, so an
  // empty array already fails at place 0. With [null] that place is filled and the failure moves
  // on to peers, place 2.
  EXPECT_EQ(value_error<Pending>(json::array()), "invalid length 0, expected struct PendingCommandResponse with 3 elements");
  // The nested braces build a list of two objects, since a list made only of pairs with a string
  // in front becomes an object. The first peer is complete, so the failure comes from the second.
  EXPECT_EQ(value_error<Pending>(json{{"peers", {{{"publicKey", "a"}, {"wgIp", "b"}}, {{"publicKey", "c"}}}}}),
            "missing field `wgIp`");
  // The surplus is in the inner array: one peer written as three elements for a record of two
  // fields.
  EXPECT_EQ(value_error<Pending>(json{{"peers", {json::array({"a", "b", "c"})}}}), "invalid length 3, expected fewer elements in array");
  // The hook's error passes through unchanged, and no position is added because there is no text
  // to point into.
  EXPECT_EQ(value_error<WithAssignment>(json{{"state", "up"}, {"assignment", json::object()}}), "missing field `publicKey`");
}

TEST(JsonRecordValue, ListsAndDefaultsFromHeldValues) {
  // The elements of one list may differ in form: each peer is read on its own, the first by its
  // keys and the second by position, so "d" becomes its wg_ip.
  auto r = from_json_value<Pending>(json{{"peers", {{{"publicKey", "a"}, {"wgIp", "b"}}, json::array({"c", "d"})}}});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->scan_requested);
  ASSERT_EQ(r->peers.size(), 2u);
  EXPECT_EQ(r->peers[1].wg_ip, "d");
  // Aliases and defaults work at depth as well: the file gives only an id, a name and a size, and
  // its storage tier is filled in as "cloud".
  auto files = from_json_value<FilesReply>(json{{"success", true}, {"files", {{{"id", "x"}, {"name", "n"}, {"sizeBytes", 3}}}}});
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->files.at(0).storage_tier, "cloud");
}

}  // namespace
}  // namespace velmora
