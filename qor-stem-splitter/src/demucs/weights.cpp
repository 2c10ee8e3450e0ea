/*
 * Reads and writes a binary weight file: a 12-byte preamble, a JSON header and the raw
 * little-endian floats that the header's tensor table describes. read_weights loads the whole file
 * and hands it to parse_weights, which checks the header, then the data's SHA-256, then the table
 * entry by entry. read_model_name shares open_sized and parse_header but stops after the header,
 * so it stays cheap on a large file and says nothing about the data. write_weights lays tensors
 * out in order without gaps, as parse_weights demands. Failed checks come back as error text in
 * std::expected.
 */
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "qor_stem_splitter/demucs.hpp"

namespace qor_stem_splitter::demucs {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'S', 'T', 'W'};
constexpr std::uint32_t kFormatVersion = 2;
// Four bytes each for magic, version and header length.
constexpr std::uint64_t kPreambleBytes = 12;
// The shortest JSON object, {}, takes two bytes.
constexpr std::uint64_t kMinHeaderBytes = 2;
// 16 MiB; it also bounds what read_model_name allocates on the word of the length field.
constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t{16} << 20;
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxModelNameBytes = 255;
constexpr std::size_t kMaxRank = 4;
constexpr std::uint64_t kMaxDimension = std::uint64_t{1} << 31;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Little-endian whatever the host's byte order: 0C 01 00 00 gives 268. The caller must make sure
// that four bytes exist at `at`. The last byte is widened before its shift because a promoted int
// would run into its sign bit.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

/// Names reach free-text lines: letters, digits, '_', '.' and '-' only, so
/// no name can break a line or pass for one of the program's JSON lines.
bool plain_name(const std::string& name, std::size_t max_bytes) {
  if (name.empty() || name.size() > max_bytes) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' ||
           ch == '-';
  });
}

// Two digits per byte, high half first: 0xA5 becomes "a5". parse_weights compares this text
// exactly, so lower case is part of the format.
std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::expected<std::string, std::string> sha256(std::span<const std::uint8_t> data) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // The null test comes first and the chain stops at the first step that fails; the unique_ptr
  // frees the context on every way out.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    return std::unexpected("cannot compute the digest");
  }
  return hex(std::span(digest.data(), length));
}

// The JSON parser stores integers without a minus sign as unsigned, so -1, 4.0 and "4" are
// refused, and `out` then keeps its value.
bool unsigned_value(const Json& j, std::uint64_t& out) {
  if (!j.is_number_unsigned()) return false;
  out = j.get<std::uint64_t>();
  return true;
}

/// The preamble: magic, version and header length; the header's JSON.
std::expected<Json, std::string> parse_header(std::span<const std::uint8_t> bytes, std::uint64_t file_bytes,
                                              std::uint64_t& header_bytes) {
  // `bytes` may be only the front of the file while file_bytes is its full size, as
  // read_model_name calls it; parse_weights passes one size for both.
  if (file_bytes > kMaxWeightFileBytes) return std::unexpected("file larger than 2 GiB");
  if (bytes.size() < kPreambleBytes || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
    return std::unexpected("not a weight file");
  }
  if (u32_at(bytes, 4) != kFormatVersion) return std::unexpected("unknown weight file version");
  header_bytes = u32_at(bytes, 8);
  if (header_bytes < kMinHeaderBytes || header_bytes > kMaxHeaderBytes) return std::unexpected("bad header length");
  // The preamble test above keeps these subtractions from wrapping, provided file_bytes is no
  // smaller than bytes.size(). The header has to fit both the file and the part of it in memory.
  if (header_bytes > file_bytes - kPreambleBytes || header_bytes > bytes.size() - kPreambleBytes) {
    return std::unexpected("header runs past the end");
  }
  const auto* text = reinterpret_cast<const char*>(bytes.data() + kPreambleBytes);
  // The last argument turns exceptions off: a syntax error gives a discarded value, which the next
  // line tests.
  Json header = Json::parse(text, text + header_bytes, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return std::unexpected("header is not a JSON object");
  // Checked here so that both callers can read "model" as a string without testing it again.
  const auto model = header.find("model");
  if (model == header.end() || !model->is_string() || !plain_name(model->get<std::string>(), kMaxModelNameBytes)) {
    return std::unexpected("header names no model");
  }
  return header;
}

std::expected<std::vector<std::int64_t>, std::string> parse_shape(const Json& shape, const std::string& name,
                                                                  std::uint64_t& elements) {
  // An empty shape is refused too, so a single value has to be stored with shape [1].
  if (!shape.is_array() || shape.empty() || shape.size() > kMaxRank)
    return std::unexpected("bad rank of tensor " + name);
  std::vector<std::int64_t> out;
  // Running product, tested by division before each multiplication. For 65536 x 65536 the first
  // step gives 65536; the 2 GiB limit over 65536 is 32768, less than the second dimension, so the
  // shape is refused.
  elements = 1;
  for (const Json& d : shape) {
    std::uint64_t dim = 0;
    if (!unsigned_value(d, dim) || dim == 0 || dim > kMaxDimension)
      return std::unexpected("bad shape of tensor " + name);
    // Below 2^31 each, so the product of at most four stays checked before it can wrap.
    if (elements > kMaxWeightFileBytes / dim) return std::unexpected("tensor " + name + " is too large");
    elements *= dim;
    out.push_back(static_cast<std::int64_t>(dim));
  }
  return out;
}

}  // namespace

