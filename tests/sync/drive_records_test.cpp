// The drive service's reply records: defaults, aliases, kinds, the array form and the exact failure texts.
#include "drive/service_client/drive_records.h"

#include <gtest/gtest.h>

#include <regex>

namespace velmora::core {
namespace {

// The reader's message without its " at line L column C" suffix (which must be there).
std::string message_of(const Error& error) {
  static const std::regex position(" at line [0-9]+ column [0-9]+$");
  const std::string& text = error.full();
  // EXPECT is used because gtest's ASSERT macros return without a value and so need a void
  // function. A text without a position is recorded as a failure and then returned unchanged by
  // the replace.
  EXPECT_TRUE(std::regex_search(text, position)) << text;
  return std::regex_replace(text, position, "");
}

// Wraps one file's JSON in a list of one, so a case gives only the file itself. A successful read
// returns "read", which is no failure text, so rows that read and rows that fail share one table.
std::string files_error(const std::string& file_json) {
  auto r = read_files_response(R"({"success":true,"files":[)" + file_json + "]}");
  if (r.ok()) return "read";
  return message_of(r.error());
}

TEST(DriveRecords, FileReadsWithDefaultsAliasesAndOptionalFolder) {
  // `success` is plain data to the reader: false does not make the read fail. The sizes -1 and
  // 9223372036854775807 (INT64_MAX) show that the field is signed and takes its largest value. The
  // nested `extra` value is skipped whole, and the space after the closing brace is allowed.
  auto r = read_files_response(R"({"success":false,"files":[
      {"_id":"f1","display_name":"a.pdf","size_bytes":-1,"mime_type":"application/pdf"},
      {"id":"f2","folderId":"d","name":"b","sizeBytes":9223372036854775807,"mimeType":"text/plain",
       "sha256":"abc","storageTier":"nembra_relay","localSyncState":"synced","extra":{"x":[1,{"y":null}]}},
      {"_id":"f3","folder_id":null,"display_name":"c","size_bytes":0,"mime_type":"m","Storage_Tier":"x"}
  ]} )");
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_FALSE(r->success);
  ASSERT_EQ(r->files.size(), 3u);
  // This file leaves out its hash, tier and sync state, which read as "", "cloud" and "none". Its
  // absent folder and f3's explicit null both read as nullopt.
  EXPECT_EQ(r->files[0], (KossamFile{"f1", std::nullopt, "a.pdf", -1, "application/pdf", "", "cloud", "none"}));
  EXPECT_EQ(r->files[1],
            (KossamFile{"f2", "d", "b", INT64_MAX, "text/plain", "abc", "nembra_relay", "synced"}));
  EXPECT_EQ(r->files[2], (KossamFile{"f3", std::nullopt, "c", 0, "m", "", "cloud", "none"}));  // a case-changed key is unknown
}

