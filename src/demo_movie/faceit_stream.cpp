/*
 * Byte plumbing for reading downloaded demos. Source reads a descriptor and reports progress,
 * Input buffers what it reads, and ZstdFrame and GzipMembers decode from that Input as Decoders.
 * Callers vet a zstd frame with acceptable_frame before building a ZstdFrame, which decodes one
 * frame using a context from zstd_context. GzipMembers decodes gzip members one after another
 * until the input ends. Failures come back as "demoUnreadable" results, or as false or -1.
 */
#include "demo_movie/faceit_stream.hpp"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace demo_movie::faceit::stream {

namespace {

constexpr std::uint32_t kZstdMagic = 0xFD2FB528u;
// Magic number, descriptor, window byte, four dictionary-id bytes and eight content-size bytes.
constexpr std::size_t kMaxFrameHeader = 18;

// Joins n bytes, lowest first, into one number; n is at most 8 here, and n 0 gives 0.
std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

int Fd::close() {
  int rc = 0;
  if (fd_ >= 0) rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

long Source::read(char* buf, std::size_t n) {
  ssize_t got;
  do {
    got = ::read(fd_, buf, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  read_ += static_cast<std::uint64_t>(got);
  // Progress is reported once at least 1% of the known size has been read since the last report,
  // and size 0 turns it off. For a 1000-byte file that means a report after every 10 bytes or
  // more.
  if (size_ != 0 && progress_ && read_ - reported_ >= size_ / 100) {
    reported_ = read_;
    progress_(static_cast<double>(read_) / static_cast<double>(size_));
  }
  return static_cast<long>(got);
}

bool Input::fill(std::size_t n) {
  // Once the source has ended, fill reports success with whatever is buffered, so callers check
  // size() afterwards to detect a short input.
  if (size() >= n || ended_) return true;
  if (pos_ > 0) {
    // The unread bytes move to the front first, so the rest of the buffer is free for new reads.
    std::memmove(buf_.data(), buf_.data() + pos_, size());
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < n && !ended_) {
    long got = source_.read(buf_.data() + end_, buf_.size() - end_);
    if (got < 0) return false;
    if (got == 0) ended_ = true;
    end_ += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<FrameHeader> frame_header(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  if (size < 4) return std::nullopt;
  const auto magic = static_cast<std::uint32_t>(little_endian(p, 4));
  FrameHeader h;
  // Any magic in the zstd skippable-frame range is flagged as skippable and not parsed further.
  if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
    h.skippable = true;
    return h;
  }
  if (magic != kZstdMagic || size < 5) return std::nullopt;
  const unsigned descriptor = p[4];
  const unsigned fcs_flag = descriptor >> 6;
  const bool single_segment = (descriptor & 0x20) != 0;
  if ((descriptor & 0x08) != 0) return std::nullopt;  // reserved bit
  static constexpr std::size_t kDictBytes[] = {0, 1, 2, 4};
  const std::size_t dict_bytes = kDictBytes[descriptor & 3];
  // Length of the content-size field: flag 0 gives 1 byte only in single-segment mode and
  // otherwise none; flags 1 to 3 give 2, 4 or 8 bytes.
  const std::size_t fcs_bytes = fcs_flag == 0 ? (single_segment ? 1 : 0) : (std::size_t{1} << fcs_flag);
  const std::size_t need = 5 + (single_segment ? 0 : 1) + dict_bytes + fcs_bytes;
  if (size < need) return std::nullopt;
  std::size_t at = 5;
  if (!single_segment) {
    const unsigned exponent = p[at] >> 3, mantissa = p[at] & 7;
    const std::uint64_t base = std::uint64_t{1} << (10 + exponent);
    // The window is 2^(10 + exponent) plus mantissa eighths of that; exponent 0 and mantissa 4
    // give 1024 + 512 = 1536 bytes.
    h.window = base + (base / 8) * mantissa;
    ++at;
  }
  h.dictionary = static_cast<std::uint32_t>(little_endian(p + at, dict_bytes));
  at += dict_bytes;
  if (single_segment) {
    // Without a window descriptor the window is the whole content.
    std::uint64_t content = little_endian(p + at, fcs_bytes);
    // The two-byte content size is stored less 256, as the zstd format defines it.
    if (fcs_bytes == 2) content += 256;
    h.window = content;
  }
  return h;
}

bool acceptable_frame(Input& in, std::uint64_t max_window) {
  if (!in.fill(kMaxFrameHeader)) return false;
  auto h = frame_header(in.data(), in.size());
  // Skippable frames and dictionary frames are refused, along with any window larger than the cap.
  return h && !h->skippable && h->dictionary == 0 && h->window <= max_window;
}

ZstdCtx zstd_context(std::uint64_t max_window) {
  ZstdCtx ctx(ZSTD_createDCtx());
  if (!ctx) return ctx;
  // bit_width minus one is the floor of log2, so a cap that is not a power of two is rounded down.
  const int log = std::bit_width(max_window) - 1;
  if (ZSTD_isError(ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, log))) ctx.reset();
  return ctx;
}

ZstdFrame::ZstdFrame(Input& in, ZSTD_DCtx* ctx) : in_(in), ctx_(ctx) {
  // Resetting only the session lets one context, with its window limit, decode one frame after
  // another.
  ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only);
}

base::Result<std::size_t> ZstdFrame::read(char* out, std::size_t cap) {
  if (done_ || cap == 0) return 0;
  ZSTD_outBuffer o{out, cap, 0};
  while (o.pos < o.size) {
    if (in_.size() == 0) {
      // Input is refilled only when it is empty, and an empty refill before the frame's end means
      // the file was cut short.
      if (!in_.fill(1) || in_.size() == 0) return base::fail("demoUnreadable");  // cut short
    }
    ZSTD_inBuffer i{in_.data(), in_.size(), 0};
    const std::size_t r = ZSTD_decompressStream(ctx_, &o, &i);
    in_.consume(i.pos);
    if (ZSTD_isError(r)) return base::fail("demoUnreadable");
    // r == 0 marks the end of the frame; any bytes after it stay in Input for the next frame.
    if (r == 0) {
      done_ = true;
      break;
    }
  }
  return o.pos;
}

// Window bits 15 + 16 make zlib expect a gzip wrapper; if the init fails, every read fails.
GzipMembers::GzipMembers(Input& in) : in_(in) { ready_ = inflateInit2(&z_, 15 + 16) == Z_OK; }

GzipMembers::~GzipMembers() {
  if (ready_) inflateEnd(&z_);
}

base::Result<std::size_t> GzipMembers::read(char* out, std::size_t cap) {
  if (!ready_) return base::fail("demoUnreadable");
  if (done_ || cap == 0) return 0;
  z_.next_out = reinterpret_cast<Bytef*>(out);
  // Room and input are each capped at 1 GiB so they fit zlib's uInt counters.
  z_.avail_out = static_cast<uInt>(std::min<std::size_t>(cap, 1u << 30));
  const uInt room = z_.avail_out;
  bool started = z_.total_in > 0;
  while (z_.avail_out > 0) {
    if (in_.size() == 0) {
      if (!in_.fill(1)) return base::fail("demoUnreadable");
      if (in_.size() == 0) {
        if (started) return base::fail("demoUnreadable");  // a member cut short
        done_ = true;  // nothing at all
        break;
      }
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_.size(), 1u << 30));
    const uInt offered = z_.avail_in;
    const int r = inflate(&z_, Z_NO_FLUSH);
    // Only the bytes inflate actually took are consumed, so the rest stays buffered.
    in_.consume(offered - z_.avail_in);
    started = true;
    if (r == Z_STREAM_END) {
      // Another member may follow; an empty rest ends the stream.
      if (!in_.fill(1)) return base::fail("demoUnreadable");
      if (in_.size() == 0) {
        done_ = true;
        break;
      }
      if (inflateReset(&z_) != Z_OK) return base::fail("demoUnreadable");
      continue;
    }
    // Input and room were both offered, so anything but progress is a broken stream.
    if (r != Z_OK) return base::fail("demoUnreadable");
  }
  // The bytes written during this call, which can span several members.
  return static_cast<std::size_t>(room - z_.avail_out);
}

}  // namespace demo_movie::faceit::stream
