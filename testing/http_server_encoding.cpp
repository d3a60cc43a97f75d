/*
 * Compresses a whole body in memory as gzip, deflate or Brotli: each encoder allocates a
 * worst-case buffer, compresses in one call, trims the buffer to the bytes written and throws
 * std::runtime_error on failure.
 */
#include "testing/http_server.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <stdexcept>

namespace testing {

namespace {

std::string zlib_encode(std::string_view data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound must come after deflateInit2, whose settings it uses; with that much room a
  // single Z_FINISH call can reach Z_STREAM_END.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

}  // namespace

// Adding 16 to the 15 window bits selects the gzip wrapper; plain 15 gives the zlib wrapper that
// HTTP calls deflate.
std::string gzip_encode(std::string_view data) { return zlib_encode(data, 15 + 16); }

std::string deflate_encode(std::string_view data) { return zlib_encode(data, 15); }

std::string brotli_encode(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                            reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
    throw std::runtime_error("BrotliEncoderCompress failed");
  }
  out.resize(size);
  return out;
}

}  // namespace testing