TEST(DriveRecords, FileFailureTexts) {
  // Two kinds of number failure are told apart: 12.0 and 1e3 are the wrong type, the latter
  // printed as `1000.0`, while 9223372036854775808 is an integer one past the range and so an
  // invalid value. In array form the three defaulted fields at the end may be left out, so five
  // elements read. One element fails by its length, and a ninth fails as trailing characters, not
  // by length.
  struct Case {
    const char* what;
    const char* file;
    const char* expected;
  } cases[] = {
      {"missing id", R"({"display_name":"n","size_bytes":1,"mime_type":"m"})", "missing field `_id`"},
      {"first missing in field order", R"({"_id":"a"})", "missing field `display_name`"},
      {"name and alias", R"({"_id":"a","id":"a","display_name":"n","size_bytes":1,"mime_type":"m"})",
       "duplicate field `_id`"},
      {"alias then name", R"({"_id":"a","name":"n","display_name":"n","size_bytes":1,"mime_type":"m"})",
       "duplicate field `display_name`"},
      {"same key twice, equal values", R"({"_id":"a","_id":"a","display_name":"n","size_bytes":1,"mime_type":"m"})",
       "duplicate field `_id`"},
      {"null default field", R"({"_id":"a","display_name":"n","size_bytes":1,"mime_type":"m","sha256":null})",
       "invalid type: null, expected a string"},
      {"null required field", R"({"_id":null,"display_name":"n","size_bytes":1,"mime_type":"m"})",
       "invalid type: null, expected a string"},
      {"float for integer", R"({"_id":"a","display_name":"n","size_bytes":12.0,"mime_type":"m"})",
       "invalid type: floating point `12.0`, expected i64"},
      {"exponent for integer", R"({"_id":"a","display_name":"n","size_bytes":1e3,"mime_type":"m"})",
       "invalid type: floating point `1000.0`, expected i64"},
      {"digits as text", R"({"_id":"a","display_name":"n","size_bytes":"12","mime_type":"m"})",
       "invalid type: string \"12\", expected i64"},
      {"beyond i64", R"({"_id":"a","display_name":"n","size_bytes":9223372036854775808,"mime_type":"m"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"number as id", R"({"_id":7,"display_name":"n","size_bytes":1,"mime_type":"m"})",
       "invalid type: integer `7`, expected a string"},
      {"case-changed key is unknown", R"({"_ID":"a","display_name":"n","size_bytes":1,"mime_type":"m"})",
       "missing field `_id`"},
      {"array form, defaults left out", R"(["a",null,"n",1,"m"])", "read"},
      {"array form, all eight", R"(["a","d","n",1,"m","s","cloud","none"])", "read"},
      {"array form, optional element left out", R"(["a"])", "invalid length 1, expected struct KossamFile with 8 elements"},
      {"array form, one too many", R"(["a",null,"n",1,"m","s","cloud","none",1])", "trailing characters"},
      {"neither object nor array", R"("a")", "invalid type: string \"a\", expected struct KossamFile"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and `what` names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(files_error(c.file), c.expected) << c.what;
}

TEST(DriveRecords, ListsAndEnvelopes) {
  // An empty list is a valid reply, unlike the null list in the table below, which fails. The keys
  // stand here in the opposite order to the next reply, and either order reads.
  auto empty = read_bootstrap_response(R"({"folders":[],"success":true})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->folders.empty());

  // One list mixes the three forms a folder may take: the field names, their aliases, and an
  // array. The array `["d3",null,"x"]` stops after the name, so the default key, its fourth
  // element, reads as "".
  auto folders = read_bootstrap_response(
      R"({"success":true,"folders":[{"_id":"d1","display_name":"Work"},
          {"id":"d2","parentFolderId":"d1","name":"Sub","defaultKey":"k"},["d3",null,"x"]]})");
  ASSERT_TRUE(folders.ok()) << folders.error().full();
  EXPECT_EQ(folders->folders, (std::vector<KossamFolder>{
                                  {"d1", std::nullopt, "Work", ""}, {"d2", "d1", "Sub", "k"}, {"d3", std::nullopt, "x", ""}}));

  auto folder = read_folder_mutation_response(R"({"success":true,"folder":{"_id":"n","display_name":"New"}})");
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->folder.id, "n");
  auto file = read_file_mutation_response(
      R"({"success":true,"file":{"_id":"f","display_name":"n","size_bytes":3,"mime_type":"m"}})");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->file.size_bytes, 3);

  // Each row holds a finished read: all of them run while the table is built, and the loop only
  // compares. A fault inside an element comes up with the element's own text, without saying which
  // list or index it was in.
  struct Case {
    const char* what;
    Result<BootstrapResponse> read;
    const char* expected;
  } cases[] = {
      {"null list", read_bootstrap_response(R"({"success":true,"folders":null})"),
       "invalid type: null, expected a sequence"},
      {"missing success", read_bootstrap_response(R"({"folders":[]})"), "missing field `success`"},
      {"success as text", read_bootstrap_response(R"({"success":"true","folders":[]})"),
       "invalid type: string \"true\", expected a boolean"},
      {"repeated envelope key", read_bootstrap_response(R"({"success":true,"success":true,"folders":[]})"),
       "duplicate field `success`"},
      {"bad element", read_bootstrap_response(R"({"success":true,"folders":[{"_id":"a"}]})"),
       "missing field `display_name`"},
      {"trailing text", read_bootstrap_response(R"({"success":true,"folders":[]} x)"), "trailing characters"},
      {"empty body", read_bootstrap_response(""), "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    // The error may be read only from a failed result, so a row that reads by mistake ends the
    // test here.
    ASSERT_FALSE(c.read.ok()) << c.what;
    EXPECT_EQ(message_of(c.read.error()), c.expected) << c.what;
  }
  // Whitespace is allowed before and after the value, whereas the `x` in the table above counts as
  // trailing characters.
  EXPECT_TRUE(read_bootstrap_response("\n {\"success\":true,\"folders\":[]} \t\r\n").ok());
}