std::expected<WeightFile, std::string> parse_weights(std::span<const std::uint8_t> bytes) {
  std::uint64_t header_bytes = 0;
  auto header = parse_header(bytes, bytes.size(), header_bytes);
  if (!header) return std::unexpected(header.error());
  const std::uint64_t data_at = kPreambleBytes + header_bytes;
  // Cannot wrap: parse_header has already established that the header fits inside `bytes`.
  const std::uint64_t available = bytes.size() - data_at;

  WeightFile file;
  file.model = (*header)["model"].get<std::string>();
  const auto config = header->find("config");
  if (config == header->end() || !config->is_object()) return std::unexpected("header has no configuration");
  file.config = *config;
  std::uint64_t data_bytes = 0;
  const auto data_entry = header->find("data_bytes");
  if (data_entry == header->end() || !unsigned_value(*data_entry, data_bytes)) {
    return std::unexpected("header has no data size");
  }
  // Equality refuses both a truncated file and one with extra bytes, before time is spent on
  // hashing.
  if (data_bytes != available) return std::unexpected("data size does not match the file");
  const auto digest = header->find("sha256");
  if (digest == header->end() || !digest->is_string()) return std::unexpected("header has no digest");
  // The digest covers the bytes after the header, the same span that write_weights hashes, and is
  // compared before a tensor is decoded.
  const auto data = bytes.subspan(data_at);
  auto actual = sha256(data);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != digest->get_ref<const std::string&>()) return std::unexpected("data digest does not match");

  const auto table = header->find("tensors");
  if (table == header->end() || !table->is_array()) return std::unexpected("header has no tensor table");
  // Where the next tensor must begin. Shapes 2 x 3 and 4 need offsets 0 and 24 and sizes 24 and
  // 16; `end` then stands at 40, which data_bytes must equal.
  std::uint64_t end = 0;
  for (const Json& entry : *table) {
    if (!entry.is_object()) return std::unexpected("bad tensor entry");
    const auto name_entry = entry.find("name");
    if (name_entry == entry.end() || !name_entry->is_string()) return std::unexpected("tensor without a name");
    const std::string name = name_entry->get<std::string>();
    if (!plain_name(name, kMaxNameBytes)) return std::unexpected("bad tensor name");
    if (file.tensors.contains(name)) return std::unexpected("duplicate tensor " + name);
    const auto shape_entry = entry.find("shape");
    if (shape_entry == entry.end()) return std::unexpected("bad rank of tensor " + name);
    std::uint64_t elements = 0;
    auto shape = parse_shape(*shape_entry, name, elements);
    if (!shape) return std::unexpected(shape.error());
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    const auto offset_entry = entry.find("offset");
    const auto size_entry = entry.find("bytes");
    if (offset_entry == entry.end() || !unsigned_value(*offset_entry, offset) || offset != end) {
      return std::unexpected("bad offset of tensor " + name);
    }
    if (size_entry == entry.end() || !unsigned_value(*size_entry, size) || size != elements * sizeof(float)) {
      return std::unexpected("bad size of tensor " + name);
    }
    // The offset equals `end`, which never passes data_bytes, so the subtraction cannot wrap.
    // Testing before the resize keeps a tensor's allocation within the data actually present.
    if (size > data_bytes - offset) return std::unexpected("tensor " + name + " runs past the end");
    Tensor tensor;
    tensor.shape = std::move(*shape);
    tensor.data.resize(elements);
    for (std::uint64_t i = 0; i < elements; ++i) {
      const std::uint32_t raw = u32_at(data, offset + 4 * i);
      float value = 0.0f;
      // Copies the bits instead of converting the number: bytes 00 00 80 3F give 0x3F800000, which
      // is 1.0f.
      std::memcpy(&value, &raw, sizeof value);
      if (!std::isfinite(value)) return std::unexpected("tensor " + name + " holds a value that is not finite");
      tensor.data[i] = value;
    }
    end = offset + size;
    file.tensors.emplace(name, std::move(tensor));
  }
  // Each tensor has to start where the last one ended, so this leaves no byte unclaimed. An empty
  // table passes only with data_bytes 0.
  if (end != data_bytes) return std::unexpected("data after the last tensor");
  return file;
}

