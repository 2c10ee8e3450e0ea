#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "qor_stem_splitter/demucs.hpp"

namespace qor_stem_splitter::demucs {
namespace {

constexpr std::array<char, 4> kMagic = {'Q', 'S', 'T', 'W'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::uint32_t kMaxNameBytes = 255;
constexpr std::uint32_t kMaxRank = 4;

// Reads from a file whose size is known, so no count in the file can make
// the reader allocate more than the file holds.
class Reader {
 public:
  Reader(std::FILE* file, std::uint64_t size) : file_(file), left_(size) {}
  [[nodiscard]] std::uint64_t left() const { return left_; }
  bool bytes(void* out, std::uint64_t count) {
    if (count > left_ || std::fread(out, 1, count, file_) != count) return false;
    left_ -= count;
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::array<unsigned char, 4> b{};
    if (!bytes(b.data(), 4)) return false;
    out = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return true;
  }

 private:
  std::FILE* file_;
  std::uint64_t left_;
};

std::expected<Tensor, std::string> read_tensor(Reader& in, std::string& name) {
  std::uint32_t name_bytes = 0;
  if (!in.u32(name_bytes)) return std::unexpected("truncated tensor header");
  if (name_bytes == 0 || name_bytes > kMaxNameBytes) return std::unexpected("bad tensor name length");
  name.assign(name_bytes, '\0');
  if (!in.bytes(name.data(), name_bytes)) return std::unexpected("truncated tensor name");
  std::uint32_t rank = 0;
  if (!in.u32(rank) || rank == 0 || rank > kMaxRank) return std::unexpected("bad rank of tensor " + name);
  Tensor tensor;
  std::uint64_t elements = 1;
  for (std::uint32_t d = 0; d < rank; ++d) {
    std::uint32_t dim = 0;
    if (!in.u32(dim) || dim == 0) return std::unexpected("bad shape of tensor " + name);
    // Checked before multiplying, so the count cannot wrap.
    if (dim > in.left() / sizeof(float) / elements) return std::unexpected("tensor " + name + " runs past the end");
    elements *= dim;
    tensor.shape.push_back(dim);
  }
  tensor.data.resize(elements);
  if (!in.bytes(tensor.data.data(), elements * sizeof(float))) return std::unexpected("truncated tensor " + name);
  return tensor;
}

}  // namespace

std::expected<Weights, std::string> read_weights(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return std::unexpected(std::string("cannot open: ") + std::strerror(errno));
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected("cannot read the file");
  Reader in(file.get(), static_cast<std::uint64_t>(size));

  std::array<char, 4> magic{};
  std::uint32_t version = 0;
  std::uint32_t count = 0;
  if (!in.bytes(magic.data(), 4) || magic != kMagic) return std::unexpected("not a weight file");
  if (!in.u32(version) || version != kFormatVersion) return std::unexpected("unknown weight file version");
  if (!in.u32(count)) return std::unexpected("truncated header");
  Weights weights;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name;
    auto tensor = read_tensor(in, name);
    if (!tensor) return std::unexpected(tensor.error());
    if (!weights.emplace(name, std::move(*tensor)).second) return std::unexpected("duplicate tensor " + name);
  }
  if (in.left() != 0) return std::unexpected("bytes after the last tensor");
  return weights;
}

}  // namespace qor_stem_splitter::demucs