TEST(DriveRecords, UploadRecords) {
  // A target given as null reads as absent, the same as one left out. An expiry of 0 is accepted,
  // being the lowest value of the unsigned field.
  auto upload = read_create_upload_response(R"({"upload":{"uploadId":"u 1","folderId":"d","uploadUrls":{
      "wasabi":{"provider":"wasabi","method":"PUT","url":"https://w.example/x?sig=1","expiresInSeconds":0},
      "b2":null}}})");
  ASSERT_TRUE(upload.ok()) << upload.error().full();
  EXPECT_EQ(upload->upload.upload_id, "u 1");
  EXPECT_EQ(upload->upload.upload_urls.wasabi,
            (SignedProviderUrl{"wasabi", "PUT", "https://w.example/x?sig=1", 0}));
  EXPECT_FALSE(upload->upload.upload_urls.b2.has_value());

  // Both targets are optional, but `uploadUrls` is given even when it holds neither.
  auto no_targets = read_create_upload_response(R"({"upload":{"uploadId":"u","folderId":"d","uploadUrls":{}}})");
  ASSERT_TRUE(no_targets.ok());
  EXPECT_FALSE(no_targets->upload.upload_urls.wasabi || no_targets->upload.upload_urls.b2);

  // The array form also works for nested records: the upload is an array whose third element is
  // the array of its two targets.
  auto two_nulls = read_create_upload_response(R"({"upload":["u","d",[null,null]]})");
  ASSERT_TRUE(two_nulls.ok()) << two_nulls.error().full();

  // -1 is an integer, so it fails as a value out of range and not as a wrong type. A file's
  // `size_bytes` is signed and takes the same number.
  auto negative = read_create_upload_response(R"({"upload":{"uploadId":"u","folderId":"d","uploadUrls":{
      "b2":{"provider":"b2","method":"PUT","url":"u","expiresInSeconds":-1}}}})");
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(message_of(negative.error()), "invalid value: integer `-1`, expected u64");

  // A target may be absent, but one that is present must be complete: the missing method fails the
  // whole reply.
  auto partial = read_create_upload_response(R"({"upload":{"uploadId":"u","folderId":"d","uploadUrls":{
      "b2":{"provider":"b2","url":"u","expiresInSeconds":1}}}})");
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(message_of(partial.error()), "missing field `method`");
}

TEST(DriveRecords, DownloadRecordAndWhereTheContentComesFrom) {
  // The base has a path and no slash at its end, so the expected locations show exactly how a
  // stream path is joined to it.
  const std::string base = "http://127.0.0.1:9/kossam";
  // The reply offers both a presigned download and a backend stream. The presigned one wins, and
  // it is fetched without session headers.
  auto presigned = read_download_response(R"({"fileId":"f","provider":"b2","fallbackAvailable":true,
      "download":{"provider":"b2","method":"GET","url":"https://b2.example/f?sig","expiresInSeconds":60},
      "fallbackDownload":null,"fallbackBackendStream":"/desktop/user/files/f/stream"})");
  ASSERT_TRUE(presigned.ok()) << presigned.error().full();
  EXPECT_EQ(download_location(*presigned, base).value(), (DownloadLocation{"https://b2.example/f?sig", false}));

  struct Case {
    const char* body;
    const char* url;  // nullptr: no location
    // Read only for rows with a url.
    bool with_session_headers;
  } cases[] = {
      {R"({"fileId":"f","fallbackAvailable":true,"download":null,"fallbackBackendStream":"/stream/f"})",
       "http://127.0.0.1:9/kossam/stream/f", true},
      {R"({"fileId":"f","fallbackAvailable":true,"fallbackBackendStream":"https://cdn.example/f"})",
       "https://cdn.example/f", true},
      {R"({"fileId":"f","fallbackAvailable":true,"fallbackBackendStream":"HTTPS://cdn.example/f"})",
       "http://127.0.0.1:9/kossamHTTPS://cdn.example/f", true},
      {R"({"fileId":"f","fallbackAvailable":false})", nullptr, false},
      {R"(["f",null,false,null,null,null])", nullptr, false},
  };
  for (const auto& c : cases) {
    auto response = read_download_response(c.body);
    ASSERT_TRUE(response.ok()) << c.body << ": " << response.error().full();
    auto location = download_location(*response, base);
    if (c.url) {
      ASSERT_TRUE(location.ok()) << c.body;
      EXPECT_EQ(*location, (DownloadLocation{c.url, c.with_session_headers})) << c.body;
    } else {
      ASSERT_FALSE(location.ok()) << c.body;
      // This text is compared without `message_of`: it comes from choosing a location, not from
      // reading JSON, so it has no position at its end.
      EXPECT_EQ(location.error().full(), "Kossam backend fallback stream is unavailable");
    }
  }

  // In array form this record needs all six elements, even when the one left out could be null.
  // That differs from a file, whose defaulted fields may be missing from the end.
  auto five = read_download_response(R"(["f",null,false,null,null])");
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(message_of(five.error()), "invalid length 5, expected struct DownloadResponse with 6 elements");
  // The flag is required in object form, while the cases above read well without `provider`,
  // `download` or `fallbackDownload`.
  auto missing_flag = read_download_response(R"({"fileId":"f"})");
  ASSERT_FALSE(missing_flag.ok());
  EXPECT_EQ(message_of(missing_flag.error()), "missing field `fallbackAvailable`");
}

}  // namespace
}  // namespace velmora::core