namespace {

std::expected<std::uint64_t, std::string> open_sized(const std::string& path, File& file) {
  // The handle arrives empty, so reset closes nothing and errno is still the one fopen set.
  file.reset(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(std::string("cannot open: ") + std::strerror(errno));
  struct stat info{};
  // Asks the open handle, not the path, so the size belongs to the file that will be read. A pipe
  // or directory has no st_size that could serve as a length.
  if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected("not a regular file");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kMaxWeightFileBytes) return std::unexpected("file larger than 2 GiB");
  return size;
}

}  // namespace

std::expected<WeightFile, std::string> read_weights(const std::string& path) {
  File file(nullptr, std::fclose);
  auto size = open_sized(path, file);
  if (!size) return std::unexpected(size.error());
  std::vector<std::uint8_t> bytes(*size);
  // A short count means a read error or a file that shrank after it was measured.
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    return std::unexpected("cannot read the file");
  }
  return parse_weights(bytes);
}

std::expected<std::string, std::string> read_model_name(const std::string& path) {
  File file(nullptr, std::fclose);
  auto size = open_sized(path, file);
  if (!size) return std::unexpected(size.error());
  // A file shorter than the preamble is read as it is; parse_header then refuses it.
  std::vector<std::uint8_t> bytes(std::min<std::uint64_t>(*size, kPreambleBytes));
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    return std::unexpected("cannot read the file");
  }
  if (bytes.size() == kPreambleBytes) {
    const std::uint64_t header_bytes = u32_at(bytes, 8);
    // Magic and version are not yet checked, so the length may be any number. If it is out of
    // range, `bytes` stays at the preamble and parse_header reports the error.
    if (header_bytes <= kMaxHeaderBytes && header_bytes <= *size - kPreambleBytes) {
      bytes.resize(kPreambleBytes + header_bytes);
      // The stream already stands just behind the preamble, so this read continues with the
      // header.
      if (std::fread(bytes.data() + kPreambleBytes, 1, header_bytes, file.get()) != header_bytes) {
        return std::unexpected("cannot read the file");
      }
    }
  }
  std::uint64_t header_bytes = 0;
  auto header = parse_header(bytes, *size, header_bytes);
  if (!header) return std::unexpected(header.error());
  return (*header)["model"].get<std::string>();
}

std::expected<void, std::string> write_weights(const std::string& path, const std::string& model,
                                               const nlohmann::json& config, const std::vector<NamedTensor>& tensors) {
  std::vector<std::uint8_t> data;
  Json table = Json::array();
  for (const NamedTensor& t : tensors) {
    const std::uint64_t offset = data.size();
    for (const float v : t.tensor.data) {
      std::uint32_t raw = 0;
      std::memcpy(&raw, &v, sizeof raw);
      // Lowest byte first, the order u32_at puts back together.
      for (int k = 0; k < 4; ++k) data.push_back(static_cast<std::uint8_t>(raw >> (8 * k)));
    }
    // The reader works out the size from the shape, so the shape's product times 4 must equal the
    // bytes just appended, or parse_weights refuses the file.
    table.push_back({{"name", t.name},
                     {"shape", t.tensor.shape},
                     {"offset", offset},
                     {"bytes", static_cast<std::uint64_t>(data.size()) - offset}});
  }
  auto digest = sha256(data);
  if (!digest) return std::unexpected(digest.error());
  const Json header = {{"model", model},
                       {"config", config},
                       {"tensors", table},
                       {"data_bytes", static_cast<std::uint64_t>(data.size())},
                       {"sha256", *digest}};
  const std::string text = header.dump();
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  // The version lands at byte 4 and the header length at byte 8, where parse_header looks for
  // them.
  for (const std::uint32_t v : {kFormatVersion, static_cast<std::uint32_t>(text.size())}) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), data.begin(), data.end());
  // Opening with "wb" empties an existing file, so it waits until the digest and the whole output
  // are ready; a digest error leaves the old file as it was.
  File file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return std::unexpected(std::string("cannot create ") + path + ": " + std::strerror(errno));
  // fwrite may only fill the stream's buffer; the flush brings a full disk to light while an error
  // can still be returned.
  if (std::fwrite(out.data(), 1, out.size(), file.get()) != out.size() || std::fflush(file.get()) != 0) {
    return std::unexpected("cannot write " + path);
  }
  return {};
}

}  // namespace qor_stem_splitter::demucs
