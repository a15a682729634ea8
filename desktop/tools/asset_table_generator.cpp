// Build-time generator of the embedded asset table: reads a front-end build folder and writes a C++
// source with every file brotli-compressed (22-bit window) under its key, identical files sharing one
// body, a perfect-hash layout, and the script hashes of the ".js" files.
//
// usage: asset_table_generator --input DIR --output FILE.cpp --function NAME
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/assets/perfect_hash.h"

namespace fs = std::filesystem;
using velmora::desktop::build_perfect_hash;

namespace {

struct InputFile {
  std::string key;
  std::string bytes;
  size_t body = 0;  // index into the distinct bodies
};

struct Body {
  std::string content;
  std::string compressed;
};

bool read_whole(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  out = std::move(buffer).str();
  return true;
}

// One complete stream with a 22-bit window; the streaming encoder writes that window into the header
// even of an empty file, where the one-shot call shortens it.
bool brotli_compress(const std::string& input, std::string& out) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return false;
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 22);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_SIZE_HINT, static_cast<uint32_t>(std::min<size_t>(input.size(), 1u << 30)));
  size_t available_in = input.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(input.data());
  out.clear();
  bool ok = true;
  while (ok) {
    uint8_t buffer[1 << 16];
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    ok = BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out, &next_out,
                                     nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (BrotliEncoderIsFinished(state)) break;
  }
  BrotliEncoderDestroyInstance(state);
  return ok;
}

std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "'sha256-<Base64>'" of the text with every CR LF turned into LF.
std::string script_hash(const std::string& bytes) {
  std::string lf;
  lf.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    lf.push_back(bytes[i]);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(lf.data(), lf.size(), digest, &length, EVP_sha256(), nullptr);
  return "'sha256-" + base64(digest, length) + "'";
}

std::vector<std::string_view> components(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    parts.push_back(key.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A C++ string literal of arbitrary bytes, in lines of bounded length.
void write_bytes_literal(std::ostream& out, std::string_view bytes) {
  constexpr size_t kLine = 96;
  size_t column = 0;
  out << "    \"";
  bool previous_octal = false;
  for (unsigned char c : bytes) {
    if (column >= kLine) {
      out << "\"\n    \"";
      column = 0;
      previous_octal = false;
    }
    bool digit_after_octal = previous_octal && c >= '0' && c <= '7';
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?' && !digit_after_octal) {
      out << static_cast<char>(c);
      column += 1;
      previous_octal = false;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out << escape;
      column += 4;
      previous_octal = true;
    }
  }
  out << "\"";
}

// A key or hash text as a literal: these are plain UTF-8 texts, escaped just enough.
std::string text_literal(std::string_view text) {
  std::ostringstream out;
  write_bytes_literal(out, text);
  std::string s = out.str();
  return s.substr(4);  // drop the indent
}

int fail(const std::string& message) {
  std::cerr << "asset_table_generator: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path input, output;
  std::string function;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--input") input = argv[i + 1];
    else if (flag == "--output") output = argv[i + 1];
    else if (flag == "--function") function = argv[i + 1];
    else return fail("unknown option " + std::string(flag));
  }
  if (input.empty() || output.empty() || function.empty()) {
    return fail("usage: asset_table_generator --input DIR --output FILE.cpp --function NAME");
  }
  std::error_code ec;
  if (!fs::is_directory(input, ec)) return fail("front-end folder " + input.string() + " does not exist");

  std::vector<InputFile> files;
  for (fs::recursive_directory_iterator it(input, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    InputFile file;
    file.key = "/" + fs::relative(it->path(), input, ec).generic_string();
    if (ec) return fail("relative path of " + it->path().string() + ": " + ec.message());
    if (!read_whole(it->path(), file.bytes)) return fail("read " + it->path().string());
    files.push_back(std::move(file));
  }
  if (ec) return fail("walk " + input.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const InputFile& a, const InputFile& b) { return a.key < b.key; });

  // Identical files share one body.
  std::vector<Body> bodies;
  std::map<std::string, size_t> body_by_content;
  for (auto& file : files) {
    auto [it, inserted] = body_by_content.try_emplace(file.bytes, bodies.size());
    if (inserted) {
      Body body{file.bytes, {}};
      if (!brotli_compress(body.content, body.compressed)) return fail("compress " + file.key);
      bodies.push_back(std::move(body));
    }
    file.body = it->second;
  }

  std::vector<std::string_view> keys;
  for (const auto& file : files) keys.push_back(file.key);
  auto layout = build_perfect_hash(keys);
  if (!layout.ok()) return fail(layout.error().full());

  std::vector<size_t> file_in_slot(files.size());
  for (size_t i = 0; i < files.size(); ++i) file_in_slot[layout->slot_of_key[i]] = i;

  std::vector<const InputFile*> scripts;
  for (const auto& file : files) {
    if (ends_with(file.key, ".js")) scripts.push_back(&file);
  }
  std::sort(scripts.begin(), scripts.end(), [](const InputFile* a, const InputFile* b) {
    return components(a->key) < components(b->key);
  });

  std::ostringstream out;
  out << "// Generated by asset_table_generator from the front-end build output; do not edit.\n"
      << "#include \"desktop/src/assets/asset_table.h\"\n\n"
      << "namespace velmora::desktop {\nnamespace {\n\n";
  std::vector<size_t> offsets;
  size_t total = 0;
  out << "constexpr char kBodies[] =\n";
  for (const auto& body : bodies) {
    offsets.push_back(total);
    total += body.compressed.size();
    write_bytes_literal(out, body.compressed);
    out << "\n";
  }
  if (bodies.empty()) out << "    \"\"\n";
  out << "    ;\n\n";

  out << "constexpr uint32_t kDisplacements[] = {";
  for (size_t i = 0; i < layout->displacements.size(); ++i) out << (i % 16 ? " " : "\n    ") << layout->displacements[i] << ",";
  if (layout->displacements.empty()) out << "0";
  out << "\n};\n\n";

  out << "constexpr StaticMapSlot<StoredAsset> kSlots[] = {\n";
  for (size_t slot = 0; slot < files.size(); ++slot) {
    const InputFile& file = files[file_in_slot[slot]];
    const Body& body = bodies[file.body];
    out << "    {" << text_literal(file.key) << ", {std::string_view(kBodies + " << offsets[file.body] << ", "
        << body.compressed.size() << "), " << file.bytes.size() << "}},\n";
  }
  if (files.empty()) out << "    {\"\", {}},\n";
  out << "};\n\n";

  out << "constexpr PolicyHash kScriptHashes[] = {\n";
  for (const InputFile* script : scripts) {
    out << "    {PolicyHashKind::script, \"" << script_hash(script->bytes) << "\"},  // " << text_literal(script->key) << "\n";
  }
  if (scripts.empty()) out << "    {PolicyHashKind::script, \"\"},\n";
  out << "};\n\n";

  out << "constexpr AssetMap kAssets{" << layout->seed << "ULL, "
      << (layout->displacements.empty() ? "{}" : "kDisplacements") << ", "
      << (files.empty() ? "{}" : "kSlots") << "};\n"
      << "constexpr PageHashMap kPageHashes{};\n\n"
      << "}  // namespace\n\n"
      << "EmbeddedAssetTable " << function << "() {\n"
      << "  return EmbeddedAssetTable{&kAssets, "
      << (scripts.empty() ? "std::span<const PolicyHash>{}" : "kScriptHashes") << ", &kPageHashes};\n"
      << "}\n\n"
      << "}  // namespace velmora::desktop\n";

  fs::path temporary = output;
  temporary += ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) return fail("write " + temporary.string());
  }
  fs::rename(temporary, output, ec);
  if (ec) return fail("rename " + temporary.string() + ": " + ec.message());
  std::cout << "asset_table_generator: " << files.size() << " assets, " << bodies.size() << " bodies, "
            << total << " compressed bytes, " << scripts.size() << " script hashes\n";
  return 0;
}
